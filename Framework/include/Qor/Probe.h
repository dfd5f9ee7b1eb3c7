// Test hooks on the framework's own calls. Every framework call that a driver
// or a module makes at construction and start-up ("setAcqCap",
// "addCamParameter", "make", "setNameId", ...) enters the probe first, so a
// test can watch the order of calls and make the n-th call of one name fail.
// The sample driver probes its test-image file the same way: every open it
// tries ("openTestImage"), then the header skip and the frame read
// ("readTestImage").
//
//   QorProbe::failAt("addCamParameter", 2);   // the second one raises "injectedFaultE"
#pragma once

#include "Platform/Export.h"

namespace QorProbe {
using Observer = void (*)(const char* call, const char* detail);

// Called on every entered call, before any injected failure.
QOR_API void setObserver(Observer observer);
// The nth call of `call` from now (1 = the next) raises "injectedFaultE" with
// the call's name; 0 disarms.
QOR_API void failAt(const char* call, long nth);
// Removes the observer and every armed failure.
QOR_API void reset();

// Entered by the framework at the start of each probed call.
QOR_API void enter(const char* call, const char* detail);
}  // namespace QorProbe
