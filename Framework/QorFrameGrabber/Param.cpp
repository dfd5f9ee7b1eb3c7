#include "Qor/Param.h"

#include <charconv>
#include <string>
#include <system_error>

#include "Qor/Raise.h"

QorParam::~QorParam() = default;
QorIntParam::~QorIntParam() = default;
QorStringParam::~QorStringParam() = default;

int QorIntParam::setValue(const QorString& text) {
  // Strict: an optional sign and decimal digits, nothing around them, so that
  // " 30" or "30 px" in a camera file is reported instead of half-read.
  const std::string& digits = text.string().str();
  const char* first = digits.data();
  const char* last = first + digits.size();
  if (last - first > 1 && *first == '+' && first[1] != '-') ++first;  // from_chars takes no "+"
  QorLong parsed = 0;
  std::from_chars_result read = std::from_chars(first, last, parsed);
  if (first == last || read.ec != std::errc() || read.ptr != last)
    QOR_RAISE_ARG(QorMessageId("badParamValueE", 0),
                  QorString(name().string() + " = \"" + text.string() + "\" is not a 32-bit integer"));
  number = parsed;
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
