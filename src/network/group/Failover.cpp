// Failover: a group that outlives the computer that sequences it.
//
// Who decides. When the sequencer is lost (its connection breaks, it falls
// silent for the failure timeout, or it leaves), each survivor takes the
// first computer of its member list that it does not know to be lost and
// that listens: the successor. A survivor connects to it and sends RECOVER
// (the group's id, the lost sequencer, how many stream entries it has
// received, the oldest it still keeps). If the successor cannot be reached,
// the survivor counts it as lost too and tries the next one, so the loss of
// several computers at once ends at the first that lives. The successor
// alone decides the new list: the survivors that reported to it, in the old
// order, itself first. A successor whose own sequencer still answers holds
// a request back for up to the failure timeout (the survivor may simply
// have noticed first) and refuses it after that, or as soon as it hears its
// sequencer after the request came. A survivor that is refused asks the
// next computer of its list, as it does when one cannot be reached: the
// survivors cut off together end at the same successor, and the one that
// was refused is not counted as lost by the others. So a partition leaves
// one group on each side, and they never merge again.
//
// The flush. Every BATCH, MEMBERS and INSTALL frame of the sequencer's
// stream is one entry; all members receive the same entries in the same
// order over TCP, so each survivor holds a prefix of one stream, and the
// one with the most entries holds every other's. Members keep the entries
// that not every member has acknowledged yet (ACK and STABLE, Member.cpp).
// Once every computer of its list has reported (or a short wait has passed
// and the missing ones count as lost), the successor fetches what it lacks
// from the survivor with the most entries (FETCH), applies it like any
// member, and then sends each survivor exactly the entries it lacks. So
// every transaction that any survivor applied is applied by every survivor,
// once, and nothing else of the old stream is: what only the lost computers
// had is the one loss.
//
// The install point. After those entries the successor sends INSTALL, the
// new member list with itself first, at its order position; every survivor
// changes its list there, the successor included, and the successor orders
// everything after it. Survivors then send again the transactions of their
// own that have not come back in the order (Member.cpp keeps them), and the
// successor drops what the order already holds by origin and per-origin
// sequence number, so each is ordered exactly once. Reads recorded before
// the install point cannot be checked by the new sequencer and abort.
#include <algorithm>

#include "group/Failover.h"

#include "group/FailoverRules.h"

#include "transport/Diagnostics.h"
#include "group/Admission.h"
#include "group/FlowControl.h"
#include "group/Liveness.h"
#include "group/Member.h"
#include "group/Membership.h"
#include "group/ObserverFeed.h"
#include "group/Sequencer.h"
#include "group/Watching.h"
#include "transport/NetworkThread.h"

namespace vnet {

using namespace failover;

namespace {

// An entry kept for a failover as the frame that carries it again.
Buffer replayFrame(const Delivery &d) {
  if (d.kind == Delivery::BATCH || d.kind == Delivery::MEMBER_CHANGE)
    return makeFrame(d.kind == Delivery::BATCH ? FRAME_BATCH : FRAME_MEMBER_CHANGE,
                     std::vector<uint8_t>(d.data->begin() + long(d.offset),
                                          d.data->begin() + long(d.end)));
  std::vector<uint8_t> payload;
  encodeMembers(payload, 0, d.records, d.position);
  return makeFrame(FRAME_MEMBERS, payload);
}

}  // namespace

std::vector<Report> Failover::reports() const {
  std::vector<Report> out;
  out.reserve(recoverers.size());
  for (const Recoverer &q : recoverers)
    out.push_back({q.request.id, q.request.entries, q.request.keptFrom,
                   q.connection && q.connection->isOpen()});
  return out;
}

void Failover::startRecovery(const std::string &) {
  ConnectionPtr old = net.sequencer();
  net.follow(nullptr);
  if (old && Link::roleOf(*old) == Link::SEQUENCER) Link::setRole(*old, Link::DONE);
  recovery = std::make_unique<Recovery>();
  recovery->lostId = state.members().front().id;
  recovery->suspected.push_back(recovery->lostId);
  nextCandidate();
}

void Failover::nextCandidate() {
  std::optional<MemberRecord> next = successor(state.members(), recovery->suspected);
  if (!next) continueAlone("no other computer of the group can take over");
  else if (next->id == state.myId()) coordinate();
  else contactCandidate(*next);
}

void Failover::contactCandidate(const MemberRecord &m) {
  Recovery &r = *recovery;
  r.candidateId = m.id;
  uint64_t attempt = ++r.attempt;
  auto socket = std::make_shared<asio::ip::tcp::socket>(net.io());
  r.socket = socket;
  r.contactedAt = Clock::now();
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4(m.ip), m.port);
  socket->async_connect(endpoint, net.lifeline().guard([this, socket, attempt](
                                      const asio::error_code &ec) {
    if (!recovery || recovery->attempt != attempt || ec == asio::error::operation_aborted)
      return;
    recovery->socket.reset();
    if (ec) {
      candidateLost("no connection (" + ec.message() + ")");
      return;
    }
    ConnectionPtr c = net.adopt(std::move(*socket), Link::CANDIDATE);
    recovery->candidate = c;
    net.beginSession(c, [this, c] {
      if (!recovery || recovery->candidate != c) return;
      const GroupState &group = state;
      Recover q;
      q.groupId = group.groupId();
      q.lostId = recovery->lostId;
      q.id = group.myId();
      q.entries = group.streamEntries();
      q.keptFrom = member.keptFirst();
      q.listenPort = group.listenPort();
      std::vector<uint8_t> payload;
      encodeRecover(payload, q);
      c->send(makeFrame(FRAME_RECOVER, payload));
    });
  }));
}

void Failover::candidateLost(const std::string &why) {
  if (!recovery || recovery->coordinator) return;
  Recovery &r = *recovery;
  ++r.attempt;  // whatever is still pending of this contact is stale
  if (r.socket) {
    asio::error_code ignored;
    r.socket->close(ignored);
    r.socket.reset();
  }
  if (ConnectionPtr c = std::move(r.candidate)) {
    Link::setRole(*c, Link::DONE);
    c->close("left");
  }
  report("Computer " + membership.computerName(r.candidateId) +
         ", next to sequence the group, is lost too: " + why + ".");
  r.suspected.push_back(r.candidateId);
  nextCandidate();
}

// --- a survivor's side

void Failover::takeReplayedMembers(const uint8_t *data, size_t size) {
  uint32_t index = 0;
  uint64_t position;
  std::vector<MemberRecord> records;
  std::string error;
  decodeMembers(data, size, index, records, position, error);  // checked on arrival
  for (size_t i = 0; i < records.size(); ++i)
    if (records[i].id == state.myId()) index = uint32_t(i);
  member.takeMembers(records, index, position);
}

void Failover::handleFromCandidate(const ConnectionPtr &c, uint8_t type,
                                    const uint8_t *data, size_t size) {
  if (!recovery || recovery->candidate != c) return;
  switch (type) {
  case FRAME_BATCH:
    member.takeBatch(data, size);
    break;
  case FRAME_MEMBERS:
    takeReplayedMembers(data, size);
    break;
  case FRAME_MEMBER_CHANGE: {
    std::string error;
    if (!member.takeChanges(data, size, false, error)) {
      net.malformed(c, error);
      return;
    }
    break;
  }
  case FRAME_FETCH: {
    WireReader r(data, size);
    uint64_t from = 0;
    r.u64(from);
    serveFetch(c, from);
    break;
  }
  case FRAME_INSTALL: {
    uint32_t index;
    uint64_t position, nextEntry = 0, group = 0;
    std::vector<MemberRecord> records;
    std::string error;
    decodeMembers(data, size, index, records, position, error, &nextEntry, &group);
    if (records[index].id != state.myId() ||
        records.front().id != recovery->candidateId) {
      net.malformed(c, "new member list does not name this computer and its sender");
      return;
    }
    recovery.reset();
    net.follow(c);
    Link::setRole(*c, Link::SEQUENCER);
    state.followInstall(records.front().ip, records.front().port, position);
    member.takeMembers(records, index, position);
    state.setStreamEntries(nextEntry);
    member.newSequencer();
    refuseParked("this computer follows computer " + addressText(records.front().ip, records.front().port));
    // What this computer sent and did not see in the order goes to the
    // new sequencer, which drops what it already holds.
    member.dropReturned();
    member.sendUnreturned();
    break;
  }
  case FRAME_REFUSE: {
    Refusal refusal;
    decodeRefusal(data, size, refusal);
    std::string why(refusal.text);
    Recovery &r = *recovery;
    r.candidate.reset();
    ++r.attempt;
    Link::setRole(*c, Link::DONE);
    c->closeAfterFlush();
    // It stays with its sequencer (or has gone elsewhere): it is not lost,
    // but it will not take over for this computer. The next one may; the
    // other survivors that were cut off with this one ask it too.
    report("Computer " + membership.computerName(r.candidateId) +
           " does not take this computer into the group: " + why +
           "; asking the next computer of the list.");
    r.suspected.push_back(r.candidateId);
    nextCandidate();
    break;
  }
  default:
    net.malformed(c, "unexpected frame type " + std::to_string(type) +
                     " from the computer taking over");
  }
}

void Failover::serveFetch(const ConnectionPtr &c, uint64_t from) {
  const uint64_t first = member.keptFirst(), end = state.streamEntries();
  if (from < first || from > end) {
    net.malformed(c, "asked for stream entries this computer does not keep");
    return;
  }
  for (uint64_t e = from; e < end; ++e) c->send(replayFrame(member.keptEntry(e)));
}

void Failover::continueAlone(const std::string &) {
  if (recovery) {
    if (ConnectionPtr c = std::move(recovery->candidate)) {
      Link::setRole(*c, Link::DONE);
      c->close("left");
    }
    recovery.reset();
  }
  net.follow(nullptr);
  refuseParked("this computer goes on alone");
  Delivery list = state.continueAlone();
  member.forgetKept();
  seq.install(state.orderPosition());
  net.deliver(std::move(list));
  orderOwnUnreturned();
}

void Failover::orderOwnUnreturned() {
  for (const Member::Unreturned &u : member.takeUnreturned())
    seq.orderSubmission(state.myId(), u.frame->data() + kFrameHeaderSize,
                             u.frame->size() - kFrameHeaderSize);
  state.allReturned();
  seq.flushBatch();
}

// --- the successor's side

void Failover::refuseRecoverer(const ConnectionPtr &c, const std::string &why) {
  if (c->isOpen()) membership.refuse(c, REFUSE_OTHER, why);
}

void Failover::refuseParked(const std::string &why) {
  std::vector<Recoverer> waiting;
  waiting.swap(recoverers);
  for (Recoverer &q : waiting) refuseRecoverer(q.connection, why);
}

void Failover::handleRecover(const ConnectionPtr &c, const uint8_t *data, size_t size) {
  Recover q;
  decodeRecover(data, size, q);
  c->memberId = q.id;
  // Checked before anything grows: until then the connection keeps a
  // stranger's small buffers and limits (Admission.h). Refused, it closes
  // as a stranger would.
  auto refuse = [&](const std::string &why) {
    membership.refuse(c, REFUSE_OTHER, why);
  };
  if (!state.active() || q.groupId != state.groupId() || membership.joinInProgress()) {
    report("Refused " + c->peerName() +
           ": it reports a lost sequencer of a group this computer is not in.");
    refuse("this computer is not in that group");
    return;
  }
  if (q.id == state.myId() || !state.isMember(q.id)) {
    report("Refused " + c->peerName() +
           ": it reports a lost sequencer of this group but is no member of it.");
    refuse("it is no member of the group");
    return;
  }
  if (net.isSequencer()) {
    refuse("this computer sequences the group already, without it");
    return;
  }
  if (net.sequencer() && state.members().front().id != q.lostId) {
    refuse("the group has another sequencer now");
    return;
  }
  c->greet();
  Link::setRole(*c, Link::RECOVERING);
  // A member reports once; an earlier report of it (a connection it gave
  // up) is closed, so one computer holds one such connection.
  std::vector<ConnectionPtr> earlier;
  recoverers.erase(std::remove_if(recoverers.begin(), recoverers.end(),
                                  [&](const Recoverer &r) {
                                    if (r.request.id != q.id) return false;
                                    earlier.push_back(r.connection);
                                    return true;
                                  }),
                   recoverers.end());
  for (const ConnectionPtr &old : earlier)
    if (old != c && old->isOpen()) {
      Link::setRole(*old, Link::DONE);
      old->close("left");
    }
  recoverers.push_back({c, q, Clock::now(), false});
  if (recovery && recovery->coordinator) tryFlush();
}

void Failover::recovererClosed(const ConnectionPtr &c) {
  auto it = std::find_if(recoverers.begin(), recoverers.end(),
                         [&](const Recoverer &r) { return r.connection == c; });
  if (it == recoverers.end()) return;
  recoverers.erase(it);
  if (!recovery || !recovery->coordinator) return;
  recovery->suspected.push_back(c->memberId);
  if (recovery->fetchFrom == c) recovery->fetchFrom.reset();
  tryFlush();
}

void Failover::coordinate() {
  Recovery &r = *recovery;
  r.coordinator = true;
  r.deadline = Clock::now() + flushWait(net.failureTimeout());
  tryFlush();
}

void Failover::handleFromRecovering(const ConnectionPtr &c, uint8_t type,
                                     const uint8_t *data, size_t size) {
  if (!recovery || !recovery->coordinator || recovery->fetchFrom != c ||
      (type != FRAME_BATCH && type != FRAME_MEMBERS && type != FRAME_MEMBER_CHANGE)) {
    net.malformed(c, "unexpected frame type " + std::to_string(type) +
                     " from a computer waiting for the group to go on");
    return;
  }
  if (type == FRAME_BATCH) {
    member.takeBatch(data, size);
  } else if (type == FRAME_MEMBERS) {
    takeReplayedMembers(data, size);
  } else {
    std::string error;
    if (!member.takeChanges(data, size, false, error)) {
      net.malformed(c, error);
      return;
    }
  }
  if (state.streamEntries() >= recovery->fetchUntil) {
    recovery->fetchFrom.reset();
    tryFlush();
  }
}

void Failover::tryFlush() {
  Recovery &r = *recovery;
  if (!r.coordinator || r.fetchFrom) return;
  const GroupState &group = state;
  const std::vector<Report> told = reports();
  if (waitsForReports(group.members(), group.myId(), r.suspected, told, Clock::now(),
                      r.deadline))
    return;
  // Bring this computer up to the survivor with the most entries first.
  if (std::optional<size_t> source = fetchSource(told, group.streamEntries())) {
    const Recoverer &q = recoverers[*source];
    r.fetchFrom = q.connection;
    r.fetchUntil = q.request.entries;
    r.fetchStarted = Clock::now();
    std::vector<uint8_t> payload;
    WireWriter(payload).u64(group.streamEntries());
    r.fetchFrom->send(makeFrame(FRAME_FETCH, payload));
    return;
  }
  install();
}

void Failover::install() {
  const GroupState &group = state;
  const uint64_t first = member.keptFirst();
  const uint64_t end = group.streamEntries();
  const Install plan = planInstall(group.members(), group.myId(), recovery->suspected,
                                   reports(), end, first);
  for (uint64_t id : plan.silent)
    report("Computer " + membership.computerName(id) +
           " did not report after the sequencer was lost; it counts as lost.");
  for (uint64_t id : plan.behind)
    report("Computer " + membership.computerName(id) +
           " cannot be brought to the group's state; it goes on alone.");
  std::vector<MemberRecord> list{{group.myId(), group.listenIP(), group.listenPort()}};
  std::vector<ConnectionPtr> links{nullptr};
  std::vector<uint64_t> from{end};
  std::vector<Recoverer> waiting;
  waiting.swap(recoverers);
  for (size_t taken : plan.taken) {
    Recoverer &q = waiting[taken];
    for (const MemberRecord &m : group.members())
      if (m.id == q.request.id) list.push_back(m);
    links.push_back(q.connection);
    from.push_back(q.request.entries);
    q.connection.reset();  // taken
  }
  for (Recoverer &q : waiting)
    if (q.connection) refuseRecoverer(q.connection, "it is not in the group's new list");

  // Each survivor gets the entries it lacks, then the new list.
  std::vector<Buffer> framed(size_t(end - first));
  const uint64_t entries = state.countEntries();  // the INSTALL entry
  for (size_t i = 1; i < list.size(); ++i) {
    const ConnectionPtr &c = links[i];
    for (uint64_t e = from[i]; e < end; ++e) {
      Buffer &f = framed[size_t(e - first)];
      if (!f) f = replayFrame(member.keptEntry(e));
      c->send(f);
    }
    std::vector<uint8_t> payload;
    encodeMembers(payload, uint32_t(i), list, group.orderPosition(), entries, group.groupId());
    c->send(makeFrame(FRAME_INSTALL, payload));
    Link::setRole(*c, Link::MEMBER);
    c->memberId = list[i].id;
    c->acked = from[i];
  }
  recovery.reset();
  Delivery installed = state.installAsSequencer(std::move(list), std::move(links));
  member.forgetKept();
  seq.resetStable();
  seq.install(group.orderPosition());
  net.deliver(std::move(installed));
  orderOwnUnreturned();
}

// --- timers

void Failover::checkRecovery(Clock::time_point now) {
  Clock::duration timeout = net.failureTimeout();
  if (!recovery) {
    // Requests held back while this computer's sequencer still answers.
    for (size_t i = 0; i < recoverers.size();) {
      std::optional<Clock::time_point> heard;
      if (net.sequencer() && net.sequencer()->isOpen()) heard = net.sequencer()->lastReceive();
      if (refuseHeldRequest(heard, recoverers[i].arrived, now, timeout)) {
        ConnectionPtr c = recoverers[i].connection;
        recoverers.erase(recoverers.begin() + long(i));
        refuseRecoverer(c, "the sequencer still answers here");
      } else {
        ++i;
      }
    }
    return;
  }
  Recovery &r = *recovery;
  if (r.coordinator) {
    switch (checkSuccessor(bool(r.fetchFrom), r.fetchStarted, r.deadline, now, timeout)) {
    case Successor::FETCH_TOO_SLOW:
      r.fetchFrom->close("it did not send the entries asked for in " +
                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
                         " s");
      break;
    case Successor::DECIDE:
      tryFlush();
      break;
    case Successor::WAIT:
      break;
    }
    return;
  }
  switch (checkContact(bool(r.socket), bool(r.candidate), r.contactedAt, now, timeout)) {
  case Contact::NOT_REACHED:
    candidateLost("no connection within 1 s");
    break;
  case Contact::NOT_TAKEN_OVER:
    candidateLost("it did not take over in time");
    break;
  case Contact::WAIT:
    break;
  }
}

}  // namespace vnet
