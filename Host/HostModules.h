// The modules the host loaded and the drivers each of them put on the
// framework's acquisition list.
//
//   HostModules modules;
//   modules.load("build/release/lib/QorSample1.so");   // "moduleLoadE" if refused
//   for (const HostDriver& d : modules.drivers()) ...   // d.acquisition, d.module
//   modules.unload();                                   // last loaded first
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Qor/Acquisition.h"
#include "Qor/ModuleLoader.h"

struct HostDriver {
  QorAcquisition* acquisition;
  std::string module;  // the file of the module that registered it
};

class HostModules {
public:
  HostModules() = default;
  HostModules(const HostModules&) = delete;
  HostModules& operator=(const HostModules&) = delete;
  // Unloads what is still loaded; failures go to the error handler.
  ~HostModules();

  // Loads `file`. The drivers that appear on the acquisition list meanwhile
  // are noted as its own. Refusals are QorModule's.
  void load(const std::string& file);
  // Registered drivers, in the order of loading; valid until unload.
  const std::vector<HostDriver>& drivers() const { return listed; }
  // Unloads every module, the last loaded first, so that each one's drivers
  // are gone before the modules they may use.
  void unload();

private:
  std::vector<std::unique_ptr<QorModule>> modules;
  std::vector<HostDriver> listed;
};
