// Observers: computers that watch a group without being members of it.
//
// The feeding side. An observer may be fed by any computer of the group:
// what a member receives from the sequencer is the group's order, whole
// and in order, so it can pass that on as well as the sequencer can. The
// sequencer answers an observer's hello (HELLO_OBSERVER) by sending it on
// (REDIRECT) to the member it has sent the fewest observers so far, among
// those that listen; it feeds the observer itself only when no other
// member listens. A member feeds any observer that reaches it. So the
// cost of many observers is spread over the members instead of falling on
// the one computer every member waits for.
//
// The computer that feeds an observer takes it whatever its application
// tag and whether or not the group admits members; the observer is in no
// member list, counts for no STABLE and never takes over. It answers WATCH
// (the group's tag, whether it admits members, the member list) at its
// order position P and asks its own application's thread for a snapshot: a
// SNAPSHOT_REQUEST delivered right after everything ordered (the
// sequencer) or received (a member) before P. That thread need not get
// there first: at its next process() it serialises the replicated fields
// where it stands (Q <= P), with the member list that held at Q, and hands
// the parts back (snapshotReady) with the stream entries between Q and P
// that it holds but has not applied yet, member lists among them; so a
// computer whose application lags behind does not keep the observer
// waiting, and the observer applies every entry with the list that held
// where it was ordered. The stream after P is held for the observer until
// then, and goes out right behind. Nobody waits for an observer's snapshot.
//
// An observer never slows anyone (FlowControl.h, 4): it counts for no
// hold, and one that does not keep up (too much queued for it, or nothing
// taken for a while) is dropped with a line; it finds the group again and
// takes a fresh snapshot (Watching.cpp). An observer's own transactions go
// to the computer that feeds it; a member passes them on to the sequencer
// (OBSERVER_SUBMIT, in the observer's name, which must be no member's).
// When a member loses its sequencer it lets its observers go (CLOSING after
// what it has passed on) before taking part in the failover: they look for
// the group again as after a lost sequencer.
//
// The observer's side is Watching.cpp.
#include "group/ObserverFeed.h"

#include <iterator>

#include "group/Admission.h"
#include "group/Failover.h"
#include "group/FlowControl.h"
#include "group/Liveness.h"
#include "group/Member.h"
#include "group/Membership.h"
#include "group/Sequencer.h"
#include "group/Watching.h"
#include "transport/Diagnostics.h"
#include "transport/NetworkThread.h"

namespace vnet {

void ObserverFeed::observerHello(const ConnectionPtr &c, const Hello &hello) {
  if (!net.isSequencer()) {
    admitObserver(c, hello);
    return;
  }
  // The member that feeds the fewest so far; the sequencer only alone.
  const std::vector<MemberRecord> &members = state.members();
  size_t best = 0;
  size_t fewest = 0;
  for (size_t i = 1; i < members.size(); ++i) {
    const MemberRecord &m = members[i];
    if (m.port == 0 || m.ip == 0) continue;
    auto it = sentOn.find(m.id);
    size_t n = it == sentOn.end() ? 0 : it->second;
    if (best == 0 || n < fewest) {
      best = i;
      fewest = n;
    }
  }
  if (best == 0) {
    admitObserver(c, hello);
    return;
  }
  const MemberRecord &m = members[best];
  ++sentOn[m.id];
  // Members gone from the list are forgotten.
  if (sentOn.size() > 2 * members.size())
    for (auto it = sentOn.begin(); it != sentOn.end();)
      it = state.isMember(it->first) ? std::next(it) : sentOn.erase(it);
  membership.redirect(c, m.ip, m.port);
}

void ObserverFeed::admitObserver(const ConnectionPtr &c, const Hello &hello) {
  if (state.isMember(hello.id)) {
    membership.refuse(c, REFUSE_OTHER, "a computer with this id is already a member");
    return;
  }
  // Another connection with the id of an observer that watches: the same
  // observer again, its old connection gone without a word, replaces it
  // once that one has been silent for two heartbeats (a live observer
  // sends one whenever it has nothing else to send); before that the
  // newcomer is refused, so nobody can push a live observer out by
  // borrowing its id.
  Clock::duration quiet = 2 * Liveness::heartbeatInterval(net.failureTimeout());
  for (const Watcher &w : std::vector<Watcher>(observers)) {
    if (w.connection->memberId != hello.id) continue;
    if (Clock::now() - w.connection->lastReceive() <= quiet) {
      report("Refused " + c->peerName() + ": it gives the id of observer " +
             w.connection->peerName() + ", which still watches.");
      membership.refuse(c, REFUSE_OTHER, "an observer with this id watches the group");
      return;
    }
    w.connection->close("replaced by a new connection of the same observer");
    observerClosed(w.connection);
  }
  if (observers.size() >= kMaxGroupSize) {
    membership.refuse(c, REFUSE_FULL, "the group has as many observers as it takes");
    return;
  }
  // Everything ordered so far reaches this computer's application before
  // the request: the snapshot is taken at exactly this position.
  seq.flushBatch();
  Link::setRole(*c, Link::OBSERVER);
  c->greet();
  c->memberId = hello.id;
  Watch watch;
  watch.applicationTag = net.settings().applicationTag.load();
  const GroupState &group = state;
  watch.admissionClosed = group.admissionClosed() || !net.settings().admissionOpen.load();
  watch.closedGroupIds = group.closedGroupIds();
  watch.closingCallback = group.closingCallback();
  watch.members = group.members();
  watch.position = group.orderPosition();
  watch.groupId = group.groupId();
  std::vector<uint8_t> payload;
  encodeWatch(payload, watch);
  c->send(makeFrame(FRAME_WATCH, payload));
  Watcher w;
  w.connection = c;
  w.serial = ++snapshotSerial;
  observers.push_back(std::move(w));
  Delivery request;
  request.kind = Delivery::SNAPSHOT_REQUEST;
  request.tag = snapshotSerial;
  request.position = group.orderPosition();
  net.deliver(std::move(request));
  ++net.handover().snapshotsWanted;  // after the request: process() finds it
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
  std::vector<std::pair<ConnectionPtr, std::string>> behind;
  for (Watcher &w : observers) {
    if (w.waiting) {
      // This computer's own application is what it waits for.
      w.held.push_back(f);
      w.heldBytes += f->size();
      if (w.heldBytes > kMaxMemberBacklog)
        behind.emplace_back(w.connection, "its snapshot is late and more than " +
                                              std::to_string(kMaxMemberBacklog >> 20) +
                                              " MiB wait for it");
    } else {
      w.connection->send(f);
      if (w.connection->queuedBytes() > kMaxObserverBacklog + w.allowance)
        behind.emplace_back(w.connection,
                            FlowControl::observerBehind(*w.connection, w.allowance,
                                                        Clock::now()));
    }
  }
  for (const auto &b : behind) drop(b.first, b.second);
}

void ObserverFeed::check(Clock::time_point now) {
  std::vector<std::pair<ConnectionPtr, std::string>> behind;
  for (Watcher &w : observers) {
    if (w.waiting) continue;
    // It has taken its snapshot: from here on a stream's worth is its bound.
    if (w.connection->queuedBytes() <= kMaxObserverBacklog / 2) w.allowance = 0;
    std::string why = FlowControl::observerBehind(*w.connection, w.allowance, now);
    if (!why.empty()) behind.emplace_back(w.connection, why);
  }
  for (const auto &b : behind) drop(b.first, b.second);
}

void ObserverFeed::drop(const ConnectionPtr &c, const std::string &why) {
  if (!c->isOpen() || state.leaving()) return;
  report("Dropped the observer at " + c->peerName() + ": " + why +
         "; it does not keep up (it may come back with a fresh snapshot).");
  // Closed as if it had left: the line above says why.
  Link::setRole(*c, Link::DONE);
  c->close("left");
  observerClosed(c);
}

void ObserverFeed::handleFromObserver(const ConnectionPtr &c, uint8_t type,
                                   const uint8_t *data, size_t size) {
  switch (type) {
  case FRAME_SUBMIT:
    // A computer that joined since under this observer's id owns that name
    // now: the observer's writes would pass for its.
    if (state.isMember(c->memberId)) {
      net.malformed(c, "an observer writes under the id of a member");
      return;
    }
    if (net.isSequencer() && !watch.watching()) {
      seq.orderSubmission(c->memberId, data, size, c);
      seq.requestFlush();
    } else if (net.sequencer() && Link::roleOf(*net.sequencer()) == Link::SEQUENCER) {
      if (!seq.screenObserverSubmission(c, data, size)) {
        observerClosed(c);
        return;
      }
      // Passed on in the observer's name; its ordering comes back in the
      // stream this computer passes on.
      auto out = std::make_shared<std::vector<uint8_t>>();
      out->reserve(kFrameHeaderSize + 8 + size);
      size_t start = beginFrame(*out, FRAME_OBSERVER_SUBMIT);
      WireWriter(*out).u64(c->memberId);
      out->insert(out->end(), data, data + size);
      finishFrame(*out, start);
      net.sequencer()->send(out);
    }
    // Otherwise (a failover under way) it is lost here; the observer sends
    // it again to the computer that feeds it next.
    break;
  case FRAME_ACK:
    break;  // an observer keeps nothing for others
  case FRAME_LEAVE:
    Link::setRole(*c, Link::DONE);
    c->closeAfterFlush();
    observerClosed(c);
    break;
  default:
    net.malformed(c, "unexpected frame type " + std::to_string(type) + " from an observer");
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
    if (!w.waiting) w.connection->send(makeFrame(FRAME_CLOSING, {}));
    Link::setRole(*w.connection, Link::DONE);
    w.connection->closeAfterFlush();
  }
}

}  // namespace vnet
