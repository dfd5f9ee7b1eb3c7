// The JUnit file's escaping: any text a driver or camera name may hold
// becomes well-formed XML 1.0.
#include <gtest/gtest.h>

#include "Report.h"

namespace {
TEST(ReportTest, XmlEscapingKeepsTextAndReplacesWhatXmlCannotHold) {
  const struct {
    std::string text;
    std::string escaped;
  } kCases[] = {
      {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&apos;"},
      {"line\nnext\ttab", "line&#10;next&#9;tab"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC"},  // UTF-8 stays
      {std::string("nul\0bell\x07", 9),
       "nul\xEF\xBF\xBD"
       "bell\xEF\xBF\xBD"},
      {"latin-1 \xE9t\xE9", "latin-1 \xEF\xBF\xBDt\xEF\xBF\xBD"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.escaped, xmlEscaped(c.text));
  }
}

}  // namespace
