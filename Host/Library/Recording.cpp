#include "Veltrane/Recording.h"

#include <fcntl.h>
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
// The descriptor `file` names when it names one of this process's
// (/dev/stdout, /dev/fd/N), else -1. Its file a rename would replace behind
// the shell's back: lines go into the descriptor itself, sharing its place
// in the file with what the program prints there.
int openDescriptor(const std::string& file) {
  if (file == "/dev/stdout") return 1;
  if (file == "/dev/stderr") return 2;
  for (const std::string prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    if (file.rfind(prefix, 0) != 0 || file.size() == prefix.size()) continue;
    const std::string number = file.substr(prefix.size());
    if (number.size() > 6 || number.find_first_not_of("0123456789") != std::string::npos) continue;
    return std::stoi(number);
  }
  return -1;
}

// Anything but a regular file (a FIFO, a device) a rename cannot replace.
bool isStream(const std::string& file) {
  struct stat status {};
  return ::stat(file.c_str(), &status) == 0 && !S_ISREG(status.st_mode) &&
         !S_ISDIR(status.st_mode);
}

// The metadata file, lines appended to its temporary file (or straight into
// a stream or a descriptor). Of lines the disk takes in part, those it took whole stay and
// the rest is taken back, so that the file holds whole lines only.
class LinesFile {
public:
  explicit LinesFile(const std::string& file) : file(file) {
    const int descriptor = openDescriptor(file);
    if (descriptor < 0 && !isStream(file)) {
      output.emplace(file);
      return;
    }
    stream = descriptor >= 0 ? ::fcntl(descriptor, F_DUPFD_CLOEXEC, 3)
                             : ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (stream < 0)
      throw hostError("writeFileE", file + ": " + std::strerror(errno), __FILE__, __LINE__);
  }
  ~LinesFile() {
    if (stream >= 0) ::close(stream);
  }
  LinesFile(const LinesFile&) = delete;
  LinesFile& operator=(const LinesFile&) = delete;

  // Raises "writeFileE" after keeping what it could.
  void append(const std::string& lines) {
    const int fd = output ? output->fd() : stream;
    size_t done = 0;
    while (done < lines.size()) {
      const ssize_t written = ::write(fd, lines.data() + done, lines.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        const int error = written < 0 ? errno : ENOSPC;
        const size_t lastLine = lines.rfind('\n', done == 0 ? 0 : done - 1);
        const size_t kept = done == 0 || lastLine == std::string::npos ? 0 : lastLine + 1;
        if (output && ::ftruncate(fd, static_cast<off_t>(size + kept)) == 0) {
          ::lseek(fd, static_cast<off_t>(size + kept), SEEK_SET);
          size += kept;
        }
        throw hostError("writeFileE", file + ": " + std::strerror(error), __FILE__, __LINE__);
      }
      done += static_cast<size_t>(written);
    }
    size += lines.size();
  }
  std::uint64_t bytes() const { return size; }
  void commit() {
    if (output) {
      output->commit();
      return;
    }
    const int fd = stream;
    stream = -1;
    if (::close(fd) != 0)
      throw hostError("writeFileE", file + ": " + std::strerror(errno), __FILE__, __LINE__);
  }

private:
  std::string file;
  std::optional<TemporaryOutput> output;  // none: a stream
  int stream = -1;
  std::uint64_t size = 0;
};

// One frame between add() and its settling: a buffer of the pool.
struct Slot {
  std::vector<unsigned char> bytes;
  FrameInfo frame;
  std::string file;
  long sequence = 0;  // its place among the frames added, from 0
  int parts = 0;      // of its file and its page, those not done yet
  bool whole = true;  // every part done so far was written whole
  std::string line;   // its metadata line, once made
  // A compressed stack's page, compressed by an encoder ahead of its turn.
  std::optional<TiffStack::Page> page;
  bool encoded = false;
};

// What an encoder does to a frame: write its file, or compress its page.
struct Task {
  Slot* slot;
  bool page;
};

// What the metadata needs of a frame once its parts are done; the buffer is
// free again by then, so that a slow frame holds up its line only.
struct Settled {
  bool done = false;
  bool whole = false;
  std::string line;
};

std::uint64_t sizeOnDisk(const std::string& file) {
  struct stat status {};
  return ::stat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode)
             ? static_cast<std::uint64_t>(status.st_size)
             : 0;
}

// Jobs + 2 buffers, as many as 2 GiB holds of a very large camera's frames
// (but two: one filled while another is written).
size_t bufferCount(const CameraInfo& camera, const RecordingOptions& options) {
  constexpr std::uint64_t kMostBytes = std::uint64_t{2} << 30;
  const std::uint64_t wanted = static_cast<std::uint64_t>(std::max(1, options.jobs)) + 2;
  const std::uint64_t fit =
      kMostBytes / static_cast<std::uint64_t>(std::max<long>(1, camera.frameBytes));
  return static_cast<size_t>(std::max<std::uint64_t>(2, std::min(wanted, fit)));
}

}  // namespace

struct Recording::State {
  State(const CameraInfo& camera, const RecordingOptions& options)
      : camera(camera), options(options), slots(bufferCount(camera, options)) {
    // A file-size limit fails the write (EFBIG) instead of ending the process.
    ignoreFileSizeSignal();
    if (!options.stack.empty()) stack.emplace(options.stack, camera, options.stackOptions);
    if (!options.metadata.empty()) metadata.emplace(options.metadata);
    for (Slot& slot : slots) free.push_back(&slot);
  }

  const CameraInfo camera;
  const RecordingOptions options;

  mutable std::mutex mutex;
  std::condition_variable workReady;   // encoders: a frame queued, or the end
  std::condition_variable pageReady;   // the stack's thread, likewise
  std::condition_variable slotFree;    // add(): a buffer free, or a failure
  std::condition_variable idle;        // finish(): every buffer free again
  std::vector<Slot> slots;
  std::vector<Slot*> free;
  std::deque<Task> tasks;   // for the encoders, in frame order
  std::deque<Slot*> pages;  // frames for the stack, in frame order
  // Pages compressed by the encoders; the stack's thread only writes them.
  bool encodeAhead = false;
  // The frames added and not yet in the metadata, from `firstPending` on.
  std::deque<Settled> pending;
  long firstPending = 0;
  long added = 0;
  long written = 0;
  std::uint64_t fileBytes = 0;
  std::uint64_t stackBytes = 0;
  std::uint64_t metadataBytes = 0;
  std::exception_ptr failure;
  bool finished = false;
  bool leaving = false;  // the threads end after the frame in hand
  std::vector<std::thread> threads;

  std::optional<TiffStack> stack;  // its thread's alone while it runs
  // Lines go out in frame order: whoever takes a run of them takes this lock
  // before it lets go of `mutex`, so that runs are written in the order taken.
  std::mutex metadataMutex;
  std::optional<LinesFile> metadata;
  bool metadataFailed = false;  // with metadataMutex

  std::string metadataOf(const Slot& slot, const std::string& file) const {
    return jsonLine(frameMetadata(slot.frame, camera, file));
  }

  // One part of a frame done; the last gives its buffer back and settles
  // it. With `mutex` held.
  void partDone(Slot& slot, bool whole) {
    slot.whole = slot.whole && whole;
    if (--slot.parts > 0) return;
    Settled& entry = pending[static_cast<size_t>(slot.sequence - firstPending)];
    entry.done = true;
    entry.whole = slot.whole;
    entry.line = std::move(slot.line);
    if (slot.whole) ++written;
    free.push_back(&slot);
    slotFree.notify_one();
    if (free.size() == slots.size()) idle.notify_all();
  }

  // The first failure ends the recording: the frames still queued are
  // settled unwritten. With `mutex` held.
  void fail(std::exception_ptr error) {
    if (failure) return;
    failure = std::move(error);
    for (const Task& task : tasks) partDone(*task.slot, false);
    tasks.clear();
    for (Slot* slot : pages) partDone(*slot, false);
    pages.clear();
    slotFree.notify_all();
    workReady.notify_all();
    pageReady.notify_all();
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
    // After the metadata's own failure nothing more goes in, though a later
    // run might fit: it ends at the last line it took whole.
    if (!metadataFailed) {
      try {
        metadata->append(run);
      } catch (...) {
        error = std::current_exception();
        metadataFailed = true;
      }
    }
    const std::uint64_t size = metadata->bytes();
    order.unlock();
    lock.lock();
    if (error) fail(error);
    metadataBytes = std::max(metadataBytes, size);
  }

  // An encoder: frame files and compressed pages, in the order queued.
  void encode() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      workReady.wait(lock, [&] { return leaving || failure || !tasks.empty(); });
      if (leaving || failure) break;
      const Task task = tasks.front();
      tasks.pop_front();
      Slot& slot = *task.slot;
      lock.unlock();
      std::exception_ptr error;
      std::uint64_t size = 0;
      std::optional<TiffStack::Page> page;
      try {
        if (task.page) {
          const std::string record = metadataOf(slot, options.stack);
          page = stack->encode(slot.frame.bytes, record);
          if (metadata && !options.frameFile) slot.line = record + "\n";
        } else {
          FrameFileOptions fileOptions = options.fileOptions;
          const bool tiff = frameFileKind(slot.file) == FrameFileKind::tiff;
          const std::string record = tiff || metadata ? metadataOf(slot, slot.file) : std::string();
          if (tiff) fileOptions.description = record;
          writeFrameFile(slot.file, camera, slot.frame.bytes, fileOptions);
          size = sizeOnDisk(slot.file);
          if (metadata) slot.line = record + "\n";
        }
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      fileBytes += size;
      if (task.page) {
        slot.page = std::move(page);
        slot.encoded = true;
        pageReady.notify_one();
      }
      partDone(slot, !error);
      if (error) fail(error);
      writeSettled(lock);
    }
  }

  // The stack's thread: pages in frame order.
  void addPages() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      pageReady.wait(lock, [&] {
        return leaving || failure ||
               (!pages.empty() && (!encodeAhead || pages.front()->encoded));
      });
      if (leaving || failure) break;
      Slot& slot = *pages.front();
      pages.pop_front();
      std::optional<TiffStack::Page> page = std::move(slot.page);
      lock.unlock();
      std::exception_ptr error;
      try {
        if (page) {
          stack->add(std::move(*page));
        } else {
          const std::string record = metadataOf(slot, options.stack);
          stack->add(slot.frame.bytes, record);
          if (metadata && !options.frameFile) slot.line = record + "\n";
        }
      } catch (...) {
        error = std::current_exception();
      }
      const std::uint64_t size = stack->bytesWritten();
      lock.lock();
      stackBytes = size;
      partDone(slot, !error);
      if (error) fail(error);
      writeSettled(lock);
    }
  }

  void stopThreads() {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      leaving = true;
    }
    workReady.notify_all();
    pageReady.notify_all();
    for (std::thread& thread : threads)
      if (thread.joinable()) thread.join();
    threads.clear();
  }
};

Recording::Recording(const CameraInfo& camera, const RecordingOptions& options)
    : state(std::make_unique<State>(camera, options)) {
  try {
    // An uncompressed page is the frame's bytes: the stack's thread writes
    // them as they are. A compressed one is compressed by the encoders.
    state->encodeAhead =
        state->stack && options.stackOptions.compression != TiffCompression::none;
    if (options.frameFile || state->encodeAhead)
      for (int k = 0; k < std::max(1, options.jobs); ++k)
        state->threads.emplace_back([s = state.get()] { s->encode(); });
    if (state->stack) state->threads.emplace_back([s = state.get()] { s->addPages(); });
  } catch (...) {
    state->stopThreads();
    throw;
  }
}

Recording::~Recording() {
  // Not finished: what is queued is not written, the stack and the metadata
  // not kept.
  state->stopThreads();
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
  slot.whole = true;
  slot.line.clear();
  slot.page.reset();
  slot.encoded = false;
  const bool toFile = static_cast<bool>(s.options.frameFile);
  const bool toStack = s.stack.has_value();
  // Metadata alone: the frame is whole as it is.
  if (!toFile && !toStack && s.metadata) slot.line = s.metadataOf(slot, {}) + "\n";

  lock.lock();
  slot.parts = 1 + (toFile ? 1 : 0) + (toStack ? 1 : 0) + (s.encodeAhead ? 1 : 0);
  if (s.failure) {
    slot.parts = 1;
    s.partDone(slot, false);
    std::rethrow_exception(s.failure);
  }
  if (toFile) s.tasks.push_back({&slot, false});
  if (s.encodeAhead) s.tasks.push_back({&slot, true});
  if (toFile || s.encodeAhead) s.workReady.notify_all();
  if (toStack) {
    s.pages.push_back(&slot);
    s.pageReady.notify_one();
  }
  // The part of add() itself: queued.
  s.partDone(slot, true);
  s.writeSettled(lock);
  if (s.failure && !toFile && !toStack) std::rethrow_exception(s.failure);
}

void Recording::finish() {
  State& s = *state;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.finished) throw std::logic_error("Recording::finish called twice");
    s.finished = true;
    s.idle.wait(lock, [&] { return s.free.size() == s.slots.size(); });
  }
  s.stopThreads();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.writeSettled(lock);
  std::exception_ptr failure = s.failure;
  lock.unlock();
  // Each output keeps the frames written whole, also after a failure.
  if (s.stack && s.stack->pages() > 0) {
    try {
      s.stack->finish();
      const std::uint64_t size = s.stack->bytesWritten();
      lock.lock();
      s.stackBytes = size;
      lock.unlock();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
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
          .bytes = state->fileBytes + state->stackBytes + state->metadataBytes};
}

}  // namespace veltrane
