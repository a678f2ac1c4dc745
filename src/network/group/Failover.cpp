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
#include <random>

#include "group/Failover.h"

#include "transport/Diagnostics.h"
#include "group/GroupCore.h"
#include "transport/NetworkThread.h"

namespace vnet {

namespace {

// A successor that is not reachable within this time counts as lost.
constexpr auto kCandidateConnectTime = std::chrono::seconds(1);
// A successor that hears its sequencer this long after a survivor's
// request came knows it lives: frames it sent before a loss would have
// come before the survivor noticed that loss.
constexpr auto kHeardAfterRequest = std::chrono::milliseconds(100);

// Survivors notice a silent sequencer up to one heartbeat apart; the
// successor waits this long for reports from computers of its list before
// it counts the missing ones as lost.
Clock::duration flushWait(Clock::duration timeout) {
  Clock::duration heartbeat = Liveness::heartbeatInterval(timeout);
  return 2 * heartbeat + std::chrono::milliseconds(250);
}

}  // namespace

uint64_t newGroupId() {
  std::random_device device;
  return (uint64_t(device()) << 32) ^ uint64_t(device());
}


bool Failover::isSuspected(uint64_t id) const {
  if (!recovery) return false;
  const std::vector<uint64_t> &s = recovery->suspected;
  return std::find(s.begin(), s.end(), id) != s.end();
}

void Failover::startRecovery(const std::string &) {
  ConnectionPtr old = std::move(core.sequencer);
  if (old && core.roleOf(*old) == GroupCore::SEQUENCER) core.setRole(*old, GroupCore::DONE);
  recovery = std::make_unique<Recovery>();
  recovery->lostId = core.members.front().id;
  recovery->suspected.push_back(core.members.front().id);
  nextCandidate();
}

void Failover::nextCandidate() {
  for (const MemberRecord &m : core.members) {
    if (isSuspected(m.id) || m.port == 0) continue;
    if (m.id == core.myId) {
      coordinate();
      return;
    }
    contactCandidate(m);
    return;
  }
  continueAlone("no other computer of the group can take over");
}

void Failover::contactCandidate(const MemberRecord &m) {
  Recovery &r = *recovery;
  r.candidateId = m.id;
  uint64_t attempt = ++r.attempt;
  auto socket = std::make_shared<asio::ip::tcp::socket>(core.thread.io());
  r.socket = socket;
  r.contactedAt = Clock::now();
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4(m.ip), m.port);
  socket->async_connect(endpoint, core.life.guard([this, socket, attempt](
                                      const asio::error_code &ec) {
    if (!recovery || recovery->attempt != attempt || ec == asio::error::operation_aborted)
      return;
    recovery->socket.reset();
    if (ec) {
      candidateLost("no connection (" + ec.message() + ")");
      return;
    }
    auto c = std::make_shared<Connection>(std::move(*socket), &core,
                                          core.makeLink(KeyedHandshake::INITIATOR));
    core.setRole(*c, GroupCore::CANDIDATE);
    c->greet();
    core.connections.push_back(c);
    recovery->candidate = c;
    core.beginSession(c, true, [this, c] {
      if (!recovery || recovery->candidate != c) return;
      Recover q;
      q.groupId = core.groupId;
      q.lostId = recovery->lostId;
      q.id = core.myId;
      q.entries = core.streamEntries;
      q.keptFrom = core.member.kept.empty() ? core.streamEntries : core.member.keptFrom;
      q.listenPort = core.listenPort;
      std::vector<uint8_t> payload;
      encodeRecover(payload, q);
      c->send(core.frame(FRAME_RECOVER, payload));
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
    core.setRole(*c, GroupCore::DONE);
    c->close("left");
  }
  report("Computer " + core.membership.computerName(r.candidateId) +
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
    if (records[i].id == core.myId) index = uint32_t(i);
  core.member.takeMembers(records, index, position);
}

void Failover::handleFromCandidate(const ConnectionPtr &c, uint8_t type,
                                    const uint8_t *data, size_t size) {
  if (!recovery || recovery->candidate != c) return;
  switch (type) {
  case FRAME_BATCH:
    core.member.takeBatch(data, size);
    break;
  case FRAME_MEMBERS:
    takeReplayedMembers(data, size);
    break;
  case FRAME_MEMBER_CHANGE: {
    std::string error;
    if (!core.member.takeChanges(data, size, false, error)) {
      core.malformed(c, error);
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
    if (records[index].id != core.myId || records.front().id != recovery->candidateId) {
      core.malformed(c, "new member list does not name this computer and its sender");
      return;
    }
    recovery.reset();
    core.sequencer = c;
    core.setRole(*c, GroupCore::SEQUENCER);
    core.sequencerIP = records.front().ip;
    core.sequencerPort = records.front().port;
    core.orderPosition = position;
    core.member.takeMembers(records, index, position);
    core.streamEntries = nextEntry;
    core.member.ackedEntries = 0;
    refuseParked("this computer follows computer " + addressText(records.front().ip, records.front().port));
    // What this computer sent and did not see in the order goes to the
    // new sequencer, which drops what it already holds.
    core.member.dropReturned();
    core.member.sendUnreturned();
    break;
  }
  case FRAME_REFUSE: {
    Refusal refusal;
    decodeRefusal(data, size, refusal);
    std::string why(refusal.text);
    Recovery &r = *recovery;
    r.candidate.reset();
    ++r.attempt;
    core.setRole(*c, GroupCore::DONE);
    c->closeAfterFlush();
    // It stays with its sequencer (or has gone elsewhere): it is not lost,
    // but it will not take over for this computer. The next one may; the
    // other survivors that were cut off with this one ask it too.
    report("Computer " + core.membership.computerName(r.candidateId) +
           " does not take this computer into the group: " + why +
           "; asking the next computer of the list.");
    r.suspected.push_back(r.candidateId);
    nextCandidate();
    break;
  }
  default:
    core.malformed(c, "unexpected frame type " + std::to_string(type) +
                     " from the computer taking over");
  }
}

void Failover::serveFetch(const ConnectionPtr &c, uint64_t from) {
  uint64_t first = core.member.kept.empty() ? core.streamEntries : core.member.keptFrom;
  if (from < first || from > core.streamEntries) {
    core.malformed(c, "asked for stream entries this computer does not keep");
    return;
  }
  for (uint64_t e = from; e < core.streamEntries; ++e) {
    const Delivery &d = core.member.kept[size_t(e - core.member.keptFrom)];
    if (d.kind == Delivery::BATCH || d.kind == Delivery::MEMBER_CHANGE) {
      c->send(core.frame(d.kind == Delivery::BATCH ? FRAME_BATCH : FRAME_MEMBER_CHANGE,
                         std::vector<uint8_t>(d.data->begin() + long(d.offset),
                                              d.data->begin() + long(d.end))));
    } else {
      std::vector<uint8_t> payload;
      encodeMembers(payload, 0, d.records, d.position);
      c->send(core.frame(FRAME_MEMBERS, payload));
    }
  }
}

void Failover::continueAlone(const std::string &) {
  if (recovery) {
    if (ConnectionPtr c = std::move(recovery->candidate)) {
      core.setRole(*c, GroupCore::DONE);
      c->close("left");
    }
    recovery.reset();
  }
  core.sequencer.reset();
  refuseParked("this computer goes on alone");
  core.members.assign(1, MemberRecord{core.myId, core.listenIP, core.listenPort});
  core.memberConnections.assign(1, nullptr);
  core.thisIndex = 0;
  core.groupId = newGroupId();
  core.member.kept.clear();
  core.member.keptBytes = 0;
  ++core.streamEntries;
  core.seq.install(core.orderPosition);
  core.membership.deliverMembers(false);
  orderOwnUnreturned();
}

void Failover::orderOwnUnreturned() {
  for (const Member::Unreturned &u : core.member.unreturned)
    core.seq.orderSubmission(core.myId, u.frame->data() + kFrameHeaderSize,
                    u.frame->size() - kFrameHeaderSize);
  core.member.unreturned.clear();
  core.member.unreturnedBytes = 0;
  core.lastReturned = core.lastSubmitted;
  core.seq.flushBatch();
}

// --- the successor's side

void Failover::refuseRecoverer(const ConnectionPtr &c, const std::string &why) {
  if (c->isOpen()) core.membership.refuse(c, REFUSE_OTHER, why);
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
    core.membership.refuse(c, REFUSE_OTHER, why);
  };
  if (!core.active || q.groupId != core.groupId || core.membership.joining) {
    report("Refused " + c->peerName() +
           ": it reports a lost sequencer of a group this computer is not in.");
    refuse("this computer is not in that group");
    return;
  }
  bool known = false;
  for (const MemberRecord &m : core.members)
    if (m.id == q.id && m.id != core.myId) known = true;
  if (!known) {
    report("Refused " + c->peerName() +
           ": it reports a lost sequencer of this group but is no member of it.");
    refuse("it is no member of the group");
    return;
  }
  if (core.isSequencer()) {
    refuse("this computer sequences the group already, without it");
    return;
  }
  if (core.sequencer && core.members.front().id != q.lostId) {
    refuse("the group has another sequencer now");
    return;
  }
  c->greet();
  core.setRole(*c, GroupCore::RECOVERING);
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
      core.setRole(*old, GroupCore::DONE);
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
  r.deadline = Clock::now() + flushWait(core.failureTimeout());
  tryFlush();
}

void Failover::handleFromRecovering(const ConnectionPtr &c, uint8_t type,
                                     const uint8_t *data, size_t size) {
  if (!recovery || !recovery->coordinator || recovery->fetchFrom != c ||
      (type != FRAME_BATCH && type != FRAME_MEMBERS && type != FRAME_MEMBER_CHANGE)) {
    core.malformed(c, "unexpected frame type " + std::to_string(type) +
                     " from a computer waiting for the group to go on");
    return;
  }
  if (type == FRAME_BATCH) {
    core.member.takeBatch(data, size);
  } else if (type == FRAME_MEMBERS) {
    takeReplayedMembers(data, size);
  } else {
    std::string error;
    if (!core.member.takeChanges(data, size, false, error)) {
      core.malformed(c, error);
      return;
    }
  }
  if (core.streamEntries >= recovery->fetchUntil) {
    recovery->fetchFrom.reset();
    tryFlush();
  }
}

void Failover::tryFlush() {
  Recovery &r = *recovery;
  if (!r.coordinator || r.fetchFrom) return;
  auto reported = [&](uint64_t id) {
    return std::any_of(recoverers.begin(), recoverers.end(),
                       [id](const Recoverer &q) { return q.request.id == id; });
  };
  bool everyone = true;
  for (const MemberRecord &m : core.members)
    if (m.id != core.myId && !isSuspected(m.id) && !reported(m.id)) everyone = false;
  if (!everyone && Clock::now() < r.deadline) return;
  // Bring this computer up to the survivor with the most entries first.
  const Recoverer *source = nullptr;
  for (const Recoverer &q : recoverers)
    if (q.request.entries > core.streamEntries && q.request.keptFrom <= core.streamEntries &&
        (!source || q.request.entries > source->request.entries))
      source = &q;
  if (source) {
    r.fetchFrom = source->connection;
    r.fetchUntil = source->request.entries;
    r.fetchStarted = Clock::now();
    std::vector<uint8_t> payload;
    WireWriter(payload).u64(core.streamEntries);
    r.fetchFrom->send(core.frame(FRAME_FETCH, payload));
    return;
  }
  install();
}

void Failover::install() {
  // The new list: this computer, then every survivor that reported and can
  // be brought to this computer's entries, in the old order.
  uint64_t first = core.member.kept.empty() ? core.streamEntries : core.member.keptFrom;
  std::vector<MemberRecord> list{{core.myId, core.listenIP, core.listenPort}};
  std::vector<ConnectionPtr> links{nullptr};
  std::vector<uint64_t> from{core.streamEntries};
  std::vector<Recoverer> waiting;
  waiting.swap(recoverers);
  for (const MemberRecord &m : core.members) {
    if (m.id == core.myId || isSuspected(m.id)) continue;
    auto q = std::find_if(waiting.begin(), waiting.end(),
                          [&](const Recoverer &w) { return w.request.id == m.id; });
    if (q == waiting.end()) {
      report("Computer " + core.membership.computerName(m.id) +
             " did not report after the sequencer was lost; it counts as lost.");
      continue;
    }
    if (!q->connection->isOpen()) continue;
    if (q->request.entries > core.streamEntries || q->request.entries < first) {
      report("Computer " + core.membership.computerName(m.id) +
             " cannot be brought to the group's state; it goes on alone.");
      continue;
    }
    list.push_back(m);
    links.push_back(q->connection);
    from.push_back(q->request.entries);
    q->connection.reset();  // taken
  }
  for (Recoverer &q : waiting)
    if (q.connection) refuseRecoverer(q.connection, "it is not in the group's new list");

  // Each survivor gets the entries it lacks, then the new list.
  std::vector<Buffer> framed(size_t(core.streamEntries - first));
  uint64_t end = core.streamEntries;
  ++core.streamEntries;  // the INSTALL entry
  for (size_t i = 1; i < list.size(); ++i) {
    const ConnectionPtr &c = links[i];
    for (uint64_t e = from[i]; e < end; ++e) {
      Buffer &f = framed[size_t(e - first)];
      if (!f) {
        const Delivery &d = core.member.kept[size_t(e - core.member.keptFrom)];
        if (d.kind == Delivery::BATCH || d.kind == Delivery::MEMBER_CHANGE) {
          f = core.frame(d.kind == Delivery::BATCH ? FRAME_BATCH : FRAME_MEMBER_CHANGE,
                         std::vector<uint8_t>(d.data->begin() + long(d.offset),
                                              d.data->begin() + long(d.end)));
        } else {
          std::vector<uint8_t> payload;
          encodeMembers(payload, 0, d.records, d.position);
          f = core.frame(FRAME_MEMBERS, payload);
        }
      }
      c->send(f);
    }
    std::vector<uint8_t> payload;
    encodeMembers(payload, uint32_t(i), list, core.orderPosition, core.streamEntries, core.groupId);
    c->send(core.frame(FRAME_INSTALL, payload));
    core.setRole(*c, GroupCore::MEMBER);
    c->memberId = list[i].id;
    c->acked = from[i];
  }
  recovery.reset();
  core.members = std::move(list);
  core.memberConnections = std::move(links);
  core.thisIndex = 0;
  core.sequencerIP = core.listenIP;
  core.sequencerPort = core.listenPort;
  core.member.kept.clear();
  core.member.keptBytes = 0;
  core.seq.resetStable();
  core.seq.install(core.orderPosition);
  core.membership.deliverMembers(false);
  orderOwnUnreturned();
}

// --- timers

void Failover::checkRecovery(Clock::time_point now) {
  Clock::duration timeout = core.failureTimeout();
  if (!recovery) {
    // Requests held back while this computer's sequencer still answers:
    // refused once it has been heard after the request came (it lives, so
    // the survivor was cut off from it, and asks the next computer), or
    // when this computer has not lost it within the failure timeout.
    for (size_t i = 0; i < recoverers.size();) {
      bool heard = core.sequencer && core.sequencer->isOpen() &&
                   core.sequencer->lastReceive() > recoverers[i].arrived + kHeardAfterRequest;
      if (heard || now - recoverers[i].arrived > timeout + flushWait(timeout)) {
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
    if (r.fetchFrom && now - r.fetchStarted > timeout) {
      ConnectionPtr c = r.fetchFrom;
      c->close("it did not send the entries asked for in " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
               " s");
      return;
    }
    if (!r.fetchFrom && now >= r.deadline) tryFlush();
    return;
  }
  if (r.socket && now - r.contactedAt > kCandidateConnectTime) {
    candidateLost("no connection within 1 s");
    return;
  }
  if (r.candidate && now - r.contactedAt > 2 * timeout + flushWait(timeout))
    candidateLost("it did not take over in time");
}

}  // namespace vnet
