// veltranesrc: a camera of an acquisition module as a GStreamer source.
#pragma once

#include <gst/base/gstpushsrc.h>

G_BEGIN_DECLS

#define GST_TYPE_VELTRANE_SRC (gst_veltrane_src_get_type())
G_DECLARE_FINAL_TYPE(GstVeltraneSrc, gst_veltrane_src, GST, VELTRANE_SRC, GstPushSrc)

GST_ELEMENT_REGISTER_DECLARE(veltranesrc);

G_END_DECLS
