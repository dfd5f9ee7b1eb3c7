#include "Qor/Acquisition.h"

// Reading the camera definition file: see CameraFile.h.
void QorAcquisition::make(const QorString&) {}
