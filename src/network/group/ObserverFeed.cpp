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
// The observer's side is Watching.cpp.
#include "group/ObserverFeed.h"

#include "group/GroupCore.h"
#include "transport/Diagnostics.h"
#include "transport/NetworkThread.h"

namespace vnet {

void ObserverFeed::admitObserver(const ConnectionPtr &c, const Hello &hello) {
  for (const MemberRecord &m : core.members)
    if (m.id == hello.id) {
      core.membership.refuse(c, REFUSE_OTHER, "a computer with this id is already a member");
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
    core.membership.refuse(c, REFUSE_FULL, "the group has as many observers as it takes");
    return;
  }
  // Everything ordered so far reaches this computer's application before
  // the request: the snapshot is taken at exactly this position.
  core.seq.flushBatch();
  core.setRole(*c, GroupCore::OBSERVER);
  c->greet();
  c->memberId = hello.id;
  Watch watch;
  watch.applicationTag = core.settings.applicationTag.load();
  watch.admissionClosed = core.admissionClosed || !core.settings.admissionOpen.load();
  watch.closedGroupIds = core.closedGroupIds;
  watch.closingCallback = core.closingCallback;
  watch.members = core.members;
  watch.position = core.orderPosition;
  watch.groupId = core.groupId;
  std::vector<uint8_t> payload;
  encodeWatch(payload, watch);
  c->send(core.frame(FRAME_WATCH, payload));
  Watcher w;
  w.connection = c;
  w.serial = ++snapshotSerial;
  observers.push_back(std::move(w));
  Delivery request;
  request.kind = Delivery::SNAPSHOT_REQUEST;
  request.tag = snapshotSerial;
  request.position = core.orderPosition;
  core.deliver(std::move(request));
  ++core.handover.snapshotsWanted;  // after the request: process() finds it
  report("An observer at " + c->peerName() + " watches the group.");
}

void ObserverFeed::snapshotReady(uint64_t serial, std::vector<Buffer> parts) {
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

void ObserverFeed::sendToObservers(const Buffer &f) {
  std::vector<ConnectionPtr> behind;
  for (Watcher &w : observers) {
    if (w.waiting) {
      w.held.push_back(f);
      w.heldBytes += f->size();
      if (w.heldBytes > kMaxMemberBacklog) behind.push_back(w.connection);
    } else {
      w.connection->send(f);
      if (FlowControl::overBacklog(*w.connection, w.allowance))
        behind.push_back(w.connection);
    }
  }
  for (const ConnectionPtr &c : behind)
    if (c->isOpen() && !core.leaving)
      c->close("more than " + std::to_string(kMaxMemberBacklog >> 20) +
               " MiB wait to be sent to it; it does not keep up");
}

void ObserverFeed::handleFromObserver(const ConnectionPtr &c, uint8_t type,
                                   const uint8_t *data, size_t size) {
  switch (type) {
  case FRAME_SUBMIT:
    core.seq.orderSubmission(c->memberId, data, size, c);
    core.seq.requestFlush();
    break;
  case FRAME_ACK:
    break;  // an observer keeps nothing for others
  case FRAME_LEAVE:
    core.setRole(*c, GroupCore::DONE);
    c->closeAfterFlush();
    observerClosed(c);
    break;
  default:
    core.malformed(c, "unexpected frame type " + std::to_string(type) + " from an observer");
  }
}

void ObserverFeed::observerClosed(const ConnectionPtr &c) {
  for (size_t i = 0; i < observers.size(); ++i)
    if (observers[i].connection == c) {
      observers.erase(observers.begin() + long(i));
      return;
    }
}

void ObserverFeed::releaseObservers() {
  std::vector<Watcher> gone;
  gone.swap(observers);
  for (Watcher &w : gone) {
    // What they were sent so far is whole; they look for the group anew.
    if (!w.waiting) w.connection->send(core.frame(FRAME_CLOSING, {}));
    core.setRole(*w.connection, GroupCore::DONE);
    w.connection->closeAfterFlush();
  }
}

}  // namespace vnet
