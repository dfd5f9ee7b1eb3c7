// The settings hosts take as text: channel values and NAME=VALUE lists.
#include <cmath>
#include <cstdlib>
#include <locale>
#include <sstream>

#include "Veltrane/Host.h"

namespace veltrane {

namespace {

Error badText(const std::string& what, const std::string& text, const char* rule) {
  return hostError("badParamValueE", what + " \"" + text + "\": " + rule, __FILE__, __LINE__);
}

// Strips spaces and tabs only, so a line break stays; text of nothing else comes back empty.
std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A finite number in the C locale's form, whatever the process's locale.
bool finiteNumber(const std::string& text, double& number) {
  if (text.empty()) return false;
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  in >> number;
  // The whole text must be the number: "1.5x" leaves an x to peek at and is refused. fail() is
  // asked first, since peek() at the end of the text can set the fail bit itself.
  return !in.fail() && in.peek() == std::char_traits<char>::eof() && std::isfinite(number);
}

}  // namespace

std::vector<float> parseChannelValues(const std::string& text, const std::string& what) {
  std::vector<float> values;
  std::string list = trimmed(text);
  // Blank text means no values, but "<>" passes here and is refused below as an empty number.
  if (list.empty()) return values;
  if (list.front() == '<' && list.back() == '>') list = list.substr(1, list.size() - 2);
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    double number = 0;
    // Without a further comma, npos - start is longer than the rest, and substr() stops at the
    // end. The bound lies just under the largest float, so the cast below stays finite.
    if (!finiteNumber(trimmed(list.substr(start, comma - start)), number) ||
        std::fabs(number) > 3.4e38)
      throw badText(what, text, "takes one finite number for all channels or one a channel (G,G,G)");
    values.push_back(static_cast<float>(number));
    if (comma == std::string::npos) return values;
    // After a trailing comma, as in "1,", start equals the size and the empty last item is
    // refused.
    start = comma + 1;
  }
}

std::pair<std::string, std::string> parseAssignment(const std::string& text,
                                                    const std::string& what) {
  // The first '=' splits, so "A=B=C" gives "A" and "B=C"; "A=" gives an empty value.
  const size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0) throw badText(what, text, "takes NAME=VALUE");
  return {text.substr(0, equals), text.substr(equals + 1)};
}

std::vector<std::pair<std::string, std::string>> parseAssignments(const std::string& text,
                                                                  const std::string& what) {
  std::vector<std::pair<std::string, std::string>> assignments;
  if (text.empty()) return assignments;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string setting = text.substr(start, comma - start);
    // Checked ahead of parseAssignment() so that the error quotes the whole list. A value cannot
    // hold a comma: "A=1,2" fails at "2".
    if (setting.empty() || setting.find('=') == std::string::npos || setting.front() == '=')
      throw badText(what, text, "takes NAME=VALUE, separated by commas");
    assignments.push_back(parseAssignment(setting, what));
    if (comma == std::string::npos) return assignments;
    start = comma + 1;
  }
}

}  // namespace veltrane
