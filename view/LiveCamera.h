// The camera the live view shows: one grab thread making frames on the
// system clock, every frame published as the latest, and the controls the
// HTTP threads call (select, settings, freeze, resume).
//
//   LiveCamera live(inst, {.fps = 30});
//   live.select({.camera = "Colour"});         // starts acquisition
//   std::shared_ptr<const LiveFrame> f = live.frames().waitNewer(0, 200ms);
//
// Viewers never hold back acquisition: the grab thread only replaces the
// latest frame, and each viewer takes the newest one when it is ready for
// it, skipping any it was too slow for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Veltrane/Host.h"

struct LiveFrame {
  std::uint64_t sequence = 0;  // 1, 2, ... over every grab of the view
  long index = 0;              // within its grab
  std::uint32_t elapsedMs = 0; // since the camera's selection
  // Every settings change numbered up to this one is in the frame.
  std::uint64_t settings = 0;
  veltrane::CameraInfo camera;  // the layout the bytes have
  std::vector<unsigned char> bytes;
  // What the library told of the frame (its moment, settings, the driver's
  // counter), for the frame's metadata; its bytes are the ones above.
  veltrane::FrameInfo info;

  // 8 bits a sample, for display: encoded by the first viewer that asks,
  // so that nothing is encoded while nobody watches a JPEG.
  const std::vector<unsigned char>& jpeg() const;

private:
  mutable std::once_flag jpegOnce;
  mutable std::vector<unsigned char> jpegBytes;
};

// The latest frame, and a wait for a newer one.
class FrameBoard {
public:
  void publish(std::shared_ptr<const LiveFrame> frame);
  std::shared_ptr<const LiveFrame> latest() const;
  // The latest frame once its sequence is above `seen`; nothing after
  // `timeout` or once closed.
  std::shared_ptr<const LiveFrame> waitNewer(std::uint64_t seen,
                                             std::chrono::milliseconds timeout) const;
  void close();
  bool closed() const;

private:
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::shared_ptr<const LiveFrame> frame;
  bool isClosed = false;
};

struct LiveOptions {
  double fps = 30.0;
  // Frame k of each grab at floor(k x 1000 / fps) ms on the virtual clock,
  // paced by the view: the frames are then those `snap --elapsed-ms` makes.
  bool virtualClock = false;
};

// Settings a request may change; the camera's "File" and "Header" are not
// among them.
struct LiveSettings {
  std::optional<std::vector<float>> gain;
  std::optional<std::vector<float>> offset;
  std::optional<std::string> speed;
};

class LiveCamera {
public:
  LiveCamera(veltrane::Installation& inst, const LiveOptions& options);
  ~LiveCamera();
  LiveCamera(const LiveCamera&) = delete;
  LiveCamera& operator=(const LiveCamera&) = delete;

  // Ends acquisition of the current camera, closes it, opens this one and
  // starts acquisition. When the new camera refuses, the previous one comes
  // back with its settings and the refusal passes on.
  void select(const veltrane::OpenOptions& selection);
  // Applies from the next frame; returns the number of this change (see
  // LiveFrame::settings). A change refused in part applies nothing: what
  // was set before the refusal is set back.
  std::uint64_t change(const LiveSettings& settings);
  void freeze();
  void resume();

  // Every camera of every driver, as at start.
  const std::vector<veltrane::CameraInfo>& cameras() const { return all; }
  // The current camera with its settings; none before the first select.
  std::optional<veltrane::CameraInfo> current() const;
  bool running() const;
  double fps() const { return options.fps; }
  bool virtualClock() const { return options.virtualClock; }
  // Why acquisition stopped on its own, if it did.
  std::optional<veltrane::Error> failure() const;
  const FrameBoard& frames() const { return board; }

  // Freezes and wakes every viewer for good.
  void shutDown();

private:
  void startGrab();
  void stopGrab();
  void grabLoop(veltrane::CameraInfo layout);

  veltrane::Installation& inst;
  const LiveOptions options;
  std::vector<veltrane::CameraInfo> all;

  mutable std::mutex control;  // select, change, freeze, resume, current
  std::optional<veltrane::Camera> camera;
  std::thread grabber;
  std::atomic<bool> grabEnded{true};
  std::atomic<std::uint64_t> settingsCount{0};

  // Lets a freeze end the wait between frames on the virtual clock at once.
  std::mutex pacing;
  std::condition_variable paced;
  bool stopping = false;

  mutable std::mutex status;  // what the grab thread reports
  std::optional<veltrane::Error> grabFailure;
  std::uint64_t sequence = 0;  // grab thread only

  FrameBoard board;
};
