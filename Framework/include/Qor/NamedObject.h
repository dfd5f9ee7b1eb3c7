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

// A display name and the key it came from (see the top of this file).
class QOR_API QorNamedObject {
public:
  QorNamedObject();

  // The display name; empty until set.
  QorString& name() { return nameText; }
  const QorString& name() const { return nameText; }
  // The key the name was last set from; empty when it was set directly.
  const QorMessageId& nameId() const { return nameKey; }
  // Sets the name directly, or to the text of `id`'s key (the key itself
  // where no table has one); either calls onNameChange.
  void setName(const QorString& name);
  void setNameId(const QorMessageId& id);

  // Called with the new name after every setName and setNameId; the base
  // does nothing.
  virtual void onNameChange(QorString name);
  // The base writes and reads nothing: the name is not archived.
  virtual void serialize(QorArchive& archive);

protected:
  ~QorNamedObject() = default;

private:
  QorString nameText;
  QorMessageId nameKey{"", 0};
};
