/*
 * Turns the camera options of a command line into a driver with a selected camera. The driver is
 * looked up by name, or, when none is given, by asking each listed driver for the camera. Value
 * counts are checked next, parameters are set on the camera, and only then does the driver select
 * it and take gain and offset. Refusals leave as exceptions thrown by pointer, which the caller
 * must catch and free.
 */
#include "CameraSelection.h"

#include "HostModules.h"
#include "Qor/Raise.h"

namespace {
QorAcquisition& driverNamed(const HostModules& modules, const std::string& name) {
  for (const HostDriver& driver : modules.drivers())
    if (driver.acquisition->name() == QorString(name.c_str())) return *driver.acquisition;
  QOR_RAISE_ARG(QorMessageId("noSuchDriverE", 0), QorString(name.c_str()));
}

// Goes through all drivers even after a match, because a second match is what makes the name
// ambiguous. The message names the first two drivers found.
QorAcquisition& driverOffering(const HostModules& modules, const std::string& camera) {
  QorAcquisition* found = nullptr;
  for (const HostDriver& driver : modules.drivers()) {
    if (driver.acquisition->findCamera(QorString(camera.c_str())) == nullptr) continue;
    if (found != nullptr)
      QOR_RAISE_ARG(QorMessageId("ambiguousCameraE", 0),
                    QorString(("\"" + camera + "\" (drivers \"" + found->name().c_str() +
                               "\" and \"" + driver.acquisition->name().c_str() + "\")")
                                  .c_str()));
    found = driver.acquisition;
  }
  if (found == nullptr) QOR_RAISE_ARG(QorMessageId("noSuchCameraE", 0), QorString(camera.c_str()));
  return *found;
}

QorLong channelsOf(QorCamera& camera) { return camera.colorType() == QorCamera::colour ? 3 : 1; }

// No value or a single one always passes, since one value serves all channels. Two gains for a
// colour camera are refused because 2 is neither 1 nor 3.
void checkChannelCount(QorCamera& camera, const char* option, const std::vector<float>& values) {
  if (values.size() <= 1 || static_cast<QorLong>(values.size()) == channelsOf(camera)) return;
  QOR_RAISE_ARG(QorMessageId("channelCountE", 0),
                QorString((std::string(option) + " has " + std::to_string(values.size()) +
                           " values; camera \"" + camera.name().c_str() + "\" has " +
                           std::to_string(channelsOf(camera)) +
                           (channelsOf(camera) == 1 ? " channel" : " channels"))
                              .c_str()));
}
}  // namespace

SelectedCamera selectCamera(const HostModules& modules, const CameraSelection& selection) {
  QorAcquisition& driver = selection.driver.empty() ? driverOffering(modules, selection.camera)
                                                    : driverNamed(modules, selection.driver);
  const QorString name(selection.camera.c_str());
  QorCamera* camera = driver.findCamera(name);
  if (camera == nullptr)
    QOR_RAISE_ARG(QorMessageId("noSuchCameraE", 0),
                  QorString((selection.camera + " (driver \"" + selection.driver + "\")").c_str()));

  // Checked before anything changes, so that a refused command line leaves the
  // camera as the definition file made it.
  checkChannelCount(*camera, "--gain", selection.gains);
  checkChannelCount(*camera, "--offset", selection.offsets);
  // Settings are applied in the order given, so a parameter named twice ends with its last value.
  for (const auto& [param, value] : selection.settings)
    camera->getParam(QorString(param.c_str())).setValue(QorString(value.c_str()));

  // The gain and offset calls below name no camera, so the selection has to come first.
  driver.setCamera(name);
  if (selection.gains.size() == 1) driver.setCameraGain(selection.gains[0]);
  // Runs only for two or more values, one channel each; with an empty list neither form is called
  // and the gain stays as it was.
  for (size_t k = 0; k < selection.gains.size() && selection.gains.size() > 1; ++k)
    driver.setCameraGain(static_cast<QorLong>(k), selection.gains[k]);
  if (selection.offsets.size() == 1) driver.setCameraOffset(selection.offsets[0]);
  for (size_t k = 0; k < selection.offsets.size() && selection.offsets.size() > 1; ++k)
    driver.setCameraOffset(static_cast<QorLong>(k), selection.offsets[k]);
  return SelectedCamera{driver, driver.camera()};
}
