// The group's member list as the application's thread sees it, and the
// changes it reports through SoDistributionGroup::takeChange().
//
// One list is the group's (current, mirrored in the public computer list);
// another is the list the reports have told so far (reported). Every change
// of the list goes through moveTo(), and every JOINED and LEFT record is the
// difference between the reported list and the new one, after which the new
// one is the reported list. So whatever way a list arrives (a whole list in
// a welcome, a failover's INSTALL or an observer's snapshot, or changes one
// at a time), a computer is reported JOINED once when it appears and LEFT
// once when it goes, and the records cannot drift from the list.
//
// The one time the two lists differ is an observer's replay: after it lost
// the computer that fed it, it applies again, from the new feeder's
// snapshot, entries it had applied before. The lists of those entries are
// taken without a report; past the replay the difference from the reported
// list is reported at once.
#pragma once

#include <Inventor/lists/SbList.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "transport/Handover.h"
#include "wire/Wire.h"
#include "SoDistributionGroup.h"

class SoComputer;

namespace vnet {

class MemberView {
public:
  using Change = SoDistributionGroup::Change;
  // Refusals come from outside the group; of those the latest this many
  // wait to be taken. Joins and leaves are all kept until taken.
  static constexpr size_t kMaxRefusals = 64;

  // computers: the public list this view keeps in step with the group's
  // list; it starts with this computer alone.
  MemberView(SbList<SoComputer *> &computers, SoComputer *self);

  const std::vector<MemberRecord> &list() const { return current; }
  // This computer sequences its group (or is alone).
  bool sequencesHere() const;

  // How a whole list is taken.
  enum class Report {
    QUIET,    // not news: taken as reported too (the list a computer
              // joined with, the list it goes on alone with when it ends)
    CHANGES,  // its difference from the reported list is reported
  };
  void takeList(const std::vector<MemberRecord> &records, Report how);
  // A MEMBERS entry at position of the order. orderPosition is where the
  // application stands, which a list this computer joined with sets;
  // returns false when the entry announces a snapshot (an observer is not
  // caught up until it is applied).
  void takeMembers(const Delivery &entry, uint64_t &orderPosition);
  // A MEMBER_CHANGE entry: computers that joined or left, one at a time.
  void takeChanges(const MemberChanges &changes);
  // The observer's replay ends once it is caught up and the application
  // stands past where it stood when it lost its feeder; what changed
  // meanwhile is reported then.
  void replayedUpTo(uint64_t orderPosition, bool caughtUp);
  // This computer alone, reporting everyone else as gone unless quiet.
  void becomeAlone(Report how);

  // Refusals and other notices from outside the group.
  void notice(const Change &change);
  bool take(Change &change);

private:
  void moveTo(const std::vector<MemberRecord> &records, bool report, bool replay);
  void reportDifference(const std::vector<MemberRecord> &records);
  void mirror(const std::vector<MemberRecord> &records);
  void add(const Change &change);
  bool replaying(uint64_t position) const {
    return replayUpTo >= 0 && int64_t(position) < replayUpTo;
  }

  SbList<SoComputer *> &computers;
  SoComputer *self;
  std::vector<MemberRecord> current;   // mirrors computers
  std::vector<MemberRecord> reported;  // as the records have told it
  std::deque<Change> changes;
  size_t refusalsWaiting = 0;          // of changes
  // An observer's lists (takeMembers): a snapshot comes with the list that
  // held at its point. The first one is taken as it is; after a loss, the
  // lists of entries it had applied before (ordered before replayUpTo) are
  // taken without a report.
  bool snapshotListQuiet = true;
  int64_t replayUpTo = -1;  // -1: no replay
};

}  // namespace vnet
