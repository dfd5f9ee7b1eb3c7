// What tests and benchmarks see of the pixel library beyond its public
// header: the kernel a plan took and the choice of instruction set. Not
// installed; built into the library, hidden like all of it.
//
//   veltrane::usePixelInstructionSet(veltrane::PixelInstructionSet::portable);
//   plan.set(8, 1, offsets, gains);   // planned for that set
//   nameOf(veltrane::PixelPlanTesting::kernel(plan));
#pragma once

#include "Veltrane/Pixels.h"

namespace veltrane {

// The instruction sets a plan can be made for: any x86-64, or with AVX2.
enum class PixelInstructionSet { portable, avx2 };

// How a plan maps its samples.
enum class PixelKernel {
  copy,              // the stage maps every value to itself
  byteTable,         // 256-entry tables, one or one per channel
  byteMultiplier,    // integer multiply, offsets added or subtracted on bytes
  byteShifted,       // the same, then a shift
  byteLaneOffset,    // multiply and shift with room in 16-bit lanes for offsets below 0
  sampleTable,       // the 65536-entry table
  sampleDouble,      // the stage's double-precision operations
  sampleFixedPoint,  // exact 32-bit fixed point in 16-bit lanes
  sampleMultiplier,  // one 16-bit multiply, where it gives the fixed point's values
};

const char* nameOf(PixelKernel kernel);

// The set plans are made for from now on: the widest the processor has,
// unless a test chose another. Choosing one the processor lacks returns false
// and changes nothing. A plan made before is made again on its next set().
PixelInstructionSet pixelInstructionSet();
bool usePixelInstructionSet(PixelInstructionSet set);

struct PixelPlanTesting {
  static PixelKernel kernel(const PixelPlan& plan);
};

}  // namespace veltrane
