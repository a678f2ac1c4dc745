// One page's control clicks paced into steps, on a clock the test moves:
// a burst, then the rate; clicks beyond it wait and are all applied, a
// click and its opposite cancel, parameters take turns, and only a backlog
// past any purpose is dropped.
#include "ControlPacer.h"

#include <map>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vweb::ControlPacer;
using Clock = ControlPacer::Clock;

constexpr double RATE = 5;  // steps a second
constexpr int BURST = 5;
constexpr int BACKLOG = 10;
constexpr std::chrono::milliseconds SLOT{200};  // 1 / RATE

class ControlPacerTest : public ::testing::Test {
protected:
  std::vector<std::string> drain() {
    std::vector<std::string> steps;
    std::string label;
    while (pacer.next(label, now)) steps.push_back(label);
    return steps;
  }

  ControlPacer pacer{RATE, BURST, BACKLOG};
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
};

TEST_F(ControlPacerTest, ABurstAtOnceThenOneStepASlotAndNoClickLost) {
  // As the server does: each click, then the steps whose slots are free.
  constexpr int CLICKS = BURST + BACKLOG;
  int applied = 0;
  for (int i = 0; i < CLICKS; ++i) {
    ASSERT_TRUE(pacer.click("B++", now));
    applied += int(drain().size());
  }
  EXPECT_EQ(applied, BURST);
  for (int slot = 0; slot < CLICKS && pacer.waiting(); ++slot) {
    const Clock::time_point due = pacer.nextSlot(now);
    EXPECT_LE(due - now, SLOT);
    // Nothing before the slot.
    if (due > now) {
      EXPECT_TRUE(drain().empty());
    }
    now = due;
    const std::vector<std::string> steps = drain();
    ASSERT_EQ(steps.size(), 1u) << "slot " << slot;
    EXPECT_EQ(steps[0], "B++");
    ++applied;
  }
  EXPECT_EQ(applied, CLICKS);
  EXPECT_FALSE(pacer.waiting());
}

TEST_F(ControlPacerTest, WaitingClicksAreANetCountForEachParameter) {
  for (int i = 0; i < BURST; ++i) pacer.click("E++", now);
  drain();  // the burst is spent
  for (int i = 0; i < 4; ++i) pacer.click("B++", now);
  for (int i = 0; i < 3; ++i) pacer.click("B--", now);
  pacer.click("Ratio--", now);
  pacer.click("Ratio++", now);
  pacer.click("E--", now);
  std::map<std::string, int> steps;
  for (int slot = 0; slot < 10 && pacer.waiting(); ++slot) {
    now = pacer.nextSlot(now);
    for (const std::string &label : drain()) ++steps[label];
  }
  EXPECT_EQ(steps, (std::map<std::string, int>{{"B++", 1}, {"E--", 1}}));
}

TEST_F(ControlPacerTest, ParametersTakeTurns) {
  for (int i = 0; i < BURST; ++i) pacer.click("E++", now);
  drain();
  for (int i = 0; i < 3; ++i) pacer.click("B--", now);
  for (int i = 0; i < 2; ++i) pacer.click("Ratio++", now);
  std::vector<std::string> order;
  while (pacer.waiting()) {
    now = pacer.nextSlot(now);
    for (const std::string &label : drain()) order.push_back(label);
  }
  // E had the last turn.
  EXPECT_EQ(order, (std::vector<std::string>{"Ratio++", "B--", "Ratio++", "B--",
                                             "B--"}));
}

TEST_F(ControlPacerTest, OnlyABacklogPastAnyPurposeIsDropped) {
  for (int i = 0; i < BURST; ++i) pacer.click("B++", now);
  drain();
  for (int i = 0; i < BACKLOG; ++i) ASSERT_TRUE(pacer.click("Ratio--", now));
  EXPECT_FALSE(pacer.click("Ratio--", now));
  // The other way still counts, and so do the other parameters.
  EXPECT_TRUE(pacer.click("Ratio++", now));
  EXPECT_TRUE(pacer.click("B--", now));
  EXPECT_FALSE(pacer.click("Ratio", now));
  EXPECT_FALSE(pacer.click("shutdown", now));
}

TEST_F(ControlPacerTest, APauseRefillsTheBurstButNoMore) {
  for (int i = 0; i < BURST; ++i) pacer.click("B++", now);
  drain();
  now += std::chrono::minutes(10);
  for (int i = 0; i < 2 * BURST; ++i) pacer.click("B++", now);
  EXPECT_EQ(drain().size(), size_t(BURST));
}

}  // namespace
