// The GigE Vision wire: control (GVCP) and stream (GVSP) constants, and
// big-endian reads and writes into byte buffers. Every multi-byte field on
// the wire is big-endian.
//
//   std::uint32_t address = wire::get32(payload, 0);
//   wire::put16(ack, 0, wire::status::accessDenied);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace wire {

inline constexpr std::uint16_t controlPort = 3956;
inline constexpr std::uint8_t commandKey = 0x42;
inline constexpr std::uint8_t flagAckRequired = 0x01;
inline constexpr std::size_t headerBytes = 8;
// The largest control datagram: header and 540 bytes of data.
inline constexpr std::size_t maxControlBytes = 548;
inline constexpr std::size_t maxMemoryBytes = 536;  // read or written a request

namespace command {
inline constexpr std::uint16_t discovery = 0x0002;
inline constexpr std::uint16_t packetResend = 0x0040;
inline constexpr std::uint16_t readRegister = 0x0080;
inline constexpr std::uint16_t writeRegister = 0x0082;
inline constexpr std::uint16_t readMemory = 0x0084;
inline constexpr std::uint16_t writeMemory = 0x0086;
inline constexpr std::uint16_t pending = 0x0089;
// The acknowledgement of a command is its code + 1.
}  // namespace command

namespace status {
inline constexpr std::uint16_t success = 0x0000;
inline constexpr std::uint16_t notImplemented = 0x8001;
inline constexpr std::uint16_t invalidParameter = 0x8002;
inline constexpr std::uint16_t invalidAddress = 0x8003;
inline constexpr std::uint16_t writeProtect = 0x8004;
inline constexpr std::uint16_t badAlignment = 0x8005;
inline constexpr std::uint16_t accessDenied = 0x8006;
inline constexpr std::uint16_t busy = 0x8007;
inline constexpr std::uint16_t packetUnavailable = 0x800c;
inline constexpr std::uint16_t invalidHeader = 0x800e;
inline constexpr std::uint16_t error = 0x8fff;
}  // namespace status

// Bootstrap register addresses a client reads before it reads the
// description.
namespace reg {
inline constexpr std::uint32_t version = 0x0000;
inline constexpr std::uint32_t deviceMode = 0x0004;
inline constexpr std::uint32_t macHigh = 0x0008;
inline constexpr std::uint32_t macLow = 0x000c;
inline constexpr std::uint32_t ipConfigOptions = 0x0010;
inline constexpr std::uint32_t ipConfigCurrent = 0x0014;
inline constexpr std::uint32_t currentIp = 0x0024;
inline constexpr std::uint32_t subnetMask = 0x0034;
inline constexpr std::uint32_t gateway = 0x0044;
inline constexpr std::uint32_t manufacturerName = 0x0048;  // 32 bytes
inline constexpr std::uint32_t modelName = 0x0068;         // 32
inline constexpr std::uint32_t deviceVersion = 0x0088;     // 32
inline constexpr std::uint32_t manufacturerInfo = 0x00a8;  // 48
inline constexpr std::uint32_t serialNumber = 0x00d8;      // 16
inline constexpr std::uint32_t userName = 0x00e8;          // 16
inline constexpr std::uint32_t discoveryBytes = 0x00f8;    // the discovery answer's size
inline constexpr std::uint32_t firstUrl = 0x0200;          // 512
inline constexpr std::uint32_t secondUrl = 0x0400;         // 512
inline constexpr std::uint32_t urlBytes = 512;
inline constexpr std::uint32_t networkInterfaces = 0x0600;
inline constexpr std::uint32_t messageChannels = 0x0900;
inline constexpr std::uint32_t streamChannels = 0x0904;
inline constexpr std::uint32_t gvcpCapability = 0x0934;
inline constexpr std::uint32_t heartbeatTimeout = 0x0938;
inline constexpr std::uint32_t tickFrequencyHigh = 0x093c;
inline constexpr std::uint32_t tickFrequencyLow = 0x0940;
inline constexpr std::uint32_t timestampControl = 0x0944;
inline constexpr std::uint32_t timestampHigh = 0x0948;
inline constexpr std::uint32_t timestampLow = 0x094c;
inline constexpr std::uint32_t controlPrivilege = 0x0a00;
inline constexpr std::uint32_t streamPort = 0x0d00;
inline constexpr std::uint32_t streamPacketSize = 0x0d04;
inline constexpr std::uint32_t streamPacketDelay = 0x0d08;
inline constexpr std::uint32_t streamDestination = 0x0d18;
inline constexpr std::uint32_t streamSourcePort = 0x0d1c;
inline constexpr std::uint32_t streamCapability = 0x0d20;
inline constexpr std::uint32_t streamConfig = 0x0d24;
}  // namespace reg

// Control privilege bits (of the privilege register).
inline constexpr std::uint32_t privilegeExclusive = 1u << 0;
inline constexpr std::uint32_t privilegeControl = 1u << 1;
// Packet size register: the size in its low 16 bits, "fire a test packet".
inline constexpr std::uint32_t packetSizeMask = 0xffff;
inline constexpr std::uint32_t packetSizeFireTest = 1u << 31;

// GVSP: IP and UDP headers, then the 8-byte stream header.
inline constexpr std::size_t ipUdpBytes = 20 + 8;
inline constexpr std::size_t streamHeaderBytes = 8;
inline constexpr std::uint8_t formatLeader = 0x01;
inline constexpr std::uint8_t formatTrailer = 0x02;
inline constexpr std::uint8_t formatPayload = 0x03;
inline constexpr std::uint16_t payloadImage = 0x0001;

inline std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
inline std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
inline void put16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void put32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 24);
  b[at + 1] = static_cast<std::uint8_t>(v >> 16);
  b[at + 2] = static_cast<std::uint8_t>(v >> 8);
  b[at + 3] = static_cast<std::uint8_t>(v);
}

}  // namespace wire
