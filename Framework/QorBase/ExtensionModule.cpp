#include "Platform/ExtensionModule.h"

#include <algorithm>
#include <vector>

#include "Qor/Raise.h"
#ifdef QOR_TESTING_HOOKS
#include "Qor/Testing.h"
#endif

namespace {
std::vector<CDynLinkLibrary*>& libraryChain() {
  static std::vector<CDynLinkLibrary*> chain;
  return chain;
}

std::vector<AFX_EXTENSION_MODULE*>& initializedRecords() {
  static std::vector<AFX_EXTENSION_MODULE*> records;
  return records;
}

QorLong initCalls = 0;
QorLong failingInit = 0;
}  // namespace

BOOL AfxInitExtensionModule(AFX_EXTENSION_MODULE& state, HINSTANCE instance) {
  ++initCalls;
  if (failingInit != 0 && initCalls == failingInit) {
    // The failure fires once: after failInitAt(2) the second call answers FALSE with its record
    // untouched, and the third proceeds normally.
    failingInit = 0;
    return FALSE;
  }
  if (state.bInitialized) return TRUE;
  state.bInitialized = TRUE;
  state.hModule = instance;
  initializedRecords().push_back(&state);
  return TRUE;
}

void AfxTermExtensionModule(AFX_EXTENSION_MODULE& state) {
  if (!state.bInitialized) return;
  std::vector<CDynLinkLibrary*>& chain = libraryChain();
  // Deleting unlinks, so collect first.
  std::vector<CDynLinkLibrary*> owned;
  for (CDynLinkLibrary* library : chain)
    if (&library->module() == &state) owned.push_back(library);
  // Libraries still linked here must have come from new; one deleted earlier has already unlinked
  // itself.
  for (CDynLinkLibrary* library : owned) delete library;

  std::vector<AFX_EXTENSION_MODULE*>& records = initializedRecords();
  records.erase(std::remove(records.begin(), records.end(), &state), records.end());
  state = AFX_EXTENSION_MODULE{};
}

CDynLinkLibrary::CDynLinkLibrary(AFX_EXTENSION_MODULE& state, BOOL bSystem)
    : record(state), system(bSystem) {
  // Raised before linking, since no destructor would run to unlink a half-built object.
  if (!state.bInitialized) QOR_RAISE(QorMessageId("extensionModuleE", 0));
  libraryChain().push_back(this);
}

CDynLinkLibrary::~CDynLinkLibrary() {
  std::vector<CDynLinkLibrary*>& chain = libraryChain();
  chain.erase(std::remove(chain.begin(), chain.end(), this), chain.end());
}

#ifdef QOR_TESTING_HOOKS
namespace QorExtensionModules {
void failInitAt(long n) {
  initCalls = 0;
  failingInit = n;
}
long libraryCount() { return static_cast<long>(libraryChain().size()); }
long initializedCount() { return static_cast<long>(initializedRecords().size()); }
}  // namespace QorExtensionModules
#endif
