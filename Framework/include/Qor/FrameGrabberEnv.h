// The frame-grabber library's environment: the framework's list of
// acquisition drivers, which modules add their drivers to at load.
#pragma once

#include "Platform/Export.h"
#include "Qor/Acquisition.h"
#include "Qor/List.h"

class QOR_API QorFrameGrabberEnv {
public:
  static QorTList<QorAcquisition>& acquisitionList();
};
