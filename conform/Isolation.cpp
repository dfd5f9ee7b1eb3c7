/*
 * Forks one child per index and follows it through two pipes, one for the text the work returns
 * and one for what it prints. The parent loop starts children while places are free, empties the
 * pipes, collects children that ended and kills those past the limit. The pipes have to be emptied
 * while the children run, since a child that fills one blocks in its write. Results wait in a map
 * until every lower index has been reported.
 */
#include "Isolation.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

// A pid of -1 means no child was started; the result then keeps the ending notStarted, with the
// reason in problem. A descriptor is -1 once it is closed.
struct Child {
  size_t index = 0;
  pid_t pid = -1;
  int resultFd = -1;  // read ends
  int outputFd = -1;
  Clock::time_point started;
  ChildResult result;
};

void writeAll(int fd, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    // A pipe may take only part of the text, and a full one blocks until the parent reads. Errors
    // other than an interruption drop the rest.
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// Reads what is there; false once the pipe is closed.
bool drain(int& fd, std::string& into) {
  if (fd < 0) return false;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      into.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Empty for now but still open. End of file and other errors fall through to the close, and
    // the -1 makes later calls return at once.
    if (n < 0 && errno == EAGAIN) return true;
    ::close(fd);
    fd = -1;
    return false;
  }
}

[[noreturn]] void runChild(const std::function<std::string(size_t)>& work, size_t index,
                           int resultFd, int outputFd) {
  const int nothing = ::open("/dev/null", O_RDONLY);
  if (nothing >= 0) ::dup2(nothing, 0);
  ::dup2(outputFd, 1);
  ::dup2(outputFd, 2);
  // A crash ends the child with its signal in every configuration (the
  // sanitizers would otherwise turn a fault into a report and exit status).
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, SIG_DFL);
  const std::string text = work(index);
  writeAll(resultFd, text);
  // No static teardown, no leak report: what the work left behind is its
  // own finding, not the process's.
  ::_exit(0);
}

Child start(const std::function<std::string(size_t)>& work, size_t index) {
  Child child;
  child.index = index;
  child.started = Clock::now();
  int result[2], output[2];
  if (::pipe2(result, O_CLOEXEC) != 0) {
    child.result.problem = std::string("no pipe: ") + std::strerror(errno);
    return child;
  }
  if (::pipe2(output, O_CLOEXEC) != 0) {
    child.result.problem = std::string("no pipe: ") + std::strerror(errno);
    ::close(result[0]);
    ::close(result[1]);
    return child;
  }
  // Text still buffered at the fork would be copied into the child and could be written a second
  // time there.
  std::fflush(nullptr);
  // Both processes hold all four pipe ends after the fork. The parent has to close its write ends,
  // or its reads would never meet end of file.
  child.pid = ::fork();
  if (child.pid == 0) {
    ::close(result[0]);
    ::close(output[0]);
    runChild(work, index, result[1], output[1]);
  }
  ::close(result[1]);
  ::close(output[1]);
  if (child.pid < 0) {
    child.result.problem = std::string("no child process: ") + std::strerror(errno);
    ::close(result[0]);
    ::close(output[0]);
    return child;
  }
  // drain reads until EAGAIN, so a blocking read end would stall the whole loop on one quiet
  // child.
  child.resultFd = result[0];
  child.outputFd = output[0];
  ::fcntl(child.resultFd, F_SETFL, O_NONBLOCK);
  ::fcntl(child.outputFd, F_SETFL, O_NONBLOCK);
  return child;
}

void finish(Child& child, int status, bool timedOut) {
  // Bytes written between the last drain and the exit are still in the pipes. If a descendant
  // holds a write end open, drain leaves ours open too, so it is closed below.
  drain(child.resultFd, child.result.text);
  drain(child.outputFd, child.result.output);
  if (child.resultFd >= 0) ::close(child.resultFd);
  if (child.outputFd >= 0) ::close(child.outputFd);
  child.resultFd = child.outputFd = -1;
  child.result.seconds = std::chrono::duration<double>(Clock::now() - child.started).count();
  // Tested first, because the SIGKILL sent on a timeout would otherwise read as a crash.
  if (timedOut) {
    child.result.ending = ChildResult::timedOut;
  } else if (WIFSIGNALED(status)) {
    child.result.ending = ChildResult::crashed;
    child.result.signal = WTERMSIG(status);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !child.result.text.empty()) {
    // Exit status 0 alone is not enough: work that calls exit(0) hands back no text and counts as
    // exitedEarly with status 0. An empty text returned by the work is treated the same way.
    child.result.ending = ChildResult::finished;
  } else {
    child.result.ending = ChildResult::exitedEarly;
    child.result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
}

// The first line of `output` that tells what went wrong, else its last line.
std::string tellingLine(const std::string& output) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(at, end - at);
    // Drops blank lines and rulers of equals signs, so an output of "loading", "bye" and "====="
    // yields "bye".
    if (line.find_first_not_of(" \t=") != std::string::npos) lines.push_back(line);
    at = end + 1;
  }
  if (lines.empty()) return "";
  for (const std::string& line : lines)
    if (line.find("ERROR") != std::string::npos ||
        line.find("runtime error") != std::string::npos ||
        line.find("terminate") != std::string::npos)
      return line;
  return lines.back();
}
}  // namespace

std::string ChildResult::endingText(double timeoutSeconds) const {
  std::string text;
  char number[32];
  switch (ending) {
    case finished:
      return "";
    case crashed:
      text = "crashed with signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
      break;
    case exitedEarly:
      text = "ended with exit status " + std::to_string(status) + " before it finished";
      break;
    case timedOut:
      std::snprintf(number, sizeof number, "%g", timeoutSeconds);
      return std::string("did not finish within the limit of ") + number + " s and was stopped";
    case notStarted:
      return "could not be started: " + problem;
  }
  const std::string why = tellingLine(output);
  return why.empty() ? text : text + "; it wrote: " + why;
}

void runIsolated(size_t count, const std::function<std::string(size_t)>& work,
                 const IsolationOptions& options,
                 const std::function<void(size_t, const ChildResult&)>& done) {
  const auto limit = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options.timeoutSeconds));
  std::vector<Child> running;
  std::map<size_t, ChildResult> ended;
  size_t next = 0, reported = 0;
  auto settle = [&](Child& child) { ended[child.index] = std::move(child.result); };

  while (reported < count) {
    // A jobs value of 0 counts as 1; otherwise no child would start and the loop would not end.
    while (next < count && running.size() < std::max(1u, options.jobs)) {
      Child child = start(work, next++);
      if (child.pid < 0)
        settle(child);
      else
        running.push_back(std::move(child));
    }
    std::vector<pollfd> fds;
    for (const Child& child : running)
      for (int fd : {child.resultFd, child.outputFd})
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    // Capped at 20 ms, because neither a passed limit nor the exit of a child whose pipes are
    // already closed wakes poll. With no descriptors left this is a plain pause.
    if (!running.empty()) ::poll(fds.data(), fds.size(), 20);

    for (size_t i = 0; i < running.size();) {
      Child& child = running[i];
      drain(child.resultFd, child.result.text);
      drain(child.outputFd, child.result.output);
      int status = 0;
      const pid_t waited = ::waitpid(child.pid, &status, WNOHANG);
      // waitpid gives 0 while the child still runs, so one that has already ended is not late even
      // past the limit. The blocking wait below reaps the killed child.
      const bool late = waited == 0 && Clock::now() - child.started > limit;
      if (late) {
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, &status, 0);
      }
      if (waited == child.pid || late) {
        finish(child, status, late);
        settle(child);
        running.erase(running.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
    // With two jobs index 1 may end first; it stays in the map until index 0 has been reported,
    // then follows in the same loop.
    while (reported < count && ended.count(reported) != 0) {
      done(reported, ended[reported]);
      ended.erase(reported++);
    }
  }
}
