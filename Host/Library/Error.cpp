// Errors: the one exception type of the library, the framework's exceptions
// turned into it, and the error handler that catches what modules report.
#include <cmath>
#include <cstdio>
#include <mutex>

#include "HostState.h"
#include "Qor/BaseEnv.h"
#include "Qor/Message.h"

namespace veltrane {
namespace {
std::string describe(const std::string& text, const std::string& key, const std::string& source,
                     long line) {
  if (key.empty()) return text;
  return text + " [" + key + "] (" + source + ":" + std::to_string(line) + ")";
}

std::mutex& diagnosticsMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(const Error&)>& diagnostics() {
  static std::function<void(const Error&)> sink = [](const Error& error) {
    std::fprintf(stderr, "veltrane: %s\n", error.what());
  };
  return sink;
}
}  // namespace

Error::Error(std::string text, std::string key, std::string source, long line)
    : std::runtime_error(describe(text, key, source, line)),
      messageText(std::move(text)),
      messageKey(std::move(key)),
      sourceFile(std::move(source)),
      sourceLine(line) {}

Error Error::withContext(const std::string& context) const {
  Error result = *this;
  static_cast<std::runtime_error&>(result) = std::runtime_error(std::string(what()) + " " + context);
  return result;
}

Error hostError(const char* key, const std::string& argument, const char* source, long line) {
  return Error(static_cast<const char*>(QorMessages::format(key, argument.c_str())), key, source,
               line);
}

std::uint32_t frameTimeMs(long k, double fps) {
  return static_cast<std::uint32_t>(std::fmod(std::floor(k * 1000.0 / fps), 4294967296.0));
}

void setDiagnostics(std::function<void(const Error&)> sink) {
  std::lock_guard<std::mutex> hold(diagnosticsMutex());
  diagnostics() = std::move(sink);
}

namespace detail {
void report(const Error& error) {
  std::lock_guard<std::mutex> hold(diagnosticsMutex());
  if (diagnostics()) diagnostics()(error);
}

Error takeError(QorException* e) {
  Error error(static_cast<const char*>(e->message()), e->key(), e->fileName(),
              static_cast<long>(e->lineNumber()));
  delete e;
  return error;
}

DWORD frameTime(long k, double fps) { return frameTimeMs(k, fps); }

namespace {
// Reports made while a module loads are the load's own: the first is the
// reason it failed. Guarded by the framework lock, as every report is made
// from inside a framework call.
std::vector<Error>* collecting = nullptr;

class LibraryErrorHandler : public QorErrorHandler {
public:
  void handleException(QorException* e, int) override {
    Error error = takeError(e);
    if (collecting != nullptr)
      collecting->push_back(std::move(error));
    else
      report(error);
  }
};
}  // namespace

void installErrorHandler() {
  static bool installed = false;
  if (installed) return;
  QorBaseEnv::errorHandler(QorTSmartP<QorErrorHandler>(new LibraryErrorHandler));
  installWaitHook();
  installed = true;
}

ReportCollector::ReportCollector() : outer(collecting) { collecting = &reports; }

ReportCollector::~ReportCollector() { collecting = outer; }
}  // namespace detail
}  // namespace veltrane
