// The second base of acquisitions and cameras: a display name, given directly
// or through a message key whose text becomes the name.
//
//   driver.setNameId(QorMessageId("sample1S", 0));
//   driver.name();   // the text of "sample1S"
#pragma once

#include "Platform/Export.h"
#include "Qor/Message.h"
#include "Qor/String.h"

class QorArchive;

class QOR_API QorNamedObject {
public:
  QorNamedObject();

  QorString& name() { return nameText; }
  const QorString& name() const { return nameText; }
  // The key the name was last set from; empty when it was set directly.
  const QorMessageId& nameId() const { return nameKey; }
  void setName(const QorString& name);
  void setNameId(const QorMessageId& id);

  virtual void onNameChange(QorString name);
  virtual void serialize(QorArchive& archive);

protected:
  ~QorNamedObject() = default;

private:
  QorString nameText;
  QorMessageId nameKey{"", 0};
};
