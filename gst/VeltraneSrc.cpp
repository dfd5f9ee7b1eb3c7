// veltranesrc: a camera of an acquisition module as a GStreamer source, on
// the embedding library.
//
//   gst-launch-1.0 veltranesrc camera=Colour num-buffers=9 ! video/x-raw,framerate=5/1 ! ...
//
// The camera is opened when the element starts (READY to PAUSED) and closed
// when it stops. Each frame is one snap of the camera, made by the driver on
// the streaming thread straight into the memory of a pooled GstBuffer, which
// is frameBytes() long; the buffer is then shrunk to the picture. (A pulled
// Sequence would make the same frames through grabFrames, but hands each one
// over between two threads, which costs a third of a frame's time at the
// driver's speed.)
//
// Not live, frame k is made floor(k * 1000 / F) ms after selection on the
// virtual clock, F the negotiated frame rate, so that it equals frame k of
// `veltrane grab --fps F`; PTS k / F, DURATION to the next PTS, OFFSET k.
// Live, the element waits on the pipeline clock for frame k's time and the
// driver makes it at the moment it is made on the system clock, counted from
// the first frame's selection, as `veltrane grab --realtime`.
#include "VeltraneSrc.h"

#include <gst/video/video.h>

#include <cmath>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Veltrane/Host.h"

GST_DEBUG_CATEGORY_STATIC(veltrane_src_debug);
#define GST_CAT_DEFAULT veltrane_src_debug

namespace {

// 16-bit samples are in the machine's byte order, as the driver copies them.
#if G_BYTE_ORDER == G_LITTLE_ENDIAN
#define VELTRANE_GREY16 "GRAY16_LE"
#else
#define VELTRANE_GREY16 "GRAY16_BE"
#endif
constexpr const char* kGrey16 = VELTRANE_GREY16;

struct Settings {
  std::string root;     // empty: $VELTRANE_PATH, else the library's default
  std::string modules;  // files separated by ':'; empty: the library's default
  std::string camera;
  std::string driver;
  std::string parameters;  // NAME=VALUE,NAME=VALUE
  std::string gain;        // G or G,G,G; empty: the camera's own
  std::string offset;
  bool live = false;
};

// What lives from start to stop. The camera ends before its installation.
struct Stream {
  std::optional<veltrane::Installation> installation;
  std::optional<veltrane::Camera> camera;
  veltrane::CameraInfo info;
  bool negotiated = false;
  GstVideoInfo video;
  long next = 0;  // the index of the next frame
};

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

veltrane::Error badValue(const char* property, const std::string& text, const char* rule) {
  return veltrane::hostError("badParamValueE",
                             std::string("veltranesrc ") + property + " \"" + text + "\": " + rule,
                             __FILE__, __LINE__);
}

// "2" or "1,2,1": one value for every channel or one a channel; "" none.
std::vector<float> channelValues(const char* property, const std::string& text) {
  std::vector<float> values;
  if (text.empty()) return values;
  for (const std::string& part : split(text, ',')) {
    char* end = nullptr;
    const double value = g_ascii_strtod(part.c_str(), &end);
    if (part.empty() || *end != '\0' || !std::isfinite(value))
      throw badValue(property, text, "takes one number for all channels or one a channel (G,G,G)");
    values.push_back(static_cast<float>(value));
  }
  return values;
}

// "Speed=200,File=other.raw", set in this order before selection.
std::vector<std::pair<std::string, std::string>> parameterList(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> parameters;
  if (text.empty()) return parameters;
  for (const std::string& setting : split(text, ',')) {
    const size_t equals = setting.find('=');
    if (equals == std::string::npos || equals == 0)
      throw badValue("parameters", text, "takes NAME=VALUE, separated by commas");
    parameters.emplace_back(setting.substr(0, equals), setting.substr(equals + 1));
  }
  return parameters;
}

std::optional<const char*> videoFormat(const veltrane::CameraInfo& info) {
  const std::optional<veltrane::PixelFormat> format = info.format();
  if (!format) return std::nullopt;
  switch (*format) {
    case veltrane::PixelFormat::grey8: return "GRAY8";
    case veltrane::PixelFormat::grey16: return kGrey16;
    case veltrane::PixelFormat::rgb8: return "RGB";
  }
  return std::nullopt;
}

GstCaps* cameraCaps(const veltrane::CameraInfo& info, const char* format) {
  return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, format, "width", G_TYPE_INT,
                             static_cast<int>(info.width), "height", G_TYPE_INT,
                             static_cast<int>(info.height), "framerate", GST_TYPE_FRACTION_RANGE, 1,
                             G_MAXINT, G_MAXINT, 1, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1,
                             nullptr);
}

GstResourceError resourceCode(const std::string& key) {
  if (key == "noSuchCameraE" || key == "noSuchDriverE" || key == "fileNotFoundE" ||
      key == "moduleLoadE")
    return GST_RESOURCE_ERROR_NOT_FOUND;
  if (key == "driverBusyE" || key == "cameraBusyE") return GST_RESOURCE_ERROR_BUSY;
  if (key == "badParamValueE" || key == "channelCountE" || key == "noSuchParamE" ||
      key == "ambiguousCameraE" || key == "notADefinedCamE" || key == "badCameraFileE")
    return GST_RESOURCE_ERROR_SETTINGS;
  return GST_RESOURCE_ERROR_FAILED;
}

// The library's error as the element's: its text as the message, its key and
// source line in the debug string and in the message's details.
void postError(GstElement* element, GstMessageType type, const veltrane::Error& error,
               const char* function, int line) {
  std::string debug = error.key().empty() ? "no message key" : "key " + error.key();
  if (!error.source().empty())
    debug += ", raised at " + error.source() + ":" + std::to_string(error.line());
  GstStructure* details =
      gst_structure_new("veltrane-error", "text", G_TYPE_STRING, error.text().c_str(), "key",
                        G_TYPE_STRING, error.key().c_str(), "source", G_TYPE_STRING,
                        error.source().c_str(), "line", G_TYPE_LONG, error.line(), nullptr);
  gst_element_message_full_with_details(element, type, GST_RESOURCE_ERROR,
                                        resourceCode(error.key()), g_strdup(error.text().c_str()),
                                        g_strdup(debug.c_str()), __FILE__, function, line, details);
}

#define VELTRANE_ERROR(self, error) \
  postError(GST_ELEMENT(self), GST_MESSAGE_ERROR, error, GST_FUNCTION, __LINE__)
#define VELTRANE_WARNING(self, error) \
  postError(GST_ELEMENT(self), GST_MESSAGE_WARNING, error, GST_FUNCTION, __LINE__)

enum {
  PROP_0,
  PROP_ROOT,
  PROP_MODULE,
  PROP_CAMERA,
  PROP_DRIVER,
  PROP_PARAMETERS,
  PROP_GAIN,
  PROP_OFFSET,
  PROP_IS_LIVE,
};

GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format = (string) { GRAY8, " VELTRANE_GREY16 ", RGB }, "
                    "width = " GST_VIDEO_SIZE_RANGE ", height = " GST_VIDEO_SIZE_RANGE ", "
                    "framerate = (fraction) [ 1/2147483647, 2147483647/1 ], "
                    "pixel-aspect-ratio = (fraction) 1/1"));

}  // namespace

struct _GstVeltraneSrc {
  GstPushSrc parent;
  // C++ state, made in init and ended in finalize. `lock` guards the settings,
  // and the stream where other threads meet it (properties, queries, start
  // and stop); between start and stop the streaming thread reads the stream
  // without it, and alone changes the frame count.
  std::mutex* lock;
  Settings* settings;
  Stream* stream;
  // The clock wait of a live frame, cancelled by unlock; under the object lock.
  GstClockID wait;
  gboolean flushing;
};

G_DEFINE_TYPE(GstVeltraneSrc, gst_veltrane_src, GST_TYPE_PUSH_SRC);
GST_ELEMENT_REGISTER_DEFINE(veltranesrc, "veltranesrc", GST_RANK_NONE, GST_TYPE_VELTRANE_SRC);

namespace {

GstVeltraneSrc* self(gpointer object) { return GST_VELTRANE_SRC(object); }

// Gain or offset while the camera is open: from the next frame on. A value the
// camera refuses is a warning; the frames go on with the values they had.
void applyChannels(GstVeltraneSrc* src, int property) {
  veltrane::Camera* camera = src->stream->camera ? &*src->stream->camera : nullptr;
  if (camera == nullptr) return;
  try {
    if (property == PROP_GAIN)
      camera->setGain(channelValues("gain", src->settings->gain));
    else
      camera->setOffset(channelValues("offset", src->settings->offset));
  } catch (const veltrane::Error& error) {
    VELTRANE_WARNING(src, error);
  }
}

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  GstVeltraneSrc* src = self(object);
  std::lock_guard<std::mutex> hold(*src->lock);
  Settings& s = *src->settings;
  auto text = [&] {
    const char* given = g_value_get_string(value);
    return std::string(given != nullptr ? given : "");
  };
  switch (id) {
    case PROP_ROOT: s.root = text(); break;
    case PROP_MODULE: s.modules = text(); break;
    case PROP_CAMERA: s.camera = text(); break;
    case PROP_DRIVER: s.driver = text(); break;
    case PROP_PARAMETERS: s.parameters = text(); break;
    case PROP_GAIN:
      s.gain = text();
      applyChannels(src, PROP_GAIN);
      break;
    case PROP_OFFSET:
      s.offset = text();
      applyChannels(src, PROP_OFFSET);
      break;
    case PROP_IS_LIVE:
      s.live = g_value_get_boolean(value);
      gst_base_src_set_live(GST_BASE_SRC(src), s.live);
      break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  GstVeltraneSrc* src = self(object);
  std::lock_guard<std::mutex> hold(*src->lock);
  const Settings& s = *src->settings;
  auto text = [&](const std::string& given) {
    g_value_set_string(value, given.empty() ? nullptr : given.c_str());
  };
  switch (id) {
    case PROP_ROOT: text(s.root); break;
    case PROP_MODULE: text(s.modules); break;
    case PROP_CAMERA: text(s.camera); break;
    case PROP_DRIVER: text(s.driver); break;
    case PROP_PARAMETERS: text(s.parameters); break;
    case PROP_GAIN: text(s.gain); break;
    case PROP_OFFSET: text(s.offset); break;
    case PROP_IS_LIVE: g_value_set_boolean(value, s.live); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void finalize(GObject* object) {
  GstVeltraneSrc* src = self(object);
  delete src->stream;
  delete src->settings;
  delete src->lock;
  G_OBJECT_CLASS(gst_veltrane_src_parent_class)->finalize(object);
}

// Opens the installation and the camera with the settings as they are now.
gboolean start(GstBaseSrc* base) {
  GstVeltraneSrc* src = self(base);
  std::lock_guard<std::mutex> hold(*src->lock);
  const Settings& s = *src->settings;
  Stream& stream = *src->stream;
  try {
    veltrane::InstallationOptions where;
    if (!s.root.empty()) where.root = s.root;
    if (!s.modules.empty())
      for (const std::string& file : split(s.modules, ':'))
        if (!file.empty()) where.modules.push_back(file);
    veltrane::OpenOptions what{.camera = s.camera,
                               .driver = s.driver,
                               .parameters = parameterList(s.parameters),
                               .gain = channelValues("gain", s.gain),
                               .offset = channelValues("offset", s.offset)};
    if (what.camera.empty())
      throw badValue("camera", "", "names the camera to open; see `veltrane cameras`");
    stream.installation.emplace(where);
    stream.camera.emplace(stream.installation->open(what));
    stream.info = stream.camera->info();
    // Refused here rather than at negotiation: an error from the streaming
    // thread while the pipeline prerolls now and then left gst-launch-1.0
    // waiting for ever.
    if (!videoFormat(stream.info))
      throw veltrane::hostError("frameFormatE",
                                "camera \"" + stream.info.name + "\" gives " + stream.info.kind +
                                    " frames of " + std::to_string(stream.info.depth) +
                                    " bits a sample, which have no video format (GRAY8, " +
                                    kGrey16 + " or RGB)",
                                __FILE__, __LINE__);
  } catch (const veltrane::Error& error) {
    *src->stream = Stream();
    VELTRANE_ERROR(src, error);
    return FALSE;
  }
  stream.negotiated = false;
  stream.next = 0;
  GST_OBJECT_LOCK(src);
  src->flushing = FALSE;
  GST_OBJECT_UNLOCK(src);
  return TRUE;
}

gboolean stop(GstBaseSrc* base) {
  GstVeltraneSrc* src = self(base);
  std::lock_guard<std::mutex> hold(*src->lock);
  try {
    *src->stream = Stream();
  } catch (const veltrane::Error& error) {
    VELTRANE_ERROR(src, error);
    return FALSE;
  }
  return TRUE;
}

GstCaps* getCaps(GstBaseSrc* base, GstCaps* filter) {
  GstVeltraneSrc* src = self(base);
  GstCaps* caps = nullptr;
  {
    std::lock_guard<std::mutex> hold(*src->lock);
    const Stream& stream = *src->stream;
    if (stream.camera) {
      const std::optional<const char*> format = videoFormat(stream.info);
      caps = format ? cameraCaps(stream.info, *format) : gst_caps_new_empty();
    }
  }
  if (caps == nullptr) caps = gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(base));
  if (filter != nullptr) {
    GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    caps = both;
  }
  return caps;
}

GstCaps* fixate(GstBaseSrc* base, GstCaps* caps) {
  caps = gst_caps_make_writable(caps);
  for (guint i = 0; i < gst_caps_get_size(caps); ++i)
    gst_structure_fixate_field_nearest_fraction(gst_caps_get_structure(caps, i), "framerate", 30,
                                                1);
  return GST_BASE_SRC_CLASS(gst_veltrane_src_parent_class)->fixate(base, caps);
}

gboolean setCaps(GstBaseSrc* base, GstCaps* caps) {
  GstVeltraneSrc* src = self(base);
  Stream& stream = *src->stream;
  GstVideoInfo video;
  if (!gst_video_info_from_caps(&video, caps) || video.fps_n <= 0 || video.fps_d <= 0) {
    GST_ERROR_OBJECT(src, "caps without a frame rate above 0: %" GST_PTR_FORMAT, caps);
    return FALSE;
  }
  std::lock_guard<std::mutex> hold(*src->lock);
  // Another frame rate is another timeline: the frames start again at 0.
  if (stream.negotiated &&
      (video.fps_n != stream.video.fps_n || video.fps_d != stream.video.fps_d)) {
    stream.next = 0;
  }
  stream.video = video;
  stream.negotiated = true;
  return TRUE;
}

// Buffers of the camera's whole frame: the driver writes frameBytes() bytes.
gboolean decideAllocation(GstBaseSrc* base, GstQuery* query) {
  GstVeltraneSrc* src = self(base);
  const guint size = static_cast<guint>(src->stream->info.frameBytes);
  GstCaps* caps = nullptr;
  gst_query_parse_allocation(query, &caps, nullptr);
  GstAllocator* allocator = nullptr;
  GstAllocationParams params;
  gst_allocation_params_init(&params);
  if (gst_query_get_n_allocation_params(query) > 0)
    gst_query_parse_nth_allocation_param(query, 0, &allocator, &params);
  params.align |= 63;  // the frame synthesis writes whole cache lines

  GstBufferPool* pool = gst_buffer_pool_new();
  GstStructure* config = gst_buffer_pool_get_config(pool);
  gst_buffer_pool_config_set_params(config, caps, size, 1, 0);
  gst_buffer_pool_config_set_allocator(config, allocator, &params);
  const gboolean configured = gst_buffer_pool_set_config(pool, config);
  if (configured) {
    if (gst_query_get_n_allocation_pools(query) > 0)
      gst_query_set_nth_allocation_pool(query, 0, pool, size, 1, 0);
    else
      gst_query_add_allocation_pool(query, pool, size, 1, 0);
  }
  gst_object_unref(pool);
  if (allocator != nullptr) gst_object_unref(allocator);
  return configured;
}

// Live: until the pipeline clock reaches the frame's running time. FLUSHING
// when unlocked meanwhile.
GstFlowReturn waitForFrameTime(GstVeltraneSrc* src, GstClockTime runningTime) {
  GstClock* clock = gst_element_get_clock(GST_ELEMENT(src));
  if (clock == nullptr) return GST_FLOW_OK;
  const GstClockTime at = gst_element_get_base_time(GST_ELEMENT(src)) + runningTime;
  GST_OBJECT_LOCK(src);
  if (src->flushing) {
    GST_OBJECT_UNLOCK(src);
    gst_object_unref(clock);
    return GST_FLOW_FLUSHING;
  }
  src->wait = gst_clock_new_single_shot_id(clock, at);
  GstClockID wait = src->wait;
  GST_OBJECT_UNLOCK(src);
  const GstClockReturn woken = gst_clock_id_wait(wait, nullptr);
  GST_OBJECT_LOCK(src);
  gst_clock_id_unref(src->wait);
  src->wait = nullptr;
  const gboolean flushing = src->flushing;
  GST_OBJECT_UNLOCK(src);
  gst_object_unref(clock);
  return woken == GST_CLOCK_UNSCHEDULED || flushing ? GST_FLOW_FLUSHING : GST_FLOW_OK;
}

gboolean unlock(GstBaseSrc* base) {
  GstVeltraneSrc* src = self(base);
  GST_OBJECT_LOCK(src);
  src->flushing = TRUE;
  if (src->wait != nullptr) gst_clock_id_unschedule(src->wait);
  GST_OBJECT_UNLOCK(src);
  return TRUE;
}

gboolean unlockStop(GstBaseSrc* base) {
  GstVeltraneSrc* src = self(base);
  GST_OBJECT_LOCK(src);
  src->flushing = FALSE;
  GST_OBJECT_UNLOCK(src);
  return TRUE;
}

GstClockTime frameTime(const GstVideoInfo& video, long k) {
  return gst_util_uint64_scale(static_cast<guint64>(k),
                               static_cast<guint64>(video.fps_d) * GST_SECOND,
                               static_cast<guint64>(video.fps_n));
}

gboolean handleQuery(GstBaseSrc* base, GstQuery* query) {
  GstVeltraneSrc* src = self(base);
  if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY && gst_base_src_is_live(base)) {
    // A frame is whole at the end of its time.
    std::lock_guard<std::mutex> hold(*src->lock);
    const Stream& stream = *src->stream;
    if (!stream.negotiated) return FALSE;
    const GstClockTime latency = frameTime(stream.video, 1);
    gst_query_set_latency(query, TRUE, latency, latency);
    return TRUE;
  }
  return GST_BASE_SRC_CLASS(gst_veltrane_src_parent_class)->query(base, query);
}

GstFlowReturn fill(GstPushSrc* push, GstBuffer* buffer) {
  GstVeltraneSrc* src = self(push);
  GstBaseSrc* base = GST_BASE_SRC(push);
  Stream& stream = *src->stream;
  if (!stream.negotiated) return GST_FLOW_NOT_NEGOTIATED;
  const long k = stream.next;
  const GstClockTime pts = frameTime(stream.video, k);
  const bool live = gst_base_src_is_live(base);
  if (live) {
    const GstFlowReturn waited = waitForFrameTime(src, pts);
    if (waited != GST_FLOW_OK) return waited;
  }

  const gsize frameBytes = static_cast<gsize>(stream.info.frameBytes);
  GstMapInfo map;
  if (gst_buffer_get_size(buffer) < frameBytes || !gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    GST_ELEMENT_ERROR(src, RESOURCE, NO_SPACE_LEFT,
                      ("no buffer of %zu bytes for a frame", frameBytes),
                      ("buffer of %zu bytes", gst_buffer_get_size(buffer)));
    return GST_FLOW_ERROR;
  }
  try {
    const std::span<unsigned char> memory(map.data, frameBytes);
    if (live)
      stream.camera->snapNow(memory);
    else
      stream.camera->snap(memory, veltrane::frameTimeMs(k, static_cast<double>(stream.video.fps_n) /
                                                               stream.video.fps_d));
  } catch (const veltrane::Error& error) {
    gst_buffer_unmap(buffer, &map);
    VELTRANE_ERROR(src, error.withContext("while making frame " + std::to_string(k)));
    return GST_FLOW_ERROR;
  }
  gst_buffer_unmap(buffer, &map);

  // Exactly the picture; the bytes beyond it stay in the memory unseen.
  const gsize pictureBytes = static_cast<gsize>(stream.info.pictureBytes());
  gst_buffer_set_size(buffer, static_cast<gssize>(pictureBytes));
  const int stride = static_cast<int>(pictureBytes / static_cast<gsize>(stream.info.height));
  if (stride != GST_VIDEO_INFO_PLANE_STRIDE(&stream.video, 0)) {
    gsize offsets[GST_VIDEO_MAX_PLANES] = {0};
    gint strides[GST_VIDEO_MAX_PLANES] = {stride};
    gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE,
                                   GST_VIDEO_INFO_FORMAT(&stream.video),
                                   GST_VIDEO_INFO_WIDTH(&stream.video),
                                   GST_VIDEO_INFO_HEIGHT(&stream.video), 1, offsets, strides);
  }
  // With do-timestamp the base class stamps the buffer with the running time.
  if (!gst_base_src_get_do_timestamp(base)) {
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = pts;
  }
  GST_BUFFER_DURATION(buffer) = frameTime(stream.video, k + 1) - pts;
  GST_BUFFER_OFFSET(buffer) = static_cast<guint64>(k);
  GST_BUFFER_OFFSET_END(buffer) = static_cast<guint64>(k + 1);
  stream.next = k + 1;
  return GST_FLOW_OK;
}

}  // namespace

static void gst_veltrane_src_class_init(GstVeltraneSrcClass* klass) {
  GObjectClass* object = G_OBJECT_CLASS(klass);
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  GstBaseSrcClass* base = GST_BASE_SRC_CLASS(klass);
  GstPushSrcClass* push = GST_PUSH_SRC_CLASS(klass);
  GST_DEBUG_CATEGORY_INIT(veltrane_src_debug, "veltranesrc", 0, "Veltrane camera source");

  object->set_property = setProperty;
  object->get_property = getProperty;
  object->finalize = finalize;

  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  const auto playing = static_cast<GParamFlags>(flags | GST_PARAM_MUTABLE_PLAYING);
  g_object_class_install_property(
      object, PROP_ROOT,
      g_param_spec_string("root", "Installation root",
                          "The installation root, as veltrane's --root (default: $VELTRANE_PATH, "
                          "else the library's own)",
                          nullptr, flags));
  g_object_class_install_property(
      object, PROP_MODULE,
      g_param_spec_string("module", "Modules",
                          "The acquisition module files to load, separated by ':', as veltrane's "
                          "--module (default: the library's sample module)",
                          nullptr, flags));
  g_object_class_install_property(
      object, PROP_CAMERA,
      g_param_spec_string("camera", "Camera",
                          "The camera to open, by name (as `veltrane cameras` lists them)", nullptr,
                          flags));
  g_object_class_install_property(
      object, PROP_DRIVER,
      g_param_spec_string("driver", "Driver",
                          "The driver that offers the camera (default: whichever does)", nullptr,
                          flags));
  g_object_class_install_property(
      object, PROP_PARAMETERS,
      g_param_spec_string("parameters", "Camera parameters",
                          "Camera parameters set before selection, in order: "
                          "\"Speed=200,File=other.raw\"",
                          nullptr, flags));
  g_object_class_install_property(
      object, PROP_GAIN,
      g_param_spec_string("gain", "Gain",
                          "One gain for every channel or one a channel: \"2\" or \"1,2,1\" "
                          "(default: the camera's own); changes take effect at the next frame",
                          nullptr, playing));
  g_object_class_install_property(
      object, PROP_OFFSET,
      g_param_spec_string("offset", "Offset",
                          "One offset for every channel or one a channel: \"16\" or \"0,0,64\" "
                          "(default: the camera's own); changes take effect at the next frame",
                          nullptr, playing));
  g_object_class_install_property(
      object, PROP_IS_LIVE,
      g_param_spec_boolean("is-live", "Is live",
                           "Pace frames by the pipeline clock and make each at the time that "
                           "really passed since selection, instead of frame k at k/F s on the "
                           "camera's virtual clock",
                           FALSE, flags));

  gst_element_class_set_static_metadata(
      element, "Veltrane camera source", "Source/Video",
      "Frames of a camera of a Veltrane acquisition module: the test image scrolled by time, "
      "with the camera's offset and gain. 16-bit grey is in the machine's byte order.",
      "Veltrane");
  gst_element_class_add_static_pad_template(element, &srcTemplate);

  base->start = start;
  base->stop = stop;
  base->get_caps = getCaps;
  base->fixate = fixate;
  base->set_caps = setCaps;
  base->decide_allocation = decideAllocation;
  base->query = handleQuery;
  base->unlock = unlock;
  base->unlock_stop = unlockStop;
  push->fill = fill;
}

static void gst_veltrane_src_init(GstVeltraneSrc* src) {
  src->lock = new std::mutex;
  src->settings = new Settings;
  src->stream = new Stream;
  src->wait = nullptr;
  src->flushing = FALSE;
  gst_base_src_set_format(GST_BASE_SRC(src), GST_FORMAT_TIME);
  gst_base_src_set_live(GST_BASE_SRC(src), FALSE);
}
