// Joining and membership: the hello and its answers (welcome, redirect,
// refusal), who is admitted (protocol version, the application's tag, a
// group closed to newcomers), the member list and its changes, and leaving.
#include <algorithm>
#include <cstdio>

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

std::string GroupCore::computerName(uint64_t id) const {
  for (size_t i = 0; i < members.size(); ++i)
    if (members[i].id == id)
      return std::to_string(i) + " (" + addressText(members[i].ip, members[i].port) + ")";
  return "?";
}

// --- answering a joiner

void GroupCore::refuse(const ConnectionPtr &c, uint8_t reason,
                       const std::string &why) {
  std::vector<uint8_t> payload;
  encodeRefusal(payload, reason, settings.applicationTag.load(), why);
  c->send(frame(FRAME_REFUSE, payload));
  setRole(*c, DONE);
  c->closeAfterFlush();
}

// Tells the program of a joiner this computer refused (by its listening
// address, as the others know it).
void GroupCore::noticeRefusedJoiner(const ConnectionPtr &c, uint8_t reason,
                                    const Hello &hello) {
  Delivery notice;
  notice.kind = Delivery::NOTICE;
  notice.reason = reason;
  notice.tag = hello.applicationTag;
  notice.text = addressText(c->peerIP(), hello.listenPort);
  deliver(std::move(notice));
}

void GroupCore::handleHello(const ConnectionPtr &c, const uint8_t *data,
                            size_t size) {
  uint32_t magic = 0;
  uint16_t version = 0;
  decodeHelloVersion(data, size, magic, version);
  if (magic != kMagic) {
    malformed(c, "not a peer of this program (wrong magic)");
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
  if (joining) {
    if (crossingJoin(c, hello)) return;
    joining->parked.emplace_back(c, std::vector<uint8_t>(data, data + size));
    return;
  }
  if (!active) {
    refuse(c, REFUSE_LEFT, "this computer has left its group");
    return;
  }
  if (recovery) {
    refuse(c, REFUSE_OTHER, "the group is taking over from a lost computer; try again");
    return;
  }
  if (watch.watching && !sequencer) {
    refuse(c, REFUSE_OTHER, "this computer looks for the group it watches; try again");
    return;
  }
  if (!isSequencer()) {
    // A sequencer this computer reaches through loopback runs on this
    // machine: a joiner from elsewhere reaches it at the address it used
    // to reach this computer.
    uint32_t ip = sequencerIP;
    if (isLoopback(ip) && !isLoopback(c->peerIP()) && c->localIP()) ip = c->localIP();
    std::vector<uint8_t> payload;
    WireWriter w(payload);
    w.u32(ip);
    w.u16(sequencerPort);
    c->send(frame(FRAME_REDIRECT, payload));
    setRole(*c, DONE);
    c->closeAfterFlush();
    return;
  }
  if (hello.flags & HELLO_OBSERVER) {
    // Neither closed admission nor another tag keeps an observer out.
    feed.admitObserver(c, hello);
    return;
  }
  if (admissionClosed || !settings.admissionOpen.load()) {
    report("Refused computer " + c->peerName() +
           ": the group has started and admits no more computers.");
    refuse(c, REFUSE_CLOSED, "the group has started and admits no more computers");
    noticeRefusedJoiner(c, REFUSE_CLOSED, hello);
    return;
  }
  uint64_t tag = settings.applicationTag.load();
  if (hello.applicationTag != tag) {
    report("Refused computer " + c->peerName() + ": its application tag is " +
           std::to_string(hello.applicationTag) + ", this group's " +
           std::to_string(tag) + ".");
    refuse(c, REFUSE_TAG, "the group replicates " + std::to_string(tag) +
                              ", the joiner " + std::to_string(hello.applicationTag));
    noticeRefusedJoiner(c, REFUSE_TAG, hello);
    return;
  }
  for (const MemberRecord &m : members)
    if (m.id == hello.id) {
      refuse(c, REFUSE_OTHER, "a computer with this id is already a member");
      return;
    }
  if (members.size() >= kMaxGroupSize) {
    refuse(c, REFUSE_FULL, "the group is full");
    return;
  }
  admit(c, hello);
}

void GroupCore::admit(const ConnectionPtr &c, const Hello &hello) {
  // Everything ordered so far goes out before the group changes.
  seq.flushBatch();
  setRole(*c, MEMBER);
  c->greet();
  c->memberId = hello.id;
  members.push_back({hello.id, c->peerIP(), hello.listenPort});
  memberConnections.push_back(c);
  ++streamEntries;  // the others' MEMBERS frame
  c->acked = streamEntries;
  flow.update();
  deliverMembers(false);
  std::vector<uint8_t> payload;
  encodeMembers(payload, uint32_t(members.size() - 1), members, orderPosition,
                streamEntries, groupId);
  c->send(frame(FRAME_WELCOME, payload));
  broadcastMembers(c);  // the joiner has its list with the welcome
}

void GroupCore::broadcastMembers(const ConnectionPtr &skip) {
  for (size_t i = 1; i < members.size(); ++i) {
    const ConnectionPtr &c = memberConnections[i];
    if (!c || c == skip) continue;
    std::vector<uint8_t> payload;
    encodeMembers(payload, uint32_t(i), members, orderPosition, streamEntries,
                  groupId);
    c->send(frame(FRAME_MEMBERS, payload));
  }
  if (!feed.empty()) {
    std::vector<uint8_t> payload;
    encodeMembers(payload, 0, members, orderPosition, streamEntries, groupId);
    feed.sendToObservers(frame(FRAME_MEMBERS, payload));
  }
}

void GroupCore::deliverMembers(bool joined) {
  Delivery d;
  d.kind = Delivery::MEMBERS;
  d.records = members;
  d.index = thisIndex;
  d.position = orderPosition;
  d.joined = joined;
  deliver(std::move(d));
}

void GroupCore::removeMember(uint64_t id, const std::string &) {
  if (!isSequencer()) return;
  for (size_t i = 1; i < members.size(); ++i) {
    if (members[i].id != id) continue;
    seq.flushBatch();
    members.erase(members.begin() + long(i));
    memberConnections.erase(memberConnections.begin() + long(i));
    ++streamEntries;
    deliverMembers(false);
    broadcastMembers(nullptr);
    return;
  }
}

void GroupCore::becomeAlone() {
  // What the sequencer still sends is no longer applied here.
  if (sequencer && (roleOf(*sequencer) == SEQUENCER || roleOf(*sequencer) == WATCHED))
    setRole(*sequencer, DONE);
  sequencer.reset();
  for (size_t i = 1; i < memberConnections.size(); ++i)
    if (memberConnections[i]) setRole(*memberConnections[i], DONE);
  members.assign(1, MemberRecord{myId, listenIP, listenPort});
  memberConnections.assign(1, nullptr);
  thisIndex = 0;
  seq.forgetWrites();
  lastReturned = lastSubmitted;
  unreturned.clear();
  unreturnedBytes = 0;
  kept.clear();
  keptBytes = 0;
  recovery.reset();
  feed.releaseObservers();
  refuseParked("this computer has left its group");
}

uint64_t GroupCore::leave() {
  if (!active) return lastSubmitted;
  // What was scheduled before leaving goes out first, all of it, held or
  // not, and to every member however far behind.
  leaving = true;
  takeOutgoing(true);
  if (watch.rewatching) {
    watch.rewatching.reset();
    if (joining) {
      JoinOutcome o;
      o.result = JoinResult::NO_ANSWER;
      o.text = "this computer left";
      joining->attemptsLeft = 0;
      attemptFailed(o);
    }
  }
  watch.watching = false;
  if (recovery) {
    // Taking over from a lost sequencer: the others see this computer's
    // connections close and go on without it.
  } else if (sequencer) {
    sequencer->send(frame(FRAME_LEAVE, {}));
  } else {
    seq.flushBatch();
    for (size_t i = 1; i < memberConnections.size(); ++i)
      memberConnections[i]->send(frame(FRAME_CLOSING, {}));
  }
  becomeAlone();
  leaving = false;
  active = false;
  return lastSubmitted;
}

// --- joining another computer's group

void GroupCore::join(uint32_t ip, uint16_t port, int retries,
                     std::function<void(const JoinOutcome &)> done) {
  JoinOutcome o;
  if (joining) {
    o.result = JoinResult::NO_ANSWER;
    o.text = "a join is already in progress";
    done(o);
    return;
  }
  if (watch.watching && !watch.rewatching) {
    o.result = JoinResult::ALREADY_IN_GROUP;
    o.text = "this computer watches a group already";
    done(o);
    return;
  }
  if (members.size() > 1 && !watch.watching) {
    // Already together, e.g. when the other side connected first.
    for (size_t i = 0; i < members.size(); ++i)
      if (i != thisIndex && members[i].port == port &&
          (members[i].ip == ip || isLoopback(ip))) {
        o.result = JoinResult::JOINED;
        done(o);
        return;
      }
    report("Not connecting to " + addressText(ip, port) +
           ": this computer is already in a group of " +
           std::to_string(members.size()) + ".");
    o.result = JoinResult::ALREADY_IN_GROUP;
    o.text = "this computer is already in a group of " + std::to_string(members.size());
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

void GroupCore::attemptJoin() {
  Join &j = *joining;
  --j.attemptsLeft;
  uint64_t generation = ++j.generation;
  j.socket = std::make_shared<asio::ip::tcp::socket>(thread.io());
  j.deadline = std::make_unique<asio::steady_timer>(thread.io(), kConnectTimeout);
  auto socket = j.socket;
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4(j.ip), j.port);
  socket->async_connect(endpoint, [this, socket, generation](const asio::error_code &ec) {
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
    auto c = std::make_shared<Connection>(std::move(*socket), this,
                                          makeLink(KeyedHandshake::INITIATOR));
    setRole(*c, JOINING);
    c->greet();  // a welcome carries the whole member list
    connections.push_back(c);
    joining->connection = c;
    joining->reached = true;
    beginSession(c, true, [this, c] {
      Hello hello;
      hello.id = myId;
      hello.listenPort = listenPort;
      hello.applicationTag = settings.applicationTag.load();
      hello.flags = settings.observer.load() ? HELLO_OBSERVER : 0;
      std::vector<uint8_t> payload;
      encodeHello(payload, hello);
      c->send(frame(FRAME_HELLO, payload));
    });
  });
  j.deadline->async_wait([this, generation](const asio::error_code &ec) {
    if (ec || !joining || joining->generation != generation) return;
    JoinOutcome o;
    o.result = joining->connection ? JoinResult::NO_ANSWER : JoinResult::UNREACHABLE;
    o.text = joining->connection ? "no answer within 3 s" : "no connection within 3 s";
    attemptFailed(o);
  });
}

void GroupCore::attemptFailed(const JoinOutcome &outcome) {
  Join &j = *joining;
  ++j.generation;  // whatever is still pending of this attempt is stale
  if (j.deadline) j.deadline->cancel();
  asio::error_code ignored;
  if (j.socket) j.socket->close(ignored);
  if (ConnectionPtr c = std::move(j.connection)) {
    setRole(*c, DONE);
    c->close("left");
  }
  j.lastFailure = outcome;
  if (j.attemptsLeft <= 0) {
    finishJoin(outcome);
    return;
  }
  uint64_t generation = j.generation;
  j.deadline = std::make_unique<asio::steady_timer>(thread.io(), kRetryPause);
  j.deadline->async_wait([this, generation](const asio::error_code &ec) {
    if (!ec && joining && joining->generation == generation) attemptJoin();
  });
}

void GroupCore::finishJoin(const JoinOutcome &outcome) {
  std::unique_ptr<Join> j = std::move(joining);
  ++j->generation;
  if (j->deadline) j->deadline->cancel();
  // Hellos that came in meanwhile get their answer now.
  for (auto &parked : j->parked)
    if (parked.first->isOpen() && roleOf(*parked.first) == STRANGER)
      handleHello(parked.first, parked.second.data(), parked.second.size());
  JoinOutcome o = outcome;
  o.reached = o.reached || j->reached;
  j->done(o);
}

void GroupCore::joinAnswer(const ConnectionPtr &c, uint8_t type,
                           const uint8_t *data, size_t size) {
  if (!joining || joining->connection != c) return;
  std::string error;
  switch (type) {
  case FRAME_WATCH:
    watch.watchAnswer(c, data, size);
    return;
  case FRAME_WELCOME: {
    uint32_t index;
    uint64_t position;
    std::vector<MemberRecord> records;
    uint64_t nextEntry = 0, group = 0;
    decodeMembers(data, size, index, records, position, error, &nextEntry, &group);
    if (records[index].id != myId) {
      malformed(c, "welcome does not name this computer at its index");
      return;
    }
    // Observers of this computer alone look for it in its new group.
    feed.releaseObservers();
    joining->connection.reset();
    if (joining->deadline) joining->deadline->cancel();
    setRole(*c, SEQUENCER);
    sequencer = c;
    sequencerIP = joining->ip;
    sequencerPort = joining->port;
    if (handover.flow.readsPaused.load()) c->pauseReading();
    seq.flushBatch();  // what was ordered alone is delivered before the new group
    orderPosition = position;
    seq.forgetWrites();
    lastReturned = lastSubmitted;
    groupId = group;
    streamEntries = nextEntry;
    kept.clear();
    keptBytes = 0;
    keptFrom = nextEntry;
    orderedUpTo.clear();
    members = std::move(records);
    thisIndex = index;
    memberConnections.assign(1, nullptr);
    active = true;
    deliverMembers(true);
    JoinOutcome o;
    o.result = JoinResult::JOINED;
    o.groupTag = settings.applicationTag.load();  // the joiner carries the group's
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
      setRole(*old, DONE);
      old->close("left");
    }
    attemptJoin();
    return;
  }
  case FRAME_REFUSE: {
    Refusal refusal;
    decodeRefusal(data, size, refusal);
    report("Joining " + c->peerName() + " refused: " + std::string(refusal.text) + ".");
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
    malformed(c, "unexpected frame type " + std::to_string(type) + " while joining");
  }
}

// Two computers that connect to each other at once would each wait for the
// other's answer. When the hello comes from the computer being joined and
// this computer's id is the smaller, this one leads and takes it in.
bool GroupCore::crossingJoin(const ConnectionPtr &from, const Hello &hello) {
  Join &j = *joining;
  bool sameComputer = hello.listenPort == j.port &&
                      (from->peerIP() == j.ip || isLoopback(from->peerIP()));
  if (!sameComputer || hello.id <= myId || members.size() > 1) return false;
  if (hello.applicationTag != settings.applicationTag.load()) return false;
  if (admissionClosed || !settings.admissionOpen.load()) return false;
  admit(from, hello);
  JoinOutcome o;
  o.result = JoinResult::JOINED;
  ++j.generation;
  asio::error_code ignored;
  if (j.socket) j.socket->close(ignored);
  if (ConnectionPtr c = std::move(j.connection)) {
    setRole(*c, DONE);
    c->close("left");
  }
  finishJoin(o);
  return true;
}

}  // namespace vnet
