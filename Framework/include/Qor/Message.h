// Message identifiers and the framework's message table. A message key is 8-bit
// text with a one-letter suffix by kind: "E" for errors ("fileNotFoundE"), "S"
// for display strings ("sample1S"). Texts may hold "%1", where an exception's
// argument is filled in. A key without a text shows the key itself.
//
//   QorMessageId id("fileNotFoundE", 0);
//   QorMessages::text(id.key());   // "test image file not found: %1"
#pragma once

#include "Platform/Export.h"
#include "Qor/String.h"

class QOR_API QorMessageId {
public:
  QorMessageId(const char* key, int number) : keyText(key), numberValue(number) {}

  const char* key() const { return keyText; }
  int number() const { return numberValue; }

private:
  CString keyText;
  int numberValue;
};

namespace QorMessages {
// The text behind `key`, or `key` itself when the table has none.
QOR_API const char* text(const char* key);
// `key`'s text with every "%1" replaced by `argument`.
QOR_API CString format(const char* key, const char* argument);
}  // namespace QorMessages

// The framework's predefined messages raised by the core containers.
struct QorBaseStringTable {
  QorMessageId msgNegativeSize{"negativeSizeE", 0};
  QorMessageId msgIndexOutOfRange{"indexOutOfRangeE", 0};
  QorMessageId msgStaticObject{"staticObjectE", 0};
  QorMessageId msgNullReference{"nullReferenceE", 0};
  QorMessageId msgStampMismatch{"stampMismatchE", 0};
};

QOR_API const QorBaseStringTable& QorBaseStrings();
