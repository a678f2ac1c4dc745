// The core of the group's network side: its connections_, accepting (with a
// pause after errors rather than a spin), the periodic tick, handing each
// frame and each close to the role that deals with it, and delivering the
// order to the application's thread. The roles are the other files of this
// folder.
#include "group/GroupCore.h"

#include <cstdio>

#include "transport/Diagnostics.h"
#include "transport/NetworkThread.h"
#include "transport/Wakeup.h"

namespace vnet {

namespace {

constexpr auto kTick = std::chrono::milliseconds(50);
constexpr auto kMinAcceptPause = std::chrono::milliseconds(20);

// A stream that broke: bytes that break the format, or sealed records that
// fail their check. Reported when the connection closes.
bool brokenStream(const std::string &reason) {
  return reason.rfind("malformed stream", 0) == 0 ||
         reason.rfind("sealed stream", 0) == 0;
}

// Closes that were our own doing or were reported when they happened.
bool alreadyReported(const std::string &reason) {
  return reason == "left" || reason.rfind("malformed", 0) == 0 ||
         brokenStream(reason);
}

}  // namespace

GroupCore::GroupCore(NetworkThread &t, Handover &h, CoreSettings &s, uint64_t id)
    : thread(t), handover_(h), settings_(s), myId(id), timer(t.io()) {
  armTimer();
}

GroupCore::~GroupCore() {
  timer.cancel();
  closeListener();
  for (const ConnectionPtr &c : std::vector<ConnectionPtr>(connections_)) {
    c->detach();
    c->close("left");
  }
}

Buffer makeFrame(FrameType type, const std::vector<uint8_t> &payload) {
  auto out = std::make_shared<std::vector<uint8_t>>();
  out->reserve(kFrameHeaderSize + payload.size());
  size_t start = beginFrame(*out, type);
  out->insert(out->end(), payload.begin(), payload.end());
  finishFrame(*out, start);
  return out;
}

Clock::duration GroupCore::failureTimeout() const {
  Clock::duration set = std::chrono::milliseconds(settings_.timeoutMs.load());
  return std::max<Clock::duration>(set, kMinFailureTimeout);
}

bool GroupCore::startListening(uint16_t port, uint32_t &ip, uint16_t &actual) {
  closeListener();
  asio::error_code ec;
  auto a = std::make_unique<asio::ip::tcp::acceptor>(thread.io());
  asio::ip::tcp::endpoint endpoint(asio::ip::tcp::v4(), port);
  a->open(endpoint.protocol(), ec);
  if (!ec) a->set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) a->bind(endpoint, ec);
  if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return false;
  actual = a->local_endpoint(ec).port();
  if (ec) return false;
  acceptor = std::move(a);
  state.listening(ip, actual);
  acceptPause = {};
  acceptNext();
  return true;
}

void GroupCore::acceptNext() {
  if (!acceptor) return;
  asio::ip::tcp::acceptor *a = acceptor.get();
  a->async_accept(life.guard([this, a](const asio::error_code &ec,
                                       asio::ip::tcp::socket socket) {
    if (ec == asio::error::operation_aborted || acceptor.get() != a) return;
    if (ec) {
      // Out of descriptors or buffers: the waiting connection stays in the
      // backlog, so retrying at once would spin. Pause, doubling.
      acceptPause = acceptPause == Clock::duration{}
                        ? Clock::duration(kMinAcceptPause)
                        : std::min<Clock::duration>(2 * acceptPause, kMaxAcceptPause);
      report("Cannot accept a connection: " + ec.message() + "; trying again in " +
             seconds(acceptPause) + " s.");
      acceptTimer = std::make_unique<asio::steady_timer>(thread.io(), acceptPause);
      acceptTimer->async_wait(life.guard([this, a](const asio::error_code &e) {
        if (!e && acceptor.get() == a) acceptNext();
      }));
      return;
    }
    acceptPause = {};
    // Admission.h: the oldest connection not yet admitted makes room.
    asio::error_code ec2;
    asio::ip::tcp::endpoint remote = socket.remote_endpoint(ec2);
    uint32_t ip = !ec2 && remote.address().is_v4() ? remote.address().to_v4().to_uint() : 0;
    if (!admission.makeRoom(ip)) {
      asio::error_code ignored;
      socket.close(ignored);
    } else {
      auto c = std::make_shared<Connection>(std::move(socket), this,
                                            makeLink(KeyedHandshake::RESPONDER));
      c->incoming = true;
      Link::setRole(*c, Link::STRANGER);
      connections_.push_back(c);
      beginSession(c, [] {});  // the stranger's hello comes next
    }
    acceptNext();
  }));
}

// A connection's group handshake runs in its link (made with the
// connection, makeLink): start() sends this side's first handshake bytes.
// What ready() sends, the hello, waits in the connection until the
// handshake has ended, and then goes out sealed in a closed group; a
// refusal reaches onRefused and closes the connection.
void GroupCore::beginSession(const ConnectionPtr &c, const std::function<void()> &ready) {
  c->start();
  ready();
}

GroupCore::ConnectionPtr GroupCore::adopt(asio::ip::tcp::socket socket, Link::Role role) {
  auto c = std::make_shared<Connection>(std::move(socket), this,
                                        makeLink(KeyedHandshake::INITIATOR));
  Link::setRole(*c, role);
  c->greet();
  connections_.push_back(c);
  return c;
}

void GroupCore::post(std::function<void()> work) { life.post(std::move(work)); }

asio::io_context &GroupCore::io() { return thread.io(); }

void GroupCore::closeListener() {
  if (acceptTimer) acceptTimer->cancel();
  if (!acceptor) return;
  asio::error_code ec;
  acceptor->close(ec);
  // The pending accept completes with operation_aborted; keep the acceptor
  // alive until then.
  auto old = std::shared_ptr<asio::ip::tcp::acceptor>(std::move(acceptor));
  asio::post(thread.io(), [old] {});
  state.stoppedListening();
}

void GroupCore::closeAll(bool graceful) {
  for (const ConnectionPtr &c : std::vector<ConnectionPtr>(connections_)) {
    if (graceful) {
      if (Link::roleOf(*c) != Link::DONE) Link::setRole(*c, Link::DONE);
      c->closeAfterFlush();
    } else {
      Link::setRole(*c, Link::DONE);
      c->close("left");
    }
  }
}

void GroupCore::armTimer() {
  timer.expires_after(kTick);
  timer.async_wait(life.guard([this](const asio::error_code &ec) {
    if (ec) return;
    periodic();
    armTimer();
  }));
}

void GroupCore::periodic() {
  Clock::time_point now = Clock::now();
  // Observers that do not keep up are dropped by their own rules first.
  if (!feed.empty()) feed.check(now);
  liveness.check(now);
  if (following && following->isOpen() && !watch.watching()) member.acknowledge();
  if (isSequencer()) seq.sendStable();
  failover.checkRecovery(now);
  handover_.flow.unsentOnWire = member.unsentBytes();
  flow.update();
  flushRefusals(now);
  flushReports();
}

void GroupCore::deliver(Delivery &&d) {
  d.due = Clock::now() + std::chrono::milliseconds(settings_.latencyMs.load());
  size_t bytes = d.bytes();
  {
    std::lock_guard<std::mutex> guard(handover_.lock);
    handover_.delivered.push_back(std::move(d));
  }
  ++handover_.waitingDeliveries;
  flow.delivered(bytes);
  applicationWakeup().notify();
}

void GroupCore::onFrame(Connection &connection, const FrameDecoder::Frame &f) {
  ConnectionPtr c = connection.shared_from_this();
  Role r = Link::roleOf(connection);
  if (r == Link::DONE) return;
  std::string error;
  if (!validatePayload(f.type, f.payload, f.size, error)) {
    malformed(c, error);
    return;
  }
  if (f.type == FRAME_HEARTBEAT) return;  // arrival alone is the news
  switch (r) {
  case Link::STRANGER:
    if (f.type == FRAME_HELLO) membership.handleHello(c, f.payload, f.size);
    else if (f.type == FRAME_RECOVER) failover.handleRecover(c, f.payload, f.size);
    else malformed(c, "expected a hello, got frame type " + std::to_string(f.type));
    break;
  case Link::MEMBER:
    seq.handleFromMember(c, f.type, f.payload, f.size);
    break;
  case Link::SEQUENCER:
    member.handleFromSequencer(c, f.type, f.payload, f.size);
    break;
  case Link::JOINING:
    membership.joinAnswer(c, f.type, f.payload, f.size);
    break;
  case Link::CANDIDATE:
    failover.handleFromCandidate(c, f.type, f.payload, f.size);
    break;
  case Link::RECOVERING:
    failover.handleFromRecovering(c, f.type, f.payload, f.size);
    break;
  case Link::OBSERVER:
    feed.handleFromObserver(c, f.type, f.payload, f.size);
    break;
  case Link::WATCHED:
    watch.handleFromWatched(c, f.type, f.payload, f.size);
    break;
  case Link::DONE:
    break;
  }
}

void GroupCore::onClosed(Connection &connection, const std::string &reason) {
  ConnectionPtr c = connection.shared_from_this();
  forget(&connection);
  // Dropped by this side (not its own leaving, nor this computer's): it
  // waits before it may come back (Admission.h).
  if ((Link::roleOf(*c) == Link::MEMBER || Link::roleOf(*c) == Link::OBSERVER) && c->incoming &&
      !c->endedByPeer() && reason != "left")
    admission.dropped(*c);
  if (brokenStream(reason))
    report("Closed the connection to " + c->peerName() + ": " + reason + ".");
  switch (Link::roleOf(*c)) {
  case Link::MEMBER: {
    uint64_t id = c->memberId;
    Link::setRole(*c, Link::DONE);
    if (!alreadyReported(reason))
      report("Lost computer " + membership.computerName(id) + ": " + reason + ".");
    membership.removeMember(id, reason);
    break;
  }
  case Link::SEQUENCER:
    if (c == following) member.sequencerLost(reason, !alreadyReported(reason));
    break;
  case Link::CANDIDATE:
    failover.candidateLost(reason);
    break;
  case Link::RECOVERING:
    failover.recovererClosed(c);
    break;
  case Link::OBSERVER:
    Link::setRole(*c, Link::DONE);
    // Liveness drops one that falls silent or takes nothing (ObserverFeed
    // drops one that falls behind, with its own line).
    if (reason.rfind("silent", 0) == 0 || reason.rfind("it has not taken", 0) == 0)
      report("Dropped the observer at " + c->peerName() + ": " + reason +
             " (it may come back with a fresh snapshot).");
    feed.observerClosed(c);
    seq.forgetSource(c->memberId);
    break;
  case Link::WATCHED:
    if (c == following) watch.watchedLost(reason);
    break;
  case Link::JOINING:
    membership.joinConnectionClosed(c, reason);
    break;
  default:
    break;
  }
}

void GroupCore::onRefused(Connection &connection, const std::string &why) {
  ConnectionPtr c = connection.shared_from_this();
  Role r = Link::roleOf(*c);
  Link::setRole(*c, Link::DONE);  // closes by itself once the refusal is out
  if (r == Link::JOINING) {
    membership.joinRefused(c, why);
    return;
  }
  noticeRefusal(c->peerName(), why);
}

void GroupCore::noticeRefusal(const std::string &from, const std::string &why) {
  Clock::time_point now = Clock::now();
  auto it = heldRefusals.find(why);
  if (it != heldRefusals.end() && now - it->second.noticed < std::chrono::seconds(1)) {
    if (it->second.held++ == 0) it->second.firstFrom = from;
    return;
  }
  // The reasons are a handful of fixed sentences; the table stays small.
  if (heldRefusals.size() > 64) heldRefusals.clear();
  HeldRefusals &h = heldRefusals[why];
  uint32_t count = 1 + h.held;
  h = HeldRefusals{now, 0, {}};
  Delivery notice;
  notice.kind = Delivery::NOTICE;
  notice.reason = kNoticeGroupKey;
  notice.text = from;
  notice.why = why;
  notice.count = count;
  deliver(std::move(notice));
}

void GroupCore::flushRefusals(Clock::time_point now) {
  for (auto &entry : heldRefusals) {
    HeldRefusals &h = entry.second;
    if (h.held == 0 || now - h.noticed < std::chrono::seconds(1)) continue;
    Delivery notice;
    notice.kind = Delivery::NOTICE;
    notice.reason = kNoticeGroupKey;
    notice.text = h.firstFrom;
    notice.why = entry.first;
    notice.count = h.held;
    h = HeldRefusals{now, 0, {}};
    deliver(std::move(notice));
  }
}

std::unique_ptr<SecureLink> GroupCore::makeLink(KeyedHandshake::Role role) const {
  return std::make_unique<SecureLink>(role, groupKey);
}

void GroupCore::malformed(const ConnectionPtr &c, const std::string &why) {
  report("Closed the connection to " + c->peerName() + ": " + why + ".");
  c->close("malformed: " + why);
}

void GroupCore::forget(Connection *c) {
  connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                   [c](const ConnectionPtr &p) { return p.get() == c; }),
                    connections_.end());
}

}  // namespace vnet
