// Test hooks of the framework, in its testing build only: the libraries of
// that build (QorBaseTesting, QorFrameGrabberTesting) carry them, with the
// same file names and sonames as the installed ones, for the tests and
// nothing else. Not installed.
//
// Every framework call that a driver or a module makes at construction and
// start-up ("setAcqCap", "addCamParameter", "make", "setNameId", ...) enters
// the probe first, so a test can watch the order of calls and make the n-th
// call of one name fail. A driver built for tests may probe its own calls
// the same way (QOR_TESTING_HOOKS is defined there).
//
//   QorProbe::failAt("addCamParameter", 2);   // the second one raises "injectedFaultE"
//   QorAllocatorFault::failAt(3);             // the third framework allocation fails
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

// The framework's allocator: the n-th QorObject::operator new from now (1 =
// the next one) fails as an exhausted allocator does. 0 disarms.
namespace QorAllocatorFault {
QOR_API void failAt(long n);
QOR_API long calls();  // allocations since the last failAt
// Blocks the allocator has handed out and not had back.
QOR_API long live();
}  // namespace QorAllocatorFault

// Refusing a module and seeing what the class library holds.
namespace QorExtensionModules {
// The n-th AfxInitExtensionModule from now (1 = the next) returns 0; 0 disarms.
QOR_API void failInitAt(long n);
// CDynLinkLibrary objects in the chain.
QOR_API long libraryCount();
// Records initialised and not yet terminated.
QOR_API long initializedCount();
}  // namespace QorExtensionModules

// Called with the two stamps on every QorTraceSmartPInconsistency report
// (null restores the default report, a line on stderr).
namespace QorTrace {
using InconsistencyObserver = void (*)(unsigned short held, unsigned short actual);
QOR_API void setInconsistencyObserver(InconsistencyObserver observer);
}  // namespace QorTrace
