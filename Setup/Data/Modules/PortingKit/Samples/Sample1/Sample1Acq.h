// QorSample1Acq: a simulated camera driver. It serves grey cameras of 8 and 16
// bits per sample and packed colour cameras by replaying each camera's raw test
// image, scrolled left by "Speed" pixels per second since the camera was
// selected, with the camera's offset and gain applied per channel.
//
//   QorSample1Acq& driver = *new QorSample1Acq(root + "/Drivers/Sample/Sample.cam");
//   driver.setCamera(QorString("Grey 8-bit"));   // loads the camera's test image
//   QorBuffer<unsigned char>& frame = *new QorBuffer<unsigned char>;
//   driver.snapFrame(frame);                      // one frame, sized to the image
#pragma once

#include "FrameSynthesis.h"
#include "Platform/TickCount.h"
#include "Qor/Acquisition.h"
#include "Qor/Buffer.h"
#include "Qor/SmartPointer.h"

class QorSample1Acq : public QorAcquisition {
public:
  // Declares the driver's parameters, then has the framework read `cameraFile`.
  explicit QorSample1Acq(const QorString& cameraFile);
  // Declares the parameters only; no camera definition is read.
  QorSample1Acq();
  ~QorSample1Acq() override;

  // Accepts grey and packed colour cameras, loads the camera's test image and
  // restarts the clock. The image is bytes "Header" … "Header" + bufferSize() − 1
  // of the file "File", looked up under the installation's Images directory,
  // then by its own name; only a regular file that can be read counts; where
  // the file ends early the rest is zero. Refused, with the store, the current
  // camera and the clock unchanged:
  // - another camera kind: "notADefinedCamE" with the camera's name;
  // - no readable regular file at either place: "fileNotFoundE" with the
  //   "File" value;
  // - a negative "Header": "badHeaderE" naming the camera;
  // - "File" or "Header" missing ("noSuchParamE") or of another kind
  //   ("badParamKindE"), naming the parameter and the camera.
  void setCamera(QorCamera& camera) override;
  using QorAcquisition::setCamera;

  // For a host's check, without selecting: a grey depth other than 8 and 16
  // (frames left unwritten) or a buffer-size below the frame (every frame
  // fails) is wrong; then where the test image is found, as setCamera looks,
  // and its size against "Header" + frame bytes (shorter is wrong: the rest
  // reads as 0; longer is fine). Parameter refusals as for setCamera.
  void checkCamera(QorCamera& camera, std::vector<QorCameraFinding>& findings) override;
  // "test image PATH" of the last selection, "from the current directory"
  // where a relative "File" was found there.
  QorString selectionNote() override;

  // startGrab, one frame, freeze. While grabbing, the frame goes into the
  // buffer bound before. Whatever exception leaves it, acquisition is frozen.
  void snapFrame(QorBuffer<unsigned char>& target) override;
  // While grabbing: nothing. Otherwise startGrab, then frames and callbacks
  // (the callback fetched anew for each frame) until grabbing() reads 0 before
  // a frame. A QorCancelEx ends it frozen with a normal return; any other
  // exception passes on, acquisition frozen. Without a callback: refused with
  // "noCallbackE" before anything is bound.
  void grabFrames(QorBuffer<unsigned char>& target, QorObject* userData) override;
  // While grabbing: nothing. Otherwise binds `target`, sets the grabbing flag
  // and sizes `target` to the image.
  void startGrab(QorBuffer<unsigned char>& target) override;
  // One frame into the target: the image scrolled left by
  // elapsed ms × "Speed" / 1000 pixels (right for a negative speed), then
  // offset and gain per channel, clamped to the sample range. A store or target
  // smaller than the frame raises "indexOutOfRangeE" at the first pixel
  // outside; the target keeps the pixels written before.
  // It takes the fast path (FrameSynthesis.h) whenever the image store and
  // the target hold the whole frame, and otherwise the checked form, every
  // byte through the buffers' checked element access: both give the same
  // bytes, so failures are the same too.
  void acquireFrame() override;
  void freeze() override;
  // A further counted reference to the bound target, or an empty one.
  QorTSmartP<QorBuffer<unsigned char>> grabTarget() override;

  // Binds `buffer` as the frame target (a counted reference; the one held
  // before is let go). A buffer that is not counted: "staticObjectE".
  void setTarget(QorBuffer<unsigned char>& buffer);

  // The test image of the selected camera.
  const QorBuffer<unsigned char>& image() const { return imageStore; }

private:
  // The tests' view of the driver: the checked form alone.
  friend struct QorSample1AcqTesting;

  void initAcquisition();
  // Milliseconds since selection; a non-zero `restart` first restarts the clock.
  DWORD elapsed(int restart);
  void synthesizeFrame(bool fastPathAllowed);
  void scrollGrey(QorBuffer<unsigned char>& target, QorLong width, QorLong height, long long shift);
  void scrollColor(QorBuffer<unsigned char>& target, QorLong width, QorLong height, long long shift);
  void gainOffset(QorBuffer<unsigned char>& target, QorLong channel, float offset, float gain,
                  QorLong step);

  QorBuffer<unsigned char> imageStore;
  // Where the selected camera's test image was read, for selectionNote().
  QorString imagePath;
  bool imageInCurrentDirectory = false;
  QorTSmartP<QorBuffer<unsigned char>> target;
  // The fast path's gain tables, sized once.
  QorFrameSynthesis synthesis;
};
