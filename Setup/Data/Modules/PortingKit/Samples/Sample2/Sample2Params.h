// The sensor simulator's parameters: each has a kind (integer, number or
// choice), a default and a range, and refuses a value outside it when it is
// set (from the camera definition file or by a host) with "badParamValueE"
// naming the parameter, the value and what it may be; a refused value leaves
// the parameter as it was. Numbers and choices are text parameters to hosts.
//
//   driver.addCamParameter(*new QorRangedIntParam("ExposureTime", 10000, 1, 10000000));
//   driver.addCamParameter(*new QorChoiceParam("Noise", "on", {"on", "off"}));
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Qor/Param.h"

class QorRangedIntParam : public QorIntParam {
public:
  QorRangedIntParam(const char* name, QorLong value, QorLong lowest, QorLong highest);
  int setValue(const QorString& text) override;
  QorParam& clone() override;

private:
  QorLong lowest, highest;
};

// A decimal number, kept as the text it was given.
class QorNumberParam : public QorStringParam {
public:
  QorNumberParam(const char* name, const char* value, double lowest, double highest);
  int setValue(const QorString& text) override;
  QorParam& clone() override;
  double number() const { return parsed; }

private:
  double lowest, highest;
  double parsed = 0.0;
};

class QorChoiceParam : public QorStringParam {
public:
  QorChoiceParam(const char* name, const char* value, std::vector<std::string> choices);
  int setValue(const QorString& text) override;
  QorParam& clone() override;
  // The value's place among the choices, from 0.
  int index() const { return chosen; }

private:
  std::vector<std::string> choices;
  int chosen = 0;
};

// Software triggers: every write of the parameter (any integer) is one
// trigger, counted until a frame takes it. The count is shared by the
// parameter's clones (every camera of one driver) and may be written from any
// thread while a frame waits for it.
struct QorTriggerCount {
  std::mutex mutex;
  std::condition_variable changed;
  long pending = 0;
  // Set by freeze(), cleared when acquisition starts: a waiting frame gives up.
  bool frozen = false;
};

class QorTriggerParam : public QorIntParam {
public:
  QorTriggerParam(const char* name, std::shared_ptr<QorTriggerCount> count);
  int setValue(const QorString& text) override;
  QorParam& clone() override;

private:
  std::shared_ptr<QorTriggerCount> count;
};
