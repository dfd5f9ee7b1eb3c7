// Raising a fault the framework's way, in its four steps, from the line of the
// check that found it:
//
//   if (i < 0) QOR_RAISE(QorBaseStrings().msgIndexOutOfRange);
//   QOR_RAISE_ARG(QorMessageId("fileNotFoundE", 0), name);
#pragma once

#include "Qor/Exception.h"

[[noreturn]] inline void qorRaise(const QorMessageId& id, const char* file, QorLong line) {
  QorException& e = QorException::get(id, 1);
  e.setFileName(file);
  e.setLineNumber(line);
  throw &e;
}

[[noreturn]] inline void qorRaise(const QorMessageId& id, const QorString& argument,
                                  const char* file, QorLong line) {
  QorException& e = QorException::get(id, argument, 1);
  e.setFileName(file);
  e.setLineNumber(line);
  throw &e;
}

#define QOR_RAISE(id) qorRaise((id), __FILE__, __LINE__)
#define QOR_RAISE_ARG(id, argument) qorRaise((id), (argument), __FILE__, __LINE__)
