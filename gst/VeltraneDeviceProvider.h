// veltranedeviceprovider: every camera of the default installation as a
// GstDevice that makes a veltranesrc configured for it.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_VELTRANE_DEVICE_PROVIDER (gst_veltrane_device_provider_get_type())
G_DECLARE_FINAL_TYPE(GstVeltraneDeviceProvider, gst_veltrane_device_provider, GST,
                     VELTRANE_DEVICE_PROVIDER, GstDeviceProvider)

#define GST_TYPE_VELTRANE_DEVICE (gst_veltrane_device_get_type())
G_DECLARE_FINAL_TYPE(GstVeltraneDevice, gst_veltrane_device, GST, VELTRANE_DEVICE, GstDevice)

GST_DEVICE_PROVIDER_REGISTER_DECLARE(veltranedeviceprovider);

G_END_DECLS
