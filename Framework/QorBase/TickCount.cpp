/*
 * Serves a millisecond tick count from the monotonic clock or from a settable virtual one, chosen
 * by one shared flag.
 */
#include "Platform/TickCount.h"

#include <time.h>

namespace {
bool virtualClock = false;
DWORD virtualNow = 0;

DWORD systemTicks() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Truncation to 32 bits is the wrap of the original count.
  return static_cast<DWORD>(static_cast<unsigned long long>(now.tv_sec) * 1000u +
                            static_cast<unsigned long long>(now.tv_nsec) / 1000000u);
}
}  // namespace

DWORD GetTickCount() { return virtualClock ? virtualNow : systemTicks(); }

namespace QorTickSource {
void setVirtual(DWORD ms) {
  virtualClock = true;
  virtualNow = ms;
}

void advance(DWORD ms) {
  // Starts from the current system count, so the switch makes no jump: at 5000, advance(20) gives
  // 5020.
  if (!virtualClock) setVirtual(systemTicks());
  virtualNow += ms;
}

void useSystemClock() { virtualClock = false; }

bool isVirtual() { return virtualClock; }
}  // namespace QorTickSource
