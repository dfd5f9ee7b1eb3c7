/*
 * Gives an object a name, as plain text or looked up by message id, and calls onNameChange last,
 * once both fields are stored.
 */
#include "Qor/NamedObject.h"

#include "ProbePoint.h"

QorNamedObject::QorNamedObject() = default;

void QorNamedObject::setName(const QorString& name) {
  nameText = name;
  nameKey = QorMessageId("", 0);
  onNameChange(nameText);
}

void QorNamedObject::setNameId(const QorMessageId& id) {
  QOR_PROBE("setNameId", id.key());
  nameText = QorString(QorMessages::text(id.key()));
  nameKey = id;
  onNameChange(nameText);
}

void QorNamedObject::onNameChange(QorString) {}
void QorNamedObject::serialize(QorArchive&) {}
