// QorSample2Acq: a sensor simulator. A scene (light in photons a pixel a
// second) goes through a sensor modelled in electrons (SensorModel.h): shot,
// dark and read noise, full well, conversion gain, black level and an ADC of
// 8 to 16 bits, reproducible to the byte from a seed. Regions, binning, pixel
// formats (grey, Bayer RGGB, packed RGB), frame rate and exposure timing,
// software triggers, frame counters and timestamps, and dropped frames.
//
//   QorSample2Acq& driver = *new QorSample2Acq(root + "/Drivers/QorSample2/Sample2.cam");
//   driver.setCamera(QorString("Mono12 1920x1080"));   // layout from the parameters
//   driver.snapFrame(frame);                            // one frame, sized to the camera
//   driver.frameCounter(), driver.frameTimestampUs()    // the facts of that frame
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Qor/Acquisition.h"
#include "Qor/Buffer.h"
#include "Qor/SmartPointer.h"
#include "Sample2Params.h"
#include "Veltrane/Pixels.h"
#include "Scenes.h"
#include "SensorModel.h"

class QorSample2Acq : public QorAcquisition {
public:
  explicit QorSample2Acq(const QorString& cameraFile);
  QorSample2Acq();
  ~QorSample2Acq() override;

  // Reads the camera's layout parameters (PixelFormat, AdcBits, region,
  // Binning, Pattern, File), checks them against the sensor (the camera's
  // size in the definition file), sets the camera's size, depth, kind, frame
  // size, colour filter and significant bits from them, loads an image scene
  // and restarts the frame count and clock. Refused with the camera as it
  // was: a region outside the sensor ("badRegionE" with the numbers), an odd
  // region offset of a Bayer format or binning of one ("badRegionE"), an
  // AdcBits the format cannot carry or a BlackLevel above the ADC's range
  // ("badParamValueE"), a camera that is not grey ("notADefinedCamE"), an
  // image that cannot be read ("fileNotFoundE", "badImageE").
  void setCamera(QorCamera& camera) override;
  using QorAcquisition::setCamera;
  // The framework's make, then each camera's layout from its parameters, so
  // that listings show the frames selection will make.
  void make(const QorString& cameraFile) override;

  // As Sample 1's: snapFrame is startGrab, one frame, freeze; grabFrames
  // makes frames and calls the callback until grabbing() reads 0 before a
  // frame; a QorCancelEx ends it frozen.
  void snapFrame(QorBuffer<unsigned char>& target) override;
  void grabFrames(QorBuffer<unsigned char>& target, QorObject* userData) override;
  void startGrab(QorBuffer<unsigned char>& target) override;
  // One frame, then the camera's offset and gain (in ADU, per channel, as
  // every driver's gain stage). Free-running, frame k is exposed at k x period since
  // selection (period = max(1 / AcquisitionFrameRate, ExposureTime +
  // ReadoutTime)), and the frame made is the one the clock has reached: the
  // same moment gives the same frame. A dropped frame (DropRate, seeded) is
  // never delivered: at its moment the last one that arrived is, so the
  // counter repeats and then jumps. With TriggerMode
  // On, each frame waits for one write of TriggerSoftware and is the next in
  // count; its timestamp is the moment it was taken. freeze() from another
  // thread ends the wait with a QorCancelEx.
  void acquireFrame() override;
  void freeze() override;
  QorTSmartP<QorBuffer<unsigned char>> grabTarget() override;

  // The model of the current settings, as the next frame uses it; kept
  // while the settings stay (its defect list is made once).
  const QorSensorModel& currentModel();
  // Frame index `frame` with the current settings into `out` (bufferSize()
  // bytes): what acquireFrame writes, with no counter, clock or trigger.
  void renderFrame(std::uint64_t frame, unsigned char* out);
  // Whether frame `frame` of the current seed and DropRate is dropped.
  bool dropped(std::uint64_t frame);

private:
  void initAcquisition();
  // The layout the camera's parameters give on its sensor, checked (the
  // refusals of setCamera), and the camera's size and kind set from it.
  QorSceneLayout layoutFor(QorCamera& camera);
  void applyLayout(QorCamera& camera, const QorSceneLayout& next);
  void setTarget(QorBuffer<unsigned char>& buffer);
  void waitForTrigger();
  // The current camera's parameters, found by name without making a string.
  QorParam& live(const char* name);
  QorLong liveInt(const char* name);
  double liveNumber(const char* name);
  int liveChoice(const char* name);
  // The frame period in microseconds.
  double periodUs();
  void applyGainOffset();

  struct Sensor {
    QorLong width = 0, height = 0;
  };
  // Each camera's sensor size, from the definition file, before its first
  // selection rewrites the camera's size to the region.
  std::map<std::string, Sensor> sensors;
  QorSceneLayout layout;
  QorScene scene;
  QorTSmartP<QorBuffer<unsigned char>> target;
  std::shared_ptr<QorTriggerCount> triggers;
  // The frame the next trigger makes.
  std::uint64_t nextFrame = 0;
  std::vector<std::pair<const char*, QorParam*>> liveParams;
  std::vector<float> rgb[3];
  long long selectedTick = 0;
  // Light rows of the frame in hand, one per binned row and channel.
  std::vector<float> lightRows;
  std::vector<std::uint16_t> channelRow, mended;
  std::vector<std::uint8_t> unmended;
  std::unique_ptr<QorSensorModel> model;
  veltrane::PixelPlan gainStage;
};
