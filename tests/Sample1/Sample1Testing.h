// What tests, fuzzers and benchmarks reach of QorSample1Acq beyond its
// public members: the checked form alone, to hold the fast path against.
#pragma once

#include "Sample1Acq.h"

struct QorSample1AcqTesting {
  // The frame made by the checked form alone.
  static void acquireFrameChecked(QorSample1Acq& driver) { driver.synthesizeFrame(false); }
};
