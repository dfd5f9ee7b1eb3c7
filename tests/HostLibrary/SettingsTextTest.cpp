// Channel values and NAME=VALUE lists as hosts take them in text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Veltrane/Host.h"

namespace {

TEST(SettingsText, ChannelValues) {
  struct Case {
    const char* text;
    std::vector<float> values;
  };
  // Every expected value is exactly representable as a float, so whole vectors compare with == and
  // need no tolerance. Empty text gives no values, and the angle brackets and the blanks around
  // numbers leave no trace in the result.
  const Case accepted[] = {
      {"", {}},
      {"2", {2}},
      {"1,2.5,-3", {1, 2.5f, -3}},
      {"<1.0, 2.0, 1.0>", {1, 2, 1}},
      {"< 1.5 >", {1.5f}},
      {" 0.25 ", {0.25f}},
      {"1e2", {100}},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.values, veltrane::parseChannelValues(c.text, "gain"));
  }
  // Several of these are numbers to strtof or strtod: nan, inf and hexadecimal 0x10 parse there,
  // and 1e39 fits a double but passes float's largest value, about 3.4e38. Empty brackets are
  // refused although empty text is accepted above.
  for (const char* text : {"abc", "nan", "inf", "-inf", "1,inf,1", "1,,1", "1,", ",1", "2x",
                           "<1, 2", "1e39", "0x10", "<>"}) {
    SCOPED_TRACE(text);
    try {
      veltrane::parseChannelValues(text, "veltranesrc gain");
      ADD_FAILURE() << "accepted";
    } catch (const veltrane::Error& error) {
      EXPECT_EQ("badParamValueE", error.key());
      // The second argument labels the message, followed by the whole text in quotes: for 2x it
      // must hold veltranesrc gain "2x".
      EXPECT_NE(std::string::npos,
                error.text().find("veltranesrc gain \"" + std::string(text) + "\""))
          << error.text();
    }
  }
}

TEST(SettingsText, Assignments) {
  using List = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(List{}, veltrane::parseAssignments("", "parameters"));
  EXPECT_EQ((List{{"Speed", "200"}, {"File", "other.raw"}, {"Header", ""}}),
            veltrane::parseAssignments("Speed=200,File=other.raw,Header=", "parameters"));
  // The first = ends the name, so A=b=c gives A the value b=c.
  EXPECT_EQ((List{{"A", "b=c"}}), veltrane::parseAssignments("A=b=c", "parameters"));
  // In turn: no =, an empty name, and an empty item after or before a comma.
  for (const char* text : {"Speed", "=5", "Speed=1,", ",Speed=1"}) {
    SCOPED_TRACE(text);
    try {
      veltrane::parseAssignments(text, "veltranesrc parameters");
      ADD_FAILURE() << "accepted";
    } catch (const veltrane::Error& error) {
      EXPECT_EQ("badParamValueE", error.key());
      EXPECT_NE(std::string::npos, error.text().find("veltranesrc parameters")) << error.text();
    }
  }
  // One assignment, as the command line's --set takes it: commas belong to the value.
  EXPECT_EQ((std::pair<std::string, std::string>{"File", "a,b=c.raw"}),
            veltrane::parseAssignment("File=a,b=c.raw", "--set"));
  // Empty text is refused here, whereas parseAssignments() takes it as an empty list.
  for (const char* text : {"", "Speed", "=5"}) {
    SCOPED_TRACE(text);
    try {
      veltrane::parseAssignment(text, "--set");
      ADD_FAILURE() << "accepted";
    } catch (const veltrane::Error& error) {
      EXPECT_EQ("badParamValueE", error.key());
      EXPECT_NE(std::string::npos, error.text().find("--set \"" + std::string(text) + "\""))
          << error.text();
    }
  }
}

}  // namespace
