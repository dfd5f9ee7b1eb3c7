// The stream side of a served camera: frames made by the driver through the
// embedding library, cut into leader, payload and trailer packets of the
// size the client negotiated, and kept in a ring for resend requests.
//
//   GvStream stream(inst, {.camera = "Grey 8-bit"}, {.virtualClock = true}, socketFd);
//   stream.startAcquisition(setup);   // opens the camera, starts its thread
//   stream.resend(block, 3, 7);       // again, from the ring
//   stream.stopAcquisition();         // ends the thread, closes the camera
//
// The camera is open only while acquiring, so devices of one driver stream
// one at a time (a second start is "busy"); devices of different drivers
// (copies of a module) stream side by side.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "GvDevice.h"
#include "Veltrane/Host.h"

// Packets of one frame: their headers are made here, their payload is a
// slice of the frame's bytes.
struct GvspFrame {
  std::uint16_t block = 1;  // 1..65535: 0 is not a block id
  std::uint64_t timestamp = 0;
  std::uint32_t pixelFormat = 0;
  std::uint32_t width = 0, height = 0;
  std::span<const std::uint8_t> payload;
};

class GvspPacketizer {
public:
  // `packetSize` counts IP and UDP headers, as the packet size register does.
  explicit GvspPacketizer(std::uint32_t packetSize);
  std::size_t chunkBytes() const { return chunk; }
  // Leader (0), payload packets (1..n), trailer (n + 1).
  std::uint32_t packetCount(std::size_t payloadBytes) const;
  // Packet `id`'s header (and, for leader and trailer, its body) into
  // `header`; returns the header's size and the slice of payload after it.
  std::size_t build(const GvspFrame& frame, std::uint32_t id, std::uint8_t* header,
                    std::span<const std::uint8_t>& data) const;

  static constexpr std::size_t maxHeaderBytes = 8 + 36;

private:
  std::size_t chunk;
};

struct GvStreamOptions {
  bool virtualClock = false;
  std::size_t ringBytes = 64u << 20;  // frames kept for resend, at least 2
  // Packets leave at this rate at most (0: as fast as the socket takes
  // them), a frame's spread over this part of the frame interval.
  double linkBytesPerSecond = 3e9;
  double spread = 0.5;
};

class GvStream : public DeviceBackend {
public:
  // `socket` is the stream's UDP socket, bound to the device's address; it
  // stays the caller's.
  GvStream(veltrane::Installation& inst, veltrane::OpenOptions camera, veltrane::CameraInfo info,
           GvStreamOptions options, int socket);
  ~GvStream() override;

  std::uint16_t startAcquisition(const StreamSetup& setup) override;
  void stopAcquisition() override;
  bool acquiring() const override;
  std::uint16_t trigger() override;
  std::uint16_t applyGain(float gain) override;
  std::uint16_t applyOffset(float offset) override;
  std::uint16_t applyParameter(const std::string& name, const std::string& value) override;
  void resend(std::uint16_t block, std::uint32_t first, std::uint32_t last) override;
  void fireTestPacket(const StreamSetup& setup) override;
  std::uint64_t timestampNs() const override;

  // Frames sent since the device started, and packets resent.
  long framesSent() const { return sent; }
  long packetsResent() const { return resentPackets; }

private:
  struct Slot {
    std::mutex mutex;
    std::vector<std::uint8_t> bytes;
    GvspFrame frame;
    bool valid = false;
  };
  void run(StreamSetup setup);
  void sendPackets(const GvspFrame& frame, std::uint32_t first, std::uint32_t last,
                   const StreamSetup& setup, double spacing);
  void finish();

  veltrane::Installation& inst;
  veltrane::OpenOptions selection;
  veltrane::CameraInfo info;
  GvStreamOptions options;
  int socket;

  mutable std::mutex mutex;  // camera, thread, setup, trigger count
  std::condition_variable wake;
  std::optional<veltrane::Camera> camera;
  std::thread thread;
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  long triggers = 0;
  StreamSetup current;
  std::vector<Slot> ring;
  std::atomic<long> sent{0};
  std::atomic<long> resentPackets{0};
};
