// A flood of refused connections: one line a second for each reason, then
// one summary that says how many were held back and where they came from.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RefusalLines.h"

namespace {

const SbTime kStart(1000.0);
const char *const kReason = "the group keys differ";

TEST(RefusalLines, AFloodGivesOneLineASecondAndASummaryNamingWhoseConnections) {
  struct Case {
    const char *name;
    std::vector<std::string> heldBackFrom;  // refusals within the second
    const char *summary;
  } cases[] = {
      {"nothing held back", {}, nullptr},
      {"one computer, again and again",
       {"192.0.2.7:41000", "192.0.2.7:41000"},
       "Refused 2 more connection(s) from 192.0.2.7:41000: the group keys "
       "differ.\n"},
      {"several computers",
       {"192.0.2.7:41000", "192.0.2.8:41000", "192.0.2.7:41000"},
       "Refused 3 more connection(s) from 192.0.2.7:41000 and other "
       "computers: the group keys differ.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RefusalLines lines;
    EXPECT_TRUE(lines.mayPrint(kReason, "192.0.2.7:41000", kStart));
    // Another reason has its own second.
    EXPECT_TRUE(lines.mayPrint("the group has started", "192.0.2.9:41000",
                               kStart + SbTime(0.1)));
    for (const std::string &who : c.heldBackFrom)
      EXPECT_FALSE(lines.mayPrint(kReason, who, kStart + SbTime(0.5)));
    // Within the second no summary yet: more may come.
    EXPECT_TRUE(lines.heldBackLines(kStart + SbTime(0.9)).empty());
    const std::vector<std::string> after = lines.heldBackLines(kStart + SbTime(1.5));
    if (!c.summary) {
      EXPECT_TRUE(after.empty());
    } else {
      ASSERT_EQ(after.size(), 1u);
      EXPECT_EQ(after[0], c.summary);
    }
    // Told once; the next refusal after the second is printed again.
    EXPECT_TRUE(lines.heldBackLines(kStart + SbTime(3.0)).empty());
    EXPECT_TRUE(lines.mayPrint(kReason, "192.0.2.8:41000", kStart + SbTime(3.0)));
  }
}

// The layer passes on one refusal of a reason a second and counts the
// others into the next: those count here too, whether the one that carries
// them is printed or held back itself.
TEST(RefusalLines, RefusalsCountedByTheLayerAreInTheSummary) {
  RefusalLines lines;
  EXPECT_TRUE(lines.mayPrint(kReason, "192.0.2.7:41000", kStart, 1));
  EXPECT_FALSE(lines.mayPrint(kReason, "192.0.2.7:41001", kStart + SbTime(0.5), 40));
  std::vector<std::string> after = lines.heldBackLines(kStart + SbTime(1.5));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0],
            "Refused 40 more connection(s) from 192.0.2.7:41001 and other "
            "computers: the group keys differ.\n");
  // Printed itself, it still accounts for the 24 the layer held before it.
  EXPECT_TRUE(lines.mayPrint(kReason, "192.0.2.7:41002", kStart + SbTime(3.0), 25));
  after = lines.heldBackLines(kStart + SbTime(4.5));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].rfind("Refused 24 more connection(s) from 192.0.2.7:41002", 0), 0u)
      << after[0];
}

// A reason that ends with its own punctuation gets no second full stop.
TEST(RefusalLines, SummaryEndsWithOneStop) {
  RefusalLines lines;
  lines.mayPrint("is the address right?", "192.0.2.7:1", kStart);
  lines.mayPrint("is the address right?", "192.0.2.7:1", kStart);
  const std::vector<std::string> after = lines.heldBackLines(kStart + SbTime(2.0));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0],
            "Refused 1 more connection(s) from 192.0.2.7:1: is the address "
            "right?\n");
}

}  // namespace

namespace {

// A crowd that joins and leaves: the first lines of a second are printed,
// the rest are told in one line once the second is over; a quiet group
// prints every change.
TEST(MembershipLines, ACrowdGivesAFewLinesASecondAndOneSummary) {
  MembershipLines lines;
  const int free = MembershipLines::kLinesPerSecond;
  int printed = 0;
  // 300 computers join and leave again within half a second.
  for (int i = 0; i < 300; ++i) {
    const SbTime at = kStart + SbTime(0.5 * i / 600.0);
    printed += lines.mayPrint(true, 3, at);
    printed += lines.mayPrint(false, 2, at);
  }
  EXPECT_EQ(printed, free);
  EXPECT_EQ(lines.heldBackLine(kStart + SbTime(0.9)), "") << "the second is not over";
  const std::string summary = lines.heldBackLine(kStart + SbTime(1.2));
  EXPECT_EQ(summary, std::to_string(300 - free / 2) + " more computer(s) joined and " +
                         std::to_string(300 - free / 2) +
                         " left in the last second; the group has 2 computer(s).\n");
  EXPECT_EQ(lines.heldBackLine(kStart + SbTime(5.0)), "") << "told once";
  // Quiet again: each change is a line.
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(lines.mayPrint(i % 2 == 0, 3, kStart + SbTime(10.0 + 2.0 * i)));
  EXPECT_EQ(lines.heldBackLine(kStart + SbTime(20.0)), "");
}

}  // namespace
