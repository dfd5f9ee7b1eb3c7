#include "Interrupts.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "Veltrane/Images.h"

namespace {
std::atomic<int> noted{0};
std::atomic<bool> deferring{true};
std::atomic<bool> actedOn{false};
int wakePipe[2] = {-1, -1};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

[[noreturn]] void endNow(int signal) {
  veltrane::removeFilesInProgress();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  // Ended by the signal itself, so that the parent sees what ended it.
  raise(signal);
  _exit(128 + signal);
}

extern "C" void onSignal(int signal) {
  const int saved = errno;
  // A hang-up or a reader gone (`| head`) ends veltrane at once, as they end
  // any filter, its files in progress removed.
  if (signal != SIGHUP && signal != SIGPIPE && deferring.load()) {
    int none = 0;
    if (noted.compare_exchange_strong(none, signal)) {
      const char byte = 1;
      if (wakePipe[1] >= 0) (void)!write(wakePipe[1], &byte, 1);
      // endInterruptsAtOnce() may have looked before the note was made.
      if (deferring.load()) {
        errno = saved;
        return;
      }
    } else if (!actedOn.load()) {
      errno = saved;
      return;  // the first is not acted on yet: this one is the same interruption
    }
  }
  endNow(signal);
}
}  // namespace

void installInterruptHandlers() {
  if (pipe2(wakePipe, O_CLOEXEC) == 0) {
    // The handler must never wait for the reader.
    fcntl(wakePipe[1], F_SETFL, fcntl(wakePipe[1], F_GETFL) | O_NONBLOCK);
  } else {
    wakePipe[0] = wakePipe[1] = -1;
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // While one handler runs, the others wait: a note and an ending never mix.
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGHUP);
  sigaddset(&action.sa_mask, SIGPIPE);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction previous {};
    // A signal the program was started ignoring (nohup, a background job) stays ignored.
    if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
}

void endInterruptsAtOnce() {
  deferring.store(false);
  if (const int signal = noted.load(); signal != 0) endNow(signal);
}

void interruptActedOn() {
  if (noted.load() != 0) actedOn.store(true);
}

int interruptSignal() { return noted.load(); }

int interruptWakeFd() { return wakePipe[0]; }

void wakeInterruptReader() {
  const char byte = 0;
  if (wakePipe[1] >= 0) (void)!write(wakePipe[1], &byte, 1);
}
