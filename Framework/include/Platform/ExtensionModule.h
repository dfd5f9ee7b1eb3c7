// The class library's extension-module protocol and the module entry's
// notification values.
//
//   static AFX_EXTENSION_MODULE extensionModule;          // zero at load
//   if (!AfxInitExtensionModule(extensionModule, instance)) return 0;
//   new CDynLinkLibrary(extensionModule, FALSE);         // the library keeps it
//   ...
//   AfxTermExtensionModule(extensionModule);              // deletes it again
//
// The class library keeps every CDynLinkLibrary in one process-wide chain; it
// names the record it was made for, so a module that goes away must terminate
// its record before it is closed, or the chain keeps pointing into it.
#pragma once

#include "Platform/Export.h"
#include "Platform/WinTypes.h"
#include "Qor/Types.h"

// Reasons the module entry is called with; the values are the original
// platform's.
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// A module's record with the class library, filled by
// AfxInitExtensionModule.
struct AFX_EXTENSION_MODULE {
  BOOL bInitialized;  // TRUE once AfxInitExtensionModule accepted the module
  HINSTANCE hModule;  // the module it was accepted for
};

// Fills `state` for the module `instance`. Returns 0 (and leaves `state` as it
// was) when the class library refuses the module; calling it again on an
// initialised record returns 1 and changes nothing.
QOR_API BOOL AfxInitExtensionModule(AFX_EXTENSION_MODULE& state, HINSTANCE instance);

// Undoes AfxInitExtensionModule: deletes every CDynLinkLibrary made for
// `state` and zeroes it. Does nothing for a record that is not initialised.
QOR_API void AfxTermExtensionModule(AFX_EXTENSION_MODULE& state);

// The class library's link to an extension module. It enters the chain when
// constructed and leaves it when deleted, normally by AfxTermExtensionModule.
class QOR_API CDynLinkLibrary {
public:
  // Raises "extensionModuleE" for a record AfxInitExtensionModule has not
  // initialised.
  CDynLinkLibrary(AFX_EXTENSION_MODULE& state, BOOL bSystem = FALSE);
  virtual ~CDynLinkLibrary();
  CDynLinkLibrary(const CDynLinkLibrary&) = delete;
  CDynLinkLibrary& operator=(const CDynLinkLibrary&) = delete;

  // The record it was made for, and the bSystem it was made with.
  AFX_EXTENSION_MODULE& module() const { return record; }
  BOOL isSystem() const { return system; }

private:
  AFX_EXTENSION_MODULE& record;
  BOOL system;
};

// Test hooks: refusing a module and seeing what the class library holds.
namespace QorExtensionModules {
// The n-th AfxInitExtensionModule from now (1 = the next) returns 0; 0 disarms.
QOR_API void failInitAt(QorLong n);
// CDynLinkLibrary objects in the chain.
QOR_API QorLong libraryCount();
// Records initialised and not yet terminated.
QOR_API QorLong initializedCount();
}  // namespace QorExtensionModules
