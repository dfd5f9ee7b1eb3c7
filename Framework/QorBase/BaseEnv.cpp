/*
 * Keeps the root path and the current error handler in function-local statics, built on first use,
 * so that static initialisers elsewhere can already call in.
 */
#include "Qor/BaseEnv.h"

#include <cstdio>
#include <cstdlib>

QorErrorHandler::~QorErrorHandler() = default;

void QorErrorHandler::handleException(QorException* e, int) {
  std::fprintf(stderr, "%s [%s] (%s:%ld)\n", static_cast<const char*>(e->message()), e->key(),
               e->fileName(), static_cast<long>(e->lineNumber()));
  // The handler owns the exception it is given; callers must not touch it afterwards.
  delete e;
}

namespace {
QorString& rootPath() {
  static QorString root(std::getenv("VELTRANE_PATH"));
  return root;
}

QorTSmartP<QorErrorHandler>& installedHandler() {
  static QorTSmartP<QorErrorHandler> handler;
  return handler;
}
}  // namespace

const QorString& QorBaseEnv::veltranePath() { return rootPath(); }

void QorBaseEnv::setVeltranePath(const QorString& root) { rootPath() = root; }

QorErrorHandler& QorBaseEnv::errorHandler(QorTSmartP<QorErrorHandler> handler) {
  QorTSmartP<QorErrorHandler>& current = installedHandler();
  if (handler != 0) {
    current = handler;
  } else if (current == 0) {
    // The default handler is created only when none was passed and none is installed.
    current = new QorErrorHandler;
  }
  return *current.get();
}
