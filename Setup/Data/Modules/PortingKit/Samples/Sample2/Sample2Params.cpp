/*
 * Gives the driver parameters that check a text before accepting it: ranged integers, ranged
 * decimal numbers, named choices and a software trigger. A refused range, number or choice raises
 * an error that names the allowed values and leaves the earlier value in place. Numbers and
 * choices keep a parsed form beside the text, so frames read them without parsing. A write to the
 * trigger raises a count shared with the waiting driver.
 */
#include "Sample2Params.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "Qor/Raise.h"

namespace {
[[noreturn]] void refuse(const QorString& name, const QorString& text, const std::string& allowed,
                         const char* file, QorLong line) {
  qorRaise(QorMessageId("badParamValueE", 0),
           QorString(CString(name.string().str() + " = \"" + text.string().str() + "\": " + allowed)),
           file, line);
}

// to_chars writes the shortest text that reads back as the same value, such as 0.01, and adds no
// terminator, so the string is built from the end pointer.
std::string shortNumber(double value) {
  char text[32];
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

// The whole text as a finite decimal number, or false.
bool parseNumber(const std::string& text, double& value) {
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars does not take a leading plus sign, so it is skipped here.
  if (first != last && *first == '+') ++first;
  const std::from_chars_result read = std::from_chars(first, last, value);
  // Reading must end at the last character, which refuses "1.5x". from_chars accepts "inf" and
  // "nan", so finiteness is tested separately.
  return first != last && read.ec == std::errc() && read.ptr == last && std::isfinite(value);
}
}  // namespace

QorRangedIntParam::QorRangedIntParam(const char* name, QorLong value, QorLong lowest, QorLong highest)
    : QorIntParam(QorString(name), value), lowest(lowest), highest(highest) {}

int QorRangedIntParam::setValue(const QorString& text) {
  // The base class parses and stores in one step, so the range can be tested only afterwards, and
  // the old value is put back before the refusal.
  const QorLong before = value();
  QorIntParam::setValue(text);
  if (value() < lowest || value() > highest) {
    QorIntParam::setValue(QorString(CString(std::to_string(before))));
    refuse(name(), text,
           "an integer from " + std::to_string(lowest) + " to " + std::to_string(highest), __FILE__,
           __LINE__);
  }
  return 1;
}

QorParam& QorRangedIntParam::clone() {
  return *new QorRangedIntParam(name().c_str(), value(), lowest, highest);
}

QorNumberParam::QorNumberParam(const char* name, const char* value, double lowest, double highest)
    : QorStringParam(QorString(name), QorString(value)), lowest(lowest), highest(highest) {
  parseNumber(value, parsed);
}

int QorNumberParam::setValue(const QorString& text) {
  double parsed = 0.0;
  if (!parseNumber(text.string().str(), parsed) || parsed < lowest || parsed > highest)
    refuse(name(), text, "a number from " + shortNumber(lowest) + " to " + shortNumber(highest),
           __FILE__, __LINE__);
  // Text and number are replaced only after both checks have passed, so they always describe the
  // same value.
  QorStringParam::setValue(text);
  this->parsed = parsed;
  return 1;
}

QorParam& QorNumberParam::clone() {
  return *new QorNumberParam(name().c_str(), value().c_str(), lowest, highest);
}

QorChoiceParam::QorChoiceParam(const char* name, const char* value, std::vector<std::string> choices)
    : QorStringParam(QorString(name), QorString(value)), choices(std::move(choices)) {
  // Searches this->choices because the argument of the same name has been moved from.
  for (size_t i = 0; i < this->choices.size(); ++i)
    if (this->choices[i] == value) chosen = static_cast<int>(i);
}

int QorChoiceParam::setValue(const QorString& text) {
  // The match is exact, including case. The index stored is what the driver compares, so it must
  // change together with the text.
  for (size_t i = 0; i < choices.size(); ++i)
    if (choices[i] == text.string().str()) {
      chosen = static_cast<int>(i);
      return QorStringParam::setValue(text);
    }
  std::string allowed = "one of";
  for (const std::string& choice : choices) allowed += " " + choice;
  refuse(name(), text, allowed, __FILE__, __LINE__);
}

QorParam& QorChoiceParam::clone() {
  return *new QorChoiceParam(name().c_str(), value().c_str(), choices);
}

QorTriggerParam::QorTriggerParam(const char* name, std::shared_ptr<QorTriggerCount> count)
    : QorIntParam(QorString(name), 0), count(std::move(count)) {}

int QorTriggerParam::setValue(const QorString& text) {
  // Each accepted write counts as one trigger, whatever its number. If the base class throws on
  // the text, nothing is counted.
  QorIntParam::setValue(text);
  {
    std::lock_guard<std::mutex> hold(count->mutex);
    ++count->pending;
  }
  count->changed.notify_all();
  return 1;
}

// The copy shares the same count, so a write to any copy reaches the one driver that waits on it.
QorParam& QorTriggerParam::clone() { return *new QorTriggerParam(name().c_str(), count); }
