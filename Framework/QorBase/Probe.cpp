/*
 * Reports named calls to an optional observer and raises an injected fault at a chosen one: failAt
 * arms a countdown for a call name, and enter notifies the observer first, then counts down.
 */
#include "Qor/Testing.h"

#include <map>
#include <string>

#include "Qor/Raise.h"

namespace {
QorProbe::Observer probeObserver = nullptr;
std::map<std::string, long>& armed() {
  static std::map<std::string, long> failures;
  return failures;
}
}  // namespace

namespace QorProbe {
void setObserver(Observer observer) { probeObserver = observer; }

void failAt(const char* call, long nth) {
  if (nth <= 0)
    armed().erase(call);
  else
    armed()[call] = nth;
}

void reset() {
  probeObserver = nullptr;
  armed().clear();
}

void enter(const char* call, const char* detail) {
  if (probeObserver != nullptr) probeObserver(call, detail ? detail : "");
  auto found = armed().find(call);
  if (found == armed().end()) return;
  // Armed with 3, the count goes 2, 1, 0, so the third call raises; erasing the entry first makes
  // the fault fire once.
  if (--found->second > 0) return;
  armed().erase(found);
  QOR_RAISE_ARG(QorMessageId("injectedFaultE", 0), QorString(call));
}
}  // namespace QorProbe
