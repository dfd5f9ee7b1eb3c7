/*
 * Finds out which drivers a module brought by comparing the framework's acquisition list before
 * and after loading it. The pointers kept in listed are good only while their modules are loaded,
 * so unload drops them before it unloads anything.
 */
#include "HostModules.h"

#include <algorithm>

#include "Qor/BaseEnv.h"
#include "Qor/FrameGrabberEnv.h"

namespace {
std::vector<QorAcquisition*> listedAcquisitions() {
  std::vector<QorAcquisition*> found;
  const QorTList<QorAcquisition>& list = QorFrameGrabberEnv::acquisitionList();
  for (QorLong slot = list.firstSlot(); slot != QorAbstractList::nil(); slot = list.nextSlot(slot))
    found.push_back(&list.item(slot));
  return found;
}
}  // namespace

HostModules::~HostModules() {
  // An exception leaving a destructor would end the process.
  try {
    unload();
  } catch (QorException* e) {
    QorBaseEnv::errorHandler(QorTSmartP<QorErrorHandler>()).handleException(e, 0);
  }
}

void HostModules::load(const std::string& file) {
  const std::vector<QorAcquisition*> before = listedAcquisitions();
  // A refused module throws here, before either vector has changed.
  modules.push_back(std::make_unique<QorModule>(QorString(file.c_str())));
  for (QorAcquisition* acquisition : listedAcquisitions())
    if (std::find(before.begin(), before.end(), acquisition) == before.end())
      listed.push_back(HostDriver{acquisition, file});
}

void HostModules::unload() {
  listed.clear();
  while (!modules.empty()) {
    // Out of the vector first: a failing unload counts as unloaded.
    std::unique_ptr<QorModule> module = std::move(modules.back());
    modules.pop_back();
    // If this throws, the modules still in the vector stay there, and another call goes on with
    // them.
    module->unload();
  }
}
