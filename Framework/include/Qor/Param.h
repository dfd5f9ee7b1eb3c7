// Camera parameters: named values a driver declares and every camera carries a
// copy of.
//
//   acquisition.addCamParameter(*new QorIntParam(QorString("Speed"), 0));
//   QorIntParam& speed = dynamic_cast<QorIntParam&>(camera.getParam("Speed"));
//   speed.setValue("30");   // refuses text that is not an integer
#pragma once

#include "Platform/Export.h"
#include "Qor/Object.h"
#include "Qor/String.h"
#include "Qor/Types.h"

class QOR_API QorParam : public QorObject {
public:
  ~QorParam() override;

  // As declared; a camera definition file's key for it.
  const QorString& name() const { return paramName; }

  // Sets the value from text; refuses text of the wrong form with
  // "badParamValueE" naming the parameter and the text. Returns 1.
  virtual int setValue(const QorString& text) = 0;
  virtual void getValue(QorString& text) = 0;
  // A new parameter of the same kind, name and value, allocated with the
  // framework's allocator and not yet counted.
  virtual QorParam& clone() = 0;

protected:
  // A parameter is one of the kinds below.
  explicit QorParam(const QorString& name) : paramName(name) {}

private:
  QorString paramName;
};

// An integer parameter ("Speed"): setValue takes decimal text in the
// framework's 32-bit range.
class QOR_API QorIntParam : public QorParam {
public:
  // `name` with `value` until set.
  QorIntParam(const QorString& name, QorLong value) : QorParam(name), number(value) {}
  ~QorIntParam() override;

  // The value now.
  QorLong value() const { return number; }
  // QorParam's operations, for an integer.
  int setValue(const QorString& text) override;
  void getValue(QorString& text) override;
  QorParam& clone() override;

private:
  QorLong number;
};

// A text parameter ("File"): setValue takes any text.
class QOR_API QorStringParam : public QorParam {
public:
  // `name` with `value` until set.
  QorStringParam(const QorString& name, QorString value) : QorParam(name), text(value) {}
  ~QorStringParam() override;

  // The value now.
  QorString value() const { return text; }
  // QorParam's operations, for text.
  int setValue(const QorString& value) override;
  void getValue(QorString& value) override;
  QorParam& clone() override;

private:
  QorString text;
};
