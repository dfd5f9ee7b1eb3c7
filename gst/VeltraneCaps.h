// What veltranesrc and its device provider share: a camera's video format
// and caps.
#pragma once

#include <gst/gst.h>

#include <optional>

#include "Veltrane/Host.h"

namespace veltrane::gst {

// 16-bit samples are in the machine's byte order, as the driver copies them.
#if G_BYTE_ORDER == G_LITTLE_ENDIAN
#define VELTRANE_GREY16 "GRAY16_LE"
#else
#define VELTRANE_GREY16 "GRAY16_BE"
#endif
inline constexpr const char* kGrey16 = VELTRANE_GREY16;

// The video/x-bayer format of an 8-bit camera with a colour filter; none
// for any other. The base library's Bayer caps have 8-bit samples only, so a
// deeper Bayer camera stays grey.
inline std::optional<const char*> bayerFormat(const CameraInfo& info) {
  if (info.format() != PixelFormat::grey8) return std::nullopt;
  for (const char* pattern : {"rggb", "bggr", "grbg", "gbrg"})
    if (g_ascii_strcasecmp(info.colorFilter.c_str(), pattern) == 0) return pattern;
  return std::nullopt;
}

// The format field of the camera's caps: a Bayer format, or a video/x-raw one.
inline std::optional<const char*> videoFormat(const CameraInfo& info) {
  if (const std::optional<const char*> bayer = bayerFormat(info)) return bayer;
  const std::optional<PixelFormat> format = info.format();
  if (!format) return std::nullopt;
  switch (*format) {
    case PixelFormat::grey8: return "GRAY8";
    case PixelFormat::grey16: return kGrey16;
    case PixelFormat::rgb8: return "RGB";
  }
  return std::nullopt;
}

// The camera's size at any frame rate; for a Bayer camera the mosaic as
// video/x-bayer first, then as the grey picture it also is (GRAY8), so that
// pipelines that take grey frames go on taking them.
inline GstCaps* cameraCaps(const CameraInfo& info, const char* format) {
  const auto shape = [&info](const char* media, const char* name) {
    return gst_structure_new(media, "format", G_TYPE_STRING, name, "width", G_TYPE_INT,
                             static_cast<int>(info.width), "height", G_TYPE_INT,
                             static_cast<int>(info.height), "framerate", GST_TYPE_FRACTION_RANGE,
                             1, G_MAXINT, G_MAXINT, 1, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1,
                             1, nullptr);
  };
  const bool bayer = bayerFormat(info).has_value();
  GstCaps* caps =
      gst_caps_new_full(shape(bayer ? "video/x-bayer" : "video/x-raw", format), nullptr);
  if (bayer) gst_caps_append_structure(caps, shape("video/x-raw", "GRAY8"));
  return caps;
}

}  // namespace veltrane::gst
