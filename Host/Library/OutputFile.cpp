#include "OutputFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <vector>

#include "Veltrane/Host.h"

namespace veltrane {
namespace {
[[noreturn]] void refuse(const std::string& file, int error, long line) {
  throw hostError("writeFileE", file + ": " + std::strerror(error), __FILE__, line);
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Where the bytes of `path` really go: the end of its chain of symbolic links
// (a link that leads nowhere yet names the file to make).
std::string linkTarget(const std::string& path) {
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat status {};
    if (::lstat(at.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return at;
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t length = ::readlink(at.c_str(), target.data(), PATH_MAX);
    if (length < 0) return at;
    const std::string next(target.data(), static_cast<size_t>(length));
    at = next.front() == '/' ? next : folderOf(at) + "/" + next;
  }
  return at;  // a loop: the open below reports it
}

// The temporary files being written now, for a signal handler that ends the
// process to remove. A slot is free (0), being filled or emptied by its writer
// (1), published (2) or taken by the handler (3), which only ever reads it.
// With every slot in use a write goes on unlisted.
struct InProgressSlot {
  std::atomic<int> state{0};
  char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free);
// A grab's encoders, its stack, metadata and sheet at once.
constexpr int kInProgressSlots = 128;
InProgressSlot inProgress[kInProgressSlots];

// Set by removeFilesInProgress() before it looks at the slots: a writer that
// makes its file afterwards removes it itself.
std::atomic<bool> ending{false};

// A writer's slot, published before its file is made (a handler that takes
// it then removes the file if it is there yet, the writer if it comes after).
class Listed {
public:
  Listed() = default;
  ~Listed() {
    int expected = 2;
    // Taken by a handler: the process is ending, the slot is never reused.
    if (slot != nullptr) slot->state.compare_exchange_strong(expected, 0);
  }
  Listed(const Listed&) = delete;
  Listed& operator=(const Listed&) = delete;

  // `path` in place of what was published before; false when a handler has
  // taken the slot meanwhile.
  bool publish(const std::string& path) {
    if (path.size() >= PATH_MAX) return true;  // unlisted, as with every slot in use
    if (slot != nullptr) {
      int expected = 2;
      if (!slot->state.compare_exchange_strong(expected, 1)) return false;
    } else {
      for (InProgressSlot& candidate : inProgress) {
        int expected = 0;
        if (candidate.state.compare_exchange_strong(expected, 1)) {
          slot = &candidate;
          break;
        }
      }
      if (slot == nullptr) return true;
    }
    std::memcpy(slot->path, path.c_str(), path.size() + 1);
    slot->state.store(2);
    return true;
  }

private:
  InProgressSlot* slot = nullptr;
};

// A new file beside `target` named ".NAME.XXXXXX", made with `mode` for the
// kernel to apply the umask to (the process umask is never touched: another
// thread may be creating files). Open for reading too: a stack's writer
// reads back the directories it links.
int createTemporary(const std::string& target, mode_t mode, std::string& temporary,
                    Listed& listed) {
  static const char letters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string base = target.substr(target.rfind('/') + 1);
  const std::string stem = folderOf(target) + "/." + base + ".";
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, GRND_NONBLOCK) != sizeof random) {
      const unsigned mixed = static_cast<unsigned>(::getpid()) * 2654435761u + counter++;
      for (size_t k = 0; k < sizeof random; ++k)
        random[k] = static_cast<unsigned char>(mixed >> (4 * k));
    }
    temporary = stem;
    for (unsigned char r : random) temporary += letters[r % (sizeof letters - 1)];
    if (!listed.publish(temporary) || ending.load()) {
      errno = ECANCELED;  // the process is ending
      return -1;
    }
    const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 && ending.load()) {
      ::close(fd);
      ::unlink(temporary.c_str());
      errno = ECANCELED;
      return -1;
    }
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

bool writeAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}
}  // namespace

void writeWholeFile(const std::string& file, const void* data, std::size_t size) {
  ignoreFileSizeSignal();
  const auto* bytes = static_cast<const unsigned char*>(data);
  const std::string target = linkTarget(file);
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;

  // No regular file to replace (a device, a FIFO): straight into it.
  if (exists && !S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode)) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) refuse(file, errno, __LINE__);
    const bool written = writeAll(fd, bytes, size);
    const int writeError = errno;
    if (::close(fd) != 0 && written) refuse(file, errno, __LINE__);
    if (!written) refuse(file, writeError, __LINE__);
    return;
  }
  if (exists && S_ISDIR(existing.st_mode)) refuse(file, EISDIR, __LINE__);

  std::string temporary;
  // The result gets the mode of the file it replaces (private until then),
  // else that of a new file.
  Listed listed;
  const int fd = createTemporary(target, exists ? 0600 : 0666, temporary, listed);
  if (fd < 0) refuse(file, errno, __LINE__);
  bool done = (!exists || ::fchmod(fd, existing.st_mode & 07777) == 0) &&
              writeAll(fd, bytes, size);
  int error = errno;
  if (::close(fd) != 0 && done) {
    done = false;
    error = errno;
  }
  if (done && ::rename(temporary.c_str(), target.c_str()) != 0) {
    done = false;
    error = errno;
  }
  if (!done) {
    ::unlink(temporary.c_str());
    refuse(file, error, __LINE__);
  }
}

class TemporaryOutput::Listing : public Listed {
public:
  using Listed::Listed;
};

TemporaryOutput::TemporaryOutput(const std::string& file) : file(file), target(linkTarget(file)) {
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) refuse(file, EISDIR, __LINE__);
  // Written in parts and read back: never in place of a device or a FIFO.
  if (exists && !S_ISREG(existing.st_mode))
    throw hostError("writeFileE",
                    file + ": not a regular file (a stack is written to one, in parts)",
                    __FILE__, __LINE__);
  listed = std::make_unique<Listing>();
  descriptor = createTemporary(target, exists ? 0600 : 0666, temporary, *listed);
  if (descriptor < 0) refuse(file, errno, __LINE__);
  if (exists && ::fchmod(descriptor, existing.st_mode & 07777) != 0) {
    const int error = errno;
    ::close(descriptor);
    descriptor = -1;
    ::unlink(temporary.c_str());
    refuse(file, error, __LINE__);
  }
}

TemporaryOutput::~TemporaryOutput() {
  if (descriptor >= 0) {
    ::close(descriptor);
    ::unlink(temporary.c_str());
  }
}

void TemporaryOutput::commit() {
  const int fd = descriptor;
  descriptor = -1;
  int error = 0;
  if (::close(fd) != 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    refuse(file, error, __LINE__);
  }
}

void ignoreFileSizeSignal() noexcept {
  struct sigaction current {};
  if (::sigaction(SIGXFSZ, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
      (current.sa_flags & SA_SIGINFO) != 0)
    return;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

void removeFilesInProgress() noexcept {
  ending.store(true);
  for (InProgressSlot& slot : inProgress) {
    int expected = 2;
    if (slot.state.compare_exchange_strong(expected, 3)) ::unlink(slot.path);
  }
}
}  // namespace veltrane
