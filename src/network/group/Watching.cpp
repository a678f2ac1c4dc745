// Watching a group: an observer's side of the group it watches (the
// feeding side, on the sequencer or a member, is ObserverFeed.cpp).
//
// The observer's side. It follows the computer that feeds it as a member
// follows the sequencer, without keeping entries for a failover; the first
// member list after the watch answer is the one of its snapshot's point.
// When that computer is lost or leaves (or lets it go because its own
// sequencer is lost), it asks the computers of its last member list in
// turn to be watched again (one that is taking over refuses for the
// moment) and gets a new snapshot, which sets every value to the group's
// at its point: so what only it was sent, and the survivors never had, is
// undone there (its callbacks have run, though). Its own transactions not
// yet back in the order go to the new feeder, and on to the sequencer,
// which drops those it already holds. When nobody of the list answers in a
// whole round, or the group has not taken it back within twice the
// failure timeout and a few seconds, its group ends.
#include "group/Watching.h"

#include "group/Admission.h"
#include "group/Failover.h"
#include "group/FlowControl.h"
#include "group/Liveness.h"
#include "group/Member.h"
#include "group/Membership.h"
#include "group/ObserverFeed.h"
#include "group/Sequencer.h"
#include "transport/Diagnostics.h"
#include "transport/NetworkThread.h"

namespace vnet {

namespace {

constexpr auto kRewatchPause = std::chrono::milliseconds(300);
constexpr auto kRewatchSlack = std::chrono::seconds(5);

}  // namespace

void Watching::watchAnswer(const ConnectionPtr &c, const uint8_t *data, size_t size) {
  Watch watch;
  std::string error;
  decodeWatch(data, size, watch, error);  // validated on arrival
  if (!net.settings().observer.load()) {
    net.malformed(c, "a watch answer to a member's hello");
    return;
  }
  bool first = !watching_;
  std::pair<uint32_t, uint16_t> feeder = membership.joinAnswered();
  Link::setRole(*c, Link::WATCHED);
  net.follow(c);
  if (net.handover().flow.readsPaused.load()) c->pauseReading();
  seq.flushBatch();  // what was ordered alone is delivered before the group's
  Delivery d = state.watched(watch, feeder.first, feeder.second, first);
  seq.forgetWrites();
  member.forgetKept();
  if (!first)
    report("Watching the group again through " + c->peerName() +
           "; a fresh snapshot follows.");
  watching_ = true;
  snapshotListNext = true;
  rewatching.reset();
  net.deliver(std::move(d));
  // Own transactions that did not come back from the lost sequencer go to
  // this one, which drops what it already holds.
  member.dropReturned();
  member.sendUnreturned();
  JoinOutcome o;
  o.result = JoinResult::JOINED;
  o.groupTag = watch.applicationTag;
  o.members = watch.members;
  o.admissionClosed = watch.admissionClosed;
  o.closedGroupIds = watch.closedGroupIds;
  o.closingCallback = watch.closingCallback;
  o.reached = true;
  membership.finishJoin(o);
}

void Watching::handleFromWatched(const ConnectionPtr &c, uint8_t type,
                                  const uint8_t *data, size_t size) {
  switch (type) {
  case FRAME_BATCH:
    member.takeBatch(data, size);
    break;
  case FRAME_MEMBERS: {
    uint32_t index;
    uint64_t position;
    std::vector<MemberRecord> records;
    std::string error;
    decodeMembers(data, size, index, records, position, error);
    // The first list after the watch answer is the one of the snapshot's
    // point (ObserverFeed.cpp).
    Delivery d = state.watchedList(std::move(records), position, snapshotListNext);
    snapshotListNext = false;
    net.deliver(std::move(d));
    break;
  }
  case FRAME_MEMBER_CHANGE: {
    std::string error;
    if (!member.takeChanges(data, size, true, error)) net.malformed(c, error);
    break;
  }
  case FRAME_SNAPSHOT: {
    WireReader r(data, size);
    Delivery d;
    d.kind = Delivery::SNAPSHOT;
    uint8_t last = 0;
    r.u64(d.position);
    r.u8(last);
    d.last = last != 0;
    // The entries that follow continue from the snapshot's position.
    if (d.last) state.snapshotAt(d.position);
    d.data = std::make_shared<const std::vector<uint8_t>>(data, data + size);
    d.offset = kSnapshotHeaderSize;
    d.end = size;
    net.deliver(std::move(d));
    break;
  }
  case FRAME_STABLE:
    break;
  case FRAME_CLOSING:
    Link::setRole(*c, Link::DONE);
    c->closeAfterFlush();
    watchedLost("it left");
    break;
  default:
    net.malformed(c, "unexpected frame type " + std::to_string(type) + " from the sequencer");
  }
}

void Watching::watchedLost(const std::string &why) {
  if (!watching_ || rewatching) return;
  if (net.sequencer()) {
    if (Link::roleOf(*net.sequencer()) == Link::WATCHED) Link::setRole(*net.sequencer(), Link::DONE);
    if (why != "it left")
      report("Lost the computer that feeds the watched group (" +
             net.sequencer()->peerName() + "): " + why + ".");
    net.follow(nullptr);
  }
  rewatching = std::make_unique<Rewatch>();
  Rewatch &r = *rewatching;
  // The one that sequenced last: it may only have joined another group.
  const std::vector<MemberRecord> &members = state.members();
  for (size_t i = 1; i < members.size(); ++i) r.candidates.push_back(members[i]);
  if (!members.empty()) r.candidates.push_back(members.front());
  Clock::duration timeout = net.failureTimeout();
  r.deadline = Clock::now() + 2 * timeout + kRewatchSlack;
  nextRewatch();
}

void Watching::nextRewatch() {
  if (!rewatching || membership.joinInProgress()) return;
  Rewatch &r = *rewatching;
  if (r.next >= r.candidates.size()) {
    if (!r.answered) {
      endWatch("no computer of the group answers");
      return;
    }
    if (Clock::now() > r.deadline) {
      endWatch("the group did not take it back in time");
      return;
    }
    // Someone lives but does not take it yet (a failover under way).
    r.next = 0;
    r.answered = false;
    r.pause = std::make_unique<asio::steady_timer>(net.io(), kRewatchPause);
    Rewatch *round = &r;
    r.pause->async_wait(net.lifeline().guard([this, round](const asio::error_code &ec) {
      if (!ec && rewatching.get() == round) nextRewatch();
    }));
    return;
  }
  const MemberRecord m = r.candidates[r.next++];
  if (m.port == 0 || m.ip == 0) {
    nextRewatch();
    return;
  }
  Rewatch *round = &r;
  membership.join(m.ip, m.port, 0, [this, round](const JoinOutcome &o) {
    if (rewatching.get() != round || o.result == JoinResult::JOINED) return;
    if (o.reached) round->answered = true;
    // Not from inside the join's own handlers.
    net.post([this, round] {
      if (rewatching.get() == round) nextRewatch();
    });
  });
}

void Watching::endWatch(const std::string &why) {
  report("The watched group has ended for this computer: " + why + ".");
  rewatching.reset();
  watching_ = false;
  membership.becomeAlone();
  state.left();
  Delivery d;
  d.kind = Delivery::ENDED;
  d.lastSubmitted = state.lastSubmitted();
  d.text = why;
  net.deliver(std::move(d));
}

}  // namespace vnet
