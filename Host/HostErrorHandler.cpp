/*
 * Counts and prints each fault handed to it, then deletes the exception, so callers must not touch
 * it afterwards; install hands the handler to the framework in a counted pointer.
 */
#include "HostErrorHandler.h"

#include <cstdio>

HostErrorHandler& HostErrorHandler::install() {
  HostErrorHandler* handler = new HostErrorHandler;
  QorBaseEnv::errorHandler(QorTSmartP<QorErrorHandler>(handler));
  return *handler;
}

void HostErrorHandler::handleException(QorException* e, int) {
  ++reported;
  std::fprintf(stderr, "veltrane: %s [%s] (%s:%ld)\n", static_cast<const char*>(e->message()),
               e->key(), e->fileName(), static_cast<long>(e->lineNumber()));
  delete e;
}
