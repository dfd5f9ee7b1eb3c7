#include "Veltrane/Recording.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "OutputFile.h"
#include "Veltrane/Json.h"

namespace veltrane {
namespace {
// One frame between add() and its settling: a buffer of the pool.
struct Slot {
  std::vector<unsigned char> bytes;
  FrameInfo frame;
  std::string file;
  long sequence = 0;  // its place among the frames added, from 0
};

// What the metadata needs of a frame once its encoder is done with it; the
// buffer is free again by then, so that a slow frame holds up its line only.
struct Settled {
  bool done = false;
  bool whole = false;
  std::string line;
};

// The metadata file, line by line into its temporary file. A line the disk
// takes in part is taken back, so that the file holds whole lines only.
class LinesFile {
public:
  explicit LinesFile(const std::string& file) : file(file), output(file) {}

  void append(const std::string& lines) {
    const char* at = lines.data();
    size_t left = lines.size();
    while (left > 0) {
      const ssize_t written = ::write(output.fd(), at, left);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        const int error = written < 0 ? errno : ENOSPC;
        if (::ftruncate(output.fd(), static_cast<off_t>(size)) == 0)
          ::lseek(output.fd(), static_cast<off_t>(size), SEEK_SET);
        throw hostError("writeFileE", file + ": " + std::strerror(error), __FILE__, __LINE__);
      }
      at += written;
      left -= static_cast<size_t>(written);
    }
    size += lines.size();
  }
  void commit() { output.commit(); }

private:
  std::string file;
  TemporaryOutput output;
  std::uint64_t size = 0;
};

std::uint64_t sizeOnDisk(const std::string& file) {
  struct stat status {};
  return ::stat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode)
             ? static_cast<std::uint64_t>(status.st_size)
             : 0;
}
}  // namespace

struct Recording::State {
  State(const CameraInfo& camera, const RecordingOptions& options)
      : camera(camera), options(options), slots(static_cast<size_t>(std::max(1, options.jobs) + 2)) {
    if (!options.metadata.empty()) metadata.emplace(options.metadata);
    for (Slot& slot : slots) free.push_back(&slot);
  }

  const CameraInfo camera;
  const RecordingOptions options;

  mutable std::mutex mutex;
  std::condition_variable workReady;  // encoders: a frame queued, or the end
  std::condition_variable slotFree;   // add(): a buffer free, or a failure
  std::condition_variable idle;       // finish(): every buffer free again
  std::vector<Slot> slots;
  std::vector<Slot*> free;
  std::deque<Slot*> queue;  // in frame order
  // The frames added and not yet in the metadata, from `firstPending` on.
  std::deque<Settled> pending;
  long firstPending = 0;
  long added = 0;
  long written = 0;
  std::uint64_t bytes = 0;
  std::exception_ptr failure;
  bool finished = false;
  bool leaving = false;  // encoders end after the frame in hand
  std::vector<std::thread> encoders;

  // Lines go out in frame order: whoever takes a run of them takes this lock
  // before it lets go of `mutex`, so that runs are written in the order taken.
  std::mutex metadataMutex;
  std::optional<LinesFile> metadata;

  std::string lineOf(const Slot& slot) const {
    return jsonLine(frameMetadata(slot.frame, camera, slot.file)) + "\n";
  }

  // A frame's outcome, its buffer given back. With `mutex` held.
  void settle(Slot& slot, bool whole, std::string line, std::uint64_t size) {
    Settled& entry = pending[static_cast<size_t>(slot.sequence - firstPending)];
    entry.done = true;
    entry.whole = whole;
    entry.line = std::move(line);
    if (whole) ++written;
    bytes += size;
    free.push_back(&slot);
    slotFree.notify_one();
    if (free.size() == slots.size()) idle.notify_all();
  }

  // The first failure ends the recording: the frames still queued are
  // settled unwritten. With `mutex` held.
  void fail(std::exception_ptr error) {
    if (failure) return;
    failure = std::move(error);
    while (!queue.empty()) {
      Slot* slot = queue.front();
      queue.pop_front();
      settle(*slot, false, {}, 0);
    }
    slotFree.notify_all();
    workReady.notify_all();
  }

  // Writes the lines of the frames settled in order so far; takes `lock` (of
  // `mutex`) and gives it back held.
  void writeSettled(std::unique_lock<std::mutex>& lock) {
    std::string run;
    while (!pending.empty() && pending.front().done) {
      if (pending.front().whole) run += pending.front().line;
      pending.pop_front();
      ++firstPending;
    }
    if (run.empty() || !metadata) return;
    std::unique_lock<std::mutex> order(metadataMutex);
    lock.unlock();
    std::exception_ptr error;
    try {
      metadata->append(run);
    } catch (...) {
      error = std::current_exception();
    }
    order.unlock();
    lock.lock();
    if (error) {
      fail(error);
    } else {
      bytes += run.size();
    }
  }

  void encode() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      workReady.wait(lock, [&] { return leaving || failure || !queue.empty(); });
      if (leaving || failure || queue.empty()) break;
      Slot& slot = *queue.front();
      queue.pop_front();
      lock.unlock();
      std::exception_ptr error;
      std::string line;
      std::uint64_t size = 0;
      try {
        writeFrameFile(slot.file, camera, slot.frame.bytes, options.fileOptions);
        size = sizeOnDisk(slot.file);
        if (metadata) line = lineOf(slot);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      settle(slot, !error, std::move(line), size);
      if (error) fail(error);
      writeSettled(lock);
    }
  }

  void stopEncoders() {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      leaving = true;
    }
    workReady.notify_all();
    for (std::thread& encoder : encoders)
      if (encoder.joinable()) encoder.join();
    encoders.clear();
  }
};

Recording::Recording(const CameraInfo& camera, const RecordingOptions& options)
    : state(std::make_unique<State>(camera, options)) {
  if (options.frameFile) {
    for (int k = 0; k < std::max(1, options.jobs); ++k)
      state->encoders.emplace_back([s = state.get()] { s->encode(); });
  }
}

Recording::~Recording() {
  // Not finished: what is queued is not written, the metadata not kept.
  state->stopEncoders();
}

void Recording::add(const FrameInfo& frame) {
  State& s = *state;
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.finished) throw std::logic_error("Recording::add after finish()");
  s.slotFree.wait(lock, [&] { return s.failure || !s.free.empty(); });
  if (s.failure) std::rethrow_exception(s.failure);
  Slot& slot = *s.free.back();
  s.free.pop_back();
  slot.sequence = s.added++;
  s.pending.emplace_back();
  lock.unlock();

  // The copy is the grab's only cost here; the buffer keeps its capacity.
  slot.bytes.assign(frame.bytes.begin(), frame.bytes.end());
  slot.frame = frame;
  slot.frame.bytes = std::span<unsigned char>(slot.bytes);
  slot.file = s.options.frameFile ? s.options.frameFile(frame.index) : std::string();

  lock.lock();
  if (s.options.frameFile && !s.failure) {
    s.queue.push_back(&slot);
    s.workReady.notify_one();
    return;
  }
  // Nothing to encode (metadata alone), or a failure came meanwhile.
  const bool whole = !s.failure;
  s.settle(slot, whole, whole && s.metadata ? s.lineOf(slot) : std::string(), 0);
  s.writeSettled(lock);
  if (s.failure) std::rethrow_exception(s.failure);
}

void Recording::finish() {
  State& s = *state;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.finished) throw std::logic_error("Recording::finish called twice");
    s.finished = true;
    s.idle.wait(lock, [&] { return s.free.size() == s.slots.size(); });
  }
  s.stopEncoders();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.writeSettled(lock);
  std::exception_ptr failure = s.failure;
  lock.unlock();
  if (s.metadata) {
    try {
      const std::lock_guard<std::mutex> order(s.metadataMutex);
      s.metadata->commit();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

Recording::Progress Recording::progress() const {
  const std::lock_guard<std::mutex> lock(state->mutex);
  return {.added = state->added,
          .written = state->written,
          .queued = static_cast<long>(state->slots.size() - state->free.size()),
          .buffers = static_cast<long>(state->slots.size()),
          .bytes = state->bytes};
}

}  // namespace veltrane
