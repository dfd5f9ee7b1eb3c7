// The framework's exceptions, thrown and caught by pointer.
//
//   QorException& e = QorException::get(QorMessageId("fileNotFoundE", 0), name, 1);
//   e.setFileName(__FILE__);
//   e.setLineNumber(__LINE__);
//   throw &e;
//   ...
//   catch (QorException* e) { std::puts(e->message()); delete e; }
//
// Ownership: `get` allocates a new exception. It belongs to whoever catches it
// and does not throw it on; that code frees it with `delete` or hands it to
// the error handler, whose handleException takes it over and frees it. Code
// that only passes an exception through never touches it, so a module, which
// hands every exception it stops to the error handler, never deletes one.
//
// A cancellation (QorCancelEx) carries nothing and is one object owned by the
// framework: it is never freed by anybody who catches it.
#pragma once

#include "Platform/Export.h"
#include "Qor/Message.h"
#include "Qor/Types.h"

// A keyed framework error, thrown by pointer (ownership as above).
class QOR_API QorException {
public:
  // A new exception of message `id`, with `argument` for the text's
  // placeholder (none: empty) and a severity `level`; the caller throws it.
  static QorException& get(const QorMessageId& id, int level);
  static QorException& get(const QorMessageId& id, const QorString& argument, int level);
  virtual ~QorException();

  // The source file and line that raised it (QOR_RAISE sets both).
  void setFileName(const char* name) { file = name ? name : ""; }
  void setLineNumber(QorLong number) { line = number; }

  // What it was made with: the message, its key ("noCameraE"), the
  // argument, the level, and the source file and line set since.
  const QorMessageId& messageId() const { return id; }
  const char* key() const { return id.key(); }
  const QorString& argument() const { return argumentText; }
  int level() const { return levelValue; }
  const char* fileName() const { return file; }
  QorLong lineNumber() const { return line; }
  // The message text with the argument filled in.
  CString message() const;

private:
  QorException(const QorMessageId& id, const QorString& argument, int level);

  QorMessageId id;
  QorString argumentText;
  int levelValue;
  CString file;
  QorLong line = 0;
};

// The cancellation a host's frame callback throws (by pointer) to end a
// grab; a driver's grabFrames catches it and freezes.
class QOR_API QorCancelEx {
public:
  // The framework's one cancellation object.
  static QorCancelEx& get();
  virtual ~QorCancelEx();

private:
  QorCancelEx() = default;
};
