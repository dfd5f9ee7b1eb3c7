// The pixel plan's state, shared by the plan (PixelPlan.cpp) and what tests
// read of it (PixelsTesting.cpp, an object of its own that a driver never
// links). Private to the pixel library.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "GainKernels.h"
#include "PixelBlocks.h"
#include "PixelsTesting.h"

namespace QorPixelPlan {
veltrane::PixelInstructionSet& selectedSet();
bool processorHasAvx2();

// The offset and gain something was made for, as the floats' bit patterns
// (so that a NaN matches itself), or none yet.
class MadeFor {
public:
  // Whether (offset, gain) differ from those held; holds them from now on.
  bool change(float offset, float gain) {
    const std::uint32_t o = std::bit_cast<std::uint32_t>(offset);
    const std::uint32_t g = std::bit_cast<std::uint32_t>(gain);
    const bool changed = !valid || o != offsetBits || g != gainBits;
    valid = true;
    offsetBits = o;
    gainBits = g;
    return changed;
  }

private:
  bool valid = false;
  std::uint32_t offsetBits = 0;
  std::uint32_t gainBits = 0;
};

}  // namespace QorPixelPlan

struct veltrane::PixelPlan::State {
  // What the plan is made for.
  int depth = 8;
  int channels = 1;
  float offset[3] = {0.0f, 0.0f, 0.0f};
  float gain[3] = {1.0f, 1.0f, 1.0f};
  PixelInstructionSet madeWith = PixelInstructionSet::portable;
  bool made = false;

  PixelKernel kernel = PixelKernel::copy;
  QorPixelBlocks::ByteTable byteTables[3];
  bool oneTable = true;  // every channel takes byteTables[0]
  QorGainKernels::BytePlan bytePlan;
  // The 16-bit table and plan are kept while their offset and gain stay,
  // whatever else the plan is made for meanwhile.
  std::vector<unsigned short> sampleTable;
  QorPixelPlan::MadeFor sampleTableMadeFor;
  bool sampleTableIsIdentity = false;
  QorGainKernels::SamplePlan samplePlan;
  QorPixelPlan::MadeFor samplePlanMadeFor;
  bool samplePlanHeld = false;

  void plan();
  void planBytes();
  void planSamples();
  // Null when the table maps every sample to itself.
  const unsigned short* sampleTableFor(float o, float g);
  const QorGainKernels::SamplePlan* samplePlanFor(float o, float g);
};
