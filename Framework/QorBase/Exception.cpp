#include "Qor/Exception.h"

QorException::QorException(const QorMessageId& id, const QorString& argument, int level)
    : id(id), argumentText(argument), levelValue(level) {}

// Out of line, so that the library holds the one type identity that the host
// and every module catch.
QorException::~QorException() = default;

QorException& QorException::get(const QorMessageId& id, int level) {
  return *new QorException(id, QorString(), level);
}

QorException& QorException::get(const QorMessageId& id, const QorString& argument, int level) {
  return *new QorException(id, argument, level);
}

CString QorException::message() const { return QorMessages::format(id.key(), argumentText); }

QorCancelEx& QorCancelEx::get() {
  static QorCancelEx cancellation;
  return cancellation;
}

QorCancelEx::~QorCancelEx() = default;
