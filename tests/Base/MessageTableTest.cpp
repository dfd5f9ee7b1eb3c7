// The message lookup with joined tables: what a module or a host adds is
// found while it is joined and gone after, and never changes a framework text.
#include <gtest/gtest.h>

#include "Qor/Message.h"

namespace {
const QorMessageText kFirst[] = {
    {"myCamS", "My camera"},
    {"sharedE", "first: %1"},
    {"negativeSizeE", "a module's own negative size"},
    {nullptr, nullptr},
};
const QorMessageText kSecond[] = {
    {"sharedE", "second: %1"},
    {"otherCamS", "Other camera"},
    {nullptr, nullptr},
};

// Catches a table found after it left, a later table winning over an earlier
// one or over the framework, and a leave that takes out the wrong table.
TEST(MessageTableTest, JoinedTablesAreFoundInOrderUntilTheyLeave) {
  const char* const frameworkText = QorMessages::text("negativeSizeE");
  EXPECT_STREQ("myCamS", QorMessages::text("myCamS"));

  QorMessages::join(kFirst);
  QorMessages::join(kSecond);
  EXPECT_STREQ("My camera", QorMessages::text("myCamS"));
  EXPECT_STREQ("Other camera", QorMessages::text("otherCamS"));
  EXPECT_STREQ("first: x", QorMessages::format("sharedE", "x"));
  EXPECT_STREQ(frameworkText, QorMessages::text("negativeSizeE"));

  QorMessages::leave(kFirst);
  EXPECT_STREQ("myCamS", QorMessages::text("myCamS"));
  EXPECT_STREQ("second: x", QorMessages::format("sharedE", "x"));
  EXPECT_STREQ("Other camera", QorMessages::text("otherCamS"));

  QorMessages::leave(kSecond);
  QorMessages::leave(kSecond);  // a second leave finds nothing to take out
  QorMessages::join(nullptr);
  EXPECT_STREQ("otherCamS", QorMessages::text("otherCamS"));
  EXPECT_STREQ(frameworkText, QorMessages::text("negativeSizeE"));
}
}  // namespace
