// Message identifiers and the framework's message table. A message key is 8-bit
// text with a one-letter suffix by kind: "E" for errors ("fileNotFoundE"), "S"
// for display strings ("sample1S"). Texts may hold "%1", where an exception's
// argument is filled in. A key without a text shows the key itself.
//
//   QorMessageId id("fileNotFoundE", 0);
//   QorMessages::text(id.key());   // "test image file not found: %1"
//
// The framework's table holds its own keys. A module carries the texts of its
// keys (its display name, its errors) in a table of its own, which the loader
// joins to the lookup while the module is loaded:
//
//   QOR_MODULE_MESSAGES = {{"myCamS", "My camera"}, {nullptr, nullptr}};
//
// A host joins its table with QorMessages::join.
#pragma once

#include "Platform/Export.h"
#include "Qor/String.h"

// A message by its key ("noCameraE"), whose text the tables give
// (QorMessages::text), and a number carried beside it (0 for every message
// here).
class QOR_API QorMessageId {
public:
  // Keeps a copy of `key`.
  QorMessageId(const char* key, int number) : keyText(key), numberValue(number) {}

  // The key and the number it was made with.
  const char* key() const { return keyText; }
  int number() const { return numberValue; }

private:
  CString keyText;
  int numberValue;
};

// One row of a message table; a table ends with a row whose key is null.
struct QorMessageText {
  const char* key;   // "myCamKindE"; null ends the table
  const char* text;  // its text; "%1" stands for the argument
};

// A module's message table, found by name (QorModuleMessages) when the module
// is loaded. Optional; the module's CMake function exports it.
#define QOR_MODULE_MESSAGES extern "C" QOR_API const QorMessageText QorModuleMessages[]

namespace QorMessages {
// The text behind `key`, or `key` itself when no table has one. The
// framework's table is looked in first, then the joined tables in the order
// they were joined, so a joined table never changes a framework text. The
// text lives as long as its table stays joined.
QOR_API const char* text(const char* key);
// `key`'s text with every "%1" replaced by `argument`.
QOR_API CString format(const char* key, const char* argument);
// Adds `table` to the lookup until leave(table); it must stay valid until
// then. A null table is ignored.
QOR_API void join(const QorMessageText* table);
QOR_API void leave(const QorMessageText* table);
}  // namespace QorMessages

// The framework's predefined messages raised by the core containers.
struct QorBaseStringTable {
  QorMessageId msgNegativeSize{"negativeSizeE", 0};        // a negative count or size
  QorMessageId msgIndexOutOfRange{"indexOutOfRangeE", 0};  // an index outside its range
  QorMessageId msgStaticObject{"staticObjectE", 0};        // a static object where a counted one must be
  QorMessageId msgNullReference{"nullReferenceE", 0};      // use of an empty smart pointer
  QorMessageId msgStampMismatch{"stampMismatchE", 0};      // use of an object that is gone
};

QOR_API const QorBaseStringTable& QorBaseStrings();
