// Where the framework's calls enter the test probe (Qor/Testing.h): only in
// the testing build of its libraries; the installed ones have no probe.
#pragma once

#ifdef QOR_TESTING_HOOKS
#include "Qor/Testing.h"
#define QOR_PROBE(call, detail) QorProbe::enter(call, detail)
#else
#define QOR_PROBE(call, detail) static_cast<void>(sizeof(detail))
#endif
