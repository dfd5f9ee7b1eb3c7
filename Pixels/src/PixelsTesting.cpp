/*
 * Reports which kernel a plan chose and switches the one process-wide instruction set that
 * planning reads.
 */
#include "PixelsTesting.h"

#include "PixelPlanState.h"

namespace veltrane {

const char* nameOf(PixelKernel kernel) {
  switch (kernel) {
    case PixelKernel::copy:
      return "copy";
    case PixelKernel::byteTable:
      return "byte table";
    case PixelKernel::byteMultiplier:
      return "byte multiplier";
    case PixelKernel::byteShifted:
      return "byte multiplier, shifted";
    case PixelKernel::byteLaneOffset:
      return "byte multiplier, lane offset";
    case PixelKernel::sampleTable:
      return "sample table";
    case PixelKernel::sampleDouble:
      return "sample double";
    case PixelKernel::sampleFixedPoint:
      return "sample fixed point";
    case PixelKernel::sampleMultiplier:
      return "sample multiplier";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

PixelInstructionSet pixelInstructionSet() { return QorPixelPlan::selectedSet(); }

bool usePixelInstructionSet(PixelInstructionSet set) {
  if (set == PixelInstructionSet::avx2 && !QorPixelPlan::processorHasAvx2()) return false;
  // Existing plans keep their kernel, but shifted copies and byte-table lookups read this set
  // again in apply(), so they change at once.
  QorPixelPlan::selectedSet() = set;
  return true;
}

// A moved-from plan holds no state until its next set(), so it must not be passed here.
PixelKernel PixelPlanTesting::kernel(const PixelPlan& plan) { return plan.state->kernel; }

}  // namespace veltrane
