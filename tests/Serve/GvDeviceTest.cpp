// The served device without sockets: datagrams in, answers out, and what
// the device asked of its camera recorded by a stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "GvDevice.h"
#include "GvStream.h"
#include "Wire.h"

namespace {
using Bytes = std::vector<std::uint8_t>;

// Stands in for the camera side of the device: each recorded call is appended to a list or
// counted, and the tests then compare these with what they sent. Starting sets running and
// stopping clears it, which is what acquiring() reports back.
struct RecordingBackend : DeviceBackend {
  std::uint16_t startAcquisition(const StreamSetup& s) override {
    // Blocks the caller before anything is recorded, so a test can make the start outlast the
    // device's pending limit.
    if (startDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(startDelayMs));
    started.push_back(s);
    running = true;
    return startStatus;
  }
  void stopAcquisition() override {
    ++stops;
    running = false;
  }
  bool acquiring() const override { return running; }
  // The comma operator counts the call first and then yields the status as the return value.
  std::uint16_t trigger() override { return ++triggers, wire::status::success; }
  std::uint16_t applyGain(float g) override { return gains.push_back(g), wire::status::success; }
  std::uint16_t applyOffset(float o) override { return offsets.push_back(o), wire::status::success; }
  std::uint16_t applyParameter(const std::string& n, const std::string& v) override {
    parameters.emplace_back(n, v);
    return wire::status::success;
  }
  // Keeps the three numbers of a request as one row, the 16-bit one widened to 32 bits.
  void resend(std::uint16_t b, std::uint32_t f, std::uint32_t l) override { resends.push_back({b, f, l}); }
  void fireTestPacket(const StreamSetup&) override {}
  std::uint64_t timestampNs() const override { return 0x123456789abcull; }

  bool running = false;
  int startDelayMs = 0;
  std::uint16_t startStatus = wire::status::success;
  std::vector<StreamSetup> started;
  int stops = 0, triggers = 0;
  std::vector<float> gains, offsets;
  std::vector<std::pair<std::string, std::string>> parameters;
  std::vector<std::vector<std::uint32_t>> resends;
};

// The numbers have to agree with each other: 320 x 240 pixels at 8 bits are the 76800 bytes of
// frameBytes. The two parameters cover both kinds of value, an integer (Speed) and a text (File),
// which the device serves through register and memory writes respectively.
veltrane::CameraInfo greyCamera() {
  veltrane::CameraInfo c;
  c.driver = "Sample 1 (simulated camera)";
  c.name = "Grey 8-bit";
  c.colorType = 1;
  c.width = 320;
  c.height = 240;
  c.depth = 8;
  c.frameBytes = 76800;
  c.gain = {1};
  c.offset = {0};
  c.parameters = {{"Speed", 40l}, {"File", std::string("grey8.raw")}};
  return c;
}

constexpr Peer client{0x7f030001, 40000};
constexpr Peer other{0x7f030002, 40001};

// Builds an 8-byte header (key, flags, code, data length, id) followed by the data. The length
// field counts the data alone, so reading one register gives a 12-byte datagram with length 4.
// Flag bit 0 asks for an acknowledgement, which is why it is set by default.
Bytes command(std::uint16_t code, const Bytes& data, std::uint16_t id = 7, std::uint8_t flags = 1) {
  Bytes out(8 + data.size());
  out[0] = wire::commandKey;
  out[1] = flags;
  wire::put16(out, 2, code);
  wire::put16(out, 4, static_cast<std::uint16_t>(data.size()));
  wire::put16(out, 6, id);
  std::copy(data.begin(), data.end(), out.begin() + 8);
  return out;
}

Bytes words(std::initializer_list<std::uint32_t> values) {
  Bytes out(4 * values.size());
  std::size_t at = 0;
  // std::exchange hands put32 the old offset while advancing it, so successive values land at 0,
  // 4, 8 and so on.
  for (std::uint32_t v : values) wire::put32(out, std::exchange(at, at + 4), v);
  return out;
}

// Float features travel as their bit pattern in a 32-bit register, so 1.0f is sent as 0x3f800000.
// memcpy reads the bits without breaking the aliasing rules.
std::uint32_t bitsOf(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Drives a GvDevice by direct calls: send() passes one datagram in and gathers the answers, and
// the other helpers build on it. Time is an argument, not a clock reading, so heartbeat tests move
// it forward without waiting.
class GvDeviceTest : public testing::Test {
protected:
  GvDeviceTest() : device(identity(), greyCamera(), backend, {.fps = 30, .pendingAfterMs = 100}) {}

  static DeviceIdentity identity() {
    DeviceIdentity id;
    id.model = "Grey 8-bit";
    id.version = "0.1.0";
    id.info = "Sample 1 (simulated camera)";
    id.serial = "VT1234-01";
    id.ip = 0x7f030001;
    id.mac = {0x02, 0x56, 0x7f, 0x03, 0x00, 0x01};
    return id;
  }

  // Every answer to one datagram.
  std::vector<Bytes> send(const Bytes& datagram, const Peer& from = client, std::uint64_t now = 1000) {
    std::vector<Bytes> answers;
    // Each answer is copied inside the callback, so the test does not depend on how long the
    // device keeps the bytes behind the span.
    device.handle(datagram, from, now, [&](std::span<const std::uint8_t> a) { answers.emplace_back(a.begin(), a.end()); });
    return answers;
  }
  // The status of the one answer.
  std::uint16_t status(const Bytes& datagram, const Peer& from = client, std::uint64_t now = 1000) {
    const std::vector<Bytes> answers = send(datagram, from, now);
    EXPECT_EQ(answers.size(), 1u);
    // A missing answer is reported by the expectation above and then yields 0xffff, so the vector
    // is not read while empty.
    return answers.empty() ? 0xffff : wire::get16(answers.back(), 0);
  }
  std::uint16_t writeRegister(std::uint32_t address, std::uint32_t value, const Peer& from = client,
                              std::uint64_t now = 1000) {
    return status(command(wire::command::writeRegister, words({address, value})), from, now);
  }
  std::uint32_t readRegister(std::uint32_t address) {
    const std::vector<Bytes> answers = send(command(wire::command::readRegister, words({address})));
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_EQ(wire::get16(answers[0], 0), wire::status::success);
    // The value follows the 8-byte acknowledgement header, so an answer under 12 bytes holds none
    // and reads as 0.
    return answers[0].size() >= 12 ? wire::get32(answers[0], 8) : 0;
  }
  Bytes readMemory(std::uint32_t address, std::uint16_t count) {
    // The count fills the low half of the second word; the upper 16 bits stay zero.
    Bytes data = words({address, count});
    const std::vector<Bytes> answers = send(command(wire::command::readMemory, data));
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_EQ(wire::get16(answers[0], 0), wire::status::success);
    // The answer repeats the address after its 8-byte header, so the memory itself begins at byte
    // 12.
    return Bytes(answers[0].begin() + 12, answers[0].end());
  }
  // Looks the register up by feature name, so the tests do not depend on how the device lays out
  // its feature addresses. An unknown name fails the test but still returns 0, and the test
  // carries on.
  std::uint32_t address(const std::string& feature) const {
    for (const Feature& f : device.features())
      if (f.name == feature) return f.address;
    ADD_FAILURE() << "no feature " << feature;
    return 0;
  }
  // A fatal assertion in a helper leaves only the helper, so the calling test continues even when
  // control was not granted.
  void takeControl(const Peer& from = client, std::uint64_t now = 1000) {
    ASSERT_EQ(writeRegister(wire::reg::controlPrivilege, wire::privilegeControl, from, now), wire::status::success);
  }

  // Declared before device because members are constructed in this order and destroyed in reverse:
  // the device is given the backend at construction and must not outlive it.
  RecordingBackend backend;
  GvDevice device;
};

TEST_F(GvDeviceTest, DiscoveryAnswerCarriesTheBootstrapLayout) {
  const std::vector<Bytes> answers = send(command(wire::command::discovery, {}, 0xffff, 0x11));
  ASSERT_EQ(answers.size(), 1u);
  const Bytes& a = answers[0];
  // The 8 header bytes plus 0xf8 (248) bytes of bootstrap registers make 256.
  ASSERT_EQ(a.size(), 8u + 0xf8);
  EXPECT_EQ(wire::get16(a, 0), wire::status::success);
  EXPECT_EQ(wire::get16(a, 2), wire::command::discovery + 1);
  EXPECT_EQ(wire::get16(a, 4), 0xf8);
  // The acknowledgement carries the id of its request, here 0xffff.
  EXPECT_EQ(wire::get16(a, 6), 0xffff);
  const std::span<const std::uint8_t> boot(a.data() + 8, 0xf8);
  EXPECT_EQ(wire::get32(boot, 0x00), 0x00010002u);  // version 1.2
  // The MAC address is split over two words: its first two bytes, 02 56, are here and the other
  // four at 0x0c. Those four equal the IP address in this fixture, so the words at 0x0c and 0x24
  // match.
  EXPECT_EQ(wire::get32(boot, 0x08), 0x0256u);
  EXPECT_EQ(wire::get32(boot, 0x0c), 0x7f030001u);
  EXPECT_EQ(wire::get32(boot, 0x24), 0x7f030001u);
  EXPECT_STREQ(reinterpret_cast<const char*>(&boot[0x48]), "Veltrane");
  EXPECT_STREQ(reinterpret_cast<const char*>(&boot[0x68]), "Grey 8-bit");
  EXPECT_STREQ(reinterpret_cast<const char*>(&boot[0xd8]), "VT1234-01");
}

TEST_F(GvDeviceTest, DescriptionIsReadBackWholeThroughTheFirstUrl) {
  const Bytes urlBytes = readMemory(wire::reg::firstUrl, 512);
  const std::string url(reinterpret_cast<const char*>(urlBytes.data()));
  // The URL has three fields: file name, address and length, the last two in hexadecimal. In the
  // file name, the space and the hyphen of "Grey 8-bit" have become underscores. rfind with
  // position 0 tests for a prefix.
  ASSERT_EQ(url.rfind("Local:Grey_8_bit.xml;100000;", 0), 0u) << url;
  const std::size_t length = std::stoul(url.substr(url.rfind(';') + 1), nullptr, 16);
  ASSERT_EQ(length, device.description().size());
  // A length divisible by four keeps the last read a whole number of words too: 1300 bytes would
  // be read as 512, 512 and 276.
  ASSERT_EQ(length % 4, 0u);
  std::string read;
  // Reads in pieces of 512 bytes, since one read of the whole could exceed what the device
  // accepts; a 1024-byte read is refused in the test of the status codes.
  for (std::uint32_t at = 0; at < length; at += 512) {
    const Bytes chunk = readMemory(GvDevice::descriptionAddress + at,
                                   static_cast<std::uint16_t>(std::min<std::size_t>(512, length - at)));
    read.append(chunk.begin(), chunk.end());
  }
  EXPECT_EQ(read, device.description());
  for (const char* name : {"DeviceVendorName", "DeviceModelName", "DeviceSerialNumber", "DeviceUserID", "Width",
                           "Height", "WidthMax", "HeightMax", "PixelFormat", "PayloadSize", "AcquisitionMode",
                           "AcquisitionStart", "AcquisitionStop", "AcquisitionFrameRate", "TriggerMode",
                           "TriggerSource", "TriggerSoftware", "Gain", "BlackLevel", "GevSCPSPacketSize",
                           "GevTimestampTickFrequency", "Speed", "File"})
    EXPECT_NE(read.find("Name=\"" + std::string(name) + "\""), std::string::npos) << name;
  // The driver's parameters under a category of the driver's name.
  const std::size_t category = read.find("<Category Name=\"Sample_1_simulated_camera\">");
  ASSERT_NE(category, std::string::npos);
  // Speed must come before the category's closing tag. If it were absent, find would return npos,
  // the largest value, and the comparison would fail.
  EXPECT_LT(read.find("<pFeature>Speed</pFeature>", category), read.find("</Category>", category));
  // 17301505 is 0x01080001 in decimal, the same Mono8 code that the PixelFormat register returns.
  EXPECT_NE(read.find("<EnumEntry Name=\"Mono8\" NameSpace=\"Standard\">\n      <Value>17301505</Value>"),
            std::string::npos);
}

// No control is taken here: reading is open to a client that holds no privilege.
TEST_F(GvDeviceTest, RegistersReadTheCamera) {
  EXPECT_EQ(readRegister(address("Width")), 320u);
  EXPECT_EQ(readRegister(address("Height")), 240u);
  EXPECT_EQ(readRegister(address("PayloadSize")), 76800u);
  EXPECT_EQ(readRegister(address("PixelFormat")), 0x01080001u);
  EXPECT_EQ(readRegister(address("Speed")), 40u);
  EXPECT_EQ(readRegister(address("Gain")), bitsOf(1.0f));
  EXPECT_EQ(readRegister(wire::reg::streamChannels), 1u);
}

TEST_F(GvDeviceTest, WritesNeedControlAndASecondClientIsRefusedUntilTheHeartbeatExpires) {
  // Refused because nobody holds control yet; the same write succeeds once control is taken.
  EXPECT_EQ(writeRegister(address("Gain"), bitsOf(2.0f)), wire::status::accessDenied);
  takeControl(client, 1000);
  ASSERT_EQ(device.controller(), client);
  EXPECT_EQ(writeRegister(address("Gain"), bitsOf(2.0f), client, 1500), wire::status::success);
  EXPECT_EQ(readRegister(address("Gain")), bitsOf(2.0f));
  // The other client may read, not write nor take control.
  EXPECT_EQ(writeRegister(wire::reg::controlPrivilege, wire::privilegeControl, other, 2000), wire::status::accessDenied);
  EXPECT_EQ(writeRegister(address("Gain"), bitsOf(3.0f), other, 2000), wire::status::accessDenied);
  // The holder's last word was at 1500; 3000 ms of silence later control is free.
  device.tick(4400);
  EXPECT_EQ(device.controller(), client);
  // From 1500 to 4400 is 2900 ms, within the limit; 4501 makes 3001 ms and is past it. The other
  // client's refused writes at 2000 must not count as a sign of life, or control would last until
  // 5000.
  device.tick(4501);
  EXPECT_FALSE(device.controller().has_value());
  // Losing the controller also stops the camera. The bound is a minimum because the exact number
  // of stop calls is not part of the rule.
  EXPECT_GE(backend.stops, 1);
  takeControl(other, 4600);
  EXPECT_EQ(device.controller(), other);
}

TEST_F(GvDeviceTest, ControlIsGivenUpByWritingZero) {
  takeControl();
  // Writing zero releases control at once, with no tick() and no wait for the heartbeat, so the
  // other client can take it at the same time value.
  EXPECT_EQ(writeRegister(wire::reg::controlPrivilege, 0), wire::status::success);
  EXPECT_FALSE(device.controller().has_value());
  takeControl(other);
  EXPECT_EQ(device.controller(), other);
}

TEST_F(GvDeviceTest, RefusalsUseTheProtocolsStatusCodes) {
  // Control comes first; without it the write cases would be refused with accessDenied before
  // their own fault was looked at.
  takeControl();
  const struct {
    const char* what;
    Bytes datagram;
    std::uint16_t status;
  } cases[] = {
      {"gain above its range", command(wire::command::writeRegister, words({address("Gain"), bitsOf(65.0f)})),
       wire::status::invalidParameter},
      {"gain NaN", command(wire::command::writeRegister, words({address("Gain"), 0x7fc00000u})),
       wire::status::invalidParameter},
      {"another width", command(wire::command::writeRegister, words({address("Width"), 640})),
       wire::status::invalidParameter},
      {"read-only payload size", command(wire::command::writeRegister, words({address("PayloadSize"), 640})),
       wire::status::writeProtect},
      {"another pixel format", command(wire::command::writeRegister, words({address("PixelFormat"), 0x01100007u})),
       wire::status::invalidParameter},
      {"packet size too small", command(wire::command::writeRegister, words({wire::reg::streamPacketSize, 100})),
       wire::status::invalidParameter},
      {"unknown address", command(wire::command::readRegister, words({0x00f00000})), wire::status::invalidAddress},
      {"unaligned register", command(wire::command::readRegister, words({0x0002})), wire::status::badAlignment},
      {"unaligned memory", command(wire::command::readMemory, words({0x0201, 8})), wire::status::badAlignment},
      {"memory read too long", command(wire::command::readMemory, words({0x0200, 1024})),
       wire::status::invalidParameter},
      {"unknown command", command(0x0042, {}), wire::status::notImplemented},
      {"length beyond the datagram", [] {
         // Starts from a valid 12-byte read and overwrites only the length field, which then
         // claims 64 data bytes where 4 follow.
         Bytes b = command(wire::command::readRegister, words({0}));
         wire::put16(b, 4, 64);
         return b;
       }(),
       wire::status::invalidHeader},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(status(c.datagram), c.status);
  }
  // Neither the gain above its range nor the NaN may get as far as the camera.
  EXPECT_TRUE(backend.gains.empty());
}

TEST_F(GvDeviceTest, ShortAndForeignDatagramsAreDropped) {
  EXPECT_TRUE(send({}).empty());
  // Three bytes cannot hold the 8-byte header, so there is no request id to answer to.
  EXPECT_TRUE(send({0x42, 0x01, 0x00}).empty());
  // A well-formed register read except for its first byte, 0x43 in place of the command key, so
  // only the key can be the reason for dropping it.
  EXPECT_TRUE(send({0x43, 0x01, 0x00, 0x80, 0x00, 0x04, 0x00, 0x01, 0, 0, 0, 0}).empty());
  // Without the acknowledgement flag: carried out, not answered.
  EXPECT_TRUE(send(command(wire::command::readRegister, words({0}), 1, 0)).empty());
}

TEST_F(GvDeviceTest, AcquisitionStartHandsTheNegotiatedStream) {
  takeControl();
  // One datagram carries six address and value pairs, and a single acknowledgement covers them
  // all.
  EXPECT_EQ(status(command(wire::command::writeRegister,
                           words({wire::reg::streamDestination, 0x7f030009, wire::reg::streamPort, 50000,
                                  wire::reg::streamPacketSize, 9000, address("AcquisitionMode"), 2,
                                  address("AcquisitionFrameCount"), 5, address("AcquisitionFrameRate"),
                                  bitsOf(12.5f)}))),
            wire::status::success);
  // Set before the start, so it reaches the camera as part of the StreamSetup, turned into the
  // text "80".
  EXPECT_EQ(writeRegister(address("Speed"), 80), wire::status::success);
  EXPECT_EQ(writeRegister(address("AcquisitionStart"), 1), wire::status::success);
  // Has to be fatal, since the next line takes the first element.
  ASSERT_EQ(backend.started.size(), 1u);
  const StreamSetup& s = backend.started[0];
  EXPECT_EQ(s.destination, (Peer{0x7f030009, 50000}));
  EXPECT_EQ(s.packetSize, 9000u);
  EXPECT_EQ(s.mode, StreamSetup::Mode::multiFrame);
  EXPECT_EQ(s.frameCount, 5);
  // 12.5 is exact in a float, so widening it to double loses nothing and the comparison can be
  // strict.
  EXPECT_DOUBLE_EQ(s.fps, 12.5);
  EXPECT_EQ(s.parameters.at(0), (std::pair<std::string, std::string>("Speed", "80")));
  // While streaming: a gain goes to the camera; the rate cannot change.
  EXPECT_EQ(writeRegister(address("Gain"), bitsOf(2.0f)), wire::status::success);
  EXPECT_EQ(backend.gains, std::vector<float>{2.0f});
  // The rate was handed over in the StreamSetup at the start, so a change is answered with busy
  // while the stream runs.
  EXPECT_EQ(writeRegister(address("AcquisitionFrameRate"), bitsOf(20.0f)), wire::status::busy);
  EXPECT_EQ(writeRegister(address("AcquisitionStop"), 1), wire::status::success);
  EXPECT_FALSE(backend.running);
}

TEST_F(GvDeviceTest, TextParametersAreWrittenAsMemory) {
  takeControl();
  Bytes data = words({address("File")});
  const std::string value = "other.raw";
  // The nine characters of "other.raw" are padded with zeros to 12, which makes whole words and
  // also ends the string.
  Bytes text(12, 0);
  std::memcpy(text.data(), value.data(), value.size());
  data.insert(data.end(), text.begin(), text.end());
  EXPECT_EQ(status(command(wire::command::writeMemory, data)), wire::status::success);
  // Reads four bytes more than were written; the string comparison stops at the first zero, so the
  // padding must have been stored as well.
  const Bytes back = readMemory(address("File"), 16);
  EXPECT_STREQ(reinterpret_cast<const char*>(back.data()), "other.raw");
}

// The start blocks for 120 ms and the pending limit is 0 ms, so the device has to announce the
// delay before it can give the real answer.
TEST(GvDeviceSlowTest, SlowCameraOperationsAreAnnouncedWithPendingAcknowledgements) {
  RecordingBackend backend;
  backend.startDelayMs = 120;
  GvDevice device({}, greyCamera(), backend, {.fps = 30, .pendingAfterMs = 0});
  std::vector<Bytes> answers;
  auto collect = [&](std::span<const std::uint8_t> a) { answers.emplace_back(a.begin(), a.end()); };
  device.handle(command(wire::command::writeRegister, words({wire::reg::controlPrivilege, 2})), client, 0, collect);
  // Gives the stream a destination and a port before the start, as a client would.
  device.handle(command(wire::command::writeRegister,
                        words({wire::reg::streamDestination, 0x7f000001, wire::reg::streamPort, 5000})),
                client, 0, collect);
  // Drops the answers to the two preparing writes, so that those left belong to the start command
  // alone.
  answers.clear();
  std::uint32_t start = 0;
  for (const Feature& f : device.features())
    if (f.name == "AcquisitionStart") start = f.address;
  device.handle(command(wire::command::writeRegister, words({start, 1}), 9), client, 0, collect);
  ASSERT_GE(answers.size(), 2u);
  EXPECT_EQ(wire::get16(answers.front(), 2), wire::command::pending);
  // The pending notice carries the id of the delayed command, which is how a client knows which
  // request to go on waiting for.
  EXPECT_EQ(wire::get16(answers.front(), 6), 9);
  EXPECT_GT(wire::get32(answers.front(), 8), 0u);
  // The real acknowledgement comes last; its code is the command's code plus one.
  EXPECT_EQ(wire::get16(answers.back(), 2), wire::command::writeRegister + 1);
  EXPECT_EQ(wire::get16(answers.back(), 0), wire::status::success);
}

TEST(GvspPacketizerTest, PacketsCarryTheFrameWhole) {
  std::vector<std::uint8_t> payload(10000);
  // The pattern repeats every 256 bytes, but a chunk of 1464 bytes is no multiple of that. Each of
  // the seven chunks therefore starts at a different point of it, and swapped chunks would show in
  // the final comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  const GvspFrame frame{.block = 513, .timestamp = 0x0102030405060708ull, .pixelFormat = 0x01080001,
                        .width = 100, .height = 100, .payload = payload};
  const GvspPacketizer packets(1500);
  // A packet size of 1500 includes 28 bytes of IP and UDP headers and the 8-byte stream header,
  // leaving 1464 for the image.
  ASSERT_EQ(packets.chunkBytes(), 1500u - 28 - 8);
  const std::uint32_t count = packets.packetCount(payload.size());
  // 10000 / 1464 rounds up to 7 payload packets, the last holding 1216 bytes; the leader and the
  // trailer add two.
  ASSERT_EQ(count, 7u + 2);
  std::vector<std::uint8_t> joined;
  for (std::uint32_t id = 0; id < count; ++id) {
    SCOPED_TRACE(id);
    std::uint8_t header[GvspPacketizer::maxHeaderBytes];
    std::span<const std::uint8_t> data;
    // build writes the header into the caller's array and returns its length, while data is set to
    // the image bytes that follow it. Only the returned length of the array is looked at.
    const std::size_t bytes = packets.build(frame, id, header, data);
    const std::span<const std::uint8_t> h(header, bytes);
    EXPECT_EQ(wire::get16(h, 2), 513);
    // The packet id occupies the low 24 bits of this word; its top byte is the format, read
    // separately from header[4].
    EXPECT_EQ(wire::get32(h, 4) & 0xffffff, id);
    const std::uint8_t format = header[4];
    if (id == 0) {
      ASSERT_EQ(bytes, 44u);
      EXPECT_EQ(format, wire::formatLeader);
      EXPECT_EQ(wire::get16(h, 10), wire::payloadImage);
      // The 64-bit timestamp is sent as two words, the high half first.
      EXPECT_EQ(wire::get32(h, 12), 0x01020304u);
      EXPECT_EQ(wire::get32(h, 16), 0x05060708u);
      EXPECT_EQ(wire::get32(h, 20), 0x01080001u);
      EXPECT_EQ(wire::get32(h, 24), 100u);
    } else if (id == count - 1) {
      ASSERT_EQ(bytes, 16u);
      EXPECT_EQ(format, wire::formatTrailer);
      // The trailer repeats the number of lines, 100 in this frame.
      EXPECT_EQ(wire::get32(h, 12), 100u);
    } else {
      EXPECT_EQ(format, wire::formatPayload);
      EXPECT_LE(8 + data.size() + 28, 1500u);
      joined.insert(joined.end(), data.begin(), data.end());
    }
  }
  // The joined chunks equal the source only if none is missing, repeated, out of order or padded.
  EXPECT_EQ(joined, payload);
}

}  // namespace
