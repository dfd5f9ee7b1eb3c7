// The framework's string: 8-bit text over the class library's CString, on
// which paths are joined.
//
//   QorString path(QorBaseEnv::veltranePath().string() + "/Images/" + name.string());
//   std::FILE* f = std::fopen(path, "rb");
#pragma once

#include "Platform/CString.h"
#include "Platform/Export.h"

class QOR_API QorString {
public:
  // Empty, or a copy of `text` (a null pointer: empty).
  QorString() = default;
  QorString(const char* text) : text(text) {}
  QorString(const CString& text) : text(text) {}

  // The text, as the class library's string or as C text valid until the
  // string changes or ends.
  const CString& string() const { return text; }
  CString& string() { return text; }
  const char* c_str() const { return text; }
  operator const char*() const { return text; }
  // 1 when the text is empty.
  int isEmpty() const { return text.IsEmpty(); }

  // Byte for byte.
  friend bool operator==(const QorString& a, const QorString& b) { return a.text == b.text; }

private:
  CString text;
};
