// One camera as a GigE Vision device, without sockets: the bootstrap
// registers, the description in device memory, the feature registers and
// control privilege. Packets come in through handle(); what the device asks
// of the camera and its stream goes to a DeviceBackend.
//
//   GvDevice device(identity, camera, backend, {.fps = 30});
//   device.handle(datagram, {clientIp, clientPort}, nowMs,
//                 [&](std::span<const std::uint8_t> reply) { send(reply); });
//   device.tick(nowMs);  // heartbeat expiry
//
// Refusals are the protocol's status codes: a write from a client without
// control while another holds it is "access denied", a value outside a
// feature's range "invalid parameter", a write to a read-only register
// "write protect", an unknown address "invalid address", an unknown command
// "not implemented". Short datagrams and those without the command key are
// dropped. Only handle() and tick() change the device; both from one thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "Veltrane/Host.h"

struct Peer {
  std::uint32_t ip = 0;  // host byte order
  std::uint16_t port = 0;
  bool operator==(const Peer&) const = default;
};

struct DeviceIdentity {
  std::string vendor = "Veltrane";
  std::string model;    // the camera's name
  std::string version;  // the project's
  std::string info;     // the driver's name
  std::string serial;
  std::uint32_t ip = 0;  // host byte order
  std::array<std::uint8_t, 6> mac{};
};

// Where frames go and how, as the client set it before AcquisitionStart.
struct StreamSetup {
  Peer destination;
  std::uint32_t packetSize = 1500;  // IP and UDP headers included
  std::uint32_t packetDelay = 0;
  enum class Mode { continuous, singleFrame, multiFrame } mode = Mode::continuous;
  long frameCount = 1;  // multiFrame
  double fps = 30;
  bool triggered = false;  // a frame per TriggerSoftware
  float gain = 1;
  float offset = 0;
  std::vector<std::pair<std::string, std::string>> parameters;  // as set on the device
};

// What the device needs of the world. Each operation returns a status
// (wire::status::success or a refusal).
class DeviceBackend {
public:
  virtual ~DeviceBackend() = default;
  virtual std::uint16_t startAcquisition(const StreamSetup& setup) = 0;
  virtual void stopAcquisition() = 0;
  virtual bool acquiring() const = 0;
  virtual std::uint16_t trigger() = 0;
  // While acquiring: from the next frame.
  virtual std::uint16_t applyGain(float gain) = 0;
  virtual std::uint16_t applyOffset(float offset) = 0;
  virtual std::uint16_t applyParameter(const std::string& name, const std::string& value) = 0;
  // Packets first..last of block `block`, again.
  virtual void resend(std::uint16_t block, std::uint32_t first, std::uint32_t last) = 0;
  virtual void fireTestPacket(const StreamSetup& setup) = 0;
  virtual std::uint64_t timestampNs() const = 0;
};

struct DeviceOptions {
  double fps = 30;  // AcquisitionFrameRate's first value
  // Camera operations still running after this long are answered with a
  // pending acknowledgement first, then again each time this passes.
  unsigned pendingAfterMs = 100;
};

// The feature table, shared by the description and the register decoding so
// that the two cannot disagree.
struct Feature {
  enum class Kind { integer, floating, enumeration, command, string };
  std::string name{};
  std::string displayName{};  // empty: the name
  std::string tooltip{};
  Kind kind = Kind::integer;
  std::uint32_t address = 0;
  std::uint32_t length = 4;
  bool writable = false;
  bool bitField16 = false;  // the low 16 bits of a 32-bit register
  bool signedValue = false;
  bool fixed = false;  // writable, but only with the value it has (min = max)
  double min = 0, max = 0;  // floating, and checked integers (min < max)
  std::vector<std::pair<std::string, std::uint32_t>> entries{};  // enumeration
  std::string category{};  // empty: the standard ones
};

class GvDevice {
public:
  using Send = std::function<void(std::span<const std::uint8_t>)>;

  GvDevice(DeviceIdentity identity, veltrane::CameraInfo camera, DeviceBackend& backend,
           DeviceOptions options = {});

  // Answers one datagram from `from` (the answers go to `send`, which may be
  // called more than once: pending acknowledgements before the answer).
  void handle(std::span<const std::uint8_t> datagram, const Peer& from, std::uint64_t nowMs,
              const Send& send);
  // Releases control (and stops acquisition) once the controller's heartbeat
  // has been missing longer than the heartbeat timeout.
  void tick(std::uint64_t nowMs);

  // The discovery answer's data: the first 0xf8 bytes of the bootstrap.
  std::vector<std::uint8_t> discoveryAck(std::uint16_t requestId) const;

  const std::string& description() const { return xml; }
  const std::vector<Feature>& features() const { return table; }
  const DeviceIdentity& identity() const { return id; }
  std::optional<Peer> controller() const;
  // The first URL register's text: "Local:NAME.xml;ADDRESS;LENGTH".
  std::string firstUrl() const;

  static constexpr std::uint32_t descriptionAddress = 0x100000;

private:
  struct Word {
    std::uint16_t status;
    std::uint32_t value;
  };
  Word readWord(std::uint32_t address) const;
  std::uint16_t writeWord(std::uint32_t address, std::uint32_t value, const Send& pending,
                          std::uint16_t requestId);
  std::uint16_t readBytes(std::uint32_t address, std::size_t count,
                          std::vector<std::uint8_t>& out) const;
  std::uint16_t writeBytes(std::uint32_t address, std::span<const std::uint8_t> data,
                           const Send& pending, std::uint16_t requestId);
  // A byte-addressed region (strings, URL, description) holding `address`.
  bool inByteRegion(std::uint32_t address, std::uint32_t& regionStart,
                    std::vector<std::uint8_t>& bytes) const;
  std::vector<std::uint8_t> bootstrapBytes() const;
  std::uint16_t runCamera(const std::function<std::uint16_t()>& operation, const Send& pending,
                          std::uint16_t requestId);
  // A float register over a camera setting (gain, black level): checked
  // against its range, applied through the backend while streaming (else
  // at the start), kept once the camera took it.
  std::uint16_t writeLevel(std::uint32_t bits, float low, float high, float& level,
                           std::uint16_t (DeviceBackend::*apply)(float), const Send& pending,
                           std::uint16_t requestId);
  bool mayWrite(const Peer& from) const;
  StreamSetup setup() const;
  const Feature* featureAt(std::uint32_t address) const;
  void buildTable();
  void buildDescription();

  DeviceIdentity id;
  veltrane::CameraInfo camera;
  DeviceBackend& backend;
  DeviceOptions options;
  std::vector<Feature> table;
  std::string xml;

  // Settings a client changes.
  std::string userName;
  float gain = 1;
  float offset = 0;
  float frameRate = 30;
  std::uint32_t acquisitionMode = 0;
  std::uint32_t frameCount = 1;
  std::uint32_t triggerMode = 0;
  std::vector<std::variant<long, std::string>> parameterValues;
  std::uint32_t heartbeatTimeoutMs = 3000;
  std::uint32_t packetSize = 9000;  // loopback carries jumbo frames; clients negotiate their own
  std::uint32_t packetDelay = 0;
  std::uint32_t destinationIp = 0;
  std::uint16_t destinationPort = 0;
  std::uint64_t latchedTimestamp = 0;
  // Control privilege.
  std::uint32_t privilege = 0;
  Peer holder;
  std::uint64_t lastHeardMs = 0;
};

// A feature or category name the description accepts ([A-Za-z][0-9A-Za-z_]*)
// made from any text: each run of other characters becomes one '_' (none at
// the end), a leading digit gets a letter before it.
std::string featureName(const std::string& text);
// The pixel format code of the camera's layout: Mono8, Mono16, RGB8Packed;
// nothing for others.
std::optional<std::pair<std::string, std::uint32_t>> pixelFormatOf(const veltrane::CameraInfo& camera);
