// The changes a computer reports are exactly the changes of its own member
// list, however the list reaches it: a welcome, changes one at a time, a
// failover's whole list, an observer's snapshot after it lost its feeder.
// Each case is a run of entries as the network thread delivers them; the
// records are what takeChange() hands out after the last step, written as
// J:x(n) and L:x(n) with n the group's size after the change.
#include <gtest/gtest.h>

#include <Inventor/SoDB.h>

#include <map>
#include <string>
#include <vector>

#include "scene/MemberView.h"
#include "SoComputer.h"
#include "SoNetwork.h"

namespace {

using vnet::Delivery;
using vnet::MemberRecord;
using vnet::MemberView;

class MemberViewTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    SoDB::init();
    SoNetwork::init();
  }
};

// One step: a MEMBERS entry (whole list), a MEMBER_CHANGE entry (+x, -x),
// or "take": the records so far are taken and dropped, as the program does
// at every frame. The records left after the last step are the result.
struct Step {
  enum Kind {
    JOINED_WITH, OBSERVER_JOINED, LIST, SNAPSHOT_FOLLOWS, SNAPSHOT_LIST, CHANGES, TAKE, ALONE
  } kind;
  std::string names;  // LIST, JOINED_WITH, SNAPSHOT_LIST: "abc"; CHANGES: "+c-b"
  uint64_t position = 0;
};

struct Case {
  const char *what;
  char self;
  std::vector<Step> steps;
  const char *records;  // after the last TAKE
  const char *listAfter;
};

uint64_t idOf(char name, char self) {
  return name == self ? SoNetwork::getThisComputer()->getId() : 1000 + uint64_t(name);
}

std::vector<MemberRecord> recordsOf(const std::string &names, char self) {
  std::vector<MemberRecord> list;
  for (char n : names) list.push_back({idOf(n, self), 0x7f000001u, uint16_t(4000 + n)});
  return list;
}

std::string nameOf(uint64_t id, char self) {
  if (id == SoNetwork::getThisComputer()->getId()) return std::string(1, self);
  return std::string(1, char(id - 1000));
}

std::string run(MemberView &view, const Case &c) {
  uint64_t orderPosition = 0;
  bool caughtUp = true;
  std::string records;
  for (const Step &s : c.steps) {
    Delivery d;
    d.kind = Delivery::MEMBERS;
    d.records = recordsOf(s.names, c.self);
    d.position = s.position;
    switch (s.kind) {
    case Step::JOINED_WITH:
      d.joined = true;
      view.takeMembers(d, orderPosition);
      break;
    case Step::OBSERVER_JOINED:
      d.joined = true;
      d.snapshotFollows = true;
      caughtUp = false;
      view.takeMembers(d, orderPosition);
      break;
    case Step::LIST:
      view.takeMembers(d, orderPosition);
      break;
    case Step::SNAPSHOT_FOLLOWS:
      // An observer watched again after a loss, having applied up to
      // position: the snapshot and its list come next.
      orderPosition = s.position;
      caughtUp = false;
      d.records.clear();
      d.snapshotFollows = true;
      view.takeMembers(d, orderPosition);
      break;
    case Step::SNAPSHOT_LIST:
      // Applying the snapshot takes the observer back to its point.
      d.snapshotList = true;
      view.takeMembers(d, orderPosition);
      orderPosition = s.position;
      caughtUp = true;
      break;
    case Step::CHANGES: {
      vnet::MemberChanges changes;
      changes.position = s.position;
      for (size_t i = 0; i + 1 < s.names.size(); i += 2) {
        vnet::MemberChange change{};
        change.kind = s.names[i] == '+' ? vnet::MEMBER_JOINED : vnet::MEMBER_LEFT;
        change.record = recordsOf(std::string(1, s.names[i + 1]), c.self).front();
        changes.changes.push_back(change);
      }
      view.takeChanges(changes);
      break;
    }
    case Step::ALONE:
      view.becomeAlone(MemberView::Report::CHANGES);
      break;
    case Step::TAKE:
      break;
    }
    if (s.position > orderPosition && s.kind != Step::SNAPSHOT_FOLLOWS)
      orderPosition = s.position;
    view.replayedUpTo(orderPosition, caughtUp);
    SoDistributionGroup::Change change;
    if (s.kind == Step::TAKE)
      while (view.take(change)) {
      }
  }
  SoDistributionGroup::Change change;
  while (view.take(change)) {
    if (!records.empty()) records += ' ';
    records += change.kind == SoDistributionGroup::Change::JOINED ? "J:" : "L:";
    records += nameOf(change.id, c.self) + "(" + std::to_string(change.groupSize) + ")";
  }
  return records;
}

TEST_F(MemberViewTest, ReportsExactlyWhatChangedInItsOwnList) {
  using S = Step;
  const std::vector<Case> cases = {
      {"members join one at a time; the sequencer and the latest are lost together",
       'b',
       {{S::JOINED_WITH, "ab", 1}, {S::CHANGES, "+c", 2}, {S::CHANGES, "+d", 3},
        {S::TAKE, ""}, {S::LIST, "bc", 4}},
       "L:a(2) L:d(2)", "bc"},
      {"a survivor that joined later sees the same",
       'c',
       {{S::JOINED_WITH, "abc", 2}, {S::CHANGES, "+d", 3}, {S::TAKE, ""},
        {S::LIST, "bc", 4}},
       "L:a(2) L:d(2)", "bc"},
      {"only the sequencer lost, after later joins",
       'b',
       {{S::JOINED_WITH, "ab", 1}, {S::CHANGES, "+c", 2}, {S::CHANGES, "+d", 3},
        {S::TAKE, ""}, {S::LIST, "bcd", 4}},
       "L:a(3)", "bcd"},
      {"the sequencer lost after an earlier leave",
       'b',
       {{S::JOINED_WITH, "abcd", 1}, {S::CHANGES, "-c", 2}, {S::TAKE, ""},
        {S::LIST, "bd", 3}},
       "L:a(2)", "bd"},
      {"joins and leaves between two takes are all kept",
       'b',
       {{S::JOINED_WITH, "ab", 1}, {S::TAKE, ""}, {S::CHANGES, "+c+d", 2},
        {S::CHANGES, "-c", 3}},
       "J:c(3) J:d(4) L:c(3)", "abd"},
      {"a second failover reports from the list the first one left",
       'c',
       {{S::JOINED_WITH, "abc", 1}, {S::CHANGES, "+d+e", 2}, {S::LIST, "bcde", 3},
        {S::CHANGES, "-e", 4}, {S::TAKE, ""}, {S::LIST, "cd", 5}},
       "L:b(2)", "cd"},
      {"alone after later joins: everyone else is gone, once",
       'b',
       {{S::JOINED_WITH, "ab", 1}, {S::CHANGES, "+c", 2}, {S::CHANGES, "-a", 3},
        {S::TAKE, ""}, {S::ALONE, ""}},
       "L:c(1)", "b"},
      // An observer has no place in the list. It had applied up to 5 when
      // it lost its feeder a, the sequencer; b had left before. The new
      // feeder's snapshot is older (2): the lists it replays up to 5 are
      // not news, and the failover's list is reported from the last report.
      {"an observer watched again reports only what changed since its last report",
       'o',
       {{S::OBSERVER_JOINED, "ab", 1}, {S::SNAPSHOT_LIST, "ab", 1}, {S::CHANGES, "+c", 2},
        {S::CHANGES, "-b", 3}, {S::TAKE, ""}, {S::SNAPSHOT_FOLLOWS, "", 5},
        {S::SNAPSHOT_LIST, "abc", 2}, {S::CHANGES, "-b", 3}, {S::LIST, "c", 6}},
       "L:a(1)", "c"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SbList<SoComputer *> computers;
    MemberView view(computers, SoNetwork::getThisComputer());
    EXPECT_EQ(run(view, c), c.records);
    std::string names;
    for (const MemberRecord &m : view.list()) names += nameOf(m.id, c.self);
    EXPECT_EQ(names, c.listAfter);
    // The public list mirrors the group's.
    ASSERT_EQ(computers.getLength(), int(view.list().size()));
    for (int i = 0; i < computers.getLength(); ++i)
      EXPECT_EQ(computers[i]->getId(), view.list()[size_t(i)].id);
    for (int i = 0; i < computers.getLength(); ++i)
      if (computers[i] != SoNetwork::getThisComputer()) delete computers[i];
  }
}

TEST_F(MemberViewTest, TheLostSequencersRecordNamesItsSuccessor) {
  SbList<SoComputer *> computers;
  MemberView view(computers, SoNetwork::getThisComputer());
  const char self = 'c';
  uint64_t position = 0;
  Delivery welcome;
  welcome.kind = Delivery::MEMBERS;
  welcome.joined = true;
  welcome.records = recordsOf("abc", self);
  view.takeMembers(welcome, position);
  SoDistributionGroup::Change change;
  while (view.take(change)) {
  }
  Delivery install;
  install.kind = Delivery::MEMBERS;
  install.records = recordsOf("bc", self);
  install.position = 5;
  view.takeMembers(install, position);
  ASSERT_TRUE(view.take(change));
  EXPECT_EQ(change.kind, SoDistributionGroup::Change::LEFT);
  EXPECT_TRUE(change.sequencerChanged);
  EXPECT_EQ(change.sequencerId, idOf('b', self));
  EXPECT_FALSE(view.take(change));
  for (int i = 0; i < computers.getLength(); ++i)
    if (computers[i] != SoNetwork::getThisComputer()) delete computers[i];
}

TEST_F(MemberViewTest, KeepsOnlyTheLatestRefusals) {
  SbList<SoComputer *> computers;
  MemberView view(computers, SoNetwork::getThisComputer());
  for (uint64_t tag = 1; tag <= MemberView::kMaxRefusals + 10; ++tag) {
    SoDistributionGroup::Change refused{SoDistributionGroup::Change::REFUSED_TAG, 0,
                                        SbInetAddr(), 1, tag};
    view.notice(refused);
  }
  SoDistributionGroup::Change change;
  size_t taken = 0;
  uint64_t first = 0;
  while (view.take(change)) {
    if (taken++ == 0) first = change.tag;
  }
  EXPECT_EQ(taken, MemberView::kMaxRefusals);
  EXPECT_EQ(first, 11u);
}

}  // namespace
