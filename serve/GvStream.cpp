/*
 * Runs a camera's acquisition and sends its frames as UDP packets. startAcquisition opens the
 * camera and starts run on a thread, which makes frames into ring slots and queues them for a
 * second thread that cuts and sends them through sendPackets. resend finds a block in the same
 * ring and sends part of it again. `mutex` guards the camera, the current setup and the trigger
 * count; a slot's own lock guards its bytes and frame. A run that ends by itself leaves its thread
 * unjoined and the camera open until finish is called, by a stop or by the next start.
 */
#include "GvStream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>

#include "Wire.h"

// The floor of 576 keeps the unsigned subtraction from wrapping for a tiny or zero packet size,
// and keeps the chunk above zero, since packetCount divides by it.
GvspPacketizer::GvspPacketizer(std::uint32_t packetSize)
    : chunk(std::max<std::size_t>(packetSize, 576) - wire::ipUdpBytes - wire::streamHeaderBytes) {}

// Rounds the payload up to whole chunks, then adds leader and trailer: 2500 bytes in chunks of
// 1000 make 3 + 2 = 5 packets. An empty payload gives 2.
std::uint32_t GvspPacketizer::packetCount(std::size_t payloadBytes) const {
  return static_cast<std::uint32_t>((payloadBytes + chunk - 1) / chunk) + 2;
}

// `id` must be below packetCount, or the slice would start past the payload's end; sendPackets
// clamps its range for this. `header` must have room for maxHeaderBytes. The payload is not
// copied: `data` points into the frame, so the frame's bytes must stay put until the packet is
// sent.
std::size_t GvspPacketizer::build(const GvspFrame& frame, std::uint32_t id, std::uint8_t* header,
                                  std::span<const std::uint8_t>& data) const {
  const std::uint32_t last = packetCount(frame.payload.size()) - 1;
  std::span<std::uint8_t> h(header, maxHeaderBytes);
  const std::uint8_t format = id == 0 ? wire::formatLeader : id == last ? wire::formatTrailer : wire::formatPayload;
  wire::put16(h, 0, wire::status::success);
  wire::put16(h, 2, frame.block);
  // The format takes the top 8 bits and the packet id the lower 24, so the id is masked to keep it
  // out of the format.
  wire::put32(h, 4, static_cast<std::uint32_t>(format) << 24 | (id & 0xffffff));
  data = {};
  if (format == wire::formatLeader) {
    wire::put16(h, 8, 0);
    wire::put16(h, 10, wire::payloadImage);
    wire::put32(h, 12, static_cast<std::uint32_t>(frame.timestamp >> 32));
    wire::put32(h, 16, static_cast<std::uint32_t>(frame.timestamp));
    wire::put32(h, 20, frame.pixelFormat);
    wire::put32(h, 24, frame.width);
    wire::put32(h, 28, frame.height);
    wire::put32(h, 32, 0);  // offsets and padding
    wire::put32(h, 36, 0);
    wire::put32(h, 40, 0);
    return 44;
  }
  if (format == wire::formatTrailer) {
    wire::put32(h, 8, wire::payloadImage);
    wire::put32(h, 12, frame.height);
    return 16;
  }
  // Payload ids start at 1, hence the minus one. With chunks of 1000 and 2500 bytes, id 3 starts
  // at 2000 and takes the remaining 500.
  const std::size_t start = static_cast<std::size_t>(id - 1) * chunk;
  data = frame.payload.subspan(start, std::min(chunk, frame.payload.size() - start));
  return 8;
}

GvStream::GvStream(veltrane::Installation& installation, veltrane::OpenOptions camera,
                   veltrane::CameraInfo cameraInfo, GvStreamOptions streamOptions, int streamSocket)
    : inst(installation), selection(std::move(camera)), info(std::move(cameraInfo)),
      options(streamOptions), socket(streamSocket) {
  // At least 1, as the ring size below divides by it.
  const std::size_t frame = static_cast<std::size_t>(std::max(1l, info.frameBytes));
  // Between 2 and 64 slots: with 64 MiB for the ring, frames of 8 MiB get 8 slots and frames of 40
  // MiB still get 2. A Slot holds a mutex and cannot be moved, so the vector is built at its final
  // size and its storage taken over whole; it cannot grow later.
  ring = std::vector<Slot>(std::max<std::size_t>(2, std::min<std::size_t>(64, options.ringBytes / frame)));
}

// A std::thread destroyed while joinable ends the process, so the run has to be joined first.
GvStream::~GvStream() { stopAcquisition(); }

std::uint64_t GvStream::timestampNs() const {
  // The clock frames are stamped with on the system clock.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Read without `mutex`. It also turns false without a stop, when run comes to its last frame or
// the camera fails.
bool GvStream::acquiring() const { return running; }

// A start while running succeeds and leaves the run as it is, the new setup unused. Otherwise the
// camera is opened on the caller's thread, so a failure to open comes back as the status and no
// thread is started.
std::uint16_t GvStream::startAcquisition(const StreamSetup& setup) {
  std::lock_guard<std::mutex> hold(mutex);
  if (running) return wire::status::success;
  // A run that ended by itself still has a joinable thread, and assigning over one ends the
  // process.
  finish();
  veltrane::OpenOptions open = selection;
  open.parameters = setup.parameters;
  open.gain = {setup.gain};
  open.offset = {setup.offset};
  try {
    camera.emplace(inst.open(open));
  } catch (const veltrane::Error& error) {
    std::fprintf(stderr, "veltrane: serve: camera \"%s\" does not start: %s\n", selection.camera.c_str(),
                 error.what());
    return error.key() == "driverBusyE" ? wire::status::busy : wire::status::error;
  }
  // Block ids begin again at 1 with each run, so slots left from the last run must be invalid or
  // resend would answer with old pictures. The slot lock is needed because resend reads slots
  // without holding `mutex`.
  for (Slot& slot : ring) {
    std::lock_guard<std::mutex> slotHold(slot.mutex);
    slot.bytes.assign(static_cast<std::size_t>(camera->frameBytes()), 0);
    slot.valid = false;
  }
  current = setup;
  triggers = 0;
  // Both flags are set before the thread exists: run clears `running` when it ends, and setting it
  // afterwards could overwrite that for a very short run.
  stopping = false;
  running = true;
  thread = std::thread([this, setup] { run(setup); });
  return wire::status::success;
}

// Does nothing harmful when no run was started. `mutex` is let go during the join, because run
// takes it to wait for triggers and frame times and could not end otherwise. It is taken again
// before returning, as the caller's lock_guard will unlock it. Other calls can get in between, so
// don't carry state read before the join past it.
void GvStream::finish() {
  // With `mutex` held: the thread has ended or is told to; then the camera goes.
  stopping = true;
  wake.notify_all();
  // Also ends a wait for the next frame's time (a low frame rate).
  if (camera && running) camera->stop();
  if (thread.joinable()) {
    mutex.unlock();
    thread.join();
    mutex.lock();
  }
  running = false;
  // Only after the join, since run uses the camera without holding `mutex`.
  camera.reset();
}

void GvStream::stopAcquisition() {
  std::lock_guard<std::mutex> hold(mutex);
  finish();
}

// Triggers are counted, not flagged, so those that come while a frame is being made are kept:
// three in quick succession give three frames. Outside a triggered run they are dropped with
// success.
std::uint16_t GvStream::trigger() {
  std::lock_guard<std::mutex> hold(mutex);
  if (!running || !current.triggered) return wire::status::success;
  ++triggers;
  wake.notify_all();
  return wire::status::success;
}

// With no camera open there is nothing to set and the call succeeds; the value is not kept here,
// and the next start takes its gain from the setup. applyOffset and applyParameter work the same
// way.
std::uint16_t GvStream::applyGain(float gain) {
  std::lock_guard<std::mutex> hold(mutex);
  if (!camera) return wire::status::success;
  try {
    camera->setGain({gain});
  } catch (const veltrane::Error& error) {
    std::fprintf(stderr, "veltrane: serve: gain %g of camera \"%s\": %s\n", gain, selection.camera.c_str(),
                 error.what());
    return wire::status::invalidParameter;
  }
  return wire::status::success;
}

std::uint16_t GvStream::applyOffset(float offset) {
  std::lock_guard<std::mutex> hold(mutex);
  if (!camera) return wire::status::success;
  try {
    camera->setOffset({offset});
  } catch (const veltrane::Error& error) {
    std::fprintf(stderr, "veltrane: serve: offset %g of camera \"%s\": %s\n", offset,
                 selection.camera.c_str(), error.what());
    return wire::status::invalidParameter;
  }
  return wire::status::success;
}

std::uint16_t GvStream::applyParameter(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> hold(mutex);
  if (!camera) return wire::status::success;
  try {
    camera->setParameter(name, value);
  } catch (const veltrane::Error& error) {
    std::fprintf(stderr, "veltrane: serve: parameter %s=%s of camera \"%s\": %s\n", name.c_str(),
                 value.c_str(), selection.camera.c_str(), error.what());
    return wire::status::invalidParameter;
  }
  return wire::status::success;
}

void GvStream::run(StreamSetup setup) {
  const long frames = setup.mode == StreamSetup::Mode::singleFrame  ? 1
                      : setup.mode == StreamSetup::Mode::multiFrame ? setup.frameCount
                                                                    : 0;
  const auto pixelFormat = pixelFormatOf(info);
  const std::size_t payloadBytes =
      static_cast<std::size_t>(info.pictureBytes() > 0 ? info.pictureBytes() : info.frameBytes);

  // Frames are made into the ring while the one before leaves: one waits
  // to be sent at most, the slot each holds locked while it is written or sent.
  std::mutex queueMutex;
  // Serves both directions: the sender waits on it for a frame and the maker for an empty queue,
  // so changes are told with notify_all.
  std::condition_variable queueChanged;
  std::deque<Slot*> ready;
  bool madeAll = false;
  std::thread sender([&] {
    for (;;) {
      Slot* slot = nullptr;
      {
        std::unique_lock<std::mutex> hold(queueMutex);
        queueChanged.wait(hold, [&] { return !ready.empty() || madeAll; });
        // Empty here means madeAll is set: a frame still queued is taken first, so the last one is
        // not lost at a normal end.
        if (ready.empty()) return;
        slot = ready.front();
        ready.pop_front();
      }
      queueChanged.notify_all();
      // Held until the frame is out. The maker waits here if it comes round to this slot again,
      // and resend passes the slot over.
      std::unique_lock<std::mutex> slotHold(slot->mutex);
      // Goes on emptying the queue instead of returning: the maker may be waiting in `queue` for
      // it to be empty, and that wait does not look at `stopping`.
      if (stopping) continue;
      const GvspFrame frame = slot->frame;
      // A frame's packets spread over half its interval (50 ms at most): a
      // client's thread then need not wake for each packet to keep its
      // socket from overflowing.
      const std::uint32_t count = GvspPacketizer(setup.packetSize).packetCount(frame.payload.size());
      // At 25 frames a second and a spread of 0.5 the packets get 20 ms, so 200 of them leave 100
      // µs apart. At 5 a second the 100 ms are cut to 50.
      sendPackets(frame, 0, count - 1, setup, std::min(options.spread / setup.fps, 0.05) / count);
      ++sent;
    }
  });
  auto queue = [&](Slot* slot) {
    std::unique_lock<std::mutex> hold(queueMutex);
    queueChanged.wait(hold, [&] { return ready.empty(); });
    ready.push_back(slot);
    queueChanged.notify_all();
  };

  try {
    // The sequence is asked to pace itself just when neither wait in the loop below sets the time:
    // not for triggers, and not for the virtual clock.
    veltrane::Sequence sequence = camera->sequence(
        {.frames = frames, .fps = setup.fps, .realtime = !options.virtualClock,
         .paced = !options.virtualClock && !setup.triggered});
    const auto start = std::chrono::steady_clock::now();
    long consumed = 0;
    for (long k = 0; !stopping; ++k) {
      {
        std::unique_lock<std::mutex> hold(mutex);
        if (setup.triggered) {
          // `triggers` starts at 0 for each run and only grows, so the difference to `consumed` is
          // what is still owed.
          wake.wait(hold, [&] { return stopping || triggers > consumed; });
          ++consumed;
        } else if (options.virtualClock) {
          // The virtual clock makes frames at once: they leave at their time.
          wake.wait_until(hold, start + std::chrono::milliseconds(veltrane::frameTimeMs(k, setup.fps)),
                          [&] { return stopping.load(); });
        }
      }
      if (stopping) break;
      // With 8 slots, frame 8 overwrites frame 0, so a resend reaches back at most the ring's
      // length.
      Slot& slot = ring[static_cast<std::size_t>(k) % ring.size()];
      {
        std::unique_lock<std::mutex> slotHold(slot.mutex);
        // Cleared before the bytes are touched: if the sequence ends or throws, the slot stays
        // invalid and resend won't send a partly written frame.
        slot.valid = false;
        const std::optional<veltrane::FrameInfo> made = sequence.next(slot.bytes);
        if (!made) break;
        // Runs 1 to 65535 and then back to 1, skipping 0: k = 65534 gives 65535 and k = 65535
        // gives 1.
        slot.frame.block = static_cast<std::uint16_t>(k % 65535 + 1);
        // The virtual clock's moment of the frame, or the system clock's.
        slot.frame.timestamp = options.virtualClock ? std::uint64_t(made->elapsedMs) * 1000000u
                                                    : static_cast<std::uint64_t>(made->timestampNs);
        slot.frame.pixelFormat = pixelFormat ? pixelFormat->second : 0;
        slot.frame.width = static_cast<std::uint32_t>(info.width);
        slot.frame.height = static_cast<std::uint32_t>(info.height);
        // A view of the slot's own bytes, good only while the slot's lock is held. It is cut to
        // the picture's size, and to the buffer if that is smaller.
        slot.frame.payload =
            std::span<const std::uint8_t>(slot.bytes).first(std::min(payloadBytes, slot.bytes.size()));
        slot.valid = true;
      }
      queue(&slot);
    }
  } catch (const veltrane::Error& error) {
    std::fprintf(stderr, "veltrane: serve: camera \"%s\" stops: %s\n", selection.camera.c_str(), error.what());
  }
  {
    // Reached after an error too, so the sender is told to end in either case. It must be joined
    // before this function returns, as it uses the locals here.
    std::lock_guard<std::mutex> hold(queueMutex);
    madeAll = true;
  }
  queueChanged.notify_all();
  sender.join();
  running = false;
}

// Sends packets `first` to `last`, both included, with `last` cut to the trailer. The sender and
// resend both call it with the frame's slot locked, as the packets point into its bytes.
void GvStream::sendPackets(const GvspFrame& frame, std::uint32_t first, std::uint32_t last,
                           const StreamSetup& setup, double spacing) {
  const GvspPacketizer packets(setup.packetSize);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(setup.destination.ip);
  to.sin_port = htons(setup.destination.port);
  constexpr std::size_t batch = 64;
  std::uint8_t headers[batch][GvspPacketizer::maxHeaderBytes];
  iovec parts[batch][2];
  mmsghdr messages[batch];
  const std::uint32_t end = std::min(last, packets.packetCount(frame.payload.size()) - 1);
  // Paced as a link would: a receiver's socket holds a few hundred
  // kilobytes, while loopback delivers packets as fast as they are sent.
  // Each packet takes its bytes' time at the link's rate, and `spacing` at
  // least.
  const auto started = std::chrono::steady_clock::now();
  double due = 0;  // seconds after `started` the packets so far take
  for (std::uint32_t id = first; id <= end;) {
    // A packet delay sends them one by one, the delay after each.
    const std::size_t perBatch = setup.packetDelay != 0 ? 1 : batch;
    std::size_t n = 0;
    double batchDue = 0;
    // A batch closes once it covers 50 µs: at 20 µs a packet it holds 3, at 100 µs just one, which
    // the n == 0 test lets through. With no link rate set batchDue stays 0 and batches fill to 64.
    for (; n < perBatch && id <= end && (n == 0 || batchDue < 50e-6); ++n, ++id) {
      std::span<const std::uint8_t> data;
      const std::size_t headerBytes = packets.build(frame, id, headers[n], data);
      parts[n][0] = {headers[n], headerBytes};
      // iovec has no const form; sending only reads the bytes.
      parts[n][1] = {const_cast<std::uint8_t*>(data.data()), data.size()};
      messages[n] = {};
      messages[n].msg_hdr.msg_name = &to;
      messages[n].msg_hdr.msg_namelen = sizeof to;
      messages[n].msg_hdr.msg_iov = parts[n];
      messages[n].msg_hdr.msg_iovlen = data.empty() ? 1 : 2;
      if (options.linkBytesPerSecond > 0)
        batchDue += std::max(double(headerBytes + data.size()) / options.linkBytesPerSecond, spacing);
    }
    // Waits for the time of the batches before this one, so the first leaves at once. The moment
    // is counted from `started`, so oversleeping is made up by the next batches.
    if (due > 0)
      std::this_thread::sleep_until(started + std::chrono::nanoseconds(static_cast<long long>(due * 1e9)));
    due += batchDue;
    // sendmmsg may take fewer messages than given; the loop goes on from the first one left.
    for (std::size_t done = 0; done < n;) {
      const int out = sendmmsg(socket, messages + done, static_cast<unsigned>(n - done), 0);
      if (out <= 0) break;  // a client gone: the frame is lost, as on a wire
      done += static_cast<std::size_t>(out);
    }
    // At most 10 ms: a client's delay never holds the stream from stopping long.
    if (setup.packetDelay != 0)
      std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<std::uint32_t>(setup.packetDelay, 10'000'000)));
  }
}

// Copies the setup and lets `mutex` go before sending, so a long resend does not hold up a stop or
// a trigger.
void GvStream::resend(std::uint16_t block, std::uint32_t first, std::uint32_t last) {
  StreamSetup setup;
  {
    std::lock_guard<std::mutex> hold(mutex);
    setup = current;
  }
  if (last < first || setup.destination.port == 0) return;
  for (Slot& slot : ring) {
    // Tried, not waited for: a slot being written or sent would block the caller for as long as
    // that takes. Its block is then answered as unavailable.
    std::unique_lock<std::mutex> slotHold(slot.mutex, std::try_to_lock);
    if (!slotHold.owns_lock() || !slot.valid || slot.frame.block != block) continue;
    const GvspFrame frame = slot.frame;
    const std::uint32_t count = GvspPacketizer(setup.packetSize).packetCount(frame.payload.size());
    // Ids past the trailer are answered as unavailable too.
    if (first >= count) break;
    const std::uint32_t end = std::min(last, count - 1);
    sendPackets(frame, first, end, setup, 0);
    resentPackets += end - first + 1;
    return;
  }
  // Gone from the ring: say so, once for the range.
  std::uint8_t packet[8];
  wire::put16(packet, 0, wire::status::packetUnavailable);
  wire::put16(packet, 2, block);
  wire::put32(packet, 4, static_cast<std::uint32_t>(wire::formatPayload) << 24 | (first & 0xffffff));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(setup.destination.ip);
  to.sin_port = htons(setup.destination.port);
  sendto(socket, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Fills the datagram so that with its IP and UDP headers it measures exactly the packet size, with
// the same floor of 576 as the packetizer. It needs no open camera.
void GvStream::fireTestPacket(const StreamSetup& setup) {
  if (setup.destination.port == 0 || setup.destination.ip == 0) return;
  std::vector<std::uint8_t> packet(std::max<std::size_t>(setup.packetSize, 576) - wire::ipUdpBytes, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(setup.destination.ip);
  to.sin_port = htons(setup.destination.port);
  sendto(socket, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}
