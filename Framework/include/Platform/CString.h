// An 8-bit text string with concatenation, standing in for the class library's
// CString.
//
//   CString root("/opt/veltrane");
//   CString path = root + "/Drivers/Sample/Sample.cam";
//   std::fputs(path, stdout);
#pragma once

#include <string>

#include "Platform/Export.h"

// Holds its text in one std::string; a null C pointer given to the one-argument constructor, +=, +
// or == counts as empty text.
class QOR_API CString {
public:
  // Empty; a copy of `text` (null: empty), of its first `length` bytes, or
  // `text` itself.
  CString() = default;
  CString(const char* text) : chars(text ? text : "") {}
  // Copies exactly `length` characters, zeros included, so `text` must have that many and `length`
  // must not be negative.
  CString(const char* text, int length) : chars(text, static_cast<size_t>(length)) {}
  explicit CString(std::string text) : chars(std::move(text)) {}

  // The length in bytes, and whether it is 0.
  int GetLength() const { return static_cast<int>(chars.size()); }
  bool IsEmpty() const { return chars.empty(); }
  // The text, valid until the string changes or ends.
  operator const char*() const { return chars.c_str(); }
  const std::string& str() const { return chars; }

  // Appends; a null `other` appends nothing.
  CString& operator+=(const CString& other) { chars += other.chars; return *this; }
  CString& operator+=(const char* other) { chars += other ? other : ""; return *this; }

  // Concatenation and comparison byte for byte; a null text is empty.
  friend CString operator+(const CString& a, const CString& b) { return CString(a.chars + b.chars); }
  friend CString operator+(const CString& a, const char* b) { return CString(a.chars + (b ? b : "")); }
  friend CString operator+(const char* a, const CString& b) { return CString((a ? a : "") + b.chars); }
  friend bool operator==(const CString& a, const CString& b) { return a.chars == b.chars; }
  // A null `b` equals an empty string.
  friend bool operator==(const CString& a, const char* b) { return a.chars == (b ? b : ""); }

private:
  std::string chars;
};
