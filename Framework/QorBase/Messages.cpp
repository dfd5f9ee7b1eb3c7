#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Qor/Message.h"

namespace {
// The framework's own keys. "%1" is where an exception's argument goes.
const QorMessageText frameworkMessages[] = {
    {"negativeSizeE", "negative size"},
    {"indexOutOfRangeE", "index out of range"},
    {"staticObjectE", "a static object cannot be counted"},
    {"nullReferenceE", "use of an empty reference"},
    {"stampMismatchE", "use of a reference to an object that no longer exists"},
    {"outOfMemoryE", "out of memory"},
    {"notSupportedE", "not supported on this platform: %1"},
    {"endOfArchiveE", "archive ends before the data it describes"},
    {"archiveOpenE", "cannot open archive file: %1"},
    {"archiveReadE", "cannot read archive file: %1"},
    {"archiveWriteE", "cannot write archive file: %1"},
    {"archiveLoadingE", "cannot write to an archive that loads"},
    {"archiveStoringE", "cannot read from an archive that stores"},
    {"badCameraFileE", "bad camera definition file: %1"},
    {"notADefinedCamE", "camera kind not served by this driver: %1"},
    {"fileNotFoundE", "test image file not found: %1"},
    {"noSuchCameraE", "no camera of that name: %1"},
    {"noSuchParamE", "the camera has no parameter %1"},
    {"badParamValueE", "bad parameter value: %1"},
    {"badChannelE", "no such colour channel: %1"},
    {"badColorFilterE", "no such colour filter pattern: %1"},
    {"badSignificantBitsE", "significant bits out of range: %1"},
    {"badParamKindE", "camera parameter of the wrong kind: %1"},
    {"noCallbackE", "continuous acquisition needs a frame callback: %1"},
    {"noCameraE", "no camera selected"},
    {"injectedFaultE", "injected failure of %1"},
    {"moduleLoadE", "module not loaded: %1"},
    {"moduleUnloadE", "module not closed: %1"},
    {"moduleNotLoadedE", "module is not loaded: %1"},
    {"moduleNotifyE", "only the loader attaches and detaches a module; refused: %1"},
    {"moduleInUseW", "module kept loaded, its object is still in use: %1"},
    {"extensionModuleE", "extension module record used before AfxInitExtensionModule"},
    {nullptr, nullptr},
};

// The tables joined to the lookup, after the framework's own, in the order
// they were joined. A module's table lives in the module: it is taken out
// before the module is closed.
std::mutex& tablesMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<const QorMessageText*>& joinedTables() {
  static std::vector<const QorMessageText*> tables{frameworkMessages};
  return tables;
}
}  // namespace

namespace QorMessages {
const char* text(const char* key) {
  std::lock_guard<std::mutex> hold(tablesMutex());
  for (const QorMessageText* table : joinedTables())
    for (const QorMessageText* entry = table; entry->key != nullptr; ++entry)
      if (std::strcmp(entry->key, key) == 0) return entry->text;
  return key;
}

void join(const QorMessageText* table) {
  if (table == nullptr) return;
  std::lock_guard<std::mutex> hold(tablesMutex());
  joinedTables().push_back(table);
}

void leave(const QorMessageText* table) {
  std::lock_guard<std::mutex> hold(tablesMutex());
  std::vector<const QorMessageText*>& tables = joinedTables();
  // The framework's own table stays; a table joined twice leaves once.
  auto found = std::find(tables.rbegin(), tables.rend() - 1, table);
  if (found != tables.rend() - 1) tables.erase(std::next(found).base());
}

CString format(const char* key, const char* argument) {
  std::string result = text(key);
  // A null argument counts as empty, so "%1" simply disappears from the text.
  const std::string filler = argument ? argument : "";
  // The search resumes behind the inserted text, so a "%1" inside the argument is neither expanded
  // nor able to keep the loop running. For "cannot write %1" and the argument "a%1b", the match at
  // 13 is replaced and the search goes on at 17, the end.
  for (size_t at = result.find("%1"); at != std::string::npos;
       at = result.find("%1", at + filler.size()))
    result.replace(at, 2, filler);
  return CString(result);
}
}  // namespace QorMessages

const QorBaseStringTable& QorBaseStrings() {
  // Built on the first call, so a check that fails during another file's static initialisation
  // still finds its message.
  static const QorBaseStringTable table;
  return table;
}
