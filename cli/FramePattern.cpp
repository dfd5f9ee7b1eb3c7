#include "FramePattern.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

std::string framePatternProblem(const std::string& pattern) {
  int conversions = 0;
  for (size_t at = 0; at < pattern.size(); ++at) {
    if (pattern[at] != '%') continue;
    if (at + 1 < pattern.size() && pattern[at + 1] == '%') {
      ++at;
      continue;
    }
    const size_t start = at++;
    while (at < pattern.size() && std::strchr("-+ #0", pattern[at]) != nullptr) ++at;
    const size_t widthStart = at;
    while (at < pattern.size() && pattern[at] >= '0' && pattern[at] <= '9') ++at;
    size_t digits = at - widthStart;
    if (at < pattern.size() && pattern[at] == '.') {
      const size_t precisionStart = ++at;
      while (at < pattern.size() && pattern[at] >= '0' && pattern[at] <= '9') ++at;
      digits = std::max(digits, at - precisionStart);
    }
    // Built from lvalues: GCC 12 warns falsely (-Wrestrict) on literal + temporary.
    const std::string spec = pattern.substr(start, at + 1 - start);
    if (digits > 2) return "\"" + spec + "\" is wider than 99 digits";
    // snprintf below is handed the pattern itself, so anything but a plain int
    // conversion would read an argument that is not there.
    if (at >= pattern.size() || std::strchr("diouxX", pattern[at]) == nullptr)
      return "\"" + spec +
             "\" is not an integer conversion (use one of %d, %i, %o, %u, %x, %X, e.g. %03d)";
    ++conversions;
  }
  if (conversions == 0)
    return "has no integer conversion for the frame number (e.g. out/frame%03d.png)";
  if (conversions > 1) return "has more than one conversion; the frame number needs exactly one";
  return "";
}

std::string framePatternFile(const std::string& pattern, int index) {
  const int length = std::snprintf(nullptr, 0, pattern.c_str(), index);
  std::vector<char> file(static_cast<size_t>(length) + 1);
  std::snprintf(file.data(), file.size(), pattern.c_str(), index);
  return std::string(file.data(), static_cast<size_t>(length));
}
