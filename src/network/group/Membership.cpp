// Joining and membership: the hello and its answers (welcome, redirect,
// refusal), who is admitted (protocol version, the application's tag, a
// group closed to newcomers), the member list and its changes, and leaving.
#include <algorithm>
#include <cstdio>

#include "group/Membership.h"

#include "transport/Diagnostics.h"
#include "group/GroupCore.h"
#include "transport/NetworkThread.h"

namespace vnet {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(3);
constexpr auto kRetryPause = std::chrono::milliseconds(500);
constexpr int kMaxRedirects = 8;

bool isLoopback(uint32_t ip) { return (ip >> 24) == 127; }

}  // namespace

std::string Membership::computerName(uint64_t id) const {
  for (size_t i = 0; i < core.members.size(); ++i)
    if (core.members[i].id == id)
      return std::to_string(i) + " (" + addressText(core.members[i].ip, core.members[i].port) + ")";
  return "?";
}

std::string Membership::sourceName(uint64_t id) const {
  for (size_t i = 0; i < core.members.size(); ++i)
    if (core.members[i].id == id) return "computer " + computerName(id);
  for (const ObserverFeed::Watcher &w : core.feed.observers)
    if (w.connection->memberId == id) return "observer " + w.connection->peerName();
  return "a computer outside the group (id " + std::to_string(id) + ")";
}

// --- answering a joiner

void Membership::refuse(const ConnectionPtr &c, uint8_t reason,
                       const std::string &why) {
  std::vector<uint8_t> payload;
  encodeRefusal(payload, reason, core.settings.applicationTag.load(), why);
  c->send(core.frame(FRAME_REFUSE, payload));
  core.setRole(*c, GroupCore::DONE);
  c->closeAfterFlush();
}

// Tells the program of a joiner this computer refused (by its listening
// address, as the others know it).
void Membership::noticeRefusedJoiner(const ConnectionPtr &c, uint8_t reason,
                                    const Hello &hello) {
  Delivery notice;
  notice.kind = Delivery::NOTICE;
  notice.reason = reason;
  notice.tag = hello.applicationTag;
  // One that does not listen is named by where its connection came from.
  notice.text = hello.listenPort ? addressText(c->peerIP(), hello.listenPort)
                                 : addressText(c->peerIP(), c->peerPort());
  core.deliver(std::move(notice));
}

void Membership::handleHello(const ConnectionPtr &c, const uint8_t *data,
                            size_t size) {
  uint32_t magic = 0;
  uint16_t version = 0;
  decodeHelloVersion(data, size, magic, version);
  if (magic != kMagic) {
    core.malformed(c, "not a peer of this program (wrong magic)");
    return;
  }
  if (version != kProtocolVersion) {
    report("Refused " + c->peerName() + ": protocol version " +
           std::to_string(version) + ", this computer speaks " +
           std::to_string(kProtocolVersion) + ".");
    refuse(c, REFUSE_VERSION, "incompatible protocol version");
    return;
  }
  Hello hello;
  decodeHello(data, size, hello);  // validated on arrival
  if (hello.id == 0) {
    // No computer has id 0; the layer uses it for "nobody".
    report("Refused " + c->peerName() + ": it gives 0 as its id.");
    refuse(c, REFUSE_OTHER, "0 is no computer's id");
    return;
  }
  if (joining) {
    if (crossingJoin(c, hello)) return;
    joining->parked.emplace_back(c, std::vector<uint8_t>(data, data + size));
    return;
  }
  if (!core.active) {
    refuse(c, REFUSE_LEFT, "this computer has left its group");
    return;
  }
  if (core.failover.recovering()) {
    refuse(c, REFUSE_OTHER, "the group is taking over from a lost computer; try again");
    return;
  }
  if (core.watch.watching && !core.sequencer) {
    refuse(c, REFUSE_OTHER, "this computer looks for the group it watches; try again");
    return;
  }
  if (core.isSequencer() && core.seq.droppedRecently(hello.id)) {
    refuse(c, REFUSE_OTHER, "the group dropped this computer for transactions it "
                            "may not send; it may come back later");
    return;
  }
  if ((hello.flags & HELLO_OBSERVER) && !core.watch.watching &&
      (core.isSequencer() ||
       (core.sequencer && core.roleOf(*core.sequencer) == GroupCore::SEQUENCER))) {
    // Neither closed admission nor another tag keeps an observer out; any
    // computer of the group may feed it (ObserverFeed.cpp). The address's
    // limits hold on every computer it reaches.
    std::string limit = core.admission.checkJoin(*c, hello.id, true);
    if (!limit.empty()) {
      refuse(c, REFUSE_LIMIT, limit);
      return;
    }
    core.feed.observerHello(c, hello);
    return;
  }
  if (!core.isSequencer()) {
    redirect(c, core.sequencerIP, core.sequencerPort);
    return;
  }
  if (core.admissionClosed || !core.settings.admissionOpen.load()) {
    refuse(c, REFUSE_CLOSED, "the group has started and admits no more computers");
    noticeRefusedJoiner(c, REFUSE_CLOSED, hello);
    return;
  }
  uint64_t tag = core.settings.applicationTag.load();
  if (hello.applicationTag != tag) {
    refuse(c, REFUSE_TAG, "the group replicates " + std::to_string(tag) +
                              ", the joiner " + std::to_string(hello.applicationTag));
    noticeRefusedJoiner(c, REFUSE_TAG, hello);
    return;
  }
  for (const MemberRecord &m : core.members)
    if (m.id == hello.id) {
      refuse(c, REFUSE_OTHER, "a computer with this id is already a member");
      return;
    }
  // Ids name the origin of every transaction: one observer's cannot be a
  // member's as well.
  for (const ObserverFeed::Watcher &w : core.feed.observers)
    if (w.connection->memberId == hello.id) {
      refuse(c, REFUSE_OTHER, "an observer with this id watches the group");
      return;
    }
  if (core.members.size() >= kMaxGroupSize) {
    refuse(c, REFUSE_FULL, "the group is full");
    return;
  }
  std::string limit = core.admission.checkJoin(*c, hello.id, false);
  if (!limit.empty()) {
    refuse(c, REFUSE_LIMIT, limit);
    return;
  }
  admit(c, hello);
}

void Membership::redirect(const ConnectionPtr &c, uint32_t ip, uint16_t port) {
  // A computer this one reaches through loopback runs on this machine: a
  // joiner from elsewhere reaches it at the address it used to reach this
  // computer.
  if (isLoopback(ip) && !isLoopback(c->peerIP()) && c->localIP()) ip = c->localIP();
  std::vector<uint8_t> payload;
  WireWriter w(payload);
  w.u32(ip);
  w.u16(port);
  c->send(core.frame(FRAME_REDIRECT, payload));
  core.setRole(*c, GroupCore::DONE);
  c->closeAfterFlush();
}

void Membership::admit(const ConnectionPtr &c, const Hello &hello) {
  // Everything ordered so far, and the changes still waiting, go out before
  // the group changes.
  core.seq.flushBatch();
  core.setRole(*c, GroupCore::MEMBER);
  c->greet();
  c->memberId = hello.id;
  core.members.push_back({hello.id, c->peerIP(), hello.listenPort});
  core.memberConnections.push_back(c);
  // The others learn of the joiner in one small frame; the joiner has the
  // whole list with its welcome, which follows the change in the stream.
  pendingChanges.push_back({MEMBER_JOINED, core.members.back()});
  sendChanges(c);
  c->acked = core.streamEntries;
  core.flow.update();
  std::vector<uint8_t> payload;
  encodeMembers(payload, uint32_t(core.members.size() - 1), core.members, core.orderPosition,
                core.streamEntries, core.groupId);
  c->send(core.frame(FRAME_WELCOME, payload));
}

void Membership::sendChanges(const ConnectionPtr &skip) {
  if (pendingChanges.empty()) return;
  MemberChanges changes;
  changes.changes.swap(pendingChanges);
  changes.position = core.orderPosition;
  changes.size = uint32_t(core.members.size());
  changes.digest = memberDigest(core.members);
  auto payload = std::make_shared<std::vector<uint8_t>>();
  encodeMemberChanges(*payload, changes);
  // One frame, shared by every connection's queue.
  Buffer f = core.frame(FRAME_MEMBER_CHANGE, *payload);
  for (size_t i = 1; i < core.memberConnections.size(); ++i) {
    const ConnectionPtr &c = core.memberConnections[i];
    if (c && c != skip) c->send(f);
  }
  if (!core.feed.empty()) core.feed.sendToObservers(f);
  ++core.streamEntries;
  Delivery d;
  d.kind = Delivery::MEMBER_CHANGE;
  d.changes = std::move(changes);
  d.position = core.orderPosition;
  d.data = std::move(payload);
  d.offset = 0;
  d.end = d.data->size();
  core.deliver(std::move(d));
}

void Membership::deliverMembers(bool joined) {
  Delivery d;
  d.kind = Delivery::MEMBERS;
  d.records = core.members;
  d.index = core.thisIndex;
  d.position = core.orderPosition;
  d.joined = joined;
  core.deliver(std::move(d));
}

void Membership::removeMember(uint64_t id, const std::string &) {
  if (!core.isSequencer()) return;
  for (size_t i = 1; i < core.members.size(); ++i) {
    if (core.members[i].id != id) continue;
    core.seq.sendOrdered();
    core.members.erase(core.members.begin() + long(i));
    core.memberConnections.erase(core.memberConnections.begin() + long(i));
    // Computers that leave in one turn of the network thread (a crowd
    // found silent together) go out in one frame at its end, or before
    // anything else enters the stream.
    pendingChanges.push_back({MEMBER_LEFT, MemberRecord{id, 0, 0}});
    core.seq.requestFlush();
    return;
  }
}

void Membership::becomeAlone() {
  pendingChanges.clear();  // a sequencer that leaves has sent them
  // What the sequencer still sends is no longer applied here.
  if (core.sequencer && (core.roleOf(*core.sequencer) == GroupCore::SEQUENCER ||
                         core.roleOf(*core.sequencer) == GroupCore::WATCHED))
    core.setRole(*core.sequencer, GroupCore::DONE);
  core.sequencer.reset();
  for (size_t i = 1; i < core.memberConnections.size(); ++i)
    if (core.memberConnections[i]) core.setRole(*core.memberConnections[i], GroupCore::DONE);
  core.members.assign(1, MemberRecord{core.myId, core.listenIP, core.listenPort});
  core.memberConnections.assign(1, nullptr);
  core.thisIndex = 0;
  core.seq.forgetWrites();
  core.lastReturned = core.lastSubmitted;
  core.member.unreturned.clear();
  core.member.unreturnedBytes = 0;
  core.member.kept.clear();
  core.member.keptBytes = 0;
  core.failover.recovery.reset();
  core.feed.releaseObservers();
  core.failover.refuseParked("this computer has left its group");
}

uint64_t Membership::leave() {
  if (!core.active) return core.lastSubmitted;
  // What was scheduled before leaving goes out first, all of it, held or
  // not, and to every member however far behind.
  core.leaving = true;
  core.takeOutgoing(true);
  if (core.watch.rewatching) {
    core.watch.rewatching.reset();
    if (joining) {
      JoinOutcome o;
      o.result = JoinResult::NO_ANSWER;
      o.text = "this computer left";
      joining->attemptsLeft = 0;
      attemptFailed(o);
    }
  }
  core.watch.watching = false;
  if (core.failover.recovering()) {
    // Taking over from a lost sequencer: the others see this computer's
    // connections close and go on without it.
  } else if (core.sequencer) {
    core.sequencer->send(core.frame(FRAME_LEAVE, {}));
  } else {
    core.seq.flushBatch();
    for (size_t i = 1; i < core.memberConnections.size(); ++i)
      core.memberConnections[i]->send(core.frame(FRAME_CLOSING, {}));
  }
  becomeAlone();
  core.leaving = false;
  core.active = false;
  return core.lastSubmitted;
}

// --- joining another computer's group

void Membership::join(uint32_t ip, uint16_t port, int retries,
                     std::function<void(const JoinOutcome &)> done) {
  JoinOutcome o;
  if (joining) {
    o.result = JoinResult::NO_ANSWER;
    o.text = "a join is already in progress";
    done(o);
    return;
  }
  if (core.watch.watching && !core.watch.rewatching) {
    o.result = JoinResult::ALREADY_IN_GROUP;
    o.text = "this computer watches a group already";
    done(o);
    return;
  }
  if (core.members.size() > 1 && !core.watch.watching) {
    // Already together, e.g. when the other side connected first.
    for (size_t i = 0; i < core.members.size(); ++i)
      if (i != core.thisIndex && core.members[i].port == port &&
          (core.members[i].ip == ip || isLoopback(ip))) {
        o.result = JoinResult::JOINED;
        done(o);
        return;
      }
    report("Not connecting to " + addressText(ip, port) +
           ": this computer is already in a group of " +
           std::to_string(core.members.size()) + ".");
    o.result = JoinResult::ALREADY_IN_GROUP;
    o.text = "this computer is already in a group of " + std::to_string(core.members.size());
    done(o);
    return;
  }
  if (ip == 0 || port == 0) {
    o.result = JoinResult::BAD_ADDRESS;
    o.text = "no address to connect to";
    done(o);
    return;
  }
  joining = std::make_unique<Join>();
  joining->ip = ip;
  joining->port = port;
  joining->attemptsLeft = 1 + std::max(0, retries);
  joining->done = std::move(done);
  attemptJoin();
}

void Membership::attemptJoin() {
  Join &j = *joining;
  --j.attemptsLeft;
  uint64_t generation = ++j.generation;
  j.socket = std::make_shared<asio::ip::tcp::socket>(core.thread.io());
  j.deadline = std::make_unique<asio::steady_timer>(core.thread.io(), kConnectTimeout);
  auto socket = j.socket;
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4(j.ip), j.port);
  socket->async_connect(endpoint, core.life.guard([this, socket, generation](
                                      const asio::error_code &ec) {
    if (!joining || joining->generation != generation || ec == asio::error::operation_aborted)
      return;
    if (ec) {
      JoinOutcome o;
      o.result = ec == asio::error::connection_refused ? JoinResult::CONNECTION_REFUSED
                                                        : JoinResult::UNREACHABLE;
      o.text = ec.message();
      attemptFailed(o);
      return;
    }
    auto c = std::make_shared<Connection>(std::move(*socket), &core,
                                          core.makeLink(KeyedHandshake::INITIATOR));
    core.setRole(*c, GroupCore::JOINING);
    c->greet();  // a welcome carries the whole member list
    core.connections.push_back(c);
    joining->connection = c;
    joining->reached = true;
    core.beginSession(c, true, [this, c] {
      Hello hello;
      hello.id = core.myId;
      hello.listenPort = core.listenPort;
      hello.applicationTag = core.settings.applicationTag.load();
      hello.flags = core.settings.observer.load() ? HELLO_OBSERVER : 0;
      std::vector<uint8_t> payload;
      encodeHello(payload, hello);
      c->send(core.frame(FRAME_HELLO, payload));
    });
  }));
  j.deadline->async_wait(core.life.guard([this, generation](const asio::error_code &ec) {
    if (ec || !joining || joining->generation != generation) return;
    JoinOutcome o;
    o.result = joining->connection ? JoinResult::NO_ANSWER : JoinResult::UNREACHABLE;
    o.text = joining->connection ? "no answer within 3 s" : "no connection within 3 s";
    attemptFailed(o);
  }));
}

void Membership::attemptFailed(const JoinOutcome &outcome) {
  Join &j = *joining;
  ++j.generation;  // whatever is still pending of this attempt is stale
  if (j.deadline) j.deadline->cancel();
  asio::error_code ignored;
  if (j.socket) j.socket->close(ignored);
  if (ConnectionPtr c = std::move(j.connection)) {
    core.setRole(*c, GroupCore::DONE);
    c->close("left");
  }
  j.lastFailure = outcome;
  if (j.attemptsLeft <= 0) {
    finishJoin(outcome);
    return;
  }
  uint64_t generation = j.generation;
  j.deadline = std::make_unique<asio::steady_timer>(core.thread.io(), kRetryPause);
  j.deadline->async_wait(core.life.guard([this, generation](const asio::error_code &ec) {
    if (!ec && joining && joining->generation == generation) attemptJoin();
  }));
}

void Membership::finishJoin(const JoinOutcome &outcome) {
  std::unique_ptr<Join> j = std::move(joining);
  ++j->generation;
  if (j->deadline) j->deadline->cancel();
  // Hellos that came in meanwhile get their answer now.
  for (auto &parked : j->parked)
    if (parked.first->isOpen() && core.roleOf(*parked.first) == GroupCore::STRANGER)
      handleHello(parked.first, parked.second.data(), parked.second.size());
  JoinOutcome o = outcome;
  o.reached = o.reached || j->reached;
  j->done(o);
}

void Membership::joinAnswer(const ConnectionPtr &c, uint8_t type,
                           const uint8_t *data, size_t size) {
  if (!joining || joining->connection != c) return;
  std::string error;
  switch (type) {
  case FRAME_WATCH:
    core.watch.watchAnswer(c, data, size);
    return;
  case FRAME_WELCOME: {
    uint32_t index;
    uint64_t position;
    std::vector<MemberRecord> records;
    uint64_t nextEntry = 0, group = 0;
    decodeMembers(data, size, index, records, position, error, &nextEntry, &group);
    if (records[index].id != core.myId) {
      core.malformed(c, "welcome does not name this computer at its index");
      return;
    }
    // Observers of this computer alone look for it in its new group.
    core.feed.releaseObservers();
    joining->connection.reset();
    if (joining->deadline) joining->deadline->cancel();
    core.setRole(*c, GroupCore::SEQUENCER);
    core.sequencer = c;
    core.sequencerIP = joining->ip;
    core.sequencerPort = joining->port;
    if (core.handover.flow.readsPaused.load()) c->pauseReading();
    core.seq.flushBatch();  // what was ordered alone is delivered before the new group
    core.orderPosition = position;
    core.seq.forgetWrites();
    core.lastReturned = core.lastSubmitted;
    core.groupId = group;
    core.streamEntries = nextEntry;
    core.member.kept.clear();
    core.member.keptBytes = 0;
    core.member.keptFrom = nextEntry;
    core.orderedUpTo.clear();
    core.members = std::move(records);
    core.thisIndex = index;
    core.memberConnections.assign(1, nullptr);
    core.active = true;
    deliverMembers(true);
    JoinOutcome o;
    o.result = JoinResult::JOINED;
    o.groupTag = core.settings.applicationTag.load();  // the joiner carries the group's
    finishJoin(o);
    return;
  }
  case FRAME_REDIRECT: {
    WireReader r(data, size);
    uint32_t ip = 0;
    uint16_t port = 0;
    r.u32(ip);
    r.u16(port);
    Join &j = *joining;
    if (++j.redirects > kMaxRedirects) {
      JoinOutcome o;
      o.result = JoinResult::NO_ANSWER;
      o.text = "redirected too often";
      j.attemptsLeft = 0;
      attemptFailed(o);
      return;
    }
    j.ip = ip;
    j.port = port;
    ++j.attemptsLeft;  // a redirect is no failed attempt
    JoinOutcome o;
    o.result = JoinResult::NO_ANSWER;
    o.text = "redirected";
    ++j.generation;
    if (j.deadline) j.deadline->cancel();
    if (ConnectionPtr old = std::move(j.connection)) {
      core.setRole(*old, GroupCore::DONE);
      old->close("left");
    }
    attemptJoin();
    return;
  }
  case FRAME_REFUSE: {
    Refusal refusal;
    decodeRefusal(data, size, refusal);
    JoinOutcome o;
    o.result = JoinResult::REFUSED;
    o.reason = refusal.reason;
    o.groupTag = refusal.applicationTag;
    o.text = std::string(refusal.text);
    joining->attemptsLeft = 0;  // a refusal is not retried
    attemptFailed(o);
    return;
  }
  default:
    core.malformed(c, "unexpected frame type " + std::to_string(type) + " while joining");
  }
}

// Two computers that connect to each other at once would each wait for the
// other's answer. When the hello comes from the computer being joined and
// this computer's id is the smaller, this one leads and takes it in.
bool Membership::crossingJoin(const ConnectionPtr &from, const Hello &hello) {
  Join &j = *joining;
  bool sameComputer = hello.listenPort == j.port &&
                      (from->peerIP() == j.ip || isLoopback(from->peerIP()));
  if (!sameComputer || hello.id <= core.myId || core.members.size() > 1) return false;
  if (hello.applicationTag != core.settings.applicationTag.load()) return false;
  if (core.admissionClosed || !core.settings.admissionOpen.load()) return false;
  admit(from, hello);
  JoinOutcome o;
  o.result = JoinResult::JOINED;
  ++j.generation;
  asio::error_code ignored;
  if (j.socket) j.socket->close(ignored);
  if (ConnectionPtr c = std::move(j.connection)) {
    core.setRole(*c, GroupCore::DONE);
    c->close("left");
  }
  finishJoin(o);
  return true;
}

}  // namespace vnet
