// veltranedeviceprovider: the cameras of the default installation (root and
// modules as veltranesrc takes them by default) for gst-device-monitor-1.0
// and applications that look for video sources. Each device's element is a
// veltranesrc set to its root, module, driver and camera.
#include "VeltraneDeviceProvider.h"

#include <string>

#include "Veltrane/Host.h"
#include "VeltraneCaps.h"

// Lists cameras once per probe: the default installation is loaded, each camera becomes a
// GstDevice, and the installation is closed again before the list is returned. What a device needs
// later are the four strings copied into it, which createElement and reconfigureElement hand to a
// veltranesrc and finalizeDevice frees. Cameras that come or go after a probe are not announced.
GST_DEBUG_CATEGORY_STATIC(veltrane_provider_debug);
#define GST_CAT_DEFAULT veltrane_provider_debug

struct _GstVeltraneDeviceProvider {
  GstDeviceProvider parent;
};

struct _GstVeltraneDevice {
  // The parent instance must stay the first member, because GObject casts between the two
  // pointers.
  GstDevice parent;
  // The veltranesrc settings that open this camera; set once, at creation.
  gchar* root;
  gchar* module;
  gchar* driver;
  gchar* camera;
};

G_DEFINE_TYPE(GstVeltraneDeviceProvider, gst_veltrane_device_provider, GST_TYPE_DEVICE_PROVIDER);
G_DEFINE_TYPE(GstVeltraneDevice, gst_veltrane_device, GST_TYPE_DEVICE);
// The rank matters: device monitors leave out providers of rank NONE.
GST_DEVICE_PROVIDER_REGISTER_DEFINE(veltranedeviceprovider, "veltranedeviceprovider",
                                    GST_RANK_PRIMARY, GST_TYPE_VELTRANE_DEVICE_PROVIDER);

namespace {

GstElement* createElement(GstDevice* device, const gchar* name) {
  GstVeltraneDevice* camera = GST_VELTRANE_DEVICE(device);
  GstElement* element = gst_element_factory_make("veltranesrc", name);
  // NULL when veltranesrc is not registered or cannot be made; there is then nothing to configure.
  if (element == nullptr) return nullptr;
  g_object_set(element, "root", camera->root, "module", camera->module, "driver", camera->driver,
               "camera", camera->camera, nullptr);
  return element;
}

// Another element on the same camera takes the same settings.
gboolean reconfigureElement(GstDevice* device, GstElement* element) {
  // The factory is borrowed from the element, so it is not unreferenced.
  const gchar* factory = GST_OBJECT_NAME(gst_element_get_factory(element));
  if (g_strcmp0(factory, "veltranesrc") != 0) return FALSE;
  GstVeltraneDevice* camera = GST_VELTRANE_DEVICE(device);
  g_object_set(element, "root", camera->root, "module", camera->module, "driver", camera->driver,
               "camera", camera->camera, nullptr);
  return TRUE;
}

void finalizeDevice(GObject* object) {
  GstVeltraneDevice* device = GST_VELTRANE_DEVICE(object);
  g_free(device->root);
  g_free(device->module);
  g_free(device->driver);
  g_free(device->camera);
  // Last, because the parent's finalize leads to the instance's memory being released.
  G_OBJECT_CLASS(gst_veltrane_device_parent_class)->finalize(object);
}

GstDevice* newDevice(const std::string& root, const veltrane::CameraInfo& info) {
  const std::optional<const char*> format = veltrane::gst::videoFormat(info);
  // A camera without a video format is still listed, with empty caps. An 8-bit grey camera with
  // filter "RGGB" gets format "rggb" and two structures: video/x-bayer, then GRAY8.
  GstCaps* caps = format ? veltrane::gst::cameraCaps(info, *format) : gst_caps_new_empty();
  // The arguments are variadic, so each must have exactly the type its G_TYPE names; hence the
  // cast of depth to int.
  GstStructure* properties = gst_structure_new(
      "veltrane-camera", "veltrane.root", G_TYPE_STRING, root.c_str(), "veltrane.module",
      G_TYPE_STRING, info.module.c_str(), "veltrane.driver", G_TYPE_STRING, info.driver.c_str(),
      "veltrane.camera", G_TYPE_STRING, info.name.c_str(), "veltrane.kind", G_TYPE_STRING,
      info.kind.c_str(), "veltrane.depth", G_TYPE_INT, static_cast<int>(info.depth),
      "device.api", G_TYPE_STRING, "veltrane", nullptr);
  // Camera "Colour" of driver "Sim" is shown as "Colour (Sim)". The temporary string lives until
  // g_object_new returns, which has copied it by then.
  GstDevice* device = GST_DEVICE(g_object_new(
      GST_TYPE_VELTRANE_DEVICE, "display-name", (info.name + " (" + info.driver + ")").c_str(),
      "device-class", "Video/Source", "caps", caps, "properties", properties, nullptr));
  // The device holds its own reference to the caps and its own copy of the properties.
  gst_caps_unref(caps);
  gst_structure_free(properties);
  GstVeltraneDevice* camera = GST_VELTRANE_DEVICE(device);
  // Copied, since the root and the camera's info belong to an installation that ends with the
  // probe.
  camera->root = g_strdup(root.c_str());
  camera->module = g_strdup(info.module.c_str());
  camera->driver = g_strdup(info.driver.c_str());
  camera->camera = g_strdup(info.name.c_str());
  return device;
}

// One device a camera of every driver that loads; a module that refuses is
// logged and passed over.
GList* probe(GstDeviceProvider* provider) {
  GList* devices = nullptr;
  try {
    veltrane::InstallationOptions where;
    where.keepGoing = true;
    const veltrane::Installation installation(where);
    for (const auto& [module, error] : installation.refused())
      GST_WARNING_OBJECT(provider, "module %s passed over: %s", module.c_str(), error.what());
    for (const veltrane::CameraInfo& info : installation.cameras())
      devices = g_list_append(devices, newDevice(installation.root(), info));
  } catch (const veltrane::Error& error) {
    // Devices gathered before the error stay in the list and are still returned.
    GST_WARNING_OBJECT(provider, "no cameras: %s", error.what());
  }
  return devices;
}

}  // namespace

static void gst_veltrane_device_provider_class_init(GstVeltraneDeviceProviderClass* klass) {
  // Must run before a probe logs to this category.
  GST_DEBUG_CATEGORY_INIT(veltrane_provider_debug, "veltranedeviceprovider", 0,
                          "Veltrane camera device provider");
  GstDeviceProviderClass* provider = GST_DEVICE_PROVIDER_CLASS(klass);
  provider->probe = probe;
  gst_device_provider_class_set_static_metadata(
      provider, "Veltrane camera provider", "Video/Source",
      "The cameras of the default Veltrane installation, each as a configured veltranesrc",
      "Veltrane developers <veltrane@localhost>");
}

static void gst_veltrane_device_provider_init(GstVeltraneDeviceProvider*) {}

static void gst_veltrane_device_class_init(GstVeltraneDeviceClass* klass) {
  GstDeviceClass* device = GST_DEVICE_CLASS(klass);
  device->create_element = createElement;
  device->reconfigure_element = reconfigureElement;
  G_OBJECT_CLASS(klass)->finalize = finalizeDevice;
}

// Nothing to set: GObject zero-fills the instance, so the strings are NULL until newDevice stores
// them, and g_free accepts NULL.
static void gst_veltrane_device_init(GstVeltraneDevice*) {}
