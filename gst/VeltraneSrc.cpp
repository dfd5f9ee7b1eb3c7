// veltranesrc: a camera of an acquisition module as a GStreamer source, on
// the embedding library.
//
//   gst-launch-1.0 veltranesrc camera=Colour num-buffers=9 ! video/x-raw,framerate=5/1 ! ...
//
// The camera is opened when the element starts (READY to PAUSED) and closed
// when it stops. Each frame is one snap of the camera, made by the driver on
// the streaming thread straight into the memory of a pooled GstBuffer (a
// pulled Sequence would hand each frame over between two threads, which
// costs a third of a frame's time at the driver's speed).
//
// Time is a line of frames at the negotiated rate F: frame k of a line that
// begins with frame k0 at time t0 has PTS t0 + (k - k0) / F. A new rate
// begins a new line at the next frame's time, so timestamps go on rising.
// Not live, frame k is made at its PTS on the camera's virtual clock (on the
// first line floor(k * 1000 / F) ms after selection, so that it equals frame
// k of `veltrane grab --fps F`), which makes the stream a pure function of
// time that can seek. Live, the element waits on the pipeline clock for the
// frame's running time and the driver makes it then on the system clock;
// frames whose time has passed while downstream was busy are skipped.
//
// No message is posted while the element's lock is held: a synchronous bus
// handler may read the element's properties.
//
// gain-level and offset-level are the numeric, controllable forms of gain and
// offset (one value for every channel): setting one stores its text in gain or
// offset. The controller's values are synced before each frame; as
// gst_object_sync_values sets them with the object lock held, they are only
// noted then and applied once it is released, so that the element's lock is
// never taken inside the object lock and no warning is posted under it.
#include "VeltraneSrc.h"

#include <gst/video/video.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Veltrane/Host.h"
#include "VeltraneCaps.h"

GST_DEBUG_CATEGORY_STATIC(veltrane_src_debug);
#define GST_CAT_DEFAULT veltrane_src_debug

namespace {

using veltrane::gst::cameraCaps;
using veltrane::gst::kGrey16;
using veltrane::gst::videoFormat;

struct Settings {
  std::string root;     // empty: $VELTRANE_PATH, else the library's default
  std::string modules;  // files separated by ':'; empty: the library's default
  std::string camera;   // empty: the first camera of the first driver
  std::string driver;
  std::string parameters;  // NAME=VALUE,NAME=VALUE
  std::string gain;        // G or G,G,G; empty: the camera's own
  std::string offset;
  bool live = false;
  // Values refused before the start, by property, when there was no one to
  // tell: the start fails with the first.
  std::map<guint, veltrane::Error> refused;
};

// The frames of one frame rate: frame k at start + (k - first) / rate.
struct Line {
  long first = 0;
  GstClockTime start = 0;
  int n = 0, d = 1;

  GstClockTime time(long k) const {
    return start + gst_util_uint64_scale(static_cast<guint64>(k - first),
                                         static_cast<guint64>(d) * GST_SECOND,
                                         static_cast<guint64>(n));
  }
  // The first frame at or after `t` (t at or after the line's start).
  long frameAt(GstClockTime t) const {
    return first + static_cast<long>(gst_util_uint64_scale_ceil(
                       t - start, static_cast<guint64>(n), static_cast<guint64>(d) * GST_SECOND));
  }
  // The camera's virtual time of frame k, in ms after selection: on the first
  // line as `veltrane grab --fps F` makes it.
  std::uint32_t elapsedMs(long k) const {
    const double fps = static_cast<double>(n) / d;
    if (first == 0 && start == 0) return veltrane::frameTimeMs(k, fps);
    return static_cast<std::uint32_t>(start / GST_MSECOND) + veltrane::frameTimeMs(k - first, fps);
  }
};

// What lives from start to stop. The camera ends before its installation.
struct Stream {
  std::optional<veltrane::Installation> installation;
  std::optional<veltrane::Camera> camera;
  veltrane::CameraInfo info;
  bool negotiated = false;
  GstVideoInfo video;
  Line line;
  long next = 0;                   // the index of the next frame
  GstClockTime seekTo = 0;         // where the first line starts its frames
  guint64 made = 0, skipped = 0;   // live: frames pushed and skipped
  // Memory: tight rows with a GstVideoMeta, or copied to the caps' default
  // stride through `scratch` when downstream takes no meta.
  bool videoMeta = false;
  bool copyRows = false;
  bool bayer = false;  // the caps are video/x-bayer
  std::vector<unsigned char> scratch;
};

veltrane::Error elementError(const char* key, const std::string& text) {
  return veltrane::hostError(key, text, __FILE__, __LINE__);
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
// source line in the debug string and in the message's details. Never with
// the element's lock held.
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
  PROP_GAIN_LEVEL,
  PROP_OFFSET_LEVEL,
  PROP_IS_LIVE,
  PROP_SKIPPED,
};

GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format = (string) { GRAY8, " VELTRANE_GREY16 ", RGB }, "
                    "width = " GST_VIDEO_SIZE_RANGE ", height = " GST_VIDEO_SIZE_RANGE ", "
                    "framerate = (fraction) [ 1/2147483647, 2147483647/1 ], "
                    "pixel-aspect-ratio = (fraction) 1/1; "
                    "video/x-bayer, format = (string) { rggb, bggr, grbg, gbrg }, "
                    "width = " GST_VIDEO_SIZE_RANGE ", height = " GST_VIDEO_SIZE_RANGE ", "
                    "framerate = (fraction) [ 1/2147483647, 2147483647/1 ], "
                    "pixel-aspect-ratio = (fraction) 1/1"));

}  // namespace

struct _GstVeltraneSrc {
  GstPushSrc parent;
  // C++ state, made in init and ended in finalize. `lock` guards the settings,
  // and the stream where other threads meet it (properties, queries, start
  // and stop); between start and stop the streaming thread alone changes the
  // camera's frames and the stream's line, and takes the lock to do so.
  std::mutex* lock;
  Settings* settings;
  Stream* stream;
  // The clock wait of a live frame, cancelled by unlock; under `waitLock`
  // (a mutex of ours rather than the object lock, so that ThreadSanitizer
  // sees the order).
  std::mutex* waitLock;
  GstClockID wait;
  gboolean flushing;
};

G_DEFINE_TYPE(GstVeltraneSrc, gst_veltrane_src, GST_TYPE_PUSH_SRC);
GST_ELEMENT_REGISTER_DEFINE(veltranesrc, "veltranesrc", GST_RANK_NONE, GST_TYPE_VELTRANE_SRC);

namespace {

GstVeltraneSrc* self(gpointer object) { return GST_VELTRANE_SRC(object); }

const char* propertyName(guint id) {
  switch (id) {
    case PROP_ROOT: return "root";
    case PROP_MODULE: return "module";
    case PROP_CAMERA: return "camera";
    case PROP_DRIVER: return "driver";
    case PROP_PARAMETERS: return "parameters";
    case PROP_GAIN: return "gain";
    default: return "offset";
  }
}

std::string* textSetting(Settings& s, guint id) {
  switch (id) {
    case PROP_ROOT: return &s.root;
    case PROP_MODULE: return &s.modules;
    case PROP_CAMERA: return &s.camera;
    case PROP_DRIVER: return &s.driver;
    case PROP_PARAMETERS: return &s.parameters;
    case PROP_GAIN: return &s.gain;
    case PROP_OFFSET: return &s.offset;
    default: return nullptr;
  }
}

// A text property: checked, then stored, applied to the open camera (gain
// and offset from the next frame on) or refused. What is refused is not
// stored; while the camera is open the refusal is a warning, before it the
// start fails with it. `name` is the property the user set.
std::optional<veltrane::Error> setText(GstVeltraneSrc* src, guint id, const std::string& text,
                                       const char* name) {
  Settings& s = *src->settings;
  Stream& stream = *src->stream;
  const std::string what = std::string("veltranesrc ") + name;
  try {
    if (id == PROP_GAIN || id == PROP_OFFSET) {
      const std::vector<float> values = veltrane::parseChannelValues(text, what);
      if (stream.camera && values.empty())
        throw elementError("badParamValueE", what + " \"\": takes a value while camera \"" +
                                                 stream.info.name + "\" is open");
      if (stream.camera) {
        if (id == PROP_GAIN)
          stream.camera->setGain(values);
        else
          stream.camera->setOffset(values);
      }
    } else if (stream.camera) {
      if (text == *textSetting(s, id)) return std::nullopt;
      throw elementError("badParamValueE",
                         what + " \"" + text + "\": cannot change while camera \"" +
                             stream.info.name + "\" is open (set it in the READY state); " +
                             "it stays \"" + *textSetting(s, id) + "\"");
    } else if (id == PROP_PARAMETERS) {
      veltrane::parseAssignments(text, what);
    }
  } catch (const veltrane::Error& error) {
    GST_WARNING_OBJECT(src, "refused: %s", error.what());
    if (stream.camera) return error;
    s.refused.insert_or_assign(id, error);
    return std::nullopt;
  }
  *textSetting(s, id) = text;
  s.refused.erase(id);
  GST_DEBUG_OBJECT(src, "%s = \"%s\"", propertyName(id), text.c_str());
  return std::nullopt;
}

// The text of gain or offset that a level stands for: the shortest that reads
// back as the same number; "nan" for NaN, which the parser refuses.
std::string levelText(double level) {
  if (std::isnan(level)) return "nan";
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, level).ptr;
  return std::string(text, end);
}

// A level read back: the first channel's value of gain or offset; unset, the
// open camera's own, else the property's default.
double levelOf(GstVeltraneSrc* src, guint id) {
  const bool gain = id == PROP_GAIN_LEVEL;
  const std::string& text = gain ? src->settings->gain : src->settings->offset;
  try {
    std::vector<float> values = veltrane::parseChannelValues(text, "veltranesrc");
    if (values.empty() && src->stream->camera) {
      const veltrane::CameraInfo info = src->stream->camera->info();
      values = gain ? info.gain : info.offset;
    }
    if (!values.empty()) return values.front();
  } catch (const veltrane::Error&) {
    // Stored text always parses; if not, the default below.
  }
  return gain ? 1.0 : 0.0;
}

// Levels that the controller set on this thread during a sync, applied after.
thread_local GstVeltraneSrc* syncing = nullptr;
thread_local std::vector<std::pair<guint, double>> syncedLevels;

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  GstVeltraneSrc* src = self(object);
  if (syncing == src && (id == PROP_GAIN_LEVEL || id == PROP_OFFSET_LEVEL)) {
    syncedLevels.emplace_back(id, g_value_get_double(value));
    return;
  }
  std::optional<veltrane::Error> refused;
  // The other form of gain or offset, when what was set changed it.
  const char* alsoChanged = nullptr;
  {
    std::lock_guard<std::mutex> hold(*src->lock);
    Settings& s = *src->settings;
    const std::string gainBefore = s.gain, offsetBefore = s.offset;
    if (textSetting(s, id) != nullptr) {
      const char* given = g_value_get_string(value);
      refused = setText(src, id, given != nullptr ? given : "", propertyName(id));
    } else if (id == PROP_GAIN_LEVEL || id == PROP_OFFSET_LEVEL) {
      const bool gain = id == PROP_GAIN_LEVEL;
      refused = setText(src, gain ? PROP_GAIN : PROP_OFFSET, levelText(g_value_get_double(value)),
                        gain ? "gain-level" : "offset-level");
    } else if (id == PROP_IS_LIVE) {
      const bool live = g_value_get_boolean(value);
      if (src->stream->camera && live != s.live) {
        refused = elementError("badParamValueE",
                               std::string("veltranesrc is-live: cannot change while camera \"") +
                                   src->stream->info.name + "\" is open; it stays " +
                                   (s.live ? "true" : "false"));
      } else {
        s.live = live;
        gst_base_src_set_live(GST_BASE_SRC(src), s.live);
      }
    } else {
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    }
    if (s.gain != gainBefore) alsoChanged = id == PROP_GAIN ? "gain-level" : "gain";
    if (s.offset != offsetBefore) alsoChanged = id == PROP_OFFSET ? "offset-level" : "offset";
  }
  if (refused) VELTRANE_WARNING(src, *refused);
  // Outside the lock: a handler may read the element's properties.
  if (alsoChanged != nullptr) g_object_notify(object, alsoChanged);
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  GstVeltraneSrc* src = self(object);
  std::lock_guard<std::mutex> hold(*src->lock);
  Settings& s = *src->settings;
  if (const std::string* text = textSetting(s, id))
    g_value_set_string(value, text->empty() ? nullptr : text->c_str());
  else if (id == PROP_GAIN_LEVEL || id == PROP_OFFSET_LEVEL)
    g_value_set_double(value, levelOf(src, id));
  else if (id == PROP_IS_LIVE)
    g_value_set_boolean(value, s.live);
  else if (id == PROP_SKIPPED)
    g_value_set_uint64(value, src->stream->skipped);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}

void finalize(GObject* object) {
  GstVeltraneSrc* src = self(object);
  delete src->stream;
  delete src->settings;
  delete src->lock;
  delete src->waitLock;
  G_OBJECT_CLASS(gst_veltrane_src_parent_class)->finalize(object);
}

veltrane::InstallationOptions installationOf(const Settings& s) {
  veltrane::InstallationOptions where;
  if (!s.root.empty()) where.root = s.root;
  size_t start = 0;
  while (start <= s.modules.size() && !s.modules.empty()) {
    const size_t colon = s.modules.find(':', start);
    const std::string file = s.modules.substr(start, colon - start);
    if (!file.empty()) where.modules.push_back(file);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return where;
}

std::optional<std::string> noCommonCaps(GstVeltraneSrc* src);

// Opens the installation and the camera with the settings as they are now.
gboolean start(GstBaseSrc* base) {
  GstVeltraneSrc* src = self(base);
  std::optional<veltrane::Error> failed;
  {
    std::lock_guard<std::mutex> hold(*src->lock);
    const Settings& s = *src->settings;
    Stream& stream = *src->stream;
    try {
      if (!s.refused.empty()) throw s.refused.begin()->second;
      veltrane::OpenOptions what{
          .camera = s.camera,
          .driver = s.driver,
          .parameters = veltrane::parseAssignments(s.parameters, "veltranesrc parameters"),
          .gain = veltrane::parseChannelValues(s.gain, "veltranesrc gain"),
          .offset = veltrane::parseChannelValues(s.offset, "veltranesrc offset")};
      stream.installation.emplace(installationOf(s));
      if (what.camera.empty()) {
        const std::vector<veltrane::CameraInfo> cameras = stream.installation->cameras();
        if (cameras.empty())
          throw elementError("noSuchCameraE",
                             "(none given, and the installation " + stream.installation->root() +
                                 " has no camera)");
        what.camera = cameras.front().name;
        what.driver = cameras.front().driver;
        what.module = cameras.front().module;
      }
      stream.camera.emplace(stream.installation->open(what));
      stream.info = stream.camera->info();
      GST_INFO_OBJECT(src, "camera \"%s\" of driver \"%s\" (%s): %s %ldx%ld, %ld bits, %ld bytes",
                      stream.info.name.c_str(), stream.info.driver.c_str(),
                      stream.info.module.c_str(), stream.info.kind.c_str(), stream.info.width,
                      stream.info.height, stream.info.depth, stream.info.frameBytes);
      // Refused here rather than at negotiation: an error from the streaming
      // thread while the pipeline prerolls now and then left gst-launch-1.0
      // waiting for ever.
      if (!videoFormat(stream.info))
        throw elementError("frameFormatE", "camera \"" + stream.info.name + "\" gives " +
                                               stream.info.kind + " frames of " +
                                               std::to_string(stream.info.depth) +
                                               " bits a sample, which have no video format "
                                               "(GRAY8, " +
                                               kGrey16 + ", RGB or 8-bit Bayer)");
      stream.negotiated = false;
      stream.next = 0;
      stream.line = Line();
      stream.seekTo = 0;
      stream.made = stream.skipped = 0;
    } catch (const veltrane::Error& error) {
      failed = error;
      stream = Stream();
    }
  }
  if (failed) {
    VELTRANE_ERROR(src, *failed);
    return FALSE;
  }
  // Caps downstream cannot take fail here too, not on the streaming thread:
  // there the base class's second error now and then left gst-launch-1.0
  // waiting for ever.
  if (const std::optional<std::string> refused = noCommonCaps(src)) {
    GST_ELEMENT_ERROR(src, CORE, NEGOTIATION, ("%s", refused->c_str()),
                      ("no caps in common with downstream"));
    std::lock_guard<std::mutex> hold(*src->lock);
    *src->stream = Stream();
    return FALSE;
  }
  std::lock_guard<std::mutex> hold(*src->waitLock);
  src->flushing = FALSE;
  return TRUE;
}

gboolean stop(GstBaseSrc* base) {
  GstVeltraneSrc* src = self(base);
  std::optional<veltrane::Error> failed;
  {
    std::lock_guard<std::mutex> hold(*src->lock);
    try {
      *src->stream = Stream();
    } catch (const veltrane::Error& error) {
      failed = error;
    }
  }
  if (failed) {
    VELTRANE_ERROR(src, *failed);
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

// What downstream accepts, for the message of a failed negotiation: its
// formats, or its caps as they are.
std::string acceptedBy(GstBaseSrc* base) {
  GstCaps* peer = gst_pad_peer_query_caps(GST_BASE_SRC_PAD(base), nullptr);
  if (peer == nullptr) return "nothing";
  std::string formats;
  bool every = gst_caps_is_any(peer);
  for (guint i = 0; !every && i < gst_caps_get_size(peer); ++i) {
    const GstStructure* s = gst_caps_get_structure(peer, i);
    if (!gst_structure_has_name(s, "video/x-raw") && !gst_structure_has_name(s, "video/x-bayer"))
      continue;
    const GValue* format = gst_structure_get_value(s, "format");
    if (format == nullptr) {
      every = true;
      break;
    }
    gchar* text = G_VALUE_HOLDS_STRING(format) ? g_value_dup_string(format)
                                               : gst_value_serialize(format);
    if (!formats.empty()) formats += ", ";
    formats += text;
    g_free(text);
  }
  std::string accepted;
  if (!formats.empty()) {
    accepted = formats;
  } else {
    gchar* text = gst_caps_to_string(peer);
    accepted = text;
    g_free(text);
  }
  gst_caps_unref(peer);
  return accepted.empty() ? "nothing" : accepted;
}

// What the camera gives and downstream accepts, when they have nothing in
// common; nothing when they have (or downstream is not linked yet).
std::optional<std::string> noCommonCaps(GstVeltraneSrc* src) {
  GstBaseSrc* base = GST_BASE_SRC(src);
  std::string gives;
  GstCaps* ours = nullptr;
  {
    std::lock_guard<std::mutex> hold(*src->lock);
    const Stream& stream = *src->stream;
    if (!stream.camera) return std::nullopt;
    gives = "camera \"" + stream.info.name + "\" gives " + *videoFormat(stream.info) +
            (veltrane::gst::bayerFormat(stream.info) ? " or GRAY8 " : " ") +
            std::to_string(stream.info.width) + "x" + std::to_string(stream.info.height);
    ours = cameraCaps(stream.info, *videoFormat(stream.info));
  }
  // Downstream may ask this element's caps in turn: not under the lock.
  GstCaps* common = gst_pad_peer_query_caps(GST_BASE_SRC_PAD(base), ours);
  const bool none = common != nullptr && gst_caps_is_empty(common);
  gst_caps_unref(ours);
  if (common != nullptr) gst_caps_unref(common);
  if (!none) return std::nullopt;
  return gives + "; downstream accepts " + acceptedBy(base);
}

// The base class's, told first what the camera gives and downstream takes
// when they have nothing in common (after a change downstream; the start
// checks them first).
gboolean negotiate(GstBaseSrc* base) {
  GstVeltraneSrc* src = self(base);
  const std::optional<std::string> refused = noCommonCaps(src);
  if (!refused) return GST_BASE_SRC_CLASS(gst_veltrane_src_parent_class)->negotiate(base);
  GST_ELEMENT_ERROR(src, CORE, NEGOTIATION, ("%s", refused->c_str()),
                    ("no caps in common with downstream"));
  return FALSE;
}

// The caps' layout; Bayer caps as grey ones, whose rows and default stride
// (a multiple of 4 bytes) are those Bayer elements read.
bool videoInfo(GstCaps* caps, GstVideoInfo* video) {
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  if (!gst_structure_has_name(s, "video/x-bayer")) return gst_video_info_from_caps(video, caps);
  int width = 0, height = 0, n = 0, d = 0;
  if (!gst_structure_get_int(s, "width", &width) || !gst_structure_get_int(s, "height", &height) ||
      !gst_structure_get_fraction(s, "framerate", &n, &d) ||
      !gst_video_info_set_format(video, GST_VIDEO_FORMAT_GRAY8, static_cast<guint>(width),
                                 static_cast<guint>(height)))
    return false;
  video->fps_n = n;
  video->fps_d = d;
  return true;
}

gboolean setCaps(GstBaseSrc* base, GstCaps* caps) {
  GstVeltraneSrc* src = self(base);
  Stream& stream = *src->stream;
  GstVideoInfo video;
  if (!videoInfo(caps, &video) || video.fps_n <= 0 || video.fps_d <= 0) {
    GST_ERROR_OBJECT(src, "caps without a frame rate above 0: %" GST_PTR_FORMAT, caps);
    return FALSE;
  }
  std::lock_guard<std::mutex> hold(*src->lock);
  if (!stream.negotiated) {
    stream.line = Line{0, 0, video.fps_n, video.fps_d};
    if (stream.seekTo > 0) stream.next = stream.line.frameAt(stream.seekTo);
  } else if (video.fps_n != stream.line.n || video.fps_d != stream.line.d) {
    // A new line from the next frame's time on.
    stream.line = Line{stream.next, stream.line.time(stream.next), video.fps_n, video.fps_d};
  }
  GST_DEBUG_OBJECT(src, "caps %" GST_PTR_FORMAT ", frame %ld at %" GST_TIME_FORMAT, caps,
                   stream.next, GST_TIME_ARGS(stream.line.time(stream.next)));
  stream.video = video;
  stream.bayer = gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-bayer");
  stream.negotiated = true;
  return TRUE;
}

// Buffers of the camera's whole frame, or of the caps' size when rows are
// copied to the default stride; downstream's pool where it takes them.
gboolean decideAllocation(GstBaseSrc* base, GstQuery* query) {
  GstVeltraneSrc* src = self(base);
  Stream& stream = *src->stream;
  GstCaps* caps = nullptr;
  gst_query_parse_allocation(query, &caps, nullptr);
  const long rowBytes = stream.info.pictureBytes() / stream.info.height;
  const bool tight = rowBytes == GST_VIDEO_INFO_PLANE_STRIDE(&stream.video, 0);
  // A video meta names a raw format, which Bayer frames have not.
  stream.videoMeta = !tight && !stream.bayer &&
                     gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
  stream.copyRows = !tight && !stream.videoMeta;
  if (stream.copyRows)
    stream.scratch.assign(static_cast<size_t>(stream.info.frameBytes), 0);
  else
    stream.scratch.clear();
  const guint size = static_cast<guint>(
      stream.copyRows ? GST_VIDEO_INFO_SIZE(&stream.video) : stream.info.frameBytes);

  GstAllocator* allocator = nullptr;
  GstAllocationParams params;
  gst_allocation_params_init(&params);
  if (gst_query_get_n_allocation_params(query) > 0)
    gst_query_parse_nth_allocation_param(query, 0, &allocator, &params);
  // The frame synthesis stores whole aligned cache lines; page alignment
  // keeps every buffer's rows at one offset from its pages, whatever the
  // allocator.
  params.align |= 4095;

  // Downstream's pool, configured for our size, where it takes the config.
  GstBufferPool* pool = nullptr;
  guint min = 1, max = 0;
  if (gst_query_get_n_allocation_pools(query) > 0) {
    guint proposed = 0;
    gst_query_parse_nth_allocation_pool(query, 0, &pool, &proposed, &min, &max);
    if (pool != nullptr) {
      GstStructure* config = gst_buffer_pool_get_config(pool);
      gst_buffer_pool_config_set_params(config, caps, std::max(size, proposed), min, max);
      gst_buffer_pool_config_set_allocator(config, allocator, &params);
      if (!gst_buffer_pool_set_config(pool, config)) {
        GST_DEBUG_OBJECT(src, "downstream's pool %" GST_PTR_FORMAT " refuses %u bytes", pool,
                         size);
        gst_object_unref(pool);
        pool = nullptr;
        min = 1;
        max = 0;
      } else {
        GST_DEBUG_OBJECT(src, "downstream's pool %" GST_PTR_FORMAT, pool);
      }
    }
  }
  gboolean configured = TRUE;
  if (pool == nullptr) {
    pool = gst_buffer_pool_new();
    GstStructure* config = gst_buffer_pool_get_config(pool);
    gst_buffer_pool_config_set_params(config, caps, size, min, max);
    gst_buffer_pool_config_set_allocator(config, allocator, &params);
    configured = gst_buffer_pool_set_config(pool, config);
  }
  if (configured) {
    if (gst_query_get_n_allocation_pools(query) > 0)
      gst_query_set_nth_allocation_pool(query, 0, pool, size, min, max);
    else
      gst_query_add_allocation_pool(query, pool, size, min, max);
  }
  GST_DEBUG_OBJECT(src, "buffers of %u bytes; rows %s", size,
                   tight ? "at the default stride"
                         : (stream.videoMeta ? "tight, with a video meta"
                                             : "copied to the default stride"));
  gst_object_unref(pool);
  if (allocator != nullptr) gst_object_unref(allocator);
  return configured;
}

// Live: until the pipeline clock reaches `runningTime`. FLUSHING when
// unlocked meanwhile.
GstFlowReturn waitUntil(GstVeltraneSrc* src, GstClock* clock, GstClockTime at) {
  GstClockID wait = nullptr;
  {
    std::lock_guard<std::mutex> hold(*src->waitLock);
    if (src->flushing) return GST_FLOW_FLUSHING;
    src->wait = wait = gst_clock_new_single_shot_id(clock, at);
  }
  const GstClockReturn woken = gst_clock_id_wait(wait, nullptr);
  std::lock_guard<std::mutex> hold(*src->waitLock);
  gst_clock_id_unref(src->wait);
  src->wait = nullptr;
  return woken == GST_CLOCK_UNSCHEDULED || src->flushing ? GST_FLOW_FLUSHING : GST_FLOW_OK;
}

gboolean unlock(GstBaseSrc* base) {
  GstVeltraneSrc* src = self(base);
  std::lock_guard<std::mutex> hold(*src->waitLock);
  src->flushing = TRUE;
  if (src->wait != nullptr) gst_clock_id_unschedule(src->wait);
  return TRUE;
}

gboolean unlockStop(GstBaseSrc* base) {
  GstVeltraneSrc* src = self(base);
  std::lock_guard<std::mutex> hold(*src->waitLock);
  src->flushing = FALSE;
  return TRUE;
}

gboolean isSeekable(GstBaseSrc* base) { return !gst_base_src_is_live(base); }

// Not live, a seek to time t starts at the first frame at or after t.
gboolean doSeek(GstBaseSrc* base, GstSegment* segment) {
  GstVeltraneSrc* src = self(base);
  if (segment->rate < 0 || segment->format != GST_FORMAT_TIME) return FALSE;
  std::lock_guard<std::mutex> hold(*src->lock);
  Stream& stream = *src->stream;
  const GstClockTime to = segment->start;
  segment->time = segment->start;
  if (!stream.negotiated) {
    stream.seekTo = to;
    return TRUE;
  }
  // The line of the current rate from time 0, where a stream never
  // renegotiated would have it.
  stream.line = Line{0, 0, stream.line.n, stream.line.d};
  stream.next = stream.line.frameAt(to);
  GST_DEBUG_OBJECT(src, "seek to %" GST_TIME_FORMAT ": frame %ld", GST_TIME_ARGS(to), stream.next);
  return TRUE;
}

// TIME and DEFAULT (frames) into each other at the negotiated rate.
bool convert(const Stream& stream, GstFormat from, gint64 value, GstFormat to, gint64& result) {
  if (from == to || value == -1) {
    result = value;
    return true;
  }
  if (!stream.negotiated) return false;
  const guint64 n = static_cast<guint64>(stream.video.fps_n);
  const guint64 d = static_cast<guint64>(stream.video.fps_d);
  if (from == GST_FORMAT_DEFAULT && to == GST_FORMAT_TIME) {
    result = static_cast<gint64>(gst_util_uint64_scale(static_cast<guint64>(value), d * GST_SECOND, n));
    return true;
  }
  if (from == GST_FORMAT_TIME && to == GST_FORMAT_DEFAULT) {
    result = static_cast<gint64>(gst_util_uint64_scale_ceil(static_cast<guint64>(value), n, d * GST_SECOND));
    return true;
  }
  return false;
}

gboolean handleQuery(GstBaseSrc* base, GstQuery* query) {
  GstVeltraneSrc* src = self(base);
  switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_LATENCY: {
      std::lock_guard<std::mutex> hold(*src->lock);
      const Stream& stream = *src->stream;
      if (!stream.negotiated) return FALSE;
      // A frame is whole one frame after its time; frames are made when
      // asked for, so downstream may hold them as long as it likes.
      const GstClockTime frame = gst_util_uint64_scale(
          GST_SECOND, static_cast<guint64>(stream.video.fps_d), static_cast<guint64>(stream.video.fps_n));
      gst_query_set_latency(query, gst_base_src_is_live(base), frame, GST_CLOCK_TIME_NONE);
      return TRUE;
    }
    case GST_QUERY_CONVERT: {
      GstFormat from, to;
      gint64 value, result = 0;
      gst_query_parse_convert(query, &from, &value, &to, nullptr);
      std::lock_guard<std::mutex> hold(*src->lock);
      if (!convert(*src->stream, from, value, to, result)) return FALSE;
      gst_query_set_convert(query, from, value, to, result);
      return TRUE;
    }
    case GST_QUERY_DURATION: {
      GstFormat format;
      gst_query_parse_duration(query, &format, nullptr);
      gint frames = 0;
      g_object_get(src, "num-buffers", &frames, nullptr);
      if (gst_base_src_is_live(base) || frames <= 0 ||
          (format != GST_FORMAT_TIME && format != GST_FORMAT_DEFAULT))
        return GST_BASE_SRC_CLASS(gst_veltrane_src_parent_class)->query(base, query);
      gint64 duration = 0;
      std::lock_guard<std::mutex> hold(*src->lock);
      if (!convert(*src->stream, GST_FORMAT_DEFAULT, frames, format, duration)) return FALSE;
      gst_query_set_duration(query, format, duration);
      return TRUE;
    }
    case GST_QUERY_SEEKING: {
      GstFormat format;
      gst_query_parse_seeking(query, &format, nullptr, nullptr, nullptr);
      if (format != GST_FORMAT_TIME && format != GST_FORMAT_DEFAULT) break;
      gint frames = 0;
      g_object_get(src, "num-buffers", &frames, nullptr);
      gint64 end = -1;
      if (frames > 0) {
        std::lock_guard<std::mutex> hold(*src->lock);
        if (!convert(*src->stream, GST_FORMAT_DEFAULT, frames, format, end)) end = -1;
      }
      gst_query_set_seeking(query, format, !gst_base_src_is_live(base), 0, end);
      return TRUE;
    }
    default: break;
  }
  return GST_BASE_SRC_CLASS(gst_veltrane_src_parent_class)->query(base, query);
}

// Live: the frame to make next, waited for. A frame whose time passed while
// downstream was busy is skipped for the next one to come, and counted.
GstFlowReturn awaitLiveFrame(GstVeltraneSrc* src, const Line& line, long& k) {
  GstClock* clock = gst_element_get_clock(GST_ELEMENT(src));
  if (clock == nullptr) return GST_FLOW_OK;
  const GstClockTime baseTime = gst_element_get_base_time(GST_ELEMENT(src));
  const GstClockTime now = gst_clock_get_time(clock);
  const GstClockTime running = now > baseTime ? now - baseTime : 0;
  long skipped = 0;
  if (running > line.time(k + 1)) {
    const long due = line.frameAt(running);
    skipped = due - k;
    k = due;
  }
  const GstFlowReturn waited = waitUntil(src, clock, baseTime + line.time(k));
  gst_object_unref(clock);
  if (waited != GST_FLOW_OK || skipped == 0) return waited;

  guint64 made = 0, total = 0;
  {
    std::lock_guard<std::mutex> hold(*src->lock);
    src->stream->skipped += static_cast<guint64>(skipped);
    made = src->stream->made;
    total = src->stream->skipped;
  }
  GST_DEBUG_OBJECT(src, "downstream late: %ld frames skipped, %" G_GUINT64_FORMAT " in all",
                   skipped, total);
  const GstClockTime duration = line.time(k) - line.time(k - skipped);
  GstMessage* qos = gst_message_new_qos(GST_OBJECT(src), TRUE, line.time(k - skipped),
                                        line.time(k - skipped), line.time(k - skipped), duration);
  gst_message_set_qos_values(qos, static_cast<gint64>(running - line.time(k - skipped)), 1.0,
                             1000000);
  gst_message_set_qos_stats(qos, GST_FORMAT_BUFFERS, made, total);
  gst_element_post_message(GST_ELEMENT(src), qos);
  return GST_FLOW_OK;
}

// The controlled levels at `runningTime`, in force from this frame on.
void syncControlled(GstVeltraneSrc* src, GstClockTime runningTime) {
  if (!GST_CLOCK_TIME_IS_VALID(runningTime)) return;
  syncing = src;
  gst_object_sync_values(GST_OBJECT(src), runningTime);
  syncing = nullptr;
  std::vector<std::pair<guint, double>> levels;
  levels.swap(syncedLevels);
  for (const auto& [id, level] : levels) {
    GValue value = G_VALUE_INIT;
    g_value_init(&value, G_TYPE_DOUBLE);
    g_value_set_double(&value, level);
    setProperty(G_OBJECT(src), id, &value, nullptr);
    g_value_unset(&value);
  }
}

GstFlowReturn fill(GstPushSrc* push, GstBuffer* buffer) {
  GstVeltraneSrc* src = self(push);
  GstBaseSrc* base = GST_BASE_SRC(push);
  Stream& stream = *src->stream;
  Line line;
  long k = 0;
  {
    std::lock_guard<std::mutex> hold(*src->lock);
    if (!stream.negotiated) return GST_FLOW_NOT_NEGOTIATED;
    line = stream.line;
    k = stream.next;
  }
  const bool live = gst_base_src_is_live(base);
  if (live) {
    const GstFlowReturn waited = awaitLiveFrame(src, line, k);
    if (waited != GST_FLOW_OK) return waited;
  }
  const GstClockTime pts = line.time(k);
  syncControlled(src, gst_segment_to_running_time(&base->segment, GST_FORMAT_TIME, pts));

  const gsize frameBytes = static_cast<gsize>(stream.info.frameBytes);
  const gsize outBytes = static_cast<gsize>(
      stream.copyRows ? GST_VIDEO_INFO_SIZE(&stream.video) : stream.info.pictureBytes());
  GstMapInfo map;
  const gsize need = stream.copyRows ? outBytes : frameBytes;
  if (gst_buffer_get_size(buffer) < need || !gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    GST_ELEMENT_ERROR(src, RESOURCE, NO_SPACE_LEFT, ("no buffer of %zu bytes for a frame", need),
                      ("buffer of %zu bytes", gst_buffer_get_size(buffer)));
    return GST_FLOW_ERROR;
  }
  std::optional<veltrane::Error> failed;
  try {
    const std::span<unsigned char> memory =
        stream.copyRows ? std::span<unsigned char>(stream.scratch)
                        : std::span<unsigned char>(map.data, frameBytes);
    if (live)
      stream.camera->snapNow(memory);
    else
      stream.camera->snap(memory, line.elapsedMs(k));
    if (stream.copyRows) {
      const size_t row = static_cast<size_t>(stream.info.pictureBytes() / stream.info.height);
      const size_t stride = static_cast<size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&stream.video, 0));
      for (long y = 0; y < stream.info.height; ++y) {
        std::memcpy(map.data + y * stride, memory.data() + y * row, row);
        std::memset(map.data + y * stride + row, 0, stride - row);
      }
    }
  } catch (const veltrane::Error& error) {
    failed = error.withContext("while making frame " + std::to_string(k));
  }
  gst_buffer_unmap(buffer, &map);
  if (failed) {
    VELTRANE_ERROR(src, *failed);
    return GST_FLOW_ERROR;
  }

  // Exactly the picture; bytes of the frame beyond it stay in the memory unseen.
  gst_buffer_set_size(buffer, static_cast<gssize>(outBytes));
  if (stream.videoMeta) {
    gsize offsets[GST_VIDEO_MAX_PLANES] = {0};
    gint strides[GST_VIDEO_MAX_PLANES] = {
        static_cast<gint>(stream.info.pictureBytes() / stream.info.height)};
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
  GST_BUFFER_DURATION(buffer) = line.time(k + 1) - pts;
  GST_BUFFER_OFFSET(buffer) = static_cast<guint64>(k);
  GST_BUFFER_OFFSET_END(buffer) = static_cast<guint64>(k + 1);
  GST_DEBUG_OBJECT(src, "frame %ld at %" GST_TIME_FORMAT, k, GST_TIME_ARGS(pts));
  std::lock_guard<std::mutex> hold(*src->lock);
  stream.next = k + 1;
  ++stream.made;
  return GST_FLOW_OK;
}

// The cameras of the default installation, for the camera property's
// description; what fails to load says so instead.
std::string defaultCameras() {
  try {
    const veltrane::Installation installation;
    std::string list;
    for (const veltrane::CameraInfo& camera : installation.cameras())
      list += (list.empty() ? "" : ", ") + ("\"" + camera.name + "\"");
    return list.empty() ? "none" : list;
  } catch (const veltrane::Error& error) {
    return std::string("none loaded: ") + error.text();
  }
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
  const auto ready = static_cast<GParamFlags>(flags | GST_PARAM_MUTABLE_READY);
  const auto playing = static_cast<GParamFlags>(flags | GST_PARAM_MUTABLE_PLAYING);
  // Interned: the description is made once, at class initialisation.
  const std::string cameraText =
      "The camera to open, by name (as `veltrane cameras` lists them; default: the first camera "
      "of the first driver). The default installation has " +
      defaultCameras() +
      ". A driver serves one camera at a time: two elements on cameras of one driver fail at "
      "start with driverBusyE; cameras of two drivers (two modules) run side by side. Set in "
      "the READY state; a change while the camera is open is refused with a warning";
  g_object_class_install_property(
      object, PROP_ROOT,
      g_param_spec_string("root", "Installation root",
                          "The installation root, as veltrane's --root (default: $VELTRANE_PATH, "
                          "else the library's own)",
                          nullptr, ready));
  g_object_class_install_property(
      object, PROP_MODULE,
      g_param_spec_string("module", "Modules",
                          "The acquisition module files to load, separated by ':', as veltrane's "
                          "--module (default: the library's sample module)",
                          nullptr, ready));
  g_object_class_install_property(
      object, PROP_CAMERA,
      g_param_spec_string("camera", "Camera", g_intern_string(cameraText.c_str()), nullptr,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_NAME |
                                                   G_PARAM_STATIC_NICK | G_PARAM_STATIC_BLURB |
                                                   GST_PARAM_MUTABLE_READY)));
  g_object_class_install_property(
      object, PROP_DRIVER,
      g_param_spec_string("driver", "Driver",
                          "The driver that offers the camera (default: whichever does)", nullptr,
                          ready));
  g_object_class_install_property(
      object, PROP_PARAMETERS,
      g_param_spec_string("parameters", "Camera parameters",
                          "Camera parameters set before selection, in order: "
                          "\"Speed=200,File=other.raw\"",
                          nullptr, ready));
  g_object_class_install_property(
      object, PROP_GAIN,
      g_param_spec_string("gain", "Gain",
                          "One gain for every channel or one a channel: \"2\", \"1,2,1\" or "
                          "\"<1.0, 2.0, 1.0>\" (default: the camera's own); changes take effect "
                          "at the next frame; a value refused is a warning and not kept",
                          nullptr, playing));
  g_object_class_install_property(
      object, PROP_OFFSET,
      g_param_spec_string("offset", "Offset",
                          "One offset for every channel or one a channel: \"16\", \"0,0,64\" or "
                          "\"<0, 0, 64>\" (default: the camera's own); changes take effect at "
                          "the next frame; a value refused is a warning and not kept",
                          nullptr, playing));
  const auto controllable = static_cast<GParamFlags>(playing | GST_PARAM_CONTROLLABLE);
  g_object_class_install_property(
      object, PROP_GAIN_LEVEL,
      g_param_spec_double("gain-level", "Gain level",
                          "One gain for every channel, as a number a controller can ramp; "
                          "setting it sets gain to its text. Read after a gain of one a "
                          "channel, it gives the first channel's gain; unset, the camera's own "
                          "once open. Changes take effect at the next frame",
                          0, 64, 1, controllable));
  g_object_class_install_property(
      object, PROP_OFFSET_LEVEL,
      g_param_spec_double("offset-level", "Offset level",
                          "One offset for every channel, as a number a controller can ramp; "
                          "setting it sets offset to its text. Read after an offset of one a "
                          "channel, it gives the first channel's offset; unset, the camera's "
                          "own once open. Changes take effect at the next frame",
                          -65535, 65535, 0, controllable));
  g_object_class_install_property(
      object, PROP_IS_LIVE,
      g_param_spec_boolean("is-live", "Is live",
                           "Pace frames by the pipeline clock and make each at the time that "
                           "really passed since selection, instead of frame k at k/F s on the "
                           "camera's virtual clock",
                           FALSE, ready));
  g_object_class_install_property(
      object, PROP_SKIPPED,
      g_param_spec_uint64("skipped", "Frames skipped",
                          "Live: frames not made because downstream took them late (each "
                          "skip is also a QoS message)",
                          0, G_MAXUINT64, 0,
                          static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

  gst_element_class_set_static_metadata(
      element, "Veltrane camera source", "Source/Video",
      "Frames of a camera of a Veltrane acquisition module, each as the camera's driver "
      "makes it at the frame's moment, with the camera's offset and gain. 16-bit grey is in "
      "the machine's byte order.",
      "Veltrane developers <veltrane@localhost>");
  gst_element_class_add_static_pad_template(element, &srcTemplate);

  base->start = start;
  base->stop = stop;
  base->get_caps = getCaps;
  base->fixate = fixate;
  base->negotiate = negotiate;
  base->set_caps = setCaps;
  base->decide_allocation = decideAllocation;
  base->query = handleQuery;
  base->is_seekable = isSeekable;
  base->do_seek = doSeek;
  base->unlock = unlock;
  base->unlock_stop = unlockStop;
  push->fill = fill;
}

static void gst_veltrane_src_init(GstVeltraneSrc* src) {
  src->lock = new std::mutex;
  src->waitLock = new std::mutex;
  src->settings = new Settings;
  src->stream = new Stream;
  src->wait = nullptr;
  src->flushing = FALSE;
  gst_base_src_set_format(GST_BASE_SRC(src), GST_FORMAT_TIME);
  gst_base_src_set_live(GST_BASE_SRC(src), FALSE);
}
