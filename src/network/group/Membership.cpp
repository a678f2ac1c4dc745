// Joining and membership: the hello and its answers (welcome, redirect,
// refusal), who is admitted (protocol version, the application's tag, a
// group closed to newcomers), the member list and its changes, and leaving.
#include <algorithm>
#include <cstdio>

#include "group/Membership.h"

#include "transport/Diagnostics.h"
#include "group/Admission.h"
#include "group/Failover.h"
#include "group/FlowControl.h"
#include "group/Liveness.h"
#include "group/Member.h"
#include "group/ObserverFeed.h"
#include "group/Sequencer.h"
#include "group/Watching.h"
#include "transport/NetworkThread.h"

namespace vnet {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(3);
constexpr auto kRetryPause = std::chrono::milliseconds(500);
constexpr int kMaxRedirects = 8;

bool isLoopback(uint32_t ip) { return (ip >> 24) == 127; }

}  // namespace

std::string Membership::computerName(uint64_t id) const {
  const std::vector<MemberRecord> &members = state.members();
  for (size_t i = 0; i < members.size(); ++i)
    if (members[i].id == id)
      return std::to_string(i) + " (" + addressText(members[i].ip, members[i].port) + ")";
  return "?";
}

std::string Membership::sourceName(uint64_t id) const {
  if (state.isMember(id)) return "computer " + computerName(id);
  for (const ObserverFeed::Watcher &w : feed.watchers())
    if (w.connection->memberId == id) return "observer " + w.connection->peerName();
  return "a computer outside the group (id " + std::to_string(id) + ")";
}

// --- answering a joiner

void Membership::refuse(const ConnectionPtr &c, uint8_t reason,
                       const std::string &why) {
  std::vector<uint8_t> payload;
  encodeRefusal(payload, reason, net.settings().applicationTag.load(), why);
  c->send(makeFrame(FRAME_REFUSE, payload));
  Link::setRole(*c, Link::DONE);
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
  net.deliver(std::move(notice));
}

void Membership::handleHello(const ConnectionPtr &c, const uint8_t *data,
                            size_t size) {
  uint32_t magic = 0;
  uint16_t version = 0;
  decodeHelloVersion(data, size, magic, version);
  if (magic != kMagic) {
    net.malformed(c, "not a peer of this program (wrong magic)");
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
  const GroupState &group = state;
  if (!group.active()) {
    refuse(c, REFUSE_LEFT, "this computer has left its group");
    return;
  }
  if (failover.recovering()) {
    refuse(c, REFUSE_OTHER, "the group is taking over from a lost computer; try again");
    return;
  }
  if (watch.watching() && !net.sequencer()) {
    refuse(c, REFUSE_OTHER, "this computer looks for the group it watches; try again");
    return;
  }
  if (net.isSequencer() && seq.droppedRecently(hello.id)) {
    refuse(c, REFUSE_OTHER, "the group dropped this computer for transactions it "
                            "may not send; it may come back later");
    return;
  }
  if ((hello.flags & HELLO_OBSERVER) && !watch.watching() &&
      (net.isSequencer() ||
       (net.sequencer() && Link::roleOf(*net.sequencer()) == Link::SEQUENCER))) {
    // Neither closed admission nor another tag keeps an observer out; any
    // computer of the group may feed it (ObserverFeed.cpp). The address's
    // limits hold on every computer it reaches.
    std::string limit = admission.checkJoin(*c, hello.id, true);
    if (!limit.empty()) {
      refuse(c, REFUSE_LIMIT, limit);
      return;
    }
    feed.observerHello(c, hello);
    return;
  }
  if (!net.isSequencer()) {
    redirect(c, group.sequencerIP(), group.sequencerPort());
    return;
  }
  if (group.admissionClosed() || !net.settings().admissionOpen.load()) {
    refuse(c, REFUSE_CLOSED, "the group has started and admits no more computers");
    noticeRefusedJoiner(c, REFUSE_CLOSED, hello);
    return;
  }
  uint64_t tag = net.settings().applicationTag.load();
  if (hello.applicationTag != tag) {
    refuse(c, REFUSE_TAG, "the group replicates " + std::to_string(tag) +
                              ", the joiner " + std::to_string(hello.applicationTag));
    noticeRefusedJoiner(c, REFUSE_TAG, hello);
    return;
  }
  if (group.isMember(hello.id)) {
    refuse(c, REFUSE_OTHER, "a computer with this id is already a member");
    return;
  }
  // Ids name the origin of every transaction: one observer's cannot be a
  // member's as well.
  for (const ObserverFeed::Watcher &w : feed.watchers())
    if (w.connection->memberId == hello.id) {
      refuse(c, REFUSE_OTHER, "an observer with this id watches the group");
      return;
    }
  if (group.members().size() >= kMaxGroupSize) {
    refuse(c, REFUSE_FULL, "the group is full");
    return;
  }
  std::string limit = admission.checkJoin(*c, hello.id, false);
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
  c->send(makeFrame(FRAME_REDIRECT, payload));
  Link::setRole(*c, Link::DONE);
  c->closeAfterFlush();
}

void Membership::admit(const ConnectionPtr &c, const Hello &hello) {
  // Everything ordered so far, and the changes still waiting, go out before
  // the group changes.
  seq.flushBatch();
  Link::setRole(*c, Link::MEMBER);
  c->greet();
  c->memberId = hello.id;
  // The others learn of the joiner in one small frame; the joiner has the
  // whole list with its welcome, which follows the change in the stream.
  state.admit({hello.id, c->peerIP(), hello.listenPort}, c);
  sendChanges(c);
  const GroupState &group = state;
  c->acked = group.streamEntries();
  flow.update();
  std::vector<uint8_t> payload;
  encodeMembers(payload, uint32_t(group.members().size() - 1), group.members(),
                group.orderPosition(), group.streamEntries(), group.groupId());
  c->send(makeFrame(FRAME_WELCOME, payload));
}

void Membership::sendChanges(const ConnectionPtr &skip) {
  std::optional<MemberChanges> record = state.takeChanges();
  if (!record) return;
  MemberChanges &changes = *record;
  auto payload = std::make_shared<std::vector<uint8_t>>();
  encodeMemberChanges(*payload, changes);
  // One frame, shared by every connection's queue.
  Buffer f = makeFrame(FRAME_MEMBER_CHANGE, *payload);
  const std::vector<ConnectionPtr> &links = state.memberLinks();
  for (size_t i = 1; i < links.size(); ++i) {
    const ConnectionPtr &c = links[i];
    if (c && c != skip) c->send(f);
  }
  if (!feed.empty()) feed.sendToObservers(f);
  state.countEntries();
  Delivery d;
  d.kind = Delivery::MEMBER_CHANGE;
  d.position = changes.position;
  d.changes = std::move(changes);
  d.data = std::move(payload);
  d.offset = 0;
  d.end = d.data->size();
  net.deliver(std::move(d));
}

void Membership::removeMember(uint64_t id, const std::string &) {
  if (!net.isSequencer()) return;
  const std::vector<MemberRecord> &members = state.members();
  if (std::none_of(members.begin() + 1, members.end(),
                   [id](const MemberRecord &m) { return m.id == id; }))
    return;
  // What was ordered so far still goes to it.
  seq.sendOrdered();
  state.remove(id);
  // Computers that leave in one turn of the network thread (a crowd
  // found silent together) go out in one frame at its end, or before
  // anything else enters the stream.
  seq.requestFlush();
}

void Membership::becomeAlone() {
  // What the sequencer still sends is no longer applied here.
  if (net.sequencer() && (Link::roleOf(*net.sequencer()) == Link::SEQUENCER ||
                         Link::roleOf(*net.sequencer()) == Link::WATCHED))
    Link::setRole(*net.sequencer(), Link::DONE);
  net.follow(nullptr);
  for (const ConnectionPtr &link : state.memberLinks())
    if (link) Link::setRole(*link, Link::DONE);
  state.alone();
  seq.forgetWrites();
  member.takeUnreturned();
  member.forgetKept();
  failover.abandon();
  feed.releaseObservers();
  failover.refuseParked("this computer has left its group");
}

uint64_t Membership::leave() {
  if (!state.active()) return state.lastSubmitted();
  // What was scheduled before leaving goes out first, all of it, held or
  // not, and to every member however far behind.
  state.beginLeaving();
  seq.takeOutgoing(true);
  if (watch.searching()) {
    watch.stopSearching();
    if (joining) {
      JoinOutcome o;
      o.result = JoinResult::NO_ANSWER;
      o.text = "this computer left";
      joining->attemptsLeft = 0;
      attemptFailed(o);
    }
  }
  watch.stop();
  if (failover.recovering()) {
    // Taking over from a lost sequencer: the others see this computer's
    // connections close and go on without it.
  } else if (net.sequencer()) {
    net.sequencer()->send(makeFrame(FRAME_LEAVE, {}));
  } else {
    seq.flushBatch();
    const std::vector<ConnectionPtr> &links = state.memberLinks();
    for (size_t i = 1; i < links.size(); ++i) links[i]->send(makeFrame(FRAME_CLOSING, {}));
  }
  becomeAlone();
  state.left();
  return state.lastSubmitted();
}

// --- joining another computer's group

std::pair<uint32_t, uint16_t> Membership::joinAnswered() {
  joining->connection.reset();
  if (joining->deadline) joining->deadline->cancel();
  return {joining->ip, joining->port};
}

void Membership::joinConnectionClosed(const ConnectionPtr &c, const std::string &reason) {
  if (!joining || joining->connection != c) return;
  JoinOutcome o;
  o.result = JoinResult::NO_ANSWER;
  o.text = "the connection closed before an answer (" + reason + ")";
  joining->connection.reset();
  attemptFailed(o);
}

void Membership::joinRefused(const ConnectionPtr &c, const std::string &why) {
  if (!joining || joining->connection != c) return;
  joining->connection.reset();
  joining->attemptsLeft = 0;  // the other side will refuse again
  JoinOutcome o;
  o.result = JoinResult::KEY_REFUSED;
  o.text = why;
  attemptFailed(o);
}

void Membership::join(uint32_t ip, uint16_t port, int retries,
                     std::function<void(const JoinOutcome &)> done) {
  JoinOutcome o;
  if (joining) {
    o.result = JoinResult::NO_ANSWER;
    o.text = "a join is already in progress";
    done(o);
    return;
  }
  if (watch.watching() && !watch.searching()) {
    o.result = JoinResult::ALREADY_IN_GROUP;
    o.text = "this computer watches a group already";
    done(o);
    return;
  }
  const std::vector<MemberRecord> &members = state.members();
  if (members.size() > 1 && !watch.watching()) {
    // Already together, e.g. when the other side connected first.
    for (size_t i = 0; i < members.size(); ++i)
      if (i != state.thisIndex() && members[i].port == port &&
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

void Membership::attemptJoin() {
  Join &j = *joining;
  --j.attemptsLeft;
  uint64_t generation = ++j.generation;
  j.socket = std::make_shared<asio::ip::tcp::socket>(net.io());
  j.deadline = std::make_unique<asio::steady_timer>(net.io(), kConnectTimeout);
  auto socket = j.socket;
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4(j.ip), j.port);
  socket->async_connect(endpoint, net.lifeline().guard([this, socket, generation](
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
    // Greeted: a welcome carries the whole member list.
    ConnectionPtr c = net.adopt(std::move(*socket), Link::JOINING);
    joining->connection = c;
    joining->reached = true;
    net.beginSession(c, [this, c] {
      Hello hello;
      hello.id = state.myId();
      hello.listenPort = state.listenPort();
      hello.applicationTag = net.settings().applicationTag.load();
      hello.flags = net.settings().observer.load() ? HELLO_OBSERVER : 0;
      std::vector<uint8_t> payload;
      encodeHello(payload, hello);
      c->send(makeFrame(FRAME_HELLO, payload));
    });
  }));
  j.deadline->async_wait(net.lifeline().guard([this, generation](const asio::error_code &ec) {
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
    Link::setRole(*c, Link::DONE);
    c->close("left");
  }
  j.lastFailure = outcome;
  if (j.attemptsLeft <= 0) {
    finishJoin(outcome);
    return;
  }
  uint64_t generation = j.generation;
  j.deadline = std::make_unique<asio::steady_timer>(net.io(), kRetryPause);
  j.deadline->async_wait(net.lifeline().guard([this, generation](const asio::error_code &ec) {
    if (!ec && joining && joining->generation == generation) attemptJoin();
  }));
}

void Membership::finishJoin(const JoinOutcome &outcome) {
  std::unique_ptr<Join> j = std::move(joining);
  ++j->generation;
  if (j->deadline) j->deadline->cancel();
  // Hellos that came in meanwhile get their answer now.
  for (auto &parked : j->parked)
    if (parked.first->isOpen() && Link::roleOf(*parked.first) == Link::STRANGER)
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
    watch.watchAnswer(c, data, size);
    return;
  case FRAME_WELCOME: {
    uint32_t index;
    uint64_t position;
    std::vector<MemberRecord> records;
    uint64_t nextEntry = 0, group = 0;
    decodeMembers(data, size, index, records, position, error, &nextEntry, &group);
    if (records[index].id != state.myId()) {
      net.malformed(c, "welcome does not name this computer at its index");
      return;
    }
    // Observers of this computer alone look for it in its new group.
    feed.releaseObservers();
    std::pair<uint32_t, uint16_t> sequencerAt = joinAnswered();
    Link::setRole(*c, Link::SEQUENCER);
    net.follow(c);
    if (net.handover().flow.readsPaused.load()) c->pauseReading();
    seq.flushBatch();  // what was ordered alone is delivered before the new group
    Delivery list = state.joined(records, index, position, nextEntry, group,
                                      sequencerAt.first, sequencerAt.second);
    seq.forgetWrites();
    member.forgetKept();
    net.deliver(std::move(list));
    JoinOutcome o;
    o.result = JoinResult::JOINED;
    o.groupTag = net.settings().applicationTag.load();  // the joiner carries the group's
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
      Link::setRole(*old, Link::DONE);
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
    net.malformed(c, "unexpected frame type " + std::to_string(type) + " while joining");
  }
}

// Two computers that connect to each other at once would each wait for the
// other's answer. When the hello comes from the computer being joined and
// this computer's id is the smaller, this one leads and takes it in.
bool Membership::crossingJoin(const ConnectionPtr &from, const Hello &hello) {
  Join &j = *joining;
  bool sameComputer = hello.listenPort == j.port &&
                      (from->peerIP() == j.ip || isLoopback(from->peerIP()));
  if (!sameComputer || hello.id <= state.myId() || state.members().size() > 1)
    return false;
  if (hello.applicationTag != net.settings().applicationTag.load()) return false;
  if (state.admissionClosed() || !net.settings().admissionOpen.load()) return false;
  admit(from, hello);
  JoinOutcome o;
  o.result = JoinResult::JOINED;
  ++j.generation;
  asio::error_code ignored;
  if (j.socket) j.socket->close(ignored);
  if (ConnectionPtr c = std::move(j.connection)) {
    Link::setRole(*c, Link::DONE);
    c->close("left");
  }
  finishJoin(o);
  return true;
}

}  // namespace vnet
