// The scroll's rule, one definition for the checked form (Sample1Acq.cpp) and
// the fast path (FrameSynthesis.cpp):
//
//   const long long s = QorScroll::leftShift(shift, width);   // 0 … width − 1
//   target pixel (row, col) = image pixel (row, (col + s) mod width)
#pragma once

#include "Qor/Types.h"

namespace QorScroll {
// The pixels a row moves left for `shift`, the whole pixels scrolled so far
// (negative: to the right): the true remainder of shift / width, taken in
// 0 … width − 1 where C++'s % would give a negative one. width > 0.
inline long long leftShift(long long shift, QorLong width) {
  const long long remainder = shift % width;
  return remainder < 0 ? remainder + width : remainder;
}
}  // namespace QorScroll
