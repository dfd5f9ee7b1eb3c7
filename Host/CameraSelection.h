// SELECT, the camera options of `snap` and `grab`:
//
//   --camera NAME [--driver NAME] [--set PARAM=VALUE]... [--gain G[,G,G]] [--offset O[,O,O]]
//
//   QorTickSource::setVirtual(start);                        // selection restarts the driver's
//   clock SelectedCamera chosen = selectCamera(modules, line.selection);
//   chosen.driver.snapFrame(frame);
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Qor/Acquisition.h"
#include "Qor/Camera.h"

class HostModules;

struct CameraSelection {
  std::string camera;
  std::string driver;  // empty: whichever driver offers the camera
  std::vector<std::pair<std::string, std::string>> settings;  // --set, in the order given
  std::vector<float> gains;    // none, one for all channels, or one a channel
  std::vector<float> offsets;  // likewise
};

struct SelectedCamera {
  QorAcquisition& driver;
  QorCamera& camera;
};

// Finds the camera, sets its --set parameters with setValue, selects it with
// the driver's setCamera (by name) and then sets gain and offset through the
// driver. Refusals: "noSuchDriverE" for an unknown --driver, "noSuchCameraE"
// when no driver offers the camera, "ambiguousCameraE" when several do and no
// --driver is given, "channelCountE" when --gain or --offset has neither one
// value nor one for each of the camera's channels; the framework's own for an
// unknown parameter, a bad value and a camera the driver refuses.
SelectedCamera selectCamera(const HostModules& modules, const CameraSelection& selection);
