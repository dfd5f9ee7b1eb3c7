/*
 * Presents one camera to the network as a GigE Vision device: control datagrams come in through
 * handle, register reads and writes are carried out, and answers leave through a callback. The
 * constructor fills a feature table and turns it into the GenICam XML that tells a client the
 * addresses; from then on reads and writes go by address alone. Settings are kept in members and
 * reach the camera backend together when acquisition starts, while gain, offset and driver
 * parameters also go singly while it runs. Writing needs control, which handle grants and tick
 * withdraws after too long a silence.
 */
#include "GvDevice.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>

#include "Wire.h"

namespace {
// Feature registers, one 32-bit word each, from here.
constexpr std::uint32_t featureBase = 0x10000;
// The driver's integer parameters take a word each up to the text base, which gives room for
// 0x1000 / 4 = 1024. An address comes from the parameter's rank among the integers alone, so the
// third integer is at 0x11008 whatever texts stand between.
constexpr std::uint32_t integerParameterBase = 0x11000;
constexpr std::uint32_t textParameterBase = 0x12000;
// Each text parameter owns a slot of this size, so the second text is at 0x12100. One byte of the
// slot is kept for the NUL, which leaves 255 for the text.
constexpr std::uint32_t textParameterBytes = 256;

namespace at {
// These addresses are shared by the feature table, readWord and writeWord, and the three must
// agree: a register added to the table alone would be described to clients and then answered with
// invalidAddress.
constexpr std::uint32_t width = featureBase + 0x00;
constexpr std::uint32_t height = featureBase + 0x04;
constexpr std::uint32_t widthMax = featureBase + 0x08;
constexpr std::uint32_t heightMax = featureBase + 0x0c;
constexpr std::uint32_t sensorWidth = featureBase + 0x10;
constexpr std::uint32_t sensorHeight = featureBase + 0x14;
constexpr std::uint32_t offsetX = featureBase + 0x18;
constexpr std::uint32_t offsetY = featureBase + 0x1c;
constexpr std::uint32_t pixelFormat = featureBase + 0x20;
constexpr std::uint32_t payloadSize = featureBase + 0x24;
constexpr std::uint32_t acquisitionMode = featureBase + 0x28;
constexpr std::uint32_t frameCount = featureBase + 0x2c;
constexpr std::uint32_t acquisitionStart = featureBase + 0x30;
constexpr std::uint32_t acquisitionStop = featureBase + 0x34;
constexpr std::uint32_t frameRate = featureBase + 0x38;
constexpr std::uint32_t triggerSelector = featureBase + 0x3c;
constexpr std::uint32_t triggerMode = featureBase + 0x40;
constexpr std::uint32_t triggerSource = featureBase + 0x44;
constexpr std::uint32_t triggerSoftware = featureBase + 0x48;
constexpr std::uint32_t gain = featureBase + 0x4c;
constexpr std::uint32_t blackLevel = featureBase + 0x50;
constexpr std::uint32_t exposureTime = featureBase + 0x54;
}  // namespace at

// These limits go into the description as Min and Max and are checked again on each write, since a
// client can write a register without heeding the description.
constexpr float minFrameRate = 0.1f, maxFrameRate = 1000.0f;
constexpr float minGain = 0.0f, maxGain = 64.0f;
constexpr float minOffset = -65535.0f, maxOffset = 65535.0f;
constexpr float minExposure = 1.0f, maxExposure = 10000000.0f;
constexpr std::uint32_t minPacketSize = 576, maxPacketSize = 65535;
constexpr std::uint32_t minHeartbeatMs = 500;

// A floating register carries the raw 32 bits of the float, so 1.0 travels as 0x3f800000. Copying
// with memcpy keeps the reinterpretation within the language's aliasing rules.
std::uint32_t floatBits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}
float bitsFloat(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

// Only the text is copied; the NUL comes from the buffer, which callers hand over zeroed. A room
// of 16 cuts a longer text to 15 bytes. The room must be at least 1, because room - 1 is unsigned
// and would wrap at 0.
void putText(std::vector<std::uint8_t>& bytes, std::uint32_t at, std::uint32_t room,
             const std::string& text) {
  // Always NUL-terminated within its room.
  const std::size_t n = std::min<std::size_t>(text.size(), room - 1);
  std::memcpy(bytes.data() + at, text.data(), n);
}

// The text ends at the first NUL, and bytes without one are taken whole. That is why writeBytes
// passes one byte less than the field holds: the result then still fits with its NUL.
std::string textOf(std::span<const std::uint8_t> bytes) {
  std::string text(bytes.begin(), bytes.end());
  const std::size_t end = text.find('\0');
  if (end != std::string::npos) text.resize(end);
  return text;
}

// Builds an answer of header and zeroed data, which the caller fills in afterwards. An answer's
// code is the request's code plus one, and the id is the request's own, so that the client can
// match the two. The length field counts the data without the header.
std::vector<std::uint8_t> ack(std::uint16_t status, std::uint16_t command, std::uint16_t id,
                              std::size_t dataBytes) {
  std::vector<std::uint8_t> out(wire::headerBytes + dataBytes);
  wire::put16(out, 0, status);
  wire::put16(out, 2, static_cast<std::uint16_t>(command + 1));
  wire::put16(out, 4, static_cast<std::uint16_t>(dataBytes));
  wire::put16(out, 6, id);
  return out;
}

// For tooltips and display names, which hold free text; element names go through featureName
// instead and need no escaping. The cast to unsigned matters where char is signed: without it the
// bytes of a UTF-8 letter would be negative, count as below 0x20 and turn into spaces.
std::string xmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // Control characters have no place in the description's text.
        out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
  }
  return out;
}

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// Nine significant digits are enough to give back the same float when read again: the lower frame
// rate limit prints as 0.100000001. The larger limits, such as 10000000, still print without an
// exponent.
std::string number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// A stable GUID-shaped text from the names, so that one camera keeps its
// description's identity from run to run.
std::string guidOf(const std::string& text) {
  // Two running 64-bit hashes of the same text supply the 128 bits. The first fills the groups of
  // 8, 4 and 4 digits, the second those of 4 and 12. Nothing random or time-based enters, so equal
  // texts give equal results.
  std::uint64_t a = 1469598103934665603ull, b = 1099511628211ull;
  for (unsigned char c : text) {
    a = (a ^ c) * 1099511628211ull;
    b = (b + c) * 6364136223846793005ull + 1442695040888963407ull;
  }
  char out[40];
  std::snprintf(out, sizeof out, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>(a >> 16) & 0xffff, static_cast<unsigned>(a) & 0xffff,
                static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xffffffffffffull));
  return out;
}
}  // namespace

// Turns free text into a name usable for an XML node. Each run of other characters becomes one
// underscore, and none is kept at either end: "Exposure (us)" gives "Exposure_us". Bytes of
// non-ASCII letters count as other characters too.
std::string featureName(const std::string& text) {
  std::string name;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (ok) name += c;
    else if (!name.empty() && name.back() != '_') name += '_';
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  // A name must begin with a letter, so "3x gain" becomes "P3x_gain" and a text with nothing
  // usable becomes "P". The result is therefore never empty.
  if (name.empty() || !((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    name = "P" + name;
  return name;
}

// Gives the format's name and its 32-bit code, or nothing when the camera has no format. The
// table, the register read and the write check all call this, so that they agree on the one code a
// client may see and set.
std::optional<std::pair<std::string, std::uint32_t>> pixelFormatOf(const veltrane::CameraInfo& camera) {
  const std::optional<veltrane::PixelFormat> format = camera.format();
  if (!format) return std::nullopt;
  // A driver that names its format in a "PixelFormat" parameter (the sensor
  // simulator's) is taken at its word where the name fits the container.
  static const struct {
    const char* name;
    std::uint32_t code;
  } named[] = {{"Mono8", 0x01080001}, {"Mono10", 0x01100003}, {"Mono12", 0x01100005},
               {"Mono16", 0x01100007}, {"BayerRG8", 0x01080009}, {"BayerRG12", 0x01100011},
               {"RGB8", 0x02180014}};
  if (const veltrane::Parameter* p = camera.parameter("PixelFormat");
      p && std::holds_alternative<std::string>(p->value)) {
    // Bits a pixel takes up in the frame's memory, not its significant bits: a 12-bit format held
    // in 16-bit words counts as 16.
    const std::uint32_t bitsPerPixel = *format == veltrane::PixelFormat::grey8    ? 8
                                       : *format == veltrane::PixelFormat::grey16 ? 16
                                                                                  : 24;
    // Bits 16 to 23 of a code hold the bits per pixel, and they must match the container. "Mono12"
    // is 0x01100005, so 0x10 = 16 fits a grey16 frame; on a grey8 frame it is passed over and the
    // answer falls back to Mono8.
    for (const auto& n : named)
      if (std::get<std::string>(p->value) == n.name && ((n.code >> 16) & 0xff) == bitsPerPixel)
        return std::make_pair(std::string(n.name), n.code);
  }
  switch (*format) {
    case veltrane::PixelFormat::grey8: return std::make_pair(std::string("Mono8"), 0x01080001u);
    case veltrane::PixelFormat::grey16: return std::make_pair(std::string("Mono16"), 0x01100007u);
    case veltrane::PixelFormat::rgb8: return std::make_pair(std::string("RGB8Packed"), 0x02180014u);
  }
  // Reached only by a format value that the switch does not list.
  return std::nullopt;
}

namespace {
// The driver's integer parameter "ExposureTime" (microseconds), if it has one.
std::optional<std::size_t> exposureParameter(const veltrane::CameraInfo& camera) {
  // The index returned serves both camera.parameters and parameterValues, which run in parallel. A
  // parameter of the same name that holds text is passed over, because the exposure register
  // converts between a float and an integer.
  for (std::size_t i = 0; i < camera.parameters.size(); ++i)
    if (camera.parameters[i].name == "ExposureTime" && std::holds_alternative<long>(camera.parameters[i].value))
      return i;
  return std::nullopt;
}
}  // namespace

GvDevice::GvDevice(DeviceIdentity identity, veltrane::CameraInfo cameraInfo, DeviceBackend& backendRef,
                   DeviceOptions deviceOptions)
    : id(std::move(identity)), camera(std::move(cameraInfo)), backend(backendRef), options(deviceOptions) {
  // The starting rate obeys the same limits as a written one, so that the description's range
  // holds from the first read: an option of 0 becomes 0.1.
  frameRate = static_cast<float>(std::clamp(options.fps, double(minFrameRate), double(maxFrameRate)));
  if (!camera.gain.empty()) gain = camera.gain.front();
  if (!camera.offset.empty()) offset = camera.offset.front();
  // parameterValues holds the current values while camera.parameters keeps the names and the
  // initial values. Both have the same order and length, and every lookup by index relies on that.
  for (const veltrane::Parameter& parameter : camera.parameters) parameterValues.push_back(parameter.value);
  // The table must be complete before the description is built, since the XML nodes are generated
  // from it.
  buildTable();
  buildDescription();
}

// Lists the features in the order in which the description will print them. The driver's own
// parameters come last, so that a clash of names can be found against everything already entered.
void GvDevice::buildTable() {
  using K = Feature::Kind;
  auto ro = [&](std::string name, std::uint32_t address, std::string tip) {
    table.push_back({.name = std::move(name), .tooltip = std::move(tip), .kind = K::integer,
                     .address = address});
  };
  auto text = [&](std::string name, std::uint32_t address, std::uint32_t length, bool writable,
                  std::string tip) {
    table.push_back({.name = std::move(name), .tooltip = std::move(tip), .kind = K::string,
                     .address = address, .length = length, .writable = writable});
  };
  text("DeviceVendorName", wire::reg::manufacturerName, 32, false, "The maker of the device");
  text("DeviceModelName", wire::reg::modelName, 32, false, "The camera's name");
  text("DeviceVersion", wire::reg::deviceVersion, 32, false, "The serving program's version");
  text("DeviceManufacturerInfo", wire::reg::manufacturerInfo, 48, false, "The camera's driver");
  text("DeviceSerialNumber", wire::reg::serialNumber, 16, false, "The device's serial number");
  text("DeviceID", wire::reg::serialNumber, 16, false, "The device's serial number");
  text("DeviceUserID", wire::reg::userName, 16, true, "A name the user gives the device");

  // Clients set the region they want: the camera's own is the only one.
  auto fixed = [&](std::string name, std::uint32_t address, long value, std::string tip) {
    table.push_back({.name = std::move(name), .tooltip = std::move(tip), .kind = K::integer,
                     .address = address, .writable = true, .fixed = true, .min = double(value),
                     .max = double(value)});
  };
  fixed("Width", at::width, camera.width, "Width of the picture in pixels");
  fixed("Height", at::height, camera.height, "Height of the picture in pixels");
  ro("WidthMax", at::widthMax, "Largest width");
  ro("HeightMax", at::heightMax, "Largest height");
  ro("SensorWidth", at::sensorWidth, "Width of the sensor in pixels");
  ro("SensorHeight", at::sensorHeight, "Height of the sensor in pixels");
  fixed("OffsetX", at::offsetX, 0, "Horizontal offset of the picture");
  fixed("OffsetY", at::offsetY, 0, "Vertical offset of the picture");
  Feature format{.name = "PixelFormat", .tooltip = "The layout of a pixel",
                 .kind = K::enumeration, .address = at::pixelFormat, .writable = true};
  // At most one entry, the camera's present format. A camera without a known format leaves the
  // enumeration empty, and its register then reads 0 and refuses writes.
  if (const auto code = pixelFormatOf(camera)) format.entries.push_back(*code);
  table.push_back(format);
  ro("PayloadSize", at::payloadSize, "Bytes of a frame's payload");

  table.push_back({.name = "AcquisitionMode", .tooltip = "How many frames a start makes",
                   .kind = K::enumeration, .address = at::acquisitionMode, .writable = true,
                   .entries = {{"Continuous", 0}, {"SingleFrame", 1}, {"MultiFrame", 2}}});
  table.push_back({.name = "AcquisitionFrameCount", .tooltip = "Frames a MultiFrame start makes",
                   .kind = K::integer, .address = at::frameCount, .writable = true, .min = 1,
                   .max = 65535});
  table.push_back({.name = "AcquisitionStart", .tooltip = "Starts acquisition",
                   .kind = K::command, .address = at::acquisitionStart, .writable = true});
  table.push_back({.name = "AcquisitionStop", .tooltip = "Stops acquisition",
                   .kind = K::command, .address = at::acquisitionStop, .writable = true});
  table.push_back({.name = "AcquisitionFrameRate", .tooltip = "Frames a second",
                   .kind = K::floating, .address = at::frameRate, .writable = true,
                   .min = minFrameRate, .max = maxFrameRate});
  table.push_back({.name = "TriggerSelector", .tooltip = "The trigger configured",
                   .kind = K::enumeration, .address = at::triggerSelector, .writable = true,
                   .entries = {{"FrameStart", 0}}});
  table.push_back({.name = "TriggerMode", .tooltip = "On: a frame per trigger",
                   .kind = K::enumeration, .address = at::triggerMode, .writable = true,
                   .entries = {{"Off", 0}, {"On", 1}}});
  table.push_back({.name = "TriggerSource", .tooltip = "What triggers a frame",
                   .kind = K::enumeration, .address = at::triggerSource, .writable = true,
                   .entries = {{"Software", 0}}});
  table.push_back({.name = "TriggerSoftware", .tooltip = "Triggers a frame",
                   .kind = K::command, .address = at::triggerSoftware, .writable = true});
  table.push_back({.name = "Gain", .tooltip = "The driver's gain, every channel",
                   .kind = K::floating, .address = at::gain, .writable = true, .min = minGain,
                   .max = maxGain});
  table.push_back({.name = "BlackLevel", .tooltip = "The driver's offset, every channel",
                   .kind = K::floating, .address = at::blackLevel, .writable = true,
                   .min = minOffset, .max = maxOffset});

  // Offered only when the driver has an integer parameter to carry it. This entry belongs to the
  // standard features, and the parameter behind it is listed once more with the driver's own.
  if (exposureParameter(camera))
    table.push_back({.name = "ExposureTime", .tooltip = "The driver's exposure time in microseconds",
                     .kind = K::floating, .address = at::exposureTime, .writable = true,
                     .min = minExposure, .max = maxExposure});
  table.push_back({.name = "GevSCPSPacketSize", .tooltip = "Stream packet size, headers included",
                   .kind = K::integer, .address = wire::reg::streamPacketSize, .writable = true,
                   .bitField16 = true, .min = minPacketSize, .max = maxPacketSize});
  table.push_back({.name = "GevSCPD", .tooltip = "Delay between stream packets",
                   .kind = K::integer, .address = wire::reg::streamPacketDelay, .writable = true});
  table.push_back({.name = "GevHeartbeatTimeout", .tooltip = "Milliseconds of silence that end control",
                   .kind = K::integer, .address = wire::reg::heartbeatTimeout, .writable = true,
                   .min = minHeartbeatMs, .max = 600000});
  // Eight bytes cover the high and the low word as one 64-bit integer. The feature carries the
  // high word's address, which works because the registers are big-endian and the low word comes
  // next.
  table.push_back({.name = "GevTimestampTickFrequency", .tooltip = "Timestamp ticks a second",
                   .kind = K::integer, .address = wire::reg::tickFrequencyHigh, .length = 8});
  table.push_back({.name = "GevTimestampControlLatch", .tooltip = "Latches the timestamp",
                   .kind = K::command, .address = wire::reg::timestampControl, .writable = true});
  table.push_back({.name = "GevTimestampValue", .tooltip = "The latched timestamp",
                   .kind = K::integer, .address = wire::reg::timestampHigh, .length = 8});

  // The camera's own parameters, each of its kind, under the driver's name.
  const std::string category = featureName(camera.driver);
  // Each kind is counted separately. readWord, writeWord, inByteRegion and writeBytes repeat this
  // count in the same parameter order to find a value from its address, so a change to the
  // numbering has to be made in all of them.
  std::uint32_t integers = 0, texts = 0;
  for (const veltrane::Parameter& parameter : camera.parameters) {
    std::string name = featureName(parameter.name);
    // Node names must be unique, so a name already in the table gets the driver's name in front.
    // With a driver called "sim", an integer "ExposureTime" becomes "sim_ExposureTime", since the
    // floating feature has taken the plain name. Both registers then work on the same stored
    // value.
    const bool taken = std::any_of(table.begin(), table.end(),
                                   [&](const Feature& f) { return f.name == name; });
    if (taken) name = category + "_" + name;
    if (std::holds_alternative<long>(parameter.value))
      table.push_back({.name = name, .displayName = parameter.name,
                       .tooltip = "The driver's parameter " + parameter.name,
                       .kind = K::integer, .address = integerParameterBase + 4 * integers++,
                       .writable = true, .signedValue = true, .category = category});
    else
      table.push_back({.name = name, .displayName = parameter.name,
                       .tooltip = "The driver's parameter " + parameter.name,
                       .kind = K::string, .address = textParameterBase + textParameterBytes * texts++,
                       .length = textParameterBytes, .writable = true, .category = category});
  }
}

// Writes the XML in three parts: the root element, the categories that group the features by name,
// and one or two nodes for each table entry. A category refers to a feature by name only, so the
// names listed here must match those in the table.
void GvDevice::buildDescription() {
  using K = Feature::Kind;
  // Schema 1.0: what every client reads, and what the peer's test suite
  // checks a description against (it loads its 1.0 schema for both checks).
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  out += "<RegisterDescription ModelName=\"" + featureName(camera.name) + "\" VendorName=\"" +
         featureName(id.vendor) + "\" ToolTip=\"" + xmlEscape(camera.name + " of " + camera.driver) +
         "\" StandardNameSpace=\"GEV\" SchemaMajorVersion=\"1\" SchemaMinorVersion=\"0\""
         " SchemaSubMinorVersion=\"0\" MajorVersion=\"1\" MinorVersion=\"0\" SubMinorVersion=\"0\""
         " ProductGuid=\"" + guidOf("product " + camera.driver + "/" + camera.name) +
         "\" VersionGuid=\"" + guidOf("version " + id.version + " " + camera.driver + "/" + camera.name) +
         "\" xmlns=\"http://www.genicam.org/GenApi/Version_1_0\""
         " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
         " xsi:schemaLocation=\"http://www.genicam.org/GenApi/Version_1_0"
         " http://www.genicam.org/GenApi/GenApiSchema_Version_1_0.xsd\">\n";

  const std::string driverCategory = featureName(camera.driver);
  struct Group {
    std::string name;
    std::vector<std::string> members;
  };
  // Order matters below: ExposureTime is added to the third group by its index, and the driver's
  // group is reached as the last one.
  std::vector<Group> groups = {
      {"DeviceControl", {"DeviceVendorName", "DeviceModelName", "DeviceVersion",
                         "DeviceManufacturerInfo", "DeviceSerialNumber", "DeviceID", "DeviceUserID"}},
      {"ImageFormatControl", {"Width", "Height", "WidthMax", "HeightMax", "SensorWidth",
                              "SensorHeight", "OffsetX", "OffsetY", "PixelFormat", "PayloadSize"}},
      {"AcquisitionControl", {"AcquisitionMode", "AcquisitionFrameCount", "AcquisitionStart",
                              "AcquisitionStop", "AcquisitionFrameRate", "TriggerSelector",
                              "TriggerMode", "TriggerSource", "TriggerSoftware"}},
      {"AnalogControl", {"Gain", "BlackLevel"}},
      {"TransportLayerControl", {"GevSCPSPacketSize", "GevSCPD", "GevHeartbeatTimeout",
                                 "GevTimestampTickFrequency", "GevTimestampControlLatch",
                                 "GevTimestampValue"}},
      {driverCategory, {}}};
  // Features of the driver carry its category; the standard ones leave it empty and are named in
  // the lists above.
  for (const Feature& f : table)
    if (f.category == driverCategory) groups.back().members.push_back(f.name);
  if (exposureParameter(camera)) groups[2].members.push_back("ExposureTime");
  // A driver without parameters gets no category at all. This must come after the loop that fills
  // the group and before the root element lists the groups.
  if (groups.back().members.empty()) groups.pop_back();

  out += "  <Category Name=\"Root\" NameSpace=\"Standard\">\n";
  for (const Group& g : groups) out += "    <pFeature>" + g.name + "</pFeature>\n";
  out += "  </Category>\n";
  for (const Group& g : groups) {
    out += "  <Category Name=\"" + g.name + "\"";
    // The driver's category is not part of the standard naming, so it lacks the Standard name
    // space and shows the driver's unaltered name as its display name.
    if (g.name == driverCategory) out += ">\n    <DisplayName>" + xmlEscape(camera.driver) + "</DisplayName>\n";
    else out += " NameSpace=\"Standard\">\n";
    for (const std::string& m : g.members) out += "    <pFeature>" + m + "</pFeature>\n";
    out += "  </Category>\n";
  }

  // Opens a node and writes what the kinds have in common; the caller adds the rest and the
  // closing tag. The name is passed apart from the feature because the underlying register nodes
  // add "Reg" to it.
  auto head = [&](const char* element, const std::string& name, const Feature& f, bool standard) {
    std::string s = std::string("  <") + element + " Name=\"" + name + "\"" +
                    (standard ? " NameSpace=\"Standard\"" : "") + ">\n";
    if (!f.tooltip.empty()) s += "    <ToolTip>" + xmlEscape(f.tooltip) + "</ToolTip>\n";
    if (!f.displayName.empty()) s += "    <DisplayName>" + xmlEscape(f.displayName) + "</DisplayName>\n";
    return s;
  };
  // Address, length, access and port, the part that plain register nodes share. The access is a
  // parameter because registers behind a pValue are written as RW whatever the feature says.
  auto registerBody = [&](const Feature& f, bool writable) {
    return "    <Address>" + hex(f.address) + "</Address>\n    <Length>" + std::to_string(f.length) +
           "</Length>\n    <AccessMode>" + (writable ? "RW" : "RO") +
           "</AccessMode>\n    <pPort>Device</pPort>\n";
  };
  for (const Feature& f : table) {
    const bool standard = f.category.empty();
    const bool volatileValue = f.name == "GevTimestampValue";
    switch (f.kind) {
      case K::string:
        out += head("StringReg", f.name, f, standard) + registerBody(f, f.writable) + "  </StringReg>\n";
        break;
      case K::integer:
        // A range needs two nodes: the Integer "Width" with Min and Max, and the register
        // "WidthReg" it points to. A fixed value needs the second test, because its minimum equals
        // its maximum and the first test alone would miss it. Other integers are a single IntReg
        // under their own name.
        if (f.min < f.max || f.fixed) {
          // A checked range: the Integer carries it, over its register.
          out += head("Integer", f.name, f, standard) + "    <pValue>" + f.name + "Reg</pValue>\n" +
                 "    <Min>" + number(f.min) + "</Min>\n    <Max>" + number(f.max) + "</Max>\n  </Integer>\n";
          Feature reg = f;
          // Tooltip and display name stay on the node that the user sees; the copy keeps the
          // register node from repeating them.
          reg.tooltip.clear();
          reg.displayName.clear();
          // Bits are numbered from the most significant in a big-endian register, so 16 to 31 are
          // the low half of the word. The client then sees the packet size alone and not the flags
          // that share the register.
          if (f.bitField16) {
            out += head("MaskedIntReg", f.name + "Reg", reg, false) + "    <Address>" + hex(f.address) +
                   "</Address>\n    <Length>4</Length>\n    <AccessMode>RW</AccessMode>\n"
                   "    <pPort>Device</pPort>\n    <LSB>31</LSB>\n    <MSB>16</MSB>\n"
                   "    <Sign>Unsigned</Sign>\n    <Endianess>BigEndian</Endianess>\n  </MaskedIntReg>\n";
          } else {
            out += head("IntReg", f.name + "Reg", reg, false) + registerBody(f, true) +
                   "    <Sign>" + (f.signedValue ? "Signed" : "Unsigned") +
                   "</Sign>\n    <Endianess>BigEndian</Endianess>\n  </IntReg>\n";
          }
        } else {
          out += head("IntReg", f.name, f, standard) + registerBody(f, f.writable) +
                 (volatileValue ? "    <Cachable>NoCache</Cachable>\n" : "") + "    <Sign>" +
                 (f.signedValue ? "Signed" : "Unsigned") + "</Sign>\n    <Endianess>BigEndian</Endianess>\n  </IntReg>\n";
        }
        break;
      case K::floating: {
        out += head("Float", f.name, f, standard) + "    <pValue>" + f.name + "Reg</pValue>\n" +
               "    <Min>" + number(f.min) + "</Min>\n    <Max>" + number(f.max) + "</Max>\n  </Float>\n";
        Feature reg = f;
        reg.tooltip.clear();
        reg.displayName.clear();
        out += head("FloatReg", f.name + "Reg", reg, false) + registerBody(f, true) +
               "    <Endianess>BigEndian</Endianess>\n  </FloatReg>\n";
        break;
      }
      case K::enumeration: {
        out += head("Enumeration", f.name, f, standard);
        for (const auto& [entry, value] : f.entries)
          out += "    <EnumEntry Name=\"" + entry + "\" NameSpace=\"Standard\">\n      <Value>" +
                 std::to_string(value) + "</Value>\n    </EnumEntry>\n";
        out += "    <pValue>" + f.name + "Reg</pValue>\n  </Enumeration>\n";
        Feature reg = f;
        reg.tooltip.clear();
        reg.displayName.clear();
        out += head("IntReg", f.name + "Reg", reg, false) + registerBody(f, true) +
               "    <Sign>Unsigned</Sign>\n    <Endianess>BigEndian</Endianess>\n  </IntReg>\n";
        break;
      }
      case K::command: {
        // The value a client writes to run the command. It must be 2 for the timestamp latch,
        // where writeWord tests that bit; the other commands act on a write of whatever value.
        const std::uint32_t commandValue = f.address == wire::reg::timestampControl ? 2 : 1;
        out += head("Command", f.name, f, standard) + "    <pValue>" + f.name + "Reg</pValue>\n" +
               "    <CommandValue>" + std::to_string(commandValue) + "</CommandValue>\n  </Command>\n";
        Feature reg = f;
        reg.tooltip.clear();
        reg.displayName.clear();
        out += head("IntReg", f.name + "Reg", reg, false) + registerBody(f, true) +
               "    <Sign>Unsigned</Sign>\n    <Endianess>BigEndian</Endianess>\n  </IntReg>\n";
        break;
      }
    }
  }
  // Every register node names this port in its pPort; it stands for the device's address space,
  // which the client reaches with its memory and register commands.
  out += "  <Port Name=\"Device\" NameSpace=\"Standard\"/>\n";
  out += "</RegisterDescription>\n";
  // Whole words, so that a client reading them takes no NUL after the end.
  while (out.size() % 4 != 0) out += '\n';
  xml = std::move(out);
}

// Tells the client where to read the XML: file name, address and size, both numbers in hexadecimal
// without a prefix. The size is that of the padded text, so this is meaningful only after
// buildDescription.
std::string GvDevice::firstUrl() const {
  char text[128];
  std::snprintf(text, sizeof text, "Local:%s.xml;%x;%zx", featureName(camera.name).c_str(),
                descriptionAddress, xml.size());
  return text;
}

// The holder's address is left in place when control ends, so privilege decides whether it still
// means anything.
std::optional<Peer> GvDevice::controller() const {
  if (privilege == 0) return std::nullopt;
  return holder;
}

// Composes the first block of registers afresh on each call, so that a changed user name shows at
// once. The discovery answer and reads of the low addresses both take their bytes from here and
// cannot disagree.
std::vector<std::uint8_t> GvDevice::bootstrapBytes() const {
  std::vector<std::uint8_t> b(wire::reg::discoveryBytes, 0);
  wire::put32(b, wire::reg::version, 1u << 16 | 2);  // 1.2
  // Big-endian registers, UTF-8 strings.
  wire::put32(b, wire::reg::deviceMode, 1u << 31 | 1);
  // The first two bytes of the hardware address go into the low half of one word, the other four
  // into the next: 02:11:22:33:44:55 gives 0x00000211 and 0x22334455.
  wire::put32(b, wire::reg::macHigh, static_cast<std::uint32_t>(id.mac[0]) << 8 | id.mac[1]);
  wire::put32(b, wire::reg::macLow, static_cast<std::uint32_t>(id.mac[2]) << 24 |
                                        static_cast<std::uint32_t>(id.mac[3]) << 16 |
                                        static_cast<std::uint32_t>(id.mac[4]) << 8 | id.mac[5]);
  wire::put32(b, wire::reg::ipConfigOptions, 1u << 31 | 1);  // persistent IP only
  wire::put32(b, wire::reg::ipConfigCurrent, 1u << 31 | 1);
  wire::put32(b, wire::reg::currentIp, id.ip);
  wire::put32(b, wire::reg::subnetMask, 0xff000000);
  wire::put32(b, wire::reg::gateway, 0);
  putText(b, wire::reg::manufacturerName, 32, id.vendor);
  putText(b, wire::reg::modelName, 32, id.model);
  putText(b, wire::reg::deviceVersion, 32, id.version);
  putText(b, wire::reg::manufacturerInfo, 48, id.info);
  putText(b, wire::reg::serialNumber, 16, id.serial);
  putText(b, wire::reg::userName, 16, userName);
  return b;
}

// The answer's data is the whole bootstrap block, byte for byte what a memory read from address 0
// returns.
std::vector<std::uint8_t> GvDevice::discoveryAck(std::uint16_t requestId) const {
  std::vector<std::uint8_t> out = ack(wire::status::success, wire::command::discovery, requestId,
                                      wire::reg::discoveryBytes);
  const std::vector<std::uint8_t> boot = bootstrapBytes();
  std::copy(boot.begin(), boot.end(), out.begin() + wire::headerBytes);
  return out;
}

// Finds the area of text or mixed bytes that holds an address and returns all of it with its
// start, so that the caller can cut out what it needs. False means that the address, if it exists,
// is a single-word register. The output arguments are set only on true.
bool GvDevice::inByteRegion(std::uint32_t address, std::uint32_t& start,
                            std::vector<std::uint8_t>& bytes) const {
  if (address < wire::reg::discoveryBytes) {
    start = 0;
    bytes = bootstrapBytes();
    return true;
  }
  // Covers both URL slots with one block. Only the first is filled; the second stays zero, which
  // reads as an empty text.
  if (address >= wire::reg::firstUrl && address < wire::reg::firstUrl + 2 * wire::reg::urlBytes) {
    start = wire::reg::firstUrl;
    bytes.assign(2 * wire::reg::urlBytes, 0);
    const std::string url = firstUrl();
    std::memcpy(bytes.data(), url.data(), url.size());
    return true;
  }
  // Rounds up to whole words, as 10 bytes would become 12. buildDescription pads the text already,
  // so this normally adds nothing, but the copy below relies on the room being no smaller than the
  // text.
  const std::uint32_t xmlRoom = static_cast<std::uint32_t>((xml.size() + 3) / 4 * 4);
  if (address >= descriptionAddress && address < descriptionAddress + xmlRoom) {
    start = descriptionAddress;
    bytes.assign(xmlRoom, 0);
    std::memcpy(bytes.data(), xml.data(), xml.size());
    return true;
  }
  if (address >= textParameterBase) {
    // Counts the texts only, as buildTable did when it gave out the addresses. Writes keep the
    // kind of each value, so the ranks do not shift while the device runs.
    for (std::size_t i = 0, texts = 0; i < camera.parameters.size(); ++i) {
      if (!std::holds_alternative<std::string>(parameterValues[i])) continue;
      const std::uint32_t at = textParameterBase + textParameterBytes * static_cast<std::uint32_t>(texts++);
      if (address >= at && address < at + textParameterBytes) {
        start = at;
        bytes.assign(textParameterBytes, 0);
        putText(bytes, 0, textParameterBytes, std::get<std::string>(parameterValues[i]));
        return true;
      }
    }
  }
  return false;
}

// Finds the feature whose register covers an address, including the second word of an 8-byte one.
// Text features are skipped because their areas are handled as bytes.
const Feature* GvDevice::featureAt(std::uint32_t address) const {
  for (const Feature& f : table)
    if (f.kind != Feature::Kind::string && address >= f.address && address < f.address + f.length)
      return &f;
  return nullptr;
}

// Reads one register without side effects, which lets writeWord use it to test whether an address
// exists. The order is alignment, byte areas, fixed registers, then the driver's integers.
GvDevice::Word GvDevice::readWord(std::uint32_t address) const {
  using namespace wire;
  if (address % 4 != 0) return {status::badAlignment, 0};
  std::uint32_t start = 0;
  std::vector<std::uint8_t> bytes;
  // Byte areas come first, so a register within the bootstrap block is answered from there and
  // needs no case below.
  if (inByteRegion(address, start, bytes)) return {status::success, get32(bytes, address - start)};
  switch (address) {
    case reg::secondUrl: return {status::success, 0};
    case reg::networkInterfaces: return {status::success, 1};
    case reg::messageChannels: return {status::success, 0};
    case reg::streamChannels: return {status::success, 1};
    // User name, serial number, pending ack, write memory, packet resend,
    // concatenated reads and writes.
    case reg::gvcpCapability: return {status::success, 1u << 31 | 1u << 30 | 1u << 5 | 1u << 2 | 1u << 1 | 1u};
    case reg::heartbeatTimeout: return {status::success, heartbeatTimeoutMs};
    case reg::tickFrequencyHigh: return {status::success, 0};
    case reg::tickFrequencyLow: return {status::success, 1000000000u};
    case reg::timestampControl: return {status::success, 0};
    case reg::timestampHigh: return {status::success, static_cast<std::uint32_t>(latchedTimestamp >> 32)};
    case reg::timestampLow: return {status::success, static_cast<std::uint32_t>(latchedTimestamp)};
    case reg::controlPrivilege: return {status::success, privilege};
    case reg::streamPort: return {status::success, destinationPort};
    case reg::streamPacketSize: return {status::success, packetSize};
    case reg::streamPacketDelay: return {status::success, packetDelay};
    case reg::streamDestination: return {status::success, destinationIp};
    case reg::streamSourcePort: return {status::success, 0};
    case reg::streamCapability: return {status::success, 0};
    case reg::streamConfig: return {status::success, 0};
    case at::width:
    case at::widthMax:
    case at::sensorWidth: return {status::success, static_cast<std::uint32_t>(camera.width)};
    case at::height:
    case at::heightMax:
    case at::sensorHeight: return {status::success, static_cast<std::uint32_t>(camera.height)};
    case at::offsetX:
    case at::offsetY: return {status::success, 0};
    case at::pixelFormat: {
      const auto code = pixelFormatOf(camera);
      return {status::success, code ? code->second : 0};
    }
    case at::payloadSize: {
      // The picture's own size is preferred; where it is not positive, the size of the driver's
      // frame stands in for it.
      const long bytes = camera.pictureBytes() > 0 ? camera.pictureBytes() : camera.frameBytes;
      return {status::success, static_cast<std::uint32_t>(bytes)};
    }
    case at::acquisitionMode: return {status::success, acquisitionMode};
    case at::frameCount: return {status::success, frameCount};
    case at::acquisitionStart:
    case at::acquisitionStop:
    case at::triggerSoftware: return {status::success, 0};
    case at::frameRate: return {status::success, floatBits(frameRate)};
    case at::triggerSelector: return {status::success, 0};
    case at::triggerMode: return {status::success, triggerMode};
    case at::triggerSource: return {status::success, 0};
    case at::gain: return {status::success, floatBits(gain)};
    case at::blackLevel: return {status::success, floatBits(offset)};
    case at::exposureTime:
      // The stored integer is shown as a float. Whole numbers up to 2^24 = 16777216 are exact in a
      // float, which covers the permitted 10000000, so a written exposure reads back as the value
      // it was rounded to.
      if (const auto i = exposureParameter(camera))
        return {status::success, floatBits(static_cast<float>(std::get<long>(parameterValues[*i])))};
      break;
    default: break;
  }
  if (address >= integerParameterBase && address < textParameterBase) {
    for (std::size_t i = 0, integers = 0; i < parameterValues.size(); ++i) {
      if (!std::holds_alternative<long>(parameterValues[i])) continue;
      // The counter moves on with every integer looked at, whether it matches or not. A negative
      // value is sent in two's complement: -5 reads as 0xfffffffb.
      if (address == integerParameterBase + 4 * integers++)
        return {status::success, static_cast<std::uint32_t>(std::get<long>(parameterValues[i]))};
    }
  }
  return {status::invalidAddress, 0};
}

// Shared by gain and black level. NaN and infinity are refused first, then values outside the
// limits. When no acquisition runs the value is only stored, and setup() hands it over at the next
// start.
std::uint16_t GvDevice::writeLevel(std::uint32_t bits, float low, float high, float& level,
                                   std::uint16_t (DeviceBackend::*apply)(float), const Send& pending,
                                   std::uint16_t requestId) {
  using namespace wire;
  const float wanted = bitsFloat(bits);
  if (!std::isfinite(wanted) || wanted < low || wanted > high) return status::invalidParameter;
  const std::uint16_t done =
      backend.acquiring() ? runCamera([&] { return (backend.*apply)(wanted); }, pending, requestId)
                : status::success;
  // Stored only once the camera has accepted it, so that a read shows the value in force and a
  // refused write leaves the old one.
  if (done == status::success) level = wanted;
  return done;
}

// Runs a camera operation on a thread of its own and waits for it, sending notes to the client in
// the meantime. It returns only when the operation has ended, so the lambdas passed in may safely
// refer to the caller's locals.
std::uint16_t GvDevice::runCamera(const std::function<std::uint16_t()>& operation, const Send& pending,
                                  std::uint16_t requestId) {
  // The operation runs beside this thread so that a slow one can be
  // announced; the device is not touched until it ends.
  std::packaged_task<std::uint16_t()> task(operation);
  std::future<std::uint16_t> result = task.get_future();
  std::thread worker(std::move(task));
  // 0 announces every operation at once (for tests), then each 100 ms.
  const auto step = std::chrono::milliseconds(options.pendingAfterMs == 0 ? 100 : options.pendingAfterMs);
  // The note carries the request's own id, so that the client knows which request to keep waiting
  // for. With a step of 100 ms it announces 200 ms, and the next note arrives before that runs
  // out. An empty callback sends nothing.
  auto announce = [&] {
    if (!pending) return;
    std::vector<std::uint8_t> note(wire::headerBytes + 4);
    wire::put16(note, 0, wire::status::success);
    wire::put16(note, 2, wire::command::pending);
    wire::put16(note, 4, 4);
    wire::put16(note, 6, requestId);
    // Time to completion in ms: by the next announcement at the latest.
    wire::put32(note, 8, static_cast<std::uint32_t>(2 * step.count()));
    pending(note);
  };
  if (options.pendingAfterMs == 0) announce();
  while (result.wait_for(step) != std::future_status::ready) announce();
  worker.join();
  // An exception thrown by the operation is held in the future and comes out here, after the
  // thread has been joined.
  return result.get();
}

// A copy of all settings at this moment. Changes written afterwards do not alter it, so what is
// stored during acquisition reaches the backend at the next start unless it is also applied
// directly.
StreamSetup GvDevice::setup() const {
  StreamSetup s;
  s.destination = {destinationIp, destinationPort};
  s.packetSize = packetSize;
  s.packetDelay = packetDelay;
  s.mode = acquisitionMode == 1   ? StreamSetup::Mode::singleFrame
           : acquisitionMode == 2 ? StreamSetup::Mode::multiFrame
                                  : StreamSetup::Mode::continuous;
  s.frameCount = frameCount;
  s.fps = frameRate;
  s.triggered = triggerMode == 1;
  s.gain = gain;
  s.offset = offset;
  // Every parameter is passed as text, integers in decimal, each with the driver's original name
  // and not the cleaned feature name.
  for (std::size_t i = 0; i < camera.parameters.size(); ++i) {
    const auto& value = parameterValues[i];
    s.parameters.emplace_back(camera.parameters[i].name, std::holds_alternative<long>(value)
                                                             ? std::to_string(std::get<long>(value))
                                                             : std::get<std::string>(value));
  }
  return s;
}

// Carries out one register write. A value out of range is refused before the state of the
// acquisition is looked at, so a bad value gives invalidParameter even when a good one would give
// busy. Control is not checked here but by handle.
std::uint16_t GvDevice::writeWord(std::uint32_t address, std::uint32_t value, const Send& pending,
                                  std::uint16_t requestId) {
  using namespace wire;
  if (address % 4 != 0) return status::badAlignment;
  const bool streaming = backend.acquiring();
  auto inRange = [](float v, float low, float high) { return std::isfinite(v) && v >= low && v <= high; };
  switch (address) {
    case reg::heartbeatTimeout:
      if (value < minHeartbeatMs) return status::invalidParameter;
      heartbeatTimeoutMs = value;
      return status::success;
    case reg::timestampControl:
      if (value & 1) { /* reset: our clock runs from the device's start */ }
      // Freezes the clock so that the high and low words, read one after the other, belong to the
      // same moment.
      if (value & 2) latchedTimestamp = backend.timestampNs();
      return status::success;
    case reg::streamPort:
      destinationPort = static_cast<std::uint16_t>(value & 0xffff);
      return status::success;
    case reg::streamPacketSize: {
      // The size shares its register with flags, which are masked off and not stored. The new size
      // is stored before the test packet goes out, so that setup() sends the packet at the size
      // being tried.
      const std::uint32_t size = value & packetSizeMask;
      if (size < minPacketSize) return status::invalidParameter;
      packetSize = size;
      if (value & packetSizeFireTest) backend.fireTestPacket(setup());
      return status::success;
    }
    case reg::streamPacketDelay:
      packetDelay = value;
      return status::success;
    case reg::streamDestination:
      destinationIp = value;
      return status::success;
    case reg::streamConfig:
      return value == 0 ? status::success : status::invalidParameter;
    case at::pixelFormat: {
      const auto code = pixelFormatOf(camera);
      return code && code->second == value ? status::success : status::invalidParameter;
    }
    case at::width:
    case at::height:
    case at::offsetX:
    case at::offsetY:
      // The region cannot change: writing the current value succeeds, which satisfies clients that
      // set it as a matter of course, and any other value is refused.
      return readWord(address).value == value ? status::success : status::invalidParameter;
    case at::acquisitionMode:
      if (value > 2) return status::invalidParameter;
      // Mode and frame rate are refused during acquisition even if the value is the present one,
      // because the running stream was set up with them.
      if (streaming) return status::busy;
      acquisitionMode = value;
      return status::success;
    case at::frameCount:
      if (value < 1 || value > 65535) return status::invalidParameter;
      frameCount = value;
      return status::success;
    case at::acquisitionStart: {
      // A second start while frames are flowing succeeds and leaves the stream as it is.
      if (streaming) return status::success;
      // A client must write the stream's port and destination before it starts, or there is
      // nowhere to send the frames.
      if (destinationPort == 0 || destinationIp == 0) return status::error;
      // Taken before the worker thread starts, so that the operation uses this copy and not the
      // device's members.
      const StreamSetup s = setup();
      return runCamera([&] { return backend.startAcquisition(s); }, pending, requestId);
    }
    case at::acquisitionStop:
      backend.stopAcquisition();
      return status::success;
    case at::frameRate: {
      const float fps = bitsFloat(value);
      if (!inRange(fps, minFrameRate, maxFrameRate)) return status::invalidParameter;
      if (streaming) return status::busy;
      frameRate = fps;
      return status::success;
    }
    case at::triggerSelector:
    case at::triggerSource:
      return value == 0 ? status::success : status::invalidParameter;
    case at::triggerMode:
      if (value > 1) return status::invalidParameter;
      // Unlike the frame rate, writing the present mode again is accepted during acquisition; only
      // a real change has to wait.
      if (streaming && value != triggerMode) return status::busy;
      triggerMode = value;
      return status::success;
    case at::triggerSoftware:
      return runCamera([&] { return backend.trigger(); }, pending, requestId);
    case at::gain:
      return writeLevel(value, minGain, maxGain, gain, &DeviceBackend::applyGain, pending, requestId);
    case at::blackLevel:
      return writeLevel(value, minOffset, maxOffset, offset, &DeviceBackend::applyOffset, pending,
                        requestId);
    case at::exposureTime: {
      const auto i = exposureParameter(camera);
      // Without such a parameter the address counts as unknown: readWord fails as well, and the
      // end of this function returns invalidAddress.
      if (!i) break;
      const float us = bitsFloat(value);
      if (!inRange(us, minExposure, maxExposure)) return status::invalidParameter;
      // The driver takes whole microseconds, so 1500.6 becomes 1501, and the rounded value is what
      // is stored and read back.
      const long v = std::lround(us);
      const std::uint16_t done =
          streaming ? runCamera([&] { return backend.applyParameter("ExposureTime", std::to_string(v)); }, pending,
                                requestId)
                    : status::success;
      if (done == status::success) parameterValues[*i] = v;
      return done;
    }
    default: break;
  }
  if (address >= integerParameterBase && address < textParameterBase) {
    for (std::size_t i = 0, integers = 0; i < parameterValues.size(); ++i) {
      if (!std::holds_alternative<long>(parameterValues[i])) continue;
      if (address != integerParameterBase + 4 * integers++) continue;
      // Restores the sign by way of 32 bits: 0xfffffffb becomes -5, the reverse of what readWord
      // does.
      const long v = static_cast<std::int32_t>(value);
      const std::string name = camera.parameters[i].name;
      const std::uint16_t done =
          streaming ? runCamera([&] { return backend.applyParameter(name, std::to_string(v)); }, pending, requestId)
                    : status::success;
      if (done == status::success) parameterValues[i] = v;
      return done;
    }
  }
  // A register that can be read but has no case above is read-only. This covers the user name and
  // the text parameters, which take bytes through writeBytes, and the control register, which only
  // handle's register write changes.
  if (readWord(address).status == status::success) return status::writeProtect;
  return status::invalidAddress;
}

// Gathers a run of memory that may cross from one area into the next. On an error the output may
// hold the bytes read so far, so the caller has to look at the status first.
std::uint16_t GvDevice::readBytes(std::uint32_t address, std::size_t count,
                                  std::vector<std::uint8_t>& out) const {
  if (address % 4 != 0 || count % 4 != 0) return wire::status::badAlignment;
  out.clear();
  // Each turn adds at least one word or returns with an error, so the loop ends.
  while (out.size() < count) {
    const std::uint32_t here = address + static_cast<std::uint32_t>(out.size());
    std::uint32_t start = 0;
    std::vector<std::uint8_t> bytes;
    if (inByteRegion(here, start, bytes)) {
      // Takes what the area still has, at most what is wanted. Of 16 bytes read at 0x120f8, 256 -
      // 248 = 8 come from the first text slot, and the next turn looks up 0x12100.
      const std::size_t n = std::min(count - out.size(), bytes.size() - (here - start));
      out.insert(out.end(), bytes.begin() + (here - start), bytes.begin() + (here - start) + n);
      continue;
    }
    const Word word = readWord(here);
    if (word.status != wire::status::success) return word.status;
    std::uint8_t b[4];
    wire::put32(b, 0, word.value);
    out.insert(out.end(), b, b + 4);
  }
  return wire::status::success;
}

// Writes a run of bytes. Text fields are laid over their present content, so a client may write
// just a part of one; everything else is split into words. A write cannot run past the end of the
// text field in which it begins.
std::uint16_t GvDevice::writeBytes(std::uint32_t address, std::span<const std::uint8_t> data,
                                   const Send& pending, std::uint16_t requestId) {
  if (address % 4 != 0 || data.size() % 4 != 0) return wire::status::badAlignment;
  // The user name and text parameters take bytes; the rest is words.
  if (address >= wire::reg::userName && address < wire::reg::discoveryBytes) {
    // The user name is taken to be the last 16 bytes of the bootstrap block, so the end of the
    // block is also the end of the name's buffer below.
    if (address + data.size() > wire::reg::discoveryBytes) return wire::status::invalidAddress;
    std::vector<std::uint8_t> name(16, 0);
    putText(name, 0, 16, userName);
    // Old bytes stay where nothing is written: "cam1" in four bytes over "camera07" gives
    // "cam1ra07". A client that wants the shorter name has to send the NUL along.
    std::copy(data.begin(), data.end(), name.begin() + (address - wire::reg::userName));
    userName = textOf(std::span<const std::uint8_t>(name).first(15));
    return wire::status::success;
  }
  if (address >= textParameterBase) {
    for (std::size_t i = 0, texts = 0; i < parameterValues.size(); ++i) {
      if (!std::holds_alternative<std::string>(parameterValues[i])) continue;
      const std::uint32_t at = textParameterBase + textParameterBytes * static_cast<std::uint32_t>(texts++);
      if (address < at || address >= at + textParameterBytes) continue;
      // A write that would spill into the next parameter's slot is refused before anything
      // changes.
      if (address + data.size() > at + textParameterBytes) return wire::status::invalidAddress;
      std::vector<std::uint8_t> text(textParameterBytes, 0);
      putText(text, 0, textParameterBytes, std::get<std::string>(parameterValues[i]));
      std::copy(data.begin(), data.end(), text.begin() + (address - at));
      // Leaving out the slot's last byte limits the value to 255 characters, so that inByteRegion
      // can return it whole with its NUL.
      const std::string value = textOf(std::span<const std::uint8_t>(text).first(textParameterBytes - 1));
      const std::string name = camera.parameters[i].name;
      const std::uint16_t done =
          backend.acquiring() ? runCamera([&] { return backend.applyParameter(name, value); }, pending, requestId)
                              : wire::status::success;
      // As with the integer parameters, the stored value changes only after the camera has taken
      // it, or at once when no acquisition runs.
      if (done == wire::status::success) parameterValues[i] = value;
      return done;
    }
  }
  // Stops at the first word refused. Words already written keep their effect; nothing is rolled
  // back.
  for (std::size_t at = 0; at < data.size(); at += 4) {
    const std::uint16_t status =
        writeWord(address + static_cast<std::uint32_t>(at), wire::get32(data, at), pending, requestId);
    if (status != wire::status::success) return status;
  }
  return wire::status::success;
}

// Both tests are needed: the last holder is still remembered after giving up control, and must not
// be able to write then.
bool GvDevice::mayWrite(const Peer& from) const { return privilege != 0 && holder == from; }

// Ends control after a silence longer than the timeout and stops the stream with it, so that a
// vanished client does not leave the camera sending. With a timeout of 3000 and a last sign at
// 10000, control lasts through 13000 and ends at 13001.
void GvDevice::tick(std::uint64_t nowMs) {
  if (privilege != 0 && nowMs > lastHeardMs + heartbeatTimeoutMs) {
    privilege = 0;
    backend.stopAcquisition();
  }
}

// Handles one control datagram from start to finish, camera operations included, so the next is
// not looked at before this one ends. Every answer goes through send, which also carries the
// pending notes of slow operations.
void GvDevice::handle(std::span<const std::uint8_t> datagram, const Peer& from, std::uint64_t nowMs,
                      const Send& send) {
  using namespace wire;
  // Too short to hold a header, or not a command: dropped without an answer, since no request id
  // can be relied on.
  if (datagram.size() < headerBytes || datagram[0] != commandKey) return;
  // Must come before the sender is noted below. Otherwise a holder that has been silent too long
  // would renew its control with the very datagram that arrives too late.
  tick(nowMs);
  const std::uint8_t flags = datagram[1];
  const std::uint16_t code = get16(datagram, 2);
  const std::uint16_t length = get16(datagram, 4);
  const std::uint16_t requestId = get16(datagram, 6);
  const bool wantsAck = (flags & flagAckRequired) != 0;
  // Any command of the holder counts as a sign of life, even one refused further down. The maximum
  // keeps a smaller time from moving the mark backwards.
  if (privilege != 0 && holder == from) lastHeardMs = std::max(lastHeardMs, nowMs);

  // Sends a bare status without data, and only if the request asked for an answer.
  auto refuse = [&](std::uint16_t status) {
    if (wantsAck) send(ack(status, code, requestId, 0));
  };
  // The header may not promise more data than arrived. Surplus bytes are ignored, because the data
  // is cut to the stated length.
  if (datagram.size() - headerBytes < length) return refuse(status::invalidHeader);
  const std::span<const std::uint8_t> data = datagram.subspan(headerBytes, length);

  switch (code) {
    case command::discovery:
      send(discoveryAck(requestId));
      return;
    case command::readRegister: {
      // One address per word, at most 540 / 4 = 135 in a request.
      if (length == 0 || length % 4 != 0 || length > 540) return refuse(status::invalidParameter);
      // Exclusive control shuts out other readers as well; with plain control anyone may still
      // read.
      if ((privilege & privilegeExclusive) && !(holder == from)) return refuse(status::accessDenied);
      std::vector<std::uint8_t> values;
      std::uint16_t status = status::success;
      for (std::size_t at = 0; at < length; at += 4) {
        const Word word = readWord(get32(data, at));
        // The answer still carries the values read before the bad address, so its length shows the
        // client how far the reading got.
        if (word.status != status::success) {
          status = word.status;
          break;
        }
        std::uint8_t b[4];
        put32(b, 0, word.value);
        values.insert(values.end(), b, b + 4);
      }
      if (!wantsAck) return;
      std::vector<std::uint8_t> out = ack(status, code, requestId, values.size());
      std::copy(values.begin(), values.end(), out.begin() + headerBytes);
      send(out);
      return;
    }
    case command::writeRegister: {
      // Pairs of address and value, 8 bytes each, at most 536 / 8 = 67. They are carried out in
      // order, so a client can take control with the first pair and write settings with those
      // after it.
      if (length == 0 || length % 8 != 0 || length > 536) return refuse(status::invalidParameter);
      std::uint16_t status = status::success;
      std::uint16_t written = 0;
      for (std::size_t at = 0; at < length; at += 8) {
        const std::uint32_t address = get32(data, at);
        const std::uint32_t value = get32(data, at + 4);
        if (address == reg::controlPrivilege) {
          // Control is taken by a write here and given up by writing 0; a
          // holder other than the writer refuses either.
          if (privilege != 0 && !(holder == from)) {
            status = status::accessDenied;
            break;
          }
          if (value & ~(privilegeControl | privilegeExclusive)) {
            status = status::invalidParameter;
            break;
          }
          // Also lets the holder change the kind of control it has. Giving control up stops the
          // stream, just as losing it through silence does.
          privilege = value;
          holder = from;
          lastHeardMs = nowMs;
          if (value == 0) backend.stopAcquisition();
        } else if (!mayWrite(from)) {
          status = status::accessDenied;
          break;
        } else {
          status = writeWord(address, value, send, requestId);
          if (status != status::success) break;
        }
        // Reached only after a success, because each failure leaves the loop first. The count
        // therefore doubles as the index of the failed pair: if the third is refused, the answer
        // says 2.
        ++written;
      }
      if (!wantsAck) return;
      std::vector<std::uint8_t> out = ack(status, code, requestId, 4);
      put16(out, headerBytes + 2, written);
      send(out);
      return;
    }
    case command::readMemory: {
      // An address word, then a word whose low half is the number of bytes wanted.
      if (length < 8) return refuse(status::invalidParameter);
      if ((privilege & privilegeExclusive) && !(holder == from)) return refuse(status::accessDenied);
      const std::uint32_t address = get32(data, 0);
      const std::uint16_t count = get16(data, 6);
      if (count == 0 || count > maxMemoryBytes) return refuse(status::invalidParameter);
      std::vector<std::uint8_t> bytes;
      const std::uint16_t status = readBytes(address, count, bytes);
      if (!wantsAck) return;
      // Unlike a register read, a failed memory read returns no data at all, not even the part
      // that could be read.
      if (status != status::success) return refuse(status);
      std::vector<std::uint8_t> out = ack(status, code, requestId, 4 + bytes.size());
      put32(out, headerBytes, address);
      std::copy(bytes.begin(), bytes.end(), out.begin() + headerBytes + 4);
      send(out);
      return;
    }
    case command::writeMemory: {
      // Four bytes of address and at least one word of data, up to the largest block allowed.
      if (length < 8 || length > 4 + maxMemoryBytes) return refuse(status::invalidParameter);
      const std::uint32_t address = get32(data, 0);
      const std::span<const std::uint8_t> bytes = data.subspan(4);
      std::uint16_t status = status::success;
      if (!mayWrite(from))
        status = status::accessDenied;
      else
        status = writeBytes(address, bytes, send, requestId);
      if (!wantsAck) return;
      std::vector<std::uint8_t> out = ack(status, code, requestId, 4);
      put16(out, headerBytes + 2, status == status::success ? static_cast<std::uint16_t>(bytes.size()) : 0);
      send(out);
      return;
    }
    case command::packetResend: {
      // A request too short is dropped, and no answer is sent in either case. The backend gets the
      // low 16 bits of the first word and the low 24 bits of the next two.
      if (length < 12) return;
      // Anyone may ask: the packets go to the stream's own destination.
      backend.resend(static_cast<std::uint16_t>(get32(data, 0)), get32(data, 4) & 0xffffff,
                     get32(data, 8) & 0xffffff);
      return;
    }
    default:
      return refuse(status::notImplemented);
  }
}
