// The member list on the application's thread and the records it reports
// (MemberView.h explains the scheme).
#include "scene/MemberView.h"

#include <algorithm>

#include "SoComputer.h"

namespace vnet {

namespace {

bool has(const std::vector<MemberRecord> &list, uint64_t id) {
  return std::any_of(list.begin(), list.end(),
                     [id](const MemberRecord &m) { return m.id == id; });
}

// Everything but JOINED and LEFT counts as a refusal here, so a notice of another kind falls under
// the kMaxRefusals limit in add().
bool isRefusal(const SoDistributionGroup::Change &c) {
  return c.kind != SoDistributionGroup::Change::JOINED &&
         c.kind != SoDistributionGroup::Change::LEFT;
}

}  // namespace

MemberView::MemberView(SbList<SoComputer *> &computers, SoComputer *self)
    : computers(computers), self(self) {
  // Its own record starts without an address (0, 0); becomeAlone() is where the real one is filled
  // in.
  current.push_back({self->getId(), 0, 0});
  reported = current;
  computers.append(self);
}

bool MemberView::sequencesHere() const {
  // The first record names the sequencer, so the order of a list carries meaning and must survive
  // wherever a list is passed on.
  return current.size() == 1 || current.front().id == self->getId();
}

void MemberView::takeList(const std::vector<MemberRecord> &records, Report how) {
  moveTo(records, how == Report::CHANGES, false);
}

void MemberView::takeMembers(const Delivery &entry, uint64_t &orderPosition) {
  if (entry.joined) {
    // This computer joined: one change naming it, with the address of the
    // computer that sequences the group it joined.
    orderPosition = entry.position;
    const MemberRecord &first = entry.records.front();
    add({Change::JOINED, self->getId(), SbInetAddr(first.ip, first.port),
         int(entry.records.size()), 0});
  }
  if (entry.snapshotFollows) {
    // Decides how the snapshot's own list is taken when it arrives: quietly after a join, by the
    // replay rule below after a loss.
    snapshotListQuiet = entry.joined;
    if (!entry.joined) {
      // Watched again after a loss: the list of the new snapshot's point
      // comes with it. What this computer had applied may be applied
      // again from an earlier point; lists up to there are not news.
      replayUpTo = int64_t(orderPosition);
      return;
    }
    replayUpTo = -1;
    moveTo(entry.records, false, false);
    return;
  }
  if (entry.snapshotList && snapshotListQuiet) {
    moveTo(entry.records, false, false);
    return;
  }
  // With replayUpTo at 50, an entry at 49 is taken without a report and leaves reported alone,
  // while one at 50 is reported.
  const bool replay = replaying(entry.position);
  moveTo(entry.records, !entry.joined && !replay, replay);
}

void MemberView::takeChanges(const MemberChanges &changes) {
  const bool replay = replaying(changes.position);
  for (const MemberChange &c : changes.changes) {
    std::vector<MemberRecord> next = current;
    auto at = std::find_if(next.begin(), next.end(),
                           [&](const MemberRecord &m) { return m.id == c.record.id; });
    if (c.kind == MEMBER_JOINED) {
      if (at != next.end()) continue;  // checked by the network thread
      next.push_back(c.record);
    } else {
      if (at == next.end()) continue;
      next.erase(at);
    }
    // One step per change, so the count in a record belongs to its moment: from 3 members, a join
    // and then a leave give JOINED with 4 and LEFT with 3.
    moveTo(next, !replay, replay);
  }
}

void MemberView::replayedUpTo(uint64_t orderPosition, bool caughtUp) {
  if (replayUpTo < 0 || !caughtUp || int64_t(orderPosition) < replayUpTo) return;
  // Past what it had applied before: the list is news again.
  replayUpTo = -1;
  // Seen from computer 1, reported {1, 2, 3} against current {1, 3, 4} gives JOINED 4 and then
  // LEFT 2, both with a count of 3.
  moveTo(std::vector<MemberRecord>(current), true, false);
}

void MemberView::becomeAlone(Report how) {
  std::vector<MemberRecord> alone{
      {self->getId(), self->getAddress().getIP(), self->getAddress().getPort()}};
  moveTo(alone, how == Report::CHANGES, false);
}

void MemberView::notice(const Change &change) { add(change); }

bool MemberView::take(Change &change) {
  if (changes.empty()) return false;
  change = changes.front();
  changes.pop_front();
  // Keeps the count equal to the refusals in the queue; otherwise add() would discard them too
  // early.
  if (isRefusal(change)) --refusalsWaiting;
  return true;
}

void MemberView::moveTo(const std::vector<MemberRecord> &records, bool report,
                        bool replay) {
  // The difference has to be taken before reported is overwritten below. A replay leaves reported
  // untouched, so replayedUpTo() still has the old list to compare with.
  if (!replay && report) reportDifference(records);
  mirror(records);
  current = records;
  if (!replay) reported = records;
}

void MemberView::reportDifference(const std::vector<MemberRecord> &records) {
  const uint64_t selfId = self->getId();
  for (const MemberRecord &m : records)
    if (m.id != selfId && !has(reported, m.id))
      add({Change::JOINED, m.id, SbInetAddr(m.ip, m.port), int(records.size()), 0});
  for (const MemberRecord &m : reported) {
    if (m.id == selfId || has(records, m.id)) continue;
    Change change{Change::LEFT, m.id, SbInetAddr(m.ip, m.port), int(records.size()), 0};
    // The departure of the reported list's first member also tells who sequences now: from {1, 2,
    // 3} to {2, 3}, LEFT 1 carries sequencerId 2.
    if (m.id == reported.front().id && !records.empty() && records.front().id != m.id) {
      change.sequencerChanged = TRUE;
      change.sequencerId = records.front().id;
      change.sequencerAddress = SbInetAddr(records.front().ip, records.front().port);
    }
    add(change);
  }
}

// Rebuilds the public list in the order of the records, matching by id. A computer that stays
// keeps its SoComputer object, so pointers to it remain valid, but its index may change.
void MemberView::mirror(const std::vector<MemberRecord> &records) {
  SbList<SoComputer *> old = computers;
  computers.truncate(0);
  for (const MemberRecord &m : records) {
    SoComputer *entry = nullptr;
    if (m.id == self->getId()) {
      entry = self;
    } else {
      for (int i = 0; i < old.getLength(); ++i)
        if (old[i] && old[i]->getId() == m.id) {
          entry = old[i];
          // A claimed object is taken out of old, so the last loop deletes just those of computers
          // that are gone.
          old[i] = nullptr;
          break;
        }
      if (!entry) entry = new SoComputer(m.id, SbInetAddr(m.ip, m.port));
    }
    computers.append(entry);
  }
  for (int i = 0; i < old.getLength(); ++i)
    if (old[i] && old[i] != self) delete old[i];
}

void MemberView::add(const Change &change) {
  // The 65th waiting refusal pushes out the oldest one and the count returns to 64. Joins and
  // leaves are passed over by the search and stay queued.
  if (isRefusal(change) && ++refusalsWaiting > kMaxRefusals) {
    auto oldest = std::find_if(changes.begin(), changes.end(), isRefusal);
    if (oldest != changes.end()) changes.erase(oldest);
    --refusalsWaiting;
  }
  changes.push_back(change);
}

}  // namespace vnet
