// Milliseconds as an unsigned 32-bit count that wraps, like the original
// platform's GetTickCount. There is one tick source per process, shared by the
// host, both framework libraries and every module: it follows the system's
// monotonic clock until a host or a test sets it, after which it is a virtual
// clock that moves only when told to.
//
//   QorTickSource::setVirtual(1000);   // frames are now made at t = 1000 ms
//   QorTickSource::advance(2500);
//   DWORD now = GetTickCount();        // 3500
#pragma once

#include "Platform/WinTypes.h"

#include "Platform/Export.h"

QOR_API DWORD GetTickCount();

namespace QorTickSource {
// Switches to the virtual clock, reading `ms` from now on.
QOR_API void setVirtual(DWORD ms);
// Moves the virtual clock on (wrapping); switches to it first if needed, from
// the current reading.
QOR_API void advance(DWORD ms);
// Back to the system's monotonic clock.
QOR_API void useSystemClock();
// Whether the tick count is on the virtual clock now.
QOR_API bool isVirtual();
}  // namespace QorTickSource
