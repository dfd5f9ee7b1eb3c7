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

  // Accepts grey and packed colour cameras and loads the camera's test image;
  // on every refusal the store, the current camera and the clock are unchanged.
  void setCamera(QorCamera& camera) override;
  using QorAcquisition::setCamera;

  void snapFrame(QorBuffer<unsigned char>& target) override;
  void grabFrames(QorBuffer<unsigned char>& target, QorObject* userData) override;
  void startGrab(QorBuffer<unsigned char>& target) override;
  void acquireFrame() override;
  void freeze() override;
  QorTSmartP<QorBuffer<unsigned char>> grabTarget() override;

  // Binds `buffer` as the frame target (a counted reference).
  void setTarget(QorBuffer<unsigned char>& buffer);

  // The test image of the selected camera.
  const QorBuffer<unsigned char>& image() const { return imageStore; }

private:
  void initAcquisition();
  // Milliseconds since selection; a non-zero `restart` first restarts the clock.
  DWORD elapsed(int restart);
  void scrollGrey(QorBuffer<unsigned char>& target, QorLong width, QorLong height, long long shift);
  void scrollColor(QorBuffer<unsigned char>& target, QorLong width, QorLong height, long long shift);
  void gainOffset(QorBuffer<unsigned char>& target, QorLong channel, float offset, float gain,
                  QorLong step);

  QorBuffer<unsigned char> imageStore;
  QorTSmartP<QorBuffer<unsigned char>> target;
};
