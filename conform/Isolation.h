// Running pieces of work each in a child process of its own, so that a
// driver that crashes, throws what nobody catches or hangs takes only that
// piece down:
//
//   runIsolated(checks.size(), [&](size_t i) { return runOne(checks[i]); },
//               {.timeoutSeconds = 10, .jobs = 4},
//               [&](size_t i, const ChildResult& r) { report(i, r); });
//
// A child is forked before anything of the work is loaded, runs it and hands
// back the text `work` returns; its stdout and stderr are caught for the
// report. The parent must not hold modules or threads of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

struct ChildResult {
  enum Ending { finished, crashed, exitedEarly, timedOut, notStarted };
  Ending ending = notStarted;
  std::string text;    // what the work returned (finished)
  int signal = 0;      // crashed
  int status = 0;      // exitedEarly: the exit status
  std::string output;  // everything the child wrote on stdout and stderr
  double seconds = 0;
  std::string problem;  // notStarted: why

  // How a child that did not finish ended, in words ("crashed with signal 11
  // (Segmentation fault)"), with the first line of its output that says why.
  std::string endingText(double timeoutSeconds) const;
};

struct IsolationOptions {
  double timeoutSeconds = 10.0;
  unsigned jobs = 1;  // children at once
};

// Runs work(0) … work(count - 1), each in a child; `done` is called in the
// parent for every index, in index order, as soon as that index and all
// before it have ended.
void runIsolated(size_t count, const std::function<std::string(size_t)>& work,
                 const IsolationOptions& options,
                 const std::function<void(size_t, const ChildResult&)>& done);
