#include "Qor/FrameGrabberEnv.h"

QorTList<QorAcquisition>& QorFrameGrabberEnv::acquisitionList() {
  // Built on first use and destroyed when the library is unloaded, after every
  // module that registered a driver has taken it out again.
  static QorTList<QorAcquisition> drivers;
  return drivers;
}
