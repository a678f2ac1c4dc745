// The group's state has one writer, and every change of the list makes its
// record there: a member that applies the sequencer's records step by step
// ends with the sequencer's list, and a computer's own records say exactly
// how its list changed. Driven without sockets: links are null.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "group/GroupState.h"

namespace {

using namespace vnet;

constexpr uint64_t kSelf = 's';

MemberRecord record(char name) { return {uint64_t(name), 0x7f000001u, uint16_t(4000 + name)}; }

std::string names(const std::vector<MemberRecord> &members) {
  std::string out;
  for (const MemberRecord &m : members) out += char(m.id);
  return out;
}

TEST(GroupState, SequencersRecordsBringAMemberToTheSameList) {
  GroupState sequencer(kSelf);
  sequencer.listening(0x7f000001u, 4000);
  // A member that joined with the list "sa" and then follows the records.
  GroupState member('a');
  member.joined({sequencer.members().front(), record('a')}, 1, 0, 0, 7, 0, 0);
  sequencer.admit(record('a'), nullptr);
  ASSERT_TRUE(sequencer.takeChanges());  // the joiner's own, before its welcome

  struct Step {
    const char *what;
    std::string joined, left;  // in this turn of the network thread
    const char *list;
  } steps[] = {
      {"one joins", "b", "", "sab"},
      {"two join in one turn", "cd", "", "sabcd"},
      {"one leaves from the middle", "", "b", "sacd"},
      {"a crowd leaves and one joins in one turn", "e", "cd", "sae"},
      {"one that joined and left in the same turn", "f", "f", "sae"},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    for (char n : s.joined) sequencer.admit(record(n), nullptr);
    for (char n : s.left) EXPECT_TRUE(sequencer.remove(uint64_t(n)));
    std::optional<MemberChanges> changes = sequencer.takeChanges();
    ASSERT_TRUE(changes);
    EXPECT_FALSE(sequencer.changesPending());
    EXPECT_EQ(changes->size, sequencer.members().size());
    EXPECT_EQ(names(sequencer.members()), s.list);
    EXPECT_EQ(sequencer.memberLinks().size(), sequencer.members().size());
    std::string error;
    ASSERT_TRUE(member.applyChanges(*changes, true, false, error)) << error;
    EXPECT_EQ(names(member.members()), s.list);
    EXPECT_EQ(member.members()[member.thisIndex()].id, uint64_t('a'));
  }
  EXPECT_FALSE(sequencer.takeChanges()) << "no record without a change";
}

TEST(GroupState, SequencerNeverRemovesItselfOrAStranger) {
  GroupState sequencer(kSelf);
  sequencer.admit(record('a'), nullptr);
  sequencer.takeChanges();
  EXPECT_FALSE(sequencer.remove(kSelf));
  EXPECT_FALSE(sequencer.remove('z'));
  EXPECT_FALSE(sequencer.changesPending());
  EXPECT_EQ(names(sequencer.members()), "sa");
}

TEST(GroupState, ChangeThatTakesOutThisComputerIsRefusedLiveAndTakenReplayed) {
  for (bool live : {true, false}) {
    SCOPED_TRACE(live ? "live" : "replayed by a successor");
    GroupState member('a');
    member.joined({record('s'), record('a'), record('b')}, 1, 0, 0, 7, 0, 0);
    MemberChanges changes;
    changes.changes.push_back({MEMBER_LEFT, record('a')});
    changes.size = 2;
    changes.digest = memberDigest({record('s'), record('b')});
    std::string error;
    EXPECT_EQ(member.applyChanges(changes, live, false, error), !live);
    if (live) {
      EXPECT_EQ(error, "member change takes out this computer");
    }
  }
}

TEST(GroupState, ListChangesComeWithTheirRecords) {
  GroupState state(kSelf);
  state.listening(0x7f000001u, 4000);
  const uint64_t firstGroup = state.groupId();

  Delivery joined = state.joined({record('a'), record('s')}, 1, 40, 12, 77, 1, 2);
  EXPECT_EQ(joined.kind, Delivery::MEMBERS);
  EXPECT_TRUE(joined.joined);
  EXPECT_EQ(names(joined.records), "as");
  EXPECT_EQ(joined.index, 1u);
  EXPECT_EQ(joined.position, 40u);
  EXPECT_EQ(state.groupId(), 77u);
  EXPECT_EQ(state.streamEntries(), 12u);

  // The sequencer 'a' is lost and nobody else can take over.
  Delivery alone = state.continueAlone();
  EXPECT_EQ(names(alone.records), "s");
  EXPECT_FALSE(alone.joined);
  EXPECT_EQ(alone.position, 40u);
  EXPECT_EQ(state.streamEntries(), 13u) << "the new list is an entry of the stream";
  EXPECT_NE(state.groupId(), 77u);
  EXPECT_NE(state.groupId(), firstGroup);

  // It takes over a group of survivors instead.
  Delivery installed = state.installAsSequencer({record('s'), record('b')}, {nullptr, nullptr});
  EXPECT_EQ(names(installed.records), "sb");
  EXPECT_EQ(installed.index, 0u);
  EXPECT_EQ(state.sequencerPort(), 4000);
}

TEST(GroupState, OwnSequenceNumbersAndTheOrderOfEachOrigin) {
  GroupState state(kSelf);
  state.submitted(5);
  state.receivedFrom(kSelf, 3);
  EXPECT_EQ(state.lastReturned(), 3u);
  state.receivedFrom('a', 9);
  state.receivedFrom('a', 4);  // an older run never lowers it
  EXPECT_EQ(state.orderedUpTo('a'), 9u);
  EXPECT_EQ(state.orderedUpTo('b'), 0u);
  state.allReturned();
  EXPECT_EQ(state.lastReturned(), 5u);
  EXPECT_EQ(state.received(3), 0u);
  EXPECT_EQ(state.order(), 3u);
  EXPECT_EQ(state.orderPosition(), 4u);
}

TEST(GroupState, AdmissionClosesOnceWithTheListOfItsPoint) {
  GroupState state(kSelf);
  state.admit(record('a'), nullptr);
  state.closeAdmission();
  state.admit(record('b'), nullptr);
  state.closeAdmission();
  EXPECT_TRUE(state.admissionClosed());
  EXPECT_EQ(state.closedGroupIds(), (std::vector<uint64_t>{kSelf, 'a'}));
}

}  // namespace
