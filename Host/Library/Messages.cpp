// The host's own message keys, joined to the framework's lookup while the
// library is loaded.
#include "Qor/Message.h"

namespace {
// Each key is paired with its text, where %1 marks the place of an argument. The pair of null
// pointers closes the table, which is passed on without a length, so new entries go above it.
const QorMessageText hostMessages[] = {
    {"noSuchDriverE", "no driver of that name: %1"},
    {"ambiguousCameraE", "more than one driver offers the camera; name the driver to use: %1"},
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
    {"moduleRootE", "module already loaded for another installation root: %1"},
    {"cancelledE", "acquisition cancelled: %1"},
    {"foreignExceptionE", "the driver threw what is no framework exception: %1"},
    // What the host tells a careful user.
    {"debugModuleE", "module of the debug configuration (sanitized) in a release host: %1"},
    {"releaseModuleE", "module of the release configuration in a debug host: %1"},
    // Writing a new driver project.
    {"badDriverNameE", "not a driver name: %1"},
    {"folderExistsE", "the folder is there already: %1"},
    {nullptr, nullptr},
};

// Ties the table's membership to the lifetime of one static object. The object is defined after
// the table in the same file, so the table is ready when it joins.
struct HostMessages {
  HostMessages() { QorMessages::join(hostMessages); }
  // Leaves with the same pointer it joined with, so that the lookup is not left with a table whose
  // library is unloaded.
  ~HostMessages() { QorMessages::leave(hostMessages); }
} joined;
}  // namespace
