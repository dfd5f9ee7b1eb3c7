#include "Qor/Param.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "Qor/Raise.h"

QorParam::~QorParam() = default;
QorIntParam::~QorIntParam() = default;
QorStringParam::~QorStringParam() = default;

int QorIntParam::setValue(const QorString& text) {
  const char* digits = text.c_str();
  char* end = nullptr;
  errno = 0;
  long long parsed = std::strtoll(digits, &end, 10);
  bool whole = end != digits && *end == '\0' && errno == 0;
  if (!whole || parsed < INT32_MIN || parsed > INT32_MAX)
    QOR_RAISE_ARG(QorMessageId("badParamValueE", 0),
                  QorString(name().string() + " = \"" + text.string() + "\" is not a 32-bit integer"));
  number = static_cast<QorLong>(parsed);
  return 1;
}

void QorIntParam::getValue(QorString& text) { text = QorString(std::to_string(number).c_str()); }

QorParam& QorIntParam::clone() { return *new QorIntParam(name(), number); }

int QorStringParam::setValue(const QorString& value) {
  text = value;
  return 1;
}

void QorStringParam::getValue(QorString& value) { value = text; }

QorParam& QorStringParam::clone() { return *new QorStringParam(name(), text); }
