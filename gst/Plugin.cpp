// libgstveltrane: the plugin that registers veltranesrc and its device provider.
#include <gst/gst.h>

#include "VeltraneDeviceProvider.h"
#include "VeltraneSrc.h"

namespace {
// Registers the source, then the provider whose devices create that source by name; a failure of
// either makes the whole plugin fail to load.
gboolean registerElements(GstPlugin* plugin) {
  return GST_ELEMENT_REGISTER(veltranesrc, plugin) &&
         GST_DEVICE_PROVIDER_REGISTER(veltranedeviceprovider, plugin);
}
}  // namespace

// GST_PLUGIN_DEFINE itself expands to PACKAGE, so the macro must be defined before it.
#define PACKAGE "veltrane"
#define VERSION "1.0"

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, veltrane,
                  "Simulated cameras of Veltrane acquisition modules", registerElements, VERSION,
                  "Proprietary", PACKAGE, "https://veltrane.localhost/")
