/*
 * Turns message keys into readable text from one constant table. An exception stores only its key
 * and argument; format looks the text up and fills the argument in when the message is asked for.
 * The shared table of base strings, which the inline index checks raise with, is handed out here
 * as well.
 */
#include <cstring>
#include <string>

#include "Qor/Message.h"

namespace {
// Both pointers refer to string literals, so the table needs no construction at run time and can
// be read during static initialisation.
struct MessageText {
  const char* key;
  const char* text;
};

// The framework's one message table. "%1" is where an exception's argument goes.
const MessageText messageTable[] = {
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
    {"badParamKindE", "camera parameter of the wrong kind: %1"},
    {"badHeaderE", "negative test image header: %1"},
    {"noCallbackE", "continuous acquisition needs a frame callback: %1"},
    {"noCameraE", "no camera selected"},
    {"injectedFaultE", "injected failure of %1"},
    {"moduleLoadE", "module not loaded: %1"},
    {"moduleUnloadE", "module not closed: %1"},
    {"moduleNotLoadedE", "module is not loaded: %1"},
    {"extensionModuleE", "extension module record used before AfxInitExtensionModule"},
    {"sample1S", "Sample 1 (simulated camera)"},
    // The host program's own.
    {"noSuchDriverE", "no driver of that name: %1"},
    {"ambiguousCameraE", "more than one driver offers the camera; choose one with --driver: %1"},
    {"channelCountE", "wrong number of channel values: %1"},
    {"frameFormatE", "frame cannot be written that way: %1"},
    {"writeFileE", "cannot write %1"},
    {"grabEndedE", "acquisition ended before all frames were made: %1"},
    {"ambiguousDriverE", "more than one loaded driver has that name: %1"},
    {"driverBusyE", "the driver already serves another camera: %1"},
    {"cameraBusyE", "the camera is busy: %1"},
    {"cameraClosedE", "the camera is closed: %1"},
    {"frameSizeE", "wrong frame memory size: %1"},
    {"badGrabE", "bad grab settings: %1"},
    // What the host tells a careful user.
    {"debugModuleE", "module of the debug configuration (sanitized) in a release host: %1"},
};
}  // namespace

namespace QorMessages {
const char* text(const char* key) {
  // A linear, case-sensitive search in which the first match wins: a second entry with the same
  // key would never be reached. The key must not be null, as strcmp reads it.
  for (const MessageText& entry : messageTable)
    if (std::strcmp(entry.key, key) == 0) return entry.text;
  // An unknown key serves as its own text, so a message is never empty for want of an entry. The
  // result is then the caller's pointer and lives only as long as the caller's key.
  return key;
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
