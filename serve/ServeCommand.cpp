/*
 * Serves an installation's cameras as network devices, each on an IPv4 address of its own, until
 * SIGINT or SIGTERM. runServe picks cameras and addresses, builds a ServedDevice for each with a
 * control and a stream socket, then starts a control thread per device and one hub thread for
 * broadcast discovery. A device is shared by its control thread and the hub, under the
 * ServedDevice's mutex. Shutdown goes in order: the loops see `ending`, their threads are joined,
 * and then the streams are stopped while their sockets are still open.
 */
#include "ServeCommand.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "GvDevice.h"
#include "GvStream.h"
#include "Wire.h"

namespace {
// Addresses are held in host byte order here and turned at the socket calls, so adding 1 gives the
// next address and the top byte is the first number of the dotted form.
constexpr std::uint32_t firstLoopback = 0x7f000001;
constexpr std::uint32_t broadcast = 0xffffffff;  // where clients send discovery

// Takes the line as an argument because __LINE__ in here would name this function and not the
// place that failed.
[[noreturn]] void fail(const std::string& text, int line) { throw veltrane::Error(text, "", __FILE__, line); }

std::string dotted(std::uint32_t ip) {
  char text[INET_ADDRSTRLEN];
  const in_addr a{htonl(ip)};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// Takes dotted IPv4 only; host names are refused, not looked up.
std::uint32_t parseAddress(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1)
    fail("--listen " + text + ": not an IPv4 address (127.0.0.2, for one)", __LINE__);
  return ntohl(a.s_addr);
}

bool isLoopback(std::uint32_t ip) { return (ip >> 24) == 127; }

// The caller owns the returned descriptor. Port 0 lets the system choose a free one, as the stream
// sockets do.
int udpSocket(std::uint32_t ip, std::uint16_t port, const std::string& what, bool shared = false) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("cannot make a socket for " + what + ": " + std::strerror(errno), __LINE__);
  // Every process serving devices hears a broadcast, as every device on a link does.
  const int yes = 1;
  // Has to come before bind, which is where the option counts.
  if (shared) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(ip);
  at.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    // Kept because close may change errno before the message is made.
    const int error = errno;
    ::close(fd);
    fail("cannot listen on " + dotted(ip) + ":" + std::to_string(port) + " for " + what + ": " +
             std::strerror(error),
         __LINE__);
  }
  return fd;
}

// The steady clock, so setting the system's time does not disturb what the devices measure with
// it.
std::uint64_t nowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// A stable serial for a camera of a driver module, with the device's number.
std::string serialOf(const veltrane::CameraInfo& camera, std::size_t index) {
  // An FNV-1a hash of module, driver and name, the newlines keeping "ab" + "c" apart from "a" +
  // "bc". Its low 16 bits give four hex digits, and the device number gives two: 3 becomes 03, and
  // 101 becomes 01. The number is the place among the served cameras, so serving another selection
  // can change a camera's serial.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : camera.module + "\n" + camera.driver + "\n" + camera.name) h = (h ^ c) * 16777619u;
  char text[16];
  std::snprintf(text, sizeof text, "VT%04X-%02zu", h & 0xffff, index % 100);
  return text;
}

// `device` refers to `*backend` and is declared after it, so it is destroyed first. The destructor
// closes the sockets before either goes, so by then the stream must be stopped and the thread
// joined.
struct ServedDevice {
  veltrane::CameraInfo camera;
  std::uint32_t ip = 0;
  int control = -1;
  int stream = -1;
  std::unique_ptr<GvStream> backend;
  std::unique_ptr<GvDevice> device;
  std::mutex mutex;  // the device: its control thread and the discovery hub
  std::thread thread;

  ~ServedDevice() {
    if (control >= 0) ::close(control);
    if (stream >= 0) ::close(stream);
  }

  // Sent from the control socket, so the reply carries the device's own address and port as its
  // source, also when the request came in at the hub.
  void answer(const Peer& to, std::span<const std::uint8_t> bytes) const {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(to.ip);
    at.sin_port = htons(to.port);
    ::sendto(control, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&at), sizeof at);
  }
};

class Server {
public:
  explicit Server(std::vector<std::unique_ptr<ServedDevice>>& served) : devices(served) {}

  // Every device answers a discovery that reaches the hub, from its own
  // address, as devices on one link answer a broadcast.
  void discoverAll(const Peer& from, std::uint16_t requestId) {
    for (auto& d : devices) {
      std::vector<std::uint8_t> reply;
      {
        // Held just while the reply is built, since the device's control thread may be changing
        // the device.
        std::lock_guard<std::mutex> hold(d->mutex);
        reply = d->device->discoveryAck(requestId);
      }
      d->answer(from, reply);
    }
  }

  // The 100 ms limit on poll lets tick run and `ending` be seen even when no datagram comes.
  void control(ServedDevice& d) {
    std::uint8_t buffer[2048];
    while (!ending) {
      pollfd p{d.control, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready > 0 && (p.revents & POLLIN)) {
        sockaddr_in from{};
        socklen_t fromBytes = sizeof from;
        const ssize_t n = ::recvfrom(d.control, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                                     &fromBytes);
        if (n > 0) {
          const Peer peer{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
          const std::span<const std::uint8_t> datagram(buffer, static_cast<std::size_t>(n));
          std::lock_guard<std::mutex> hold(d.mutex);
          d.device->handle(datagram, peer, nowMs(),
                           [&](std::span<const std::uint8_t> reply) { d.answer(peer, reply); });
        }
      }
      // The lock above has ended with its block by now; taking this mutex twice on one thread
      // would deadlock.
      std::lock_guard<std::mutex> hold(d.mutex);
      d.device->tick(nowMs());
    }
  }

  void hubLoop(int fd) {
    std::uint8_t buffer[2048];
    while (!ending) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0 || !(p.revents & POLLIN)) continue;
      sockaddr_in from{};
      socklen_t fromBytes = sizeof from;
      const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromBytes);
      // A failed receive gives an empty span, and the n >= 8 test below drops it.
      const std::span<const std::uint8_t> datagram(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
      const Peer peer{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
      // Only clients of this machine are answered when every device is on loopback.
      if (loopbackOnly && !isLoopback(peer.ip)) continue;
      // The length is tested first, because the request id is read from bytes 6 and 7.
      if (n >= 8 && buffer[0] == wire::commandKey && wire::get16(datagram, 2) == wire::command::discovery)
        discoverAll(peer, wire::get16(datagram, 6));
    }
  }

  std::atomic<bool> ending{false};
  // A plain bool will do, as runServe sets it before starting the threads that read it.
  bool loopbackOnly = true;

private:
  std::vector<std::unique_ptr<ServedDevice>>& devices;
};

sigset_t endingSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

int runServe(veltrane::Installation& inst, const ServeOptions& options) {
  const sigset_t ending = endingSignals();
  // Before the first thread starts, as threads inherit the mask. With the signals blocked
  // everywhere they stay pending for sigwait below instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  // The cameras, in the installation's order.
  std::vector<veltrane::CameraInfo> chosen;
  const std::vector<veltrane::CameraInfo> all = inst.cameras();
  if (options.cameras.empty()) {
    chosen = all;
  } else {
    // Named cameras are served in the order of the names. A name that several drivers offer adds
    // each of them, and a name given twice is added twice.
    for (const std::string& name : options.cameras) {
      bool found = false;
      for (const veltrane::CameraInfo& c : all)
        if (c.name == name) {
          chosen.push_back(c);
          found = true;
        }
      if (!found) {
        std::string names;
        for (const veltrane::CameraInfo& c : all) names += (names.empty() ? "" : ", ") + ("\"" + c.name + "\"");
        fail("serve --camera \"" + name + "\": no driver offers it (cameras: " + names + ")", __LINE__);
      }
    }
  }
  if (chosen.empty()) fail("serve: the installation has no camera", __LINE__);

  std::vector<std::uint32_t> addresses;
  for (const std::string& text : options.listen) addresses.push_back(parseAddress(text));
  if (addresses.empty()) addresses.push_back(firstLoopback);
  while (addresses.size() < chosen.size()) addresses.push_back(addresses.back() + 1);
  for (std::size_t i = 0; i < chosen.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (addresses[i] == addresses[j]) fail("serve: " + dotted(addresses[i]) + " is given to two cameras", __LINE__);
  for (std::size_t i = 0; i < chosen.size(); ++i)
    if (!isLoopback(addresses[i]))
      std::fprintf(stderr,
                   "veltrane: warning: serving \"%s\" on %s: anyone who can reach this address can "
                   "control the camera and receive its frames\n",
                   chosen[i].name.c_str(), dotted(addresses[i]).c_str());

  // Held by pointer because a ServedDevice cannot be moved, and the threads keep its address. If a
  // later device fails to set up, the ones already built close their sockets as the exception
  // leaves.
  std::vector<std::unique_ptr<ServedDevice>> devices;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    auto d = std::make_unique<ServedDevice>();
    d->camera = chosen[i];
    d->ip = addresses[i];
    const std::string what = "camera \"" + chosen[i].name + "\"";
    d->control = udpSocket(d->ip, wire::controlPort, what);
    d->stream = udpSocket(d->ip, 0, what + "'s stream");
    const int buffer = 8 << 20;
    ::setsockopt(d->stream, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    DeviceIdentity identity;
    identity.model = chosen[i].name;
    identity.version = veltrane::version();
    identity.info = chosen[i].driver;
    identity.serial = serialOf(chosen[i], i + 1);
    identity.ip = d->ip;
    // Locally administered, from the address.
    identity.mac = {0x02, 0x56, static_cast<std::uint8_t>(d->ip >> 24), static_cast<std::uint8_t>(d->ip >> 16),
                    static_cast<std::uint8_t>(d->ip >> 8), static_cast<std::uint8_t>(d->ip)};
    // Made before the device, which is given a reference to it.
    d->backend = std::make_unique<GvStream>(
        inst, veltrane::OpenOptions{.camera = chosen[i].name, .driver = chosen[i].driver, .module = chosen[i].module},
        chosen[i], GvStreamOptions{.virtualClock = options.virtualClock}, d->stream);
    d->device = std::make_unique<GvDevice>(identity, chosen[i], *d->backend,
                                           DeviceOptions{.fps = options.fps, .pendingAfterMs = options.pendingAfterMs});
    devices.push_back(std::move(d));
  }

  // Discovery by broadcast: the devices' own sockets, bound to their
  // addresses, do not hear it.
  int hub = -1;
  // Serving goes on without the hub.
  try {
    hub = udpSocket(broadcast, wire::controlPort, "discovery by broadcast", true);
  } catch (const veltrane::Error& error) {
    std::fprintf(stderr, "veltrane: note: %s; clients reach the devices by their addresses\n", error.what());
  }

  Server server(devices);
  server.loopbackOnly = std::all_of(addresses.begin(), addresses.begin() + chosen.size(), isLoopback);
  // Started once the list is complete, as the hub walks it without a lock.
  for (auto& d : devices) {
    ServedDevice* device = d.get();
    device->thread = std::thread([&server, device] { server.control(*device); });
  }
  std::thread hubThread;
  if (hub >= 0) hubThread = std::thread([&server, hub] { server.hubLoop(hub); });

  for (auto& d : devices)
    std::printf("%s  %s  %s\n", dotted(d->ip).c_str(), d->camera.name.c_str(), d->device->identity().serial.c_str());
  // Output to a pipe is buffered, and a program waiting for these lines would not see them while
  // sigwait blocks.
  std::fflush(stdout);

  int signal = 0;
  sigwait(&ending, &signal);
  server.ending = true;
  // Joined before the streams are stopped, so no client request can start one again afterwards.
  for (auto& d : devices) d->thread.join();
  if (hubThread.joinable()) hubThread.join();
  if (hub >= 0) ::close(hub);
  for (auto& d : devices) d->backend->stopAcquisition();
  return 0;
}
