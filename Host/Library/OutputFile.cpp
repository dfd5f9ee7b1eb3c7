#include "OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "Qor/Raise.h"

namespace veltrane {
namespace {
[[noreturn]] void refuse(const std::string& file, int error, QorLong line) {
  qorRaise(QorMessageId("writeFileE", 0), QorString((file + ": " + std::strerror(error)).c_str()),
           __FILE__, line);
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

  const std::string base = target.substr(target.rfind('/') + 1);
  std::string temporary = folderOf(target) + "/." + base + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) refuse(file, errno, __LINE__);
  // mkstemp makes the file private; the result gets the mode of the file it
  // replaces, else that of a new file.
  mode_t mode = 0666;
  if (exists) {
    mode = existing.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
  }
  bool done = ::fchmod(fd, mode) == 0 && writeAll(fd, bytes, size);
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
}  // namespace veltrane
