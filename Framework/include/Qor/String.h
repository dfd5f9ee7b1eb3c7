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
  QorString() = default;
  QorString(const char* text) : text(text) {}
  QorString(const CString& text) : text(text) {}

  const CString& string() const { return text; }
  CString& string() { return text; }
  const char* c_str() const { return text; }
  operator const char*() const { return text; }
  int isEmpty() const { return text.IsEmpty(); }

  friend bool operator==(const QorString& a, const QorString& b) { return a.text == b.text; }

private:
  CString text;
};
