// The frame-grabber framework's driver base class. A driver overrides the
// operations that make frames (snapFrame, grabFrames, startGrab, acquireFrame,
// grabTarget), its own camera selection and freeze; the framework supplies the
// rest: reading the camera definition file (make), cameras, gain and offset,
// exposure settings and the grabbing flag.
//
//   driver.setCamera(QorString("Grey 8-bit"));   // by name, through setCamera(QorCamera&)
//   driver.setCameraGain(2.0f);                   // all channels of the current camera
//   driver.snapFrame(frame);
#pragma once

#include <vector>

#include "Platform/Export.h"
#include "Platform/WinTypes.h"
#include "Qor/Buffer.h"
#include "Qor/Camera.h"
#include "Qor/NamedObject.h"
#include "Qor/Object.h"
#include "Qor/SmartPointer.h"
#include "Qor/String.h"

class QorFGMemId;
template <class T>
class QorVector;
class QorAcquisition;

typedef long (*QorGrabCallBack)(QorAcquisition& acquisition, QorBuffer<unsigned char>& frame,
                                QorObject* userData);

// One thing a driver found about a camera of its own, for a host's check of
// the installation: "wrong" makes every frame fail or leaves frames unwritten,
// "found" is seen but only the driver's use can judge it, "ok" is what the
// driver reads and found fit.
struct QorCameraFinding {
  // How the finding weighs, as above.
  enum Kind { ok, found, wrong };
  Kind kind = ok;  // how it weighs
  QorString text;  // one line, without the camera's name
};

// A driver: the base every driver module's acquisition class derives from
// (see the top of this file for what it overrides and what it is given).
class QOR_API QorAcquisition : public QorObject, public QorNamedObject {
public:
  QorAcquisition();
  ~QorAcquisition() override;

  // Reads the camera definition file and builds the cameras it describes, each
  // from getNewCamera() with the file's values applied to its parameters
  // (the format is described in QorFrameGrabber/CameraFile.cpp).
  // Refuses a file it cannot use with "badCameraFileE", argument
  // "FILE:LINE:COLUMN: what is wrong"; the cameras and the selection are then
  // as before. A successful make replaces every camera and clears the
  // selection (hasCamera() reads 0): the old current camera is not one the new
  // file offers, so the host selects again by name.
  virtual void make(const QorString& cameraFile);
  // For a driver that holds a device: lets it go. The base does nothing.
  virtual void closeDriver();
  // Selects the camera of that name through setCamera(QorCamera&);
  // "noSuchCameraE" with the name when there is none.
  virtual void setCamera(const QorString& name);
  // Makes `camera` current. A counted camera is kept alive while current; a
  // static one must outlive its selection.
  virtual void setCamera(QorCamera& camera);
  // A new camera carrying its own clone() of every declared parameter,
  // allocated with the framework's allocator and not yet counted; make builds
  // every camera from one.
  virtual QorCamera& getNewCamera();
  // What the driver finds about `camera` without selecting it (its layout,
  // the files it would read), appended to `findings`; hosts call it with the
  // installation root set, as for a selection. The base finds nothing.
  virtual void checkCamera(QorCamera& camera, std::vector<QorCameraFinding>& findings);
  // After a selection: what it read, in a few words for a host to show beside
  // a frame ("test image /root/Images/grey8.raw"). The base has nothing to say.
  virtual QorString selectionNote();
  // The current camera's gain or offset: one channel (0 to 2, else
  // "badChannelE") or all of them. "noCameraE" before any selection.
  virtual void setCameraGain(QorLong channel, float gain);
  virtual void setCameraGain(float gain);
  virtual void setCameraOffset(QorLong channel, float offset);
  virtual void setCameraOffset(float offset);
  // One frame into `target`: startGrab, acquireFrame, then freeze, also when
  // a step fails.
  virtual void snapFrame(QorBuffer<unsigned char>& target);
  // The frame-grabber memory operations (see below).
  virtual void snap(QorFGMemId& memory);
  virtual void sequenceSnap(QorVector<QorFGMemId>& memories, float interval);
  virtual void bgSnap(QorFGMemId& memory, QorFGMemId& background);
  virtual void average(QorFGMemId& memory, QorLong first, QorLong count);
  // The acquisition loop, on the caller's thread: startGrab, then while
  // grabbing() reads 1, acquireFrame and the frame callback with `userData`
  // ("noCallbackE" when none is installed). A QorCancelEx out of a frame or
  // the callback is caught: the driver calls freeze() and returns normally,
  // never letting the cancellation out. Any other exception leaves it frozen
  // and passes on. Returns at once while already grabbing.
  virtual void grabFrames(QorBuffer<unsigned char>& target, QorObject* userData);
  // Binds `target` (a counted reference), sets the grabbing flag and sizes
  // the target to one frame (camera().bufferSize()); nothing while grabbing.
  virtual void startGrab(QorBuffer<unsigned char>& target);
  // One frame into the bound target, from the current camera's settings
  // read anew; allocates nothing.
  virtual void acquireFrame();
  // A display window for the frames (see below).
  virtual void setHWND(HWND* window);
  // The exposure time and the delay before it, in milliseconds: the base
  // keeps what was set and gives it back; a driver whose device has them
  // overrides these to apply them.
  virtual void setExposureTime(double ms);
  virtual double getExposureTime();
  virtual void setExposureTimeDelay(double ms);
  virtual double getExposureTimeDelay();
  // A frame-grabber memory operation (see below).
  virtual void bgGrab(QorFGMemId& memory, QorFGMemId& background);
  // snap, sequenceSnap, bgSnap, average, bgGrab (frame-grabber memory) and
  // setHWND (display windows) raise "notSupportedE" naming the operation, as do
  // the frame operations of a driver that does not override them.

  // Ends grabbing: grabbing() reads 0 afterwards.
  virtual void freeze();
  // The target startGrab bound, as a further counted reference.
  virtual QorTSmartP<QorBuffer<unsigned char>> grabTarget();

  // What the driver can do, as the framework's capability bits (3: snaps
  // and grabs), set in its constructor.
  void setAcqCap(unsigned long capabilities);
  unsigned long acqCapabilities() const { return acqCap; }
  // Takes `param` over; every camera built afterwards carries a copy.
  void addCamParameter(QorParam& param);
  // The declared parameters, in the order declared; camParameter raises
  // "indexOutOfRangeE" outside 0 to camParameterCount() - 1.
  QorLong camParameterCount() const { return static_cast<QorLong>(camParams.size()); }
  QorParam& camParameter(QorLong i);

  // The current camera; "noCameraE" before any selection.
  QorCamera& camera();
  // 1 once a camera is selected (and until make replaces the cameras).
  int hasCamera() const { return current != nullptr; }
  // The cameras of the definition file, in its order; cameraAt raises
  // "indexOutOfRangeE" outside 0 to cameraCount() - 1.
  QorLong cameraCount() const { return static_cast<QorLong>(cameras.size()); }
  QorCamera& cameraAt(QorLong i);
  // The camera of that name, or null.
  QorCamera* findCamera(const QorString& name);

  // The grabbing flag: 1 from startGrab until freeze(); grabFrames tests it
  // before every frame.
  int grabbing() const { return grabFlag; }
  void setGrabbing(int on) { grabFlag = on; }

  // Facts of the frame last made, for drivers whose cameras count and time
  // their frames: the camera's frame counter (it jumps where frames were
  // dropped) and its timestamp in microseconds since selection. A driver sets
  // them with each frame, before the frame callback; hasFrameFacts() reads 0
  // until a driver first does and after clearFrameFacts() (at selection).
  void setFrameFacts(long long counter, long long timestampUs) {
    factsCounter = counter;
    factsTimestampUs = timestampUs;
    factsSet = 1;
  }
  void clearFrameFacts() { factsSet = 0; }
  int hasFrameFacts() const { return factsSet; }
  long long frameCounter() const { return factsCounter; }
  long long frameTimestampUs() const { return factsTimestampUs; }

  // The host's frame callback, or null; grabFrames fetches it for every
  // frame.
  QorGrabCallBack grabCallBack() const { return callBack; }
  // Installed by the host: called after every frame of grabFrames.
  void setGrabCallBack(QorGrabCallBack function) { callBack = function; }

private:
  unsigned long acqCap = 0;
  std::vector<QorTSmartP<QorParam>> camParams;
  std::vector<QorTSmartP<QorCamera>> cameras;
  QorCamera* current = nullptr;
  // Keeps a counted current camera alive; empty for a static one.
  QorTSmartP<QorCamera> currentHold;
  int grabFlag = 0;
  QorGrabCallBack callBack = nullptr;
  long long factsCounter = 0;
  long long factsTimestampUs = 0;
  int factsSet = 0;
  double exposureTime = 0.0;
  double exposureTimeDelay = 0.0;
};
