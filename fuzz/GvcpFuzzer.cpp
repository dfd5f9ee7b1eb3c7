// The served device's control channel: a run of datagrams from two clients,
// as a network may deliver them, to one device of a grey camera.
//
// Input: datagrams in turn, each an u8 header then its bytes. Bits 0-6 of
// the header are the datagram's length (0-127, cut at the input's end); bit
// 7 says which of two clients sent it. Each datagram arrives 700 ms after
// the one before, so that control expires along the way.
//
// Promises checked for every answer: it is no longer than a control datagram
// may be, its length field counts its data, it carries the request's id,
// and it acknowledges the request's command (or is a pending note for it);
// a request without the acknowledgement flag gets none, discovery aside; a
// write answered with success came from the client holding control.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "GvDevice.h"
#include "Wire.h"

namespace {
struct QuietBackend : DeviceBackend {
  std::uint16_t startAcquisition(const StreamSetup&) override { return running = true, wire::status::success; }
  void stopAcquisition() override { running = false; }
  bool acquiring() const override { return running; }
  std::uint16_t trigger() override { return wire::status::success; }
  std::uint16_t applyGain(float) override { return wire::status::success; }
  std::uint16_t applyOffset(float) override { return wire::status::success; }
  std::uint16_t applyParameter(const std::string&, const std::string&) override { return wire::status::success; }
  void resend(std::uint16_t, std::uint32_t, std::uint32_t) override {}
  void fireTestPacket(const StreamSetup&) override {}
  std::uint64_t timestampNs() const override { return 42; }
  bool running = false;
};

veltrane::CameraInfo camera() {
  veltrane::CameraInfo c;
  c.driver = "Sample 1 (simulated camera)";
  c.name = "Grey 8-bit";
  c.colorType = 1;
  c.width = 4;
  c.height = 2;
  c.depth = 8;
  c.frameBytes = 8;
  c.gain = {1};
  c.offset = {0};
  c.parameters = {{"Speed", 40l}, {"File", std::string("grey8.raw")}};
  return c;
}

void check(bool promise) {
  if (!promise) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  QuietBackend backend;
  DeviceIdentity identity;
  identity.model = "Grey 8-bit";
  identity.serial = "VT0000-01";
  identity.ip = 0x7f000001;
  // Camera operations stay on this thread's clock: never announced.
  GvDevice device(identity, camera(), backend, {.fps = 30, .pendingAfterMs = 60000});
  const Peer clients[2] = {{0x7f000002, 1000}, {0x7f000003, 2000}};
  std::uint64_t now = 0;
  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t header = data[at++];
    const std::size_t length = std::min<std::size_t>(header & 0x7f, size - at);
    const std::span<const std::uint8_t> datagram(data + at, length);
    at += length;
    now += 700;
    const Peer& from = clients[header >> 7];
    const bool held = device.controller() == from;
    const bool wellFormed = length >= 8 && datagram[0] == wire::commandKey;
    const std::uint16_t code = wellFormed ? wire::get16(datagram, 2) : 0;
    device.handle(datagram, from, now, [&](std::span<const std::uint8_t> answer) {
      check(wellFormed);
      check(answer.size() >= wire::headerBytes && answer.size() <= wire::maxControlBytes);
      check(wire::get16(answer, 4) == answer.size() - wire::headerBytes);
      check(wire::get16(answer, 6) == wire::get16(datagram, 6));
      const std::uint16_t acknowledged = wire::get16(answer, 2);
      check(acknowledged == static_cast<std::uint16_t>(code + 1) || acknowledged == wire::command::pending);
      check((datagram[1] & wire::flagAckRequired) || code == wire::command::discovery);
      const bool write =
          code == wire::command::writeMemory ||
          (code == wire::command::writeRegister && length >= 12 && wire::get32(datagram, 8) != wire::reg::controlPrivilege);
      if (write && wire::get16(answer, 0) == wire::status::success && answer.size() > 8 &&
          wire::get16(answer, 10) > 0)
        check(held);
    });
  }
  return 0;
}
