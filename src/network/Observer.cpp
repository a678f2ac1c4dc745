// Observers: computers that watch a group without being members of it.
//
// The sequencer's side. An observer's hello (HELLO_OBSERVER) is taken
// whatever its application tag and whether or not the group admits members;
// the observer is in no member list, counts for no STABLE and never takes
// over. The sequencer answers WATCH (the group's tag, whether it admits
// members, the member list) at its order position P and asks its own
// application's thread for a snapshot: a SNAPSHOT_REQUEST delivered right
// after everything ordered before P. That thread need not get there first:
// at its next process() it serialises the replicated fields where it
// stands (Q <= P) and hands the parts back (snapshotReady) with the stream
// entries between Q and P that it holds but has not applied yet; so a
// sequencer whose application lags behind the order does not keep the
// observer waiting. The stream ordered after P is held for the observer
// until then, and goes out right behind. Nobody waits for an observer's
// snapshot. It is sent what members are sent, and once it has taken the
// snapshot and the entries sent with it, it is held to a member's bounds:
// while it takes data slowly the sequencer stops reading submissions (the
// catch-up pause), and it is dropped at kMaxMemberBacklog, when it has taken
// nothing for the failure timeout, or when it falls silent.
//
// The observer's side. It follows the sequencer as a member does, without
// keeping entries for a failover. When the sequencer is lost or leaves, it
// asks the computers of its last member list in turn to be watched again
// (a member redirects it to the sequencer; one that is taking over refuses
// for the moment) and gets a new snapshot, which sets every value to the
// group's at its point: so what the lost sequencer sent only to it, and
// the survivors never had, is undone there (its callbacks have run,
// though). Its own transactions not yet back in the order go to the new
// sequencer, which drops those it already holds. When nobody of the list
// answers in a whole round, or the group has not taken it back within
// twice the failure timeout and a few seconds, its group ends.
#include "Diagnostics.h"
#include "GroupCore.h"
#include "NetworkThread.h"

namespace vnet {

namespace {

constexpr auto kRewatchPause = std::chrono::milliseconds(300);
constexpr auto kRewatchSlack = std::chrono::seconds(5);

}  // namespace

// --- the sequencer's side

void GroupCore::admitObserver(const ConnectionPtr &c, const Hello &hello) {
  for (const MemberRecord &m : members)
    if (m.id == hello.id) {
      refuse(c, REFUSE_OTHER, "a computer with this id is already a member");
      return;
    }
  // The same observer again (its old connection not yet known to be gone)
  // replaces itself.
  for (const Watcher &w : std::vector<Watcher>(observers))
    if (w.connection->memberId == hello.id) {
      w.connection->close("left");
      observerClosed(w.connection);
    }
  if (observers.size() >= kMaxGroupSize) {
    refuse(c, REFUSE_FULL, "the group has as many observers as it takes");
    return;
  }
  // Everything ordered so far reaches this computer's application before
  // the request: the snapshot is taken at exactly this position.
  flushBatch();
  setRole(*c, OBSERVER);
  c->greet();
  c->memberId = hello.id;
  Watch watch;
  watch.applicationTag = settings.applicationTag.load();
  watch.admissionClosed = admissionClosed || !settings.admissionOpen.load();
  watch.closedGroupIds = closedGroupIds;
  watch.closingCallback = closingCallback;
  watch.members = members;
  watch.position = orderPosition;
  watch.groupId = groupId;
  std::vector<uint8_t> payload;
  encodeWatch(payload, watch);
  c->send(frame(FRAME_WATCH, payload));
  Watcher w;
  w.connection = c;
  w.serial = ++snapshotSerial;
  observers.push_back(std::move(w));
  Delivery request;
  request.kind = Delivery::SNAPSHOT_REQUEST;
  request.tag = snapshotSerial;
  request.position = orderPosition;
  deliver(std::move(request));
  ++handover.snapshotsWanted;  // after the request: process() finds it
  report("An observer at " + c->peerName() + " watches the group.");
}

void GroupCore::snapshotReady(uint64_t serial, std::vector<Buffer> parts) {
  for (Watcher &w : observers) {
    if (w.serial != serial || !w.waiting) continue;
    for (const Buffer &part : parts) {
      w.connection->send(part);
      w.allowance += part->size();
    }
    for (const Buffer &f : w.held) w.connection->send(f);
    w.held.clear();
    w.heldBytes = 0;
    w.waiting = false;
    return;
  }
}

void GroupCore::sendToObservers(const Buffer &f) {
  std::vector<ConnectionPtr> behind;
  for (Watcher &w : observers) {
    if (w.waiting) {
      w.held.push_back(f);
      w.heldBytes += f->size();
      if (w.heldBytes > kMaxMemberBacklog) behind.push_back(w.connection);
    } else {
      w.connection->send(f);
      if (w.connection->queuedBytes() > kMaxMemberBacklog + w.allowance)
        behind.push_back(w.connection);
    }
  }
  for (const ConnectionPtr &c : behind)
    if (c->isOpen() && !leaving)
      c->close("more than " + std::to_string(kMaxMemberBacklog >> 20) +
               " MiB wait to be sent to it; it does not keep up");
}

void GroupCore::handleFromObserver(const ConnectionPtr &c, uint8_t type,
                                   const uint8_t *data, size_t size) {
  switch (type) {
  case FRAME_SUBMIT:
    orderSubmission(c->memberId, data, size);
    requestFlush();
    break;
  case FRAME_ACK:
    break;  // an observer keeps nothing for others
  case FRAME_LEAVE:
    setRole(*c, DONE);
    c->closeAfterFlush();
    observerClosed(c);
    break;
  default:
    malformed(c, "unexpected frame type " + std::to_string(type) + " from an observer");
  }
}

void GroupCore::observerClosed(const ConnectionPtr &c) {
  for (size_t i = 0; i < observers.size(); ++i)
    if (observers[i].connection == c) {
      observers.erase(observers.begin() + long(i));
      return;
    }
}

void GroupCore::releaseObservers() {
  std::vector<Watcher> gone;
  gone.swap(observers);
  for (Watcher &w : gone) {
    // What they were sent so far is whole; they look for the group anew.
    if (!w.waiting) w.connection->send(frame(FRAME_CLOSING, {}));
    setRole(*w.connection, DONE);
    w.connection->closeAfterFlush();
  }
}

// --- the observer's side

void GroupCore::watchAnswer(const ConnectionPtr &c, const uint8_t *data, size_t size) {
  Watch watch;
  std::string error;
  decodeWatch(data, size, watch, error);  // validated on arrival
  if (!settings.observer.load()) {
    malformed(c, "a watch answer to a member's hello");
    return;
  }
  bool first = !watching;
  joining->connection.reset();
  if (joining->deadline) joining->deadline->cancel();
  setRole(*c, WATCHED);
  sequencer = c;
  sequencerIP = joining->ip;
  sequencerPort = joining->port;
  if (handover.readsPaused.load()) c->pauseReading();
  flushBatch();  // what was ordered alone is delivered before the group's
  orderPosition = watch.position;
  lastWrites.clear();
  groupId = watch.groupId;
  kept.clear();
  keptBytes = 0;
  orderedUpTo.clear();
  members = watch.members;
  thisIndex = 0;
  memberConnections.assign(1, nullptr);
  if (closingCallback.empty()) closingCallback = watch.closingCallback;
  admissionClosed = watch.admissionClosed;
  closedGroupIds = watch.closedGroupIds;
  watching = true;
  active = true;
  rewatching.reset();
  Delivery d;
  d.kind = Delivery::MEMBERS;
  d.records = members;
  d.position = orderPosition;
  d.joined = first;
  d.snapshotFollows = true;
  deliver(std::move(d));
  // Own transactions that did not come back from the lost sequencer go to
  // this one, which drops what it already holds.
  dropReturned();
  sendUnreturned();
  JoinOutcome o;
  o.result = JoinResult::JOINED;
  o.groupTag = watch.applicationTag;
  o.members = watch.members;
  o.admissionClosed = watch.admissionClosed;
  o.closedGroupIds = watch.closedGroupIds;
  o.closingCallback = watch.closingCallback;
  o.reached = true;
  finishJoin(o);
}

void GroupCore::handleFromWatched(const ConnectionPtr &c, uint8_t type,
                                  const uint8_t *data, size_t size) {
  switch (type) {
  case FRAME_BATCH:
    takeBatch(data, size);
    break;
  case FRAME_MEMBERS: {
    uint32_t index;
    uint64_t position;
    std::vector<MemberRecord> records;
    std::string error;
    decodeMembers(data, size, index, records, position, error);
    members = records;
    Delivery d;
    d.kind = Delivery::MEMBERS;
    d.records = std::move(records);
    d.position = position;
    deliver(std::move(d));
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
    if (d.last) orderPosition = d.position;
    d.data = std::make_shared<const std::vector<uint8_t>>(data, data + size);
    d.offset = kSnapshotHeaderSize;
    d.end = size;
    deliver(std::move(d));
    break;
  }
  case FRAME_STABLE:
    break;
  case FRAME_CLOSING:
    setRole(*c, DONE);
    c->closeAfterFlush();
    watchedLost("it left");
    break;
  default:
    malformed(c, "unexpected frame type " + std::to_string(type) + " from the sequencer");
  }
}

void GroupCore::watchedLost(const std::string &why) {
  if (!watching || rewatching) return;
  if (sequencer) {
    if (roleOf(*sequencer) == WATCHED) setRole(*sequencer, DONE);
    if (why != "it left")
      report("Lost the computer that sequences the watched group (" +
             sequencer->peerName() + "): " + why + ".");
    sequencer.reset();
  }
  rewatching = std::make_unique<Rewatch>();
  Rewatch &r = *rewatching;
  // The one that sequenced last: it may only have joined another group.
  for (size_t i = 1; i < members.size(); ++i) r.candidates.push_back(members[i]);
  if (!members.empty()) r.candidates.push_back(members.front());
  Clock::duration timeout = failureTimeout();
  r.deadline = Clock::now() + 2 * timeout + kRewatchSlack;
  nextRewatch();
}

void GroupCore::nextRewatch() {
  if (!rewatching || joining) return;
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
    r.pause = std::make_unique<asio::steady_timer>(thread.io(), kRewatchPause);
    Rewatch *round = &r;
    r.pause->async_wait([this, round](const asio::error_code &ec) {
      if (!ec && rewatching.get() == round) nextRewatch();
    });
    return;
  }
  const MemberRecord m = r.candidates[r.next++];
  if (m.port == 0 || m.ip == 0) {
    nextRewatch();
    return;
  }
  Rewatch *round = &r;
  join(m.ip, m.port, 0, [this, round](const JoinOutcome &o) {
    if (rewatching.get() != round || o.result == JoinResult::JOINED) return;
    if (o.reached) round->answered = true;
    // Not from inside the join's own handlers.
    thread.post([this, round] {
      if (rewatching.get() == round) nextRewatch();
    });
  });
}

void GroupCore::endWatch(const std::string &why) {
  report("The watched group has ended for this computer: " + why + ".");
  rewatching.reset();
  watching = false;
  becomeAlone();
  active = false;
  Delivery d;
  d.kind = Delivery::ENDED;
  d.lastSubmitted = lastSubmitted;
  d.text = why;
  deliver(std::move(d));
}

}  // namespace vnet
