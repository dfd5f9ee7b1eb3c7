/*
 * Turns check results into console text and a JUnit XML document. The XML needs two passes: the
 * first counts per subject, because an opening tag carries the totals of what follows it, and the
 * second writes the cases grouped by subject. Names and texts from the results go through
 * xmlEscaped, which decodes them one UTF-8 sequence at a time. The document is complete in memory
 * before the file is opened.
 */
#include "Report.h"

#include <cstdio>
#include <fstream>
#include <map>

namespace {
std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

const char* word(Verdict::Kind kind) {
  switch (kind) {
    case Verdict::passed:
      return "PASS";
    case Verdict::failed:
      return "FAIL";
    case Verdict::skipped:
      return "SKIP";
  }
  return "?";
}

// The length of the UTF-8 sequence at `at` and its code point, or 0 when the
// bytes there are no valid sequence.
size_t utf8Sequence(const std::string& text, size_t at, unsigned long& point) {
  // char may be signed; without the cast, bytes from 0x80 up would be negative and the range tests
  // and shifts below would go wrong.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  // The leading one bits give the length: 0xC3 >> 5 is 6, so two bytes. A continuation byte such
  // as 0x80 matches no case and gives 0.
  size_t length = lead < 0x80           ? 1
                  : (lead >> 5) == 0x6  ? 2
                  : (lead >> 4) == 0xE  ? 3
                  : (lead >> 3) == 0x1E ? 4
                                        : 0;
  if (length == 0 || at + length > text.size()) return 0;
  // Keeps the payload bits of the lead byte. For C3 A9 the mask is 0x1F, leaving 3; the loop then
  // gives (3 << 6) | 0x29 = 0xE9.
  point = length == 1 ? lead : lead & (0xFF >> (length + 1));
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    point = (point << 6) | (byte(at + i) & 0x3F);
  }
  // Smallest code point that needs each length, indexed by length. It rejects overlong forms: C0
  // AF decodes to 0x2F, which is below 0x80 and belongs in one byte.
  static const unsigned long smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
    return 0;
  return length;
}

bool allowedInXml(unsigned long point) {
  // Needs no upper bound, because utf8Sequence has already refused anything above 0x10FFFF.
  return point == 0x9 || point == 0xA || point == 0xD || (point >= 0x20 && point <= 0xD7FF) ||
         (point >= 0xE000 && point <= 0xFFFD) || point >= 0x10000;
}

struct SuiteCounts {
  int tests = 0, failures = 0, skipped = 0;
  double seconds = 0;
};
}  // namespace

std::string consoleLine(const ConformResult& result) {
  std::string line =
      std::string(word(result.kind)) + " " + result.check + " [" + result.subject + "]";
  // A passed check's text is left out of the line.
  if (result.kind != Verdict::passed) line += ": " + result.text;
  return oneLine(line);
}

std::string summaryLine(const std::vector<ConformResult>& results) {
  // Indexed by Verdict::Kind, so the kinds have to keep the values 0 to 2; a further kind needs a
  // larger array.
  int counts[3] = {};
  for (const ConformResult& r : results) ++counts[r.kind];
  return std::to_string(counts[Verdict::passed]) + " passed, " +
         std::to_string(counts[Verdict::failed]) + " failed, " +
         std::to_string(counts[Verdict::skipped]) + " skipped";
}

std::string xmlEscaped(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    unsigned long point = 0;
    const size_t length = utf8Sequence(text, at, point);
    if (length == 0 || !allowedInXml(point)) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      // After an invalid byte, decoding resumes at the very next one, so valid text behind it
      // survives. A valid but forbidden character is replaced as a whole: the three bytes of
      // U+FFFE become one U+FFFD.
      at += length == 0 ? 1 : length;
      continue;
    }
    switch (point) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      // Kept as they are inside attribute values too.
      case '\n':
        // An XML parser turns a literal line break or tab in an attribute into a space; a
        // character reference keeps it.
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '\t':
        out += "&#9;";
        break;
      default:
        out.append(text, at, length);
    }
    at += length;
  }
  return out;
}

void writeJUnit(const std::string& file, const std::vector<ConformResult>& results) {
  std::vector<std::string> order;
  std::map<std::string, SuiteCounts> suites;
  for (const ConformResult& r : results) {
    // Looked up before operator[] below, which inserts the subject. `order` keeps the sequence of
    // first appearance, where the map alone would sort by name.
    if (suites.find(r.subject) == suites.end()) order.push_back(r.subject);
    SuiteCounts& counts = suites[r.subject];
    ++counts.tests;
    counts.failures += r.kind == Verdict::failed;
    counts.skipped += r.kind == Verdict::skipped;
    counts.seconds += r.seconds;
  }
  SuiteCounts total;
  for (const auto& [name, counts] : suites) {
    total.tests += counts.tests;
    total.failures += counts.failures;
    total.skipped += counts.skipped;
    total.seconds += counts.seconds;
  }
  auto seconds = [](double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", s);
    return std::string(text);
  };

  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += "<testsuites name=\"veltrane conform\" tests=\"" + std::to_string(total.tests) +
         "\" failures=\"" + std::to_string(total.failures) + "\" errors=\"0\" skipped=\"" +
         std::to_string(total.skipped) + "\" time=\"" + seconds(total.seconds) + "\">\n";
  for (const std::string& subject : order) {
    const SuiteCounts& counts = suites[subject];
    xml += "  <testsuite name=\"" + xmlEscaped(subject) + "\" tests=\"" +
           std::to_string(counts.tests) + "\" failures=\"" + std::to_string(counts.failures) +
           "\" errors=\"0\" skipped=\"" + std::to_string(counts.skipped) + "\" time=\"" +
           seconds(counts.seconds) + "\">\n";
    // Scans all results for each subject, so interleaved ones are still grouped: A, B, A gives
    // suite A with two cases, then B with one.
    for (const ConformResult& r : results) {
      if (r.subject != subject) continue;
      xml += "    <testcase name=\"" + xmlEscaped(r.check) + "\" classname=\"" +
             xmlEscaped(subject) + "\" time=\"" + seconds(r.seconds) + "\"";
      if (r.kind == Verdict::passed) {
        xml += "/>\n";
        continue;
      }
      xml += ">\n";
      if (r.kind == Verdict::skipped)
        xml += "      <skipped message=\"" + xmlEscaped(r.text) + "\"/>\n";
      else
        xml += "      <failure message=\"" + xmlEscaped(r.text) + "\">" + xmlEscaped(r.text) +
               "</failure>\n";
      // Reached by failed and skipped checks only; the output of a passed one is not written.
      if (!r.output.empty()) xml += "      <system-err>" + xmlEscaped(r.output) + "</system-err>\n";
      xml += "    </testcase>\n";
    }
    xml += "  </testsuite>\n";
  }
  xml += "</testsuites>\n";

  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << xml;
  // Closing flushes the buffer, so a write error that shows up only then is caught by the test
  // below, as is a failed open.
  out.close();
  if (!out) throw veltrane::hostError("writeFileE", file, __FILE__, __LINE__);
}
