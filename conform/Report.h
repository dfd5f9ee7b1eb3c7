// The kit's results as the console lines and the JUnit XML file give them.
//
//   ConformResult r{.check = "grab.cancel", .subject = "My driver / Mono", .kind = Verdict::failed,
//   ...}; std::puts(consoleLine(r).c_str());   // "FAIL grab.cancel [My driver / Mono]: ..."
//   writeJUnit("results.xml", results);
#pragma once

#include <string>
#include <vector>

#include "Checks.h"

struct ConformResult {
  std::string check;
  std::string subject;  // "module", "driver" or "driver / camera"
  Verdict::Kind kind = Verdict::passed;
  std::string text;
  double seconds = 0;
  std::string output;  // what the check's process wrote
};

// "PASS NAME [SUBJECT]", "FAIL NAME [SUBJECT]: TEXT" or "SKIP NAME [SUBJECT]: TEXT",
// each on one line (line breaks in names and texts become spaces).
std::string consoleLine(const ConformResult& result);
// "N passed, N failed, N skipped".
std::string summaryLine(const std::vector<ConformResult>& results);

// The text as XML character data or attribute value: markup escaped, bytes
// that are no UTF-8 and characters XML 1.0 does not allow replaced by U+FFFD.
std::string xmlEscaped(const std::string& text);
// Writes the results as JUnit XML: one testsuite per subject, one testcase per
// check. "writeFileE" naming the file when it cannot be written.
void writeJUnit(const std::string& file, const std::vector<ConformResult>& results);
