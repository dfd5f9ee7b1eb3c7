// veltrane conform: finds the drivers and cameras of each module (in a child
// process, since loading may already go wrong), then runs every check that
// the command line selects, each in a child of its own, and reports.
#include "Conform.h"

#include <cxxabi.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "Checks.h"
#include "Isolation.h"
#include "Report.h"

// Runs the conformance checks in three stages: discoverModules has a child list each module's
// drivers and cameras, planRuns turns these lists into an ordered series of runs, and runChecks
// gives each run a child and hands its result to Reporter. Children answer in text only, JSON from
// discover and a letter with a message from verdictOf, which the parent parses. Drivers and
// cameras pass between processes as positions, because pointers would mean nothing there. Reporter
// folds a camera's results, so that camera's runs must stay adjacent in the plan and be reported
// in plan order.
extern const Check kLoadRegisters, kLoadLeaks, kCameraNames, kUnsupported, kFrameSize,
    kSelectCurrent, kSelectRefusal, kSnapSize, kFrameRepeatable, kFrameSpeed, kGrabNoCallback,
    kGrabFreezeCount, kGrabStartStop, kGrabCancel, kGrabException, kGrabReentrant, kFreezeIdle,
    kGrabTarget, kGainOffset, kClockWrap, kGrabAllocations;

const std::vector<Check>& allChecks() {
  // Built on the first call and kept for the life of the process; Run::check points into this
  // vector, so it must not change afterwards.
  static const std::vector<Check> checks = {
      kLoadRegisters,  kLoadLeaks,     kCameraNames,    kUnsupported,     kFrameSize,
      kSelectCurrent,  kSelectRefusal, kSnapSize,       kFrameRepeatable, kFrameSpeed,
      kGainOffset,     kClockWrap,     kGrabNoCallback, kGrabFreezeCount, kGrabStartStop,
      kGrabCancel,     kGrabException, kGrabReentrant,  kFreezeIdle,      kGrabTarget,
      kGrabAllocations};
  return checks;
}

namespace {
// '*' matches any run of characters.
bool wildcardMatch(const char* pattern, const char* name) {
  if (*pattern == '\0') return *name == '\0';
  // The star either stands for nothing or swallows one character and is tried again. "snap*"
  // against "snapX" matches the four letters, swallows X, then matches empty against empty.
  if (*pattern == '*')
    return wildcardMatch(pattern + 1, name) || (*name != '\0' && wildcardMatch(pattern, name + 1));
  // Both strings must be used up together, so a pattern without a star has to equal the whole
  // name, case included.
  return *pattern == *name && wildcardMatch(pattern + 1, name + 1);
}

// The filter is a comma-separated list in which one matching item is enough. An empty filter
// selects every check, while an empty item between two commas matches no named check.
bool selected(const std::string& filter, const char* check) {
  if (filter.empty()) return true;
  size_t start = 0;
  for (;;) {
    const size_t comma = filter.find(',', start);
    // For the last item comma is npos, and the oversized length makes substr take the rest of the
    // string.
    if (wildcardMatch(filter.substr(start, comma - start).c_str(), check)) return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

// Gives a type name only while an exception is being handled, so call it from inside a catch
// block. A null type, as for an exception from outside C++, yields the fallback words.
std::string currentExceptionType() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "an unknown type";
  int status = 0;
  // The demangled name comes from malloc, hence std::free as the deleter; if demangling fails, the
  // raw type name is returned instead.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : type->name();
}

// Runs in the check's own process: the verdict as one letter and its text.
std::string verdictOf(const Check& check, const Subject& subject) {
  Verdict verdict;
  const char* const frameworkOnly =
      "raise framework exceptions only (QOR_RAISE_ARG), catching what the driver's own code "
      "throws";
  try {
    verdict = check.run(subject);
    // Failures made by the three-argument fail() already end in their own advice and are marked
    // remedied; adding the check's remedy to those would give two.
    if (verdict.kind == Verdict::failed && !verdict.remedied)
      verdict.text += std::string("; ") + check.remedy;
  } catch (const Verdict& early) {
    // A thrown Verdict is treated just like a returned one, remedy included.
    verdict = early;
    if (verdict.kind == Verdict::failed && !verdict.remedied)
      verdict.text += std::string("; ") + check.remedy;
  } catch (QorException* e) {
    verdict = fail("no framework exception out of the driver", described(e),
                   std::string("look for the operation that raised it; ") + check.remedy);
  } catch (QorCancelEx*) {
    verdict = fail("a QorCancelEx only from the callback", "one out of the driver",
                   "catch the callback's QorCancelEx in grabFrames and call freeze(); throw none "
                   "of the driver's own");
  } catch (const veltrane::Error& error) {
    verdict = fail("the embedding library to load and select as the first time",
                   std::string("\"") + error.what() + "\"",
                   "register the same drivers and cameras each time the module loads");
  } catch (const std::exception& error) {
    verdict = fail(
        "framework exceptions only",
        currentExceptionType() + " (\"" + error.what() + "\"), which is no framework exception",
        frameworkOnly);
  } catch (...) {
    verdict = fail("framework exceptions only",
                   currentExceptionType() + ", which is no framework exception", frameworkOnly);
  }
  // 'R': skipped because the driver refused the camera at selection.
  return std::string(1, verdict.cameraRefused ? 'R' : "PFS"[verdict.kind]) + verdict.text;
}

// Reverses the last line of verdictOf, whose "PFS"[kind] relies on the enum order passed, failed,
// skipped; change the letters and the enum together. "Rno such size" becomes skipped with
// cameraRefused set and the text "no such size". The string must hold at least the letter. The
// remedied flag is not carried over, since the remedy is already part of the text.
Verdict decode(const std::string& text) {
  const Verdict::Kind kind = text[0] == 'P'                     ? Verdict::passed
                             : text[0] == 'S' || text[0] == 'R' ? Verdict::skipped
                                                                : Verdict::failed;
  return {kind, text.substr(1), text[0] == 'R'};
}

struct DriverFound {
  std::string name;
  std::vector<std::string> cameras;
};

// Holds either a failure or the drivers found. A driver's index in `drivers` is its place in the
// registration order and later becomes Subject::driver, so the list must not be sorted or thinned.
struct ModuleFound {
  std::string file;
  veltrane::InstallationOptions installation;
  std::vector<DriverFound> drivers;
  std::optional<std::string> failure;  // why the kit could not look into it
};

// Names travel as hexadecimal, so that any bytes a driver gives them arrive
// as they are.
std::string hex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned char keeps bytes from 128 up positive, so both indices stay within 0 to 15. "A"
  // (65) becomes "41".
  for (unsigned char c : text) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

// Expects the output of hex(): pairs are read from the front, so "4261" gives "Ba", and a lone
// last digit would be dropped.
std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

// In the discovery child: the module's drivers and their cameras, as JSON.
std::string discover(const veltrane::InstallationOptions& installation) {
  // Reports trouble as a "refused" entry instead of letting it escape. An exception halfway
  // through the listing leaves "drivers" in place beside it, which is why the parent looks at
  // "refused" first.
  nlohmann::json found;
  try {
    veltrane::Installation loaded(installation);
    found["drivers"] = nlohmann::json::array();
    for (QorAcquisition* driver : listedDrivers()) {
      nlohmann::json cameras = nlohmann::json::array();
      for (QorLong i = 0; i < driver->cameraCount(); ++i)
        cameras.push_back(hex(driver->cameraAt(i).name().c_str()));
      found["drivers"].push_back({{"name", hex(driver->name().c_str())}, {"cameras", cameras}});
    }
  } catch (const veltrane::Error& error) {
    found["refused"] = error.what();
  } catch (...) {
    found["refused"] =
        "loading threw " + currentExceptionType() + ", which is no framework exception";
  }
  // Error texts are not hex-coded and may hold invalid UTF-8; the replace handler substitutes such
  // bytes, where the default handler would make dump() throw.
  return found.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The label is what reports show as the subject. For a camera run it reads "DRIVER / CAMERA", and
// rerunCommand takes the camera's name back out of it.
struct Run {
  const Check* check;
  Subject subject;
  std::string label;
};

// As many checks at once as this process may use processors, up to 8.
unsigned jobCount() {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  // The affinity mask respects a process confined to some processors. If it cannot be read,
  // hardware_concurrency() stands in; that may be 0, which the clamp raises to 1, just as 32 falls
  // to 8.
  const int cores = sched_getaffinity(0, sizeof usable, &usable) == 0
                        ? CPU_COUNT(&usable)
                        : static_cast<int>(std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::clamp(cores, 1, 8));
}

void listChecks() {
  // Indexed by the value of CheckScope, so the order must follow that enum.
  static const char* const scopes[] = {"[module]", "[driver]", "[driver / camera]"};
  for (const Check& check : allChecks())
    std::printf("%-18s %-18s %s\n", check.name, scopes[static_cast<int>(check.scope)],
                check.meaning);
}
}  // namespace

// Lets a caller find out that a filter names no check at all; planRuns does not report this and
// would just plan no checks.
bool conformFilterMatches(const std::string& filter) {
  for (const Check& check : allChecks())
    if (selected(filter, check.name)) return true;
  return false;
}

namespace {
const char* const loadRemedy =
    "build the module against this SDK with its entry exported, and let its start succeed";
// Begins with its own separator because endingAdvice returns it to be appended as it is;
// loadRemedy has none, and its users add one.
const char* const timeoutRemedy =
    "; look for a wait in the driver that never ends, or allow more time with --timeout S";

std::vector<ModuleFound> discoverModules(const veltrane::InstallationOptions& installation,
                                         const IsolationOptions& isolation) {
  const std::vector<std::string> files =
      installation.modules.empty() ? veltrane::defaultModules() : installation.modules;
  std::vector<ModuleFound> modules;
  for (const std::string& file : files) {
    ModuleFound module{file, installation, {}, std::nullopt};
    // Each child loads just this one file, so a module that crashes while loading spoils only its
    // own entry.
    module.installation.modules = {file};
    module.installation.keepGoing = false;
    modules.push_back(module);
  }
  // The first function runs in the child, where changes to `modules` would be lost to the parent;
  // only the returned text comes back. The second runs in the parent and files the answer under
  // the same index i.
  runIsolated(
      modules.size(), [&](size_t i) { return discover(modules[i].installation); }, isolation,
      [&](size_t i, const ChildResult& child) {
        ModuleFound& module = modules[i];
        if (child.ending != ChildResult::finished) {
          module.failure = "expected the module to load, got loading that " +
                           child.endingText(isolation.timeoutSeconds) + "; " + loadRemedy;
          return;
        }
        // With exceptions switched off, text that is not JSON gives a discarded value, which the
        // next test turns into a module failure.
        const nlohmann::json found = nlohmann::json::parse(child.text, nullptr, false);
        if (found.is_discarded() || !(found.contains("refused") || found.contains("drivers"))) {
          module.failure = "expected a list of the module's drivers, got " + quoted(child.text) +
                           "; " + loadRemedy;
          return;
        }
        if (found.contains("refused")) {
          module.failure = "expected the module to load, got " +
                           found["refused"].get<std::string>() + "; " + loadRemedy;
          return;
        }
        for (const nlohmann::json& driver : found["drivers"]) {
          DriverFound named{unhex(driver["name"]), {}};
          for (const nlohmann::json& camera : driver["cameras"])
            named.cameras.push_back(unhex(camera));
          module.drivers.push_back(std::move(named));
        }
      });
  return modules;
}

struct Plan {
  std::vector<Run> runs;
  std::vector<ConformResult> failedModules;  // load.register's failures, known already
};

// The checks to run, module by module: the module's, its drivers', then its
// cameras' (each camera's checks one after another).
Plan planRuns(const std::vector<ModuleFound>& modules, const ConformOptions& options) {
  Plan plan;
  // An option that was not given counts as seen, so only names the user asked for can be reported
  // as unknown.
  bool driverSeen = options.driver.empty(), cameraSeen = options.camera.empty();
  auto offers = [&](const DriverFound& driver) {
    return options.camera.empty() || std::find(driver.cameras.begin(), driver.cameras.end(),
                                               options.camera) != driver.cameras.end();
  };
  for (const ModuleFound& module : modules) {
    if (module.failure) {
      // Nothing else of this module can run; that is load.register's failure.
      plan.failedModules.push_back(
          {kLoadRegisters.name, module.file, Verdict::failed, *module.failure, 0, ""});
      continue;
    }
    std::vector<Run> driverRuns, cameraRuns;
    // Without a driver or camera option the module's own checks run even if it registered no
    // drivers; with one, only after a driver below has matched.
    bool moduleInScope = options.driver.empty() && options.camera.empty();
    for (size_t d = 0; d < module.drivers.size(); ++d) {
      const DriverFound& driver = module.drivers[d];
      // The loop goes on after a match, so drivers sharing a name are all taken. d still counts
      // the ones passed over: with drivers A and B, asking for B gives position 1.
      if (!options.driver.empty() && driver.name != options.driver) continue;
      driverSeen = true;
      if (!offers(driver)) continue;
      cameraSeen = true;
      moduleInScope = true;
      // camera stays -1 for the driver checks. Each run copies the subject, so setting its camera
      // in the loop below does not alter runs already stored.
      Subject subject{module.installation, module.file, static_cast<long>(d), -1, driver.name};
      for (const Check& check : allChecks())
        if (check.scope == CheckScope::driver && selected(options.filter, check.name))
          driverRuns.push_back({&check, subject, driver.name});
      for (size_t c = 0; c < driver.cameras.size(); ++c) {
        if (!options.camera.empty() && driver.cameras[c] != options.camera) continue;
        subject.camera = static_cast<long>(c);
        for (const Check& check : allChecks())
          if (check.scope == CheckScope::camera && selected(options.filter, check.name))
            cameraRuns.push_back({&check, subject, driver.name + " / " + driver.cameras[c]});
      }
    }
    // Decided only after the driver loop but placed first in the plan, which is why driver and
    // camera runs wait in vectors of their own.
    if (moduleInScope)
      for (const Check& check : allChecks())
        if (check.scope == CheckScope::module && selected(options.filter, check.name))
          plan.runs.push_back(
              {&check, Subject{module.installation, module.file, -1, -1, ""}, module.file});
    plan.runs.insert(plan.runs.end(), driverRuns.begin(), driverRuns.end());
    plan.runs.insert(plan.runs.end(), cameraRuns.begin(), cameraRuns.end());
  }
  // Unknown names are an error only when every module could be looked into, since a failed one
  // might have offered the name. The driver is tested first because an unknown driver leaves
  // cameraSeen false as well.
  if (plan.failedModules.empty() && !driverSeen)
    throw veltrane::hostError("noSuchDriverE", options.driver, __FILE__, __LINE__);
  if (plan.failedModules.empty() && !cameraSeen)
    throw veltrane::hostError(
        "noSuchCameraE",
        options.camera + (options.driver.empty() ? "" : " (driver \"" + options.driver + "\")"),
        __FILE__, __LINE__);
  return plan;
}

// The command that runs one check alone under the debug host; `debugBuild`
// names the module's debug build (the D before its extension) instead.
std::string rerunCommand(const Run& run, bool debugBuild) {
  std::string module = run.subject.module;
  // The D goes before the last dot, provided no slash follows it: "./m/Bars.so" becomes
  // "./m/BarsD.so", while in "./m/Bars" the only dot belongs to the folder and the name stays
  // unchanged.
  const size_t dot = module.rfind('.');
  if (debugBuild && dot != std::string::npos && module.find('/', dot) == std::string::npos)
    module.insert(dot, "D");
  std::string command = "veltraneD --module " + module + " conform --filter " + run.check->name;
  if (!run.subject.driverName.empty()) command += " --driver " + quoted(run.subject.driverName);
  const size_t slash = run.label.find(" / ");
  if (run.subject.camera >= 0 && slash != std::string::npos)
    command += " --camera " + quoted(run.label.substr(slash + 3));
  return command;
}

// What to do about a check whose process did not finish. After a crash in
// the release kit: the debug host, with the module's debug build, has the
// sanitizers say where.
std::string endingAdvice(const Run& run, const ChildResult& child) {
  // Each text but the empty one starts with "; ", as it is appended straight to the failure
  // message. A crash leaves the switch because its advice depends on how the kit was built.
  switch (child.ending) {
    case ChildResult::finished:
      return "";
    case ChildResult::timedOut:
      return timeoutRemedy;
    case ChildResult::exitedEarly:
      return "; the driver must never end the process (exit, abort, a failed assert)";
    case ChildResult::notStarted:
      return "; free processes or memory on this machine and run the kit again";
    case ChildResult::crashed:
      break;
  }
#ifdef VELTRANE_CONFORM_SANITIZED
  // A sanitizer's report, where one was made, follows on stderr.
  return "; rerun it alone to debug it: " + rerunCommand(run, false);
#else
  return "; run it under veltraneD with the module's debug build for the sanitizer's report: " +
         rerunCommand(run, true);
#endif
}

// Compares positions and not names, so two cameras with the same name stay apart. Module and
// driver runs never count as the same camera.
bool sameCamera(const Run& a, const Run& b) {
  return a.check->scope == CheckScope::camera && b.check->scope == CheckScope::camera &&
         a.subject.module == b.subject.module && a.subject.driver == b.subject.driver &&
         a.subject.camera == b.subject.camera;
}

// Prints results as they come, holding back each camera's until all of them
// are in: a camera the driver refuses at selection is one SKIP line, unless
// one of its checks failed.
class Reporter {
 public:
  explicit Reporter(std::vector<ConformResult>& results) : results(results) {}

  void add(ConformResult result, bool cameraRefused, bool lastOfSubject, bool cameraScope) {
    if (!cameraScope) {
      print(result);
      results.push_back(std::move(result));
      return;
    }
    refused = refused || cameraRefused;
    // Keeps the first refusal's text, the one the folded line will quote.
    if (cameraRefused && refusal.empty()) refusal = result.text;
    held.push_back(std::move(result));
    if (lastOfSubject) release();
  }

 private:
  void release() {
    const bool anyFailure = std::any_of(held.begin(), held.end(), [](const ConformResult& r) {
      return r.kind == Verdict::failed;
    });
    // One real failure prevents the folding, so that it is printed along with all of the camera's
    // other results.
    if (refused && !anyFailure) {
      ConformResult folded{"camera", held.front().subject, Verdict::skipped, refusal, 0, ""};
      folded.text += "; its " + std::to_string(held.size()) +
                     (held.size() == 1 ? " check is" : " checks are") + " skipped";
      // Sums the time of the folded checks, so the single line still accounts for all of it.
      for (const ConformResult& r : held) folded.seconds += r.seconds;
      print(folded);
      results.push_back(std::move(folded));
    } else {
      for (ConformResult& r : held) {
        print(r);
        results.push_back(std::move(r));
      }
    }
    // Clears the state for the next camera; a leftover refusal would fold that camera's results
    // too.
    held.clear();
    refusal.clear();
    refused = false;
  }

  static void print(const ConformResult& result) {
    std::printf("%s\n", consoleLine(result).c_str());
    // Flushed before anything goes to stderr, so the captured output follows its result line when
    // both streams share a terminal.
    std::fflush(stdout);
    if (result.kind == Verdict::failed && !result.output.empty())
      std::fprintf(stderr, "--- what %s [%s] wrote:\n%s", result.check.c_str(),
                   result.subject.c_str(), result.output.c_str());
  }

  std::vector<ConformResult>& results;
  std::vector<ConformResult> held;
  std::string refusal;
  bool refused = false;
};

void runChecks(const std::vector<Run>& runs, const IsolationOptions& isolation,
               std::vector<ConformResult>& results) {
  Reporter reporter(results);
  runIsolated(
      runs.size(), [&](size_t i) { return verdictOf(*runs[i].check, runs[i].subject); }, isolation,
      [&](size_t i, const ChildResult& child) {
        const Run& run = runs[i];
        // Starts out as failed, so a child that crashed, timed out or never started needs only its
        // text filled in.
        ConformResult result{run.check->name, run.label, Verdict::failed, "", child.seconds,
                             child.output};
        bool cameraRefused = false;
        if (child.ending == ChildResult::finished) {
          const Verdict verdict = decode(child.text);
          result.kind = verdict.kind;
          result.text = verdict.text;
          cameraRefused = verdict.cameraRefused;
        } else {
          result.text = "expected the check to finish, got a check that " +
                        child.endingText(isolation.timeoutSeconds) + endingAdvice(run, child);
        }
        const bool cameraScope = run.check->scope == CheckScope::camera;
        // True when the next run in the plan belongs to another camera or there is none, which
        // makes Reporter release what it holds. If runs are A1, A2, B1, it is true for A2 and B1.
        const bool last = i + 1 == runs.size() || !sameCamera(run, runs[i + 1]);
        reporter.add(std::move(result), cameraRefused, last, cameraScope);
      });
}
}  // namespace

int runConform(const veltrane::InstallationOptions& installation, const ConformOptions& options) {
  if (options.list) {
    listChecks();
    return 0;
  }
  const IsolationOptions isolation{options.timeoutSeconds, jobCount()};
  // Throws for an unknown driver or camera name before any result is printed.
  const Plan plan = planRuns(discoverModules(installation, isolation), options);

  // Modules that could not be looked into enter the results first, so they count in the summary,
  // the JUnit file and the exit status.
  std::vector<ConformResult> results = plan.failedModules;
  for (const ConformResult& r : results) std::printf("%s\n", consoleLine(r).c_str());
  std::fflush(stdout);
  runChecks(plan.runs, isolation, results);

  std::printf("%s\n", summaryLine(results).c_str());
  std::fflush(stdout);
  if (!options.junit.empty()) writeJUnit(options.junit, results);
  // Skipped checks do not fail the run: the status is 0 when everything passed or was skipped.
  const bool failed = std::any_of(results.begin(), results.end(),
                                  [](const ConformResult& r) { return r.kind == Verdict::failed; });
  return failed ? 1 : 0;
}
