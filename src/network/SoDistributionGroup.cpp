// The distribution group: membership, joining, the sequencer that gives all
// transactions one order, loss detection and leaving.
//
// The group's first computer sequences. Members send what they schedule to
// it (SUBMIT); once per process() it puts everything it received, and its
// own transactions, into one ordered stream (BATCH), sends that stream to
// every member and applies it itself. Member lists travel in the same
// stream (MEMBERS), so every computer changes its list at the same point of
// the order. Incoming frames wait in an inbox and take effect only inside
// process().
#include "SoDistributionGroup.h"

#include <Inventor/nodes/SoNode.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>

#include "NetworkP.h"
#include "SoNetwork.h"

using vnet::Clock;

namespace {

// One deadline per tryJoin() call: the TCP connect and the wait for the answer to the hello share
// these three seconds. A retry or a redirect starts a new deadline.
constexpr auto kConnectTimeout = std::chrono::seconds(3);
constexpr auto kRetryPause = std::chrono::milliseconds(500);
// Counted over a whole connect() call, not per attempt: the ninth redirect ends the join, so
// computers that point at each other cannot keep it going forever.
constexpr int kMaxRedirects = 8;

std::string addressText(uint32_t ip, uint16_t port) {
  char text[16];
  tnIP2Str(ip, text, sizeof text);
  return std::string(text) + ":" + std::to_string(port);
}

// A usable IPv4 address of this machine: the first interface that is up and
// not loopback, else loopback.
uint32_t localAddress() {
  uint32_t found = 0x7f000001;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs *a = list; a; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    found = ntohl(reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr);
    break;
  }
  freeifaddrs(list);
  return found;
}

// Closes that were our own doing or were reported when they happened.
bool alreadyReported(const std::string &reason) {
  // "left" must match in full, while the prefix covers two sources: "malformed: ..." from
  // malformed() and "malformed stream ..." which onClosed() prints itself. Changing either text
  // changes what gets reported as a lost computer.
  return reason == "left" || reason.rfind("malformed", 0) == 0;
}

// Cuts to whole milliseconds but never below one: 50 s becomes 50000 ms, and 0.0004 s becomes 1 ms
// instead of a zero timeout.
std::chrono::milliseconds toDuration(const SbTime &t) {
  double ms = t.getValue() * 1000.0;
  if (ms < 1.0) ms = 1.0;
  return std::chrono::milliseconds(int64_t(ms));
}

}  // namespace

// ---------------------------------------------------------------- public

SoDistributionGroup::SoDistributionGroup()
    : peerTimeout(50.0), connectRetries(2),
      pimpl(new SoDistributionGroupP(this)) {}

SoDistributionGroup::~SoDistributionGroup() { delete pimpl; }

int SoDistributionGroup::startListening(uint16_t port) {
  return pimpl->startListening(port);
}

SbInetAddr SoDistributionGroup::getListeningAddress() const {
  return pimpl->getListeningAddress();
}

int SoDistributionGroup::connect(const SbInetAddr &address) {
  return pimpl->connect(address);
}

SoDistributionGroup::State SoDistributionGroup::process() {
  const State result = pimpl->process();
  // Comes after the ordered work, so the batched containers are notified once the changes of this
  // call are in place.
  pimpl->notifyBatchedContainers();
  return result;
}

SoDistributionGroup::State SoDistributionGroup::getState() const {
  return pimpl->state;
}

int SoDistributionGroup::getThisComputerIndex() const {
  // Searches by pointer, which works because setMembers() puts the same object for this computer
  // into each new list.
  return computer.find(SoNetwork::getThisComputer());
}

int SoDistributionGroup::appendToDict(SoNode *container) {
  if (!container) return -1;
  // The dictionary holds a reference until the group is destroyed. A container appended twice gets
  // two entries and two references.
  container->ref();
  pimpl->dict.push_back(container);
  return int(pimpl->dict.size()) - 1;
}

SoNode *SoDistributionGroup::getDictEntry(int index) const {
  if (index < 0 || size_t(index) >= pimpl->dict.size()) return nullptr;
  return pimpl->dict[size_t(index)];
}

int SoDistributionGroup::findInDict(const SoNode *container) const {
  const std::vector<SoNode *> &dict = pimpl->dict;
  // A linear scan from the front: for a container that was appended twice the lower index is
  // returned.
  for (size_t i = 0; i < dict.size(); ++i)
    if (dict[i] == container) return int(i);
  return -1;
}

int SoDistributionGroup::setBatchedNotify(SoNode *container, SbBool batched) {
  const int index = findInDict(container);
  if (index < 0) return 0;
  std::vector<uint8_t> &flags = pimpl->batchedNotify;
  // The flags grow only when needed, and new places start as 0. Setting index 4 in an empty vector
  // makes five flags, the first four off.
  if (flags.size() <= size_t(index)) flags.resize(size_t(index) + 1, 0);
  flags[size_t(index)] = batched ? 1 : 0;
  return 1;
}

void SoDistributionGroup::deactivate() { pimpl->deactivate(); }

// ---------------------------------------------------------------- private

SoDistributionGroupP::SoDistributionGroupP(SoDistributionGroup *p) : pub(p) {
  // A group starts as one computer at index 0. On the sequencer, members and memberConnections
  // share their indexes, so this computer gets a null connection as a placeholder, and loops over
  // the connections start at 1. The address stays 0 until startListening() fills it in.
  SoComputer *self = SoNetwork::getThisComputer();
  members.push_back({self->getId(), 0, 0});
  memberConnections.push_back(nullptr);
  pub->computer.append(self);
}

SoDistributionGroupP::~SoDistributionGroupP() {
  // The connections were made with a pointer to this object, so they are closed before its members
  // go away.
  disconnectAll(0, true);
  for (SoNode *node : dict) node->unref();
}

SbInetAddr SoDistributionGroupP::getListeningAddress() const {
  return listeningAddress;
}

vnet::Buffer SoDistributionGroupP::frame(vnet::FrameType type,
                                         const std::vector<uint8_t> &payload) {
  // The buffer is shared so that one frame can be queued on several connections without a copy.
  // The payload has to be in place before finishFrame() completes the header.
  auto out = std::make_shared<std::vector<uint8_t>>();
  out->reserve(vnet::kFrameHeaderSize + payload.size());
  size_t start = vnet::beginFrame(*out, type);
  out->insert(out->end(), payload.begin(), payload.end());
  vnet::finishFrame(*out, start);
  return out;
}

std::string SoDistributionGroupP::computerName(uint64_t id) const {
  for (size_t i = 0; i < members.size(); ++i)
    if (members[i].id == id)
      return std::to_string(i) + " (" +
             addressText(members[i].ip, members[i].port) + ")";
  return "?";
}

// --- listening

int SoDistributionGroupP::startListening(uint16_t port) {
  // An earlier listener goes first, so the same port can be opened again. If a later step fails,
  // the computer is left without a listener and 0 is returned.
  closeListener();
  asio::error_code ec;
  auto a = std::make_unique<asio::ip::tcp::acceptor>(vnet::ioContext());
  asio::ip::tcp::endpoint endpoint(asio::ip::tcp::v4(), port);
  a->open(endpoint.protocol(), ec);
  // Address reuse has to be set between open and bind; after the bind it would come too late for
  // this port.
  if (!ec) a->set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) a->bind(endpoint, ec);
  if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return 0;
  // With port 0 the system picks a free port, so the number others need is read back from the
  // socket.
  uint16_t actual = a->local_endpoint(ec).port();
  if (ec) return 0;
  acceptor = std::move(a);
  listeningAddress = SbInetAddr(localAddress(), actual);
  // The address is kept in three places that must agree: here, in this computer's object, which
  // becomeAlone() reads, and in its member record, which goes out to joiners.
  SoNetwork::getThisComputer()->setAddress(listeningAddress);
  members[thisIndex].ip = listeningAddress.getIP();
  members[thisIndex].port = listeningAddress.getPort();
  acceptNext();
  return 1;
}

void SoDistributionGroupP::acceptNext() {
  if (!acceptor) return;
  // The raw pointer marks which listener this accept belongs to. If the listener has been closed
  // or replaced by the time the handler runs, the comparison fails and the handler stops without
  // starting another accept.
  asio::ip::tcp::acceptor *a = acceptor.get();
  a->async_accept([this, a](const asio::error_code &ec,
                            asio::ip::tcp::socket socket) {
    if (ec == asio::error::operation_aborted || acceptor.get() != a) return;
    if (!ec) {
      // An accepted connection is not a member yet. It stays ungreeted until its hello has been
      // handled inside process() or by a crossing join.
      auto c = std::make_shared<vnet::Connection>(std::move(socket), this);
      connections.push_back(c);
      c->start();
    }
    // Also reached after a failed accept, so one bad connection does not end listening.
    acceptNext();
  });
}

void SoDistributionGroupP::closeListener() {
  if (!acceptor) return;
  asio::error_code ec;
  acceptor->close(ec);
  // The pending accept completes with operation_aborted; keep the acceptor
  // alive until then.
  auto old = std::shared_ptr<asio::ip::tcp::acceptor>(std::move(acceptor));
  // The empty handler owns the acceptor, so it lives until the event loop has reached this
  // handler.
  asio::post(vnet::ioContext(), [old] {});
  listeningAddress = SbInetAddr();
}

// --- frames in

void SoDistributionGroupP::onFrame(vnet::Connection &c,
                                   const vnet::FrameDecoder::Frame &f) {
  if (f.type == vnet::FRAME_HEARTBEAT) return;  // arrival alone is the news
  Incoming in;
  in.connection = c.shared_from_this();
  in.type = f.type;
  in.closed = false;
  // The payload is copied because the entry may wait in the inbox long after the decoder has moved
  // on.
  in.payload.assign(f.payload, f.payload + f.size);
  in.due = Clock::now() + std::chrono::milliseconds(vnet::simulatedLatencyMs());
  inbox.push_back(std::move(in));
}

void SoDistributionGroupP::onClosed(vnet::Connection &c,
                                    const std::string &reason) {
  // Printed here because alreadyReported() later keeps the handlers quiet about this reason.
  if (reason.rfind("malformed stream", 0) == 0)
    std::printf("Closed the connection to %s: %s.\n", c.peerName().c_str(),
                reason.c_str());
  Incoming in;
  in.connection = c.shared_from_this();
  in.type = 0;
  in.closed = true;
  in.reason = reason;
  // A close gets the same delay as a frame and joins the same queue, so it cannot overtake the
  // frames that came before it, such as a member's last transactions.
  in.due = Clock::now() + std::chrono::milliseconds(vnet::simulatedLatencyMs());
  inbox.push_back(std::move(in));
  // Drops the connection from the open list. The inbox entry above still owns it, so the object
  // outlives this call.
  forget(&c);
}

void SoDistributionGroupP::forget(vnet::Connection *c) {
  connections.erase(std::remove_if(connections.begin(), connections.end(),
                                   [c](const ConnectionPtr &p) {
                                     return p.get() == c;
                                   }),
                    connections.end());
}

void SoDistributionGroupP::pump() {
  vnet::pollIo();
  Clock::time_point now = Clock::now();
  auto timeout = toDuration(pub->peerTimeout);
  // A fifth of the timeout, held between 10 ms and 1 s. A timeout of 2 s gives a heartbeat after
  // 400 ms without a send, and 50 s gives 1 s rather than 10 s.
  auto heartbeat = std::min<std::chrono::milliseconds>(
      std::max<std::chrono::milliseconds>(timeout / 5, std::chrono::milliseconds(10)),
      std::chrono::milliseconds(1000));
  // Works on a copy because closing a connection can lead to onClosed() and forget(), which erase
  // from the list being walked.
  std::vector<ConnectionPtr> snapshot = connections;
  for (const ConnectionPtr &c : snapshot) {
    if (!c->isOpen()) continue;
    if (now - c->lastReceive() > timeout) {
      c->close("silent for " + std::to_string(timeout.count() / 1000.0) + " s");
      continue;
    }
    // An accepted connection gets no heartbeat until its hello has been taken; an outgoing one
    // gets them from the start. A connection with data still waiting needs none.
    if ((c->greeted || c->outgoing) && c->idle() &&
        now - c->lastSend() > heartbeat)
      c->send(frame(vnet::FRAME_HEARTBEAT, {}));
  }
}

void SoDistributionGroupP::malformed(const ConnectionPtr &c,
                                     const std::string &why) {
  std::printf("Closed the connection to %s: %s.\n", c->peerName().c_str(),
              why.c_str());
  // The prefix tells alreadyReported() that the reason has been printed, so the close is not
  // reported a second time as a loss.
  c->close("malformed: " + why);
}

void SoDistributionGroupP::refuse(const ConnectionPtr &c, const std::string &why) {
  std::vector<uint8_t> payload;
  vnet::WireWriter(payload).string(why);
  c->send(frame(vnet::FRAME_REFUSE, payload));
  // Closing at once could drop the refusal; this way the reason goes out first.
  c->closeAfterFlush();
}

// --- process

SoDistributionGroup::State SoDistributionGroupP::process() {
  pump();
  Clock::time_point now = Clock::now();
  // Stops at the first entry that is not due yet, even if later ones were. Arrival order is kept.
  while (!inbox.empty() && inbox.front().due <= now) {
    Incoming in = std::move(inbox.front());
    inbox.pop_front();
    if (isSequencer()) handleAsSequencer(in);
    else handleAsMember(in);
  }
  if (state == SoDistributionGroup::NOT_ACTIVE) {
    // Own transactions wait while an ordered batch is still stopped after a callback. Applying
    // them now would put them ahead of older ones.
    if (applyOrdered()) applyOutboxLocally();
  } else {
    if (isSequencer()) {
      // The sequencer's own transactions take the same road as those received: into the batch
      // after everything just taken from the inbox, then out to the members and into its own
      // queue. It gives itself no shortcut past the common order.
      vnet::WireReader r(outbox.data(), outbox.size());
      uint64_t myId = SoNetwork::getThisComputer()->getId();
      vnet::forEachTransaction(r, outboxCount, [&](const uint8_t *tx, size_t n) {
        addToBatch(myId, tx, n);
        return true;
      });
      outbox.clear();
      outboxCount = 0;
      flushBatch();
    } else {
      submitOutbox();
    }
    applyOrdered();
  }
  vnet::pollIo();  // start the writes now rather than at the next call
  return state;
}

bool SoDistributionGroupP::applyOrdered() {
  while (!ordered.empty()) {
    Ordered &entry = ordered.front();
    switch (entry.kind) {
    case Ordered::BATCH:
      // The entry stays at the front with its progress saved in it, so the next process() goes on
      // from the following transaction.
      if (!applyBatchEntry(entry)) return false;  // a callback ran
      break;
    case Ordered::MEMBERS:
      setMembers(entry.records, entry.index);
      break;
    case Ordered::ENDED:
      // What was queued after the end is dropped. The queue is empty now, so the function returns
      // here instead of reaching pop_front() below.
      ordered.clear();
      sequencer.reset();
      becomeAlone(SoDistributionGroup::NOT_ACTIVE);
      return true;
    }
    ordered.pop_front();
  }
  return true;
}

// Applies the batch from where it stopped; false when it stopped again
// after a commit callback (the entry then stays at the queue's front).
bool SoDistributionGroupP::applyBatchEntry(Ordered &entry) {
  const uint8_t *base = entry.data->data();
  vnet::WireReader r(base + entry.offset, entry.end - entry.offset);
  uint32_t index = 0xffffffffu;
  bool indexKnown = false;
  for (;;) {
    // A batch is a series of runs: origin as u64, count as u32, then that many transactions, each
    // with its size in front. The origin and the remaining count live in the entry, so a stopped
    // run can be resumed without reading its header again.
    if (entry.runRemaining == 0) {
      uint32_t count;
      if (r.atEnd() || !r.u64(entry.runOrigin) || !r.u32(count)) return true;
      entry.runRemaining = count;
      indexKnown = false;
      if (count == 0) continue;
    }
    if (!indexKnown) {
      // The largest value means that the origin is not in the current list, for example after it
      // has left.
      index = 0xffffffffu;
      for (int i = 0; i < pub->computer.getLength(); ++i)
        if (pub->computer[i]->getId() == entry.runOrigin) index = uint32_t(i);
      indexKnown = true;
    }
    uint64_t size;
    const uint8_t *tx;
    if (!r.varint(size) || size > r.remaining() || !r.bytes(size_t(size), tx))
      return true;  // validated on arrival; cannot happen
    // Progress is saved before the transaction is applied. If the first of three runs a callback,
    // the entry already says two remaining and points at the second, so none is applied twice.
    --entry.runRemaining;
    entry.offset = size_t(r.position() - base);
    // Set on members, which count positions as they apply. The sequencer has already counted in
    // addToBatch() and must not do so again here.
    if (entry.countPositions) ++orderPosition;
    callbackRan = false;
    applyTransaction(entry.runOrigin, index, tx, size_t(size));
    if (callbackRan) {
      callbackRan = false;
      // The callback belonged to the last transaction, so nothing is left to resume and the caller
      // may drop the entry.
      if (entry.runRemaining == 0 && r.atEnd()) return true;
      return false;
    }
  }
}

void SoDistributionGroupP::schedule(SbTransactionP *t) {
  // Body: callback name, write count, writes; preceded by its size.
  auto varintSize = [](uint64_t v) {
    // Seven bits per byte: 127 takes one byte, while 300 shifts down to 2 and takes two.
    size_t n = 1;
    while (v >= 0x80) {
      v >>= 7;
      ++n;
    }
    return n;
  };
  // The reads follow the writes only when there are some; otherwise the body ends after the
  // writes, without a zero count.
  bool withReads = t->readCount > 0 && !t->reads.empty();
  size_t bodySize = varintSize(t->callback.size()) + t->callback.size() +
                    varintSize(t->writeCount) + t->writes.size();
  if (withReads) bodySize += varintSize(t->readCount) + t->reads.size();
  // Tested before anything is written, so the outbox holds whole transactions only. The 64 bytes
  // leave room for what goes around a transaction in a frame, such as the 12 bytes of a run header
  // and the size.
  if (bodySize > vnet::kMaxFramePayload - 64) {
    std::printf("Transaction of %zu bytes not scheduled: too large.\n",
                bodySize);
    return;
  }
  vnet::WireWriter w(outbox);
  w.varint(bodySize);
  w.string(t->callback);
  w.varint(t->writeCount);
  w.bytes(t->writes.data(), t->writes.size());
  if (withReads) {
    w.varint(t->readCount);
    w.bytes(t->reads.data(), t->reads.size());
  }
  ++outboxCount;
  // Numbers this computer's transactions. A pending write is tagged with the number of the
  // transaction that made it, and a later write to the same field replaces the earlier one.
  ++scheduledCount;
  for (const auto &write : t->vectorWrites)
    pendingWrites[write.first] = Pending{write.second, scheduledCount};
}

void SoDistributionGroupP::applyOutboxLocally() {
  if (!outboxCount) return;
  std::vector<uint8_t> local;
  // Takes the data out first: a callback that schedules something then appends to a new outbox,
  // not to the buffer being read.
  local.swap(outbox);
  uint64_t count = outboxCount;
  outboxCount = 0;
  vnet::WireReader r(local.data(), local.size());
  uint64_t myId = SoNetwork::getThisComputer()->getId();
  vnet::forEachTransaction(r, count, [&](const uint8_t *tx, size_t n) {
    // Nothing goes through addToBatch() here, so the position is advanced at this point.
    ++orderPosition;
    applyTransaction(myId, uint32_t(thisIndex), tx, n);
    return true;
  });
}

// --- sequencer

void SoDistributionGroupP::handleAsSequencer(Incoming &in) {
  const ConnectionPtr &c = in.connection;
  if (in.closed) {
    // An ungreeted connection never became a member, or has already left, so its close changes
    // nothing.
    if (c->greeted) {
      uint64_t id = c->memberId;
      bool member = std::any_of(members.begin(), members.end(),
                                [id](const vnet::MemberRecord &m) { return m.id == id; });
      if (member) {
        // The message needs the member's index and address, so it comes before the removal.
        if (!alreadyReported(in.reason))
          std::printf("Lost computer %s: %s.\n", computerName(id).c_str(),
                      in.reason.c_str());
        removeMember(id);
      }
    }
    return;
  }
  if (state == SoDistributionGroup::NOT_ACTIVE || c->outgoing) {
    // After leaving, or from a group this computer has left: only a new
    // joiner gets an answer (a refusal).
    if (!c->greeted && !c->outgoing && c->isOpen() &&
        in.type == vnet::FRAME_HELLO)
      handleHello(in);
    return;
  }
  // Frames that arrived before the connection closed still count: a
  // member's last transactions and its leave come just before its close.
  std::string error;
  // Checked as a whole first, which is why the decoding below does not test each read.
  if (!vnet::validatePayload(in.type, in.payload.data(), in.payload.size(),
                             error)) {
    malformed(c, error);
    return;
  }
  if (!c->greeted) {
    if (!c->isOpen()) return;
    if (in.type == vnet::FRAME_HELLO) handleHello(in);
    else malformed(c, "expected a hello, got frame type " + std::to_string(in.type));
    return;
  }
  switch (in.type) {
  case vnet::FRAME_SUBMIT: {
    vnet::WireReader r(in.payload.data(), in.payload.size());
    uint64_t count = 0;
    r.varint(count);
    vnet::forEachTransaction(r, count, [&](const uint8_t *tx, size_t n) {
      // The origin is the id recorded when the member joined, not something read from the frame,
      // so a member submits under its own id.
      addToBatch(c->memberId, tx, n);
      return true;
    });
    break;
  }
  case vnet::FRAME_LEAVE:
    removeMember(c->memberId);
    // The close that follows is then not taken for the loss of a member.
    c->greeted = false;
    c->closeAfterFlush();
    break;
  default:
    malformed(c, "unexpected frame type " + std::to_string(in.type) +
                     " from a member");
  }
}

void SoDistributionGroupP::handleHello(Incoming &in) {
  const ConnectionPtr &c = in.connection;
  vnet::Hello hello;
  if (!vnet::decodeHello(in.payload.data(), in.payload.size(), hello)) {
    malformed(c, "malformed hello");
    return;
  }
  // The magic is tested before the version: for some other program a version number would mean
  // nothing.
  if (hello.magic != vnet::kMagic) {
    malformed(c, "not a peer of this program (wrong magic)");
    return;
  }
  if (hello.version != vnet::kProtocolVersion) {
    std::printf("Refused %s: protocol version %u, this computer speaks %u.\n",
                c->peerName().c_str(), unsigned(hello.version),
                unsigned(vnet::kProtocolVersion));
    refuse(c, "incompatible protocol version");
    return;
  }
  if (state == SoDistributionGroup::NOT_ACTIVE) {
    refuse(c, "this computer has left its group");
    return;
  }
  if (!isSequencer()) {
    // A sequencer this computer reaches through loopback runs on this
    // machine: a joiner from elsewhere reaches it at the address it used
    // to reach this computer.
    uint32_t ip = sequencerAddress.getIP();
    if ((ip >> 24) == 127 && (c->peerIP() >> 24) != 127 && c->localIP())
      ip = c->localIP();
    std::vector<uint8_t> payload;
    vnet::WireWriter w(payload);
    w.u32(ip);
    w.u16(sequencerAddress.getPort());
    c->send(frame(vnet::FRAME_REDIRECT, payload));
    c->closeAfterFlush();
    return;
  }
  for (const vnet::MemberRecord &m : members)
    if (m.id == hello.id) {
      refuse(c, "a computer with this id is already a member");
      return;
    }
  if (members.size() >= vnet::kMaxGroupSize) {
    refuse(c, "the group is full");
    return;
  }
  // Everything ordered so far goes out before the group changes.
  flushBatch();
  c->greeted = true;
  c->memberId = hello.id;
  // The address is the one seen on the connection, but the port comes from the hello: the joiner's
  // sending port is not the one it listens on.
  members.push_back({hello.id, c->peerIP(), hello.listenPort});
  memberConnections.push_back(c);
  // Queued behind the batches just flushed, so the sequencer also applies those with the old list.
  queueMembers();
  std::vector<uint8_t> payload;
  // The joiner is last in the list. It starts counting at the current position: if that is 120,
  // the next transaction is number 121 on both sides.
  vnet::encodeMembers(payload, uint32_t(members.size() - 1), members,
                      orderPosition);
  c->send(frame(vnet::FRAME_WELCOME, payload));
  broadcastMembers(c);  // the joiner has its list with the welcome
}

void SoDistributionGroupP::broadcastMembers(const ConnectionPtr &skip) {
  for (size_t i = 1; i < members.size(); ++i) {
    const ConnectionPtr &c = memberConnections[i];
    if (!c || c == skip) continue;
    // Encoded for each member separately, because the payload carries the receiver's own index.
    std::vector<uint8_t> payload;
    vnet::encodeMembers(payload, uint32_t(i), members, orderPosition);
    c->send(frame(vnet::FRAME_MEMBERS, payload));
  }
}

void SoDistributionGroupP::removeMember(uint64_t id) {
  // Starts at 1, so the sequencer never removes itself. An unknown id does nothing.
  for (size_t i = 1; i < members.size(); ++i) {
    if (members[i].id != id) continue;
    // Transactions already in the batch, including the leaver's last ones, are ordered before the
    // list changes.
    flushBatch();
    // Both lists lose the same index to stay in step. Later members move down by one, 3 becoming
    // 2, and the broadcast tells them so.
    members.erase(members.begin() + long(i));
    memberConnections.erase(memberConnections.begin() + long(i));
    queueMembers();
    broadcastMembers(nullptr);
    return;
  }
}

void SoDistributionGroupP::addToBatch(uint64_t origin, const uint8_t *tx,
                                      size_t size) {
  // The frame is begun with the first transaction, so a quiet process() sends no empty batch.
  if (batchFrame.empty()) batchFrameStart = vnet::beginFrame(batchFrame, vnet::FRAME_BATCH);
  // A run has one origin, so another origin starts a new one. When the size goes over the target
  // the frame is finished too. The target is no hard limit: a single larger transaction still goes
  // in whole, in a frame of its own.
  if (runOpen && (runOrigin != origin ||
                  batchFrame.size() + size > vnet::kBatchFrameTarget)) {
    closeRun();
    if (batchFrame.size() + size > vnet::kBatchFrameTarget &&
        batchFrame.size() > vnet::kFrameHeaderSize) {
      vnet::finishFrame(batchFrame, batchFrameStart);
      batchFrames.push_back(
          std::make_shared<std::vector<uint8_t>>(std::move(batchFrame)));
      batchFrame.clear();
      batchFrameStart = vnet::beginFrame(batchFrame, vnet::FRAME_BATCH);
    }
  }
  if (!runOpen) {
    vnet::WireWriter w(batchFrame);
    w.u64(origin);
    // The count is not known yet, so four zero bytes hold its place for closeRun(). An offset is
    // kept, not a pointer, because the buffer may move as it grows.
    runCountAt = batchFrame.size();
    w.u32(0);
    runOrigin = origin;
    runCount = 0;
    runOpen = true;
  }
  vnet::WireWriter w(batchFrame);
  // Advanced before the check, so readsStillHold() records this transaction's writes under its own
  // position. An aborted one uses up a position as well.
  ++orderPosition;
  // Alone, nothing can conflict; writes ordered before a join are older
  // than anything the joiner reads, so they need no record either.
  if (vnet::verifyReads() && members.size() > 1 &&
      !readsStillHold(origin, tx, size)) {
    w.varint(0);  // aborted: every computer counts it, none applies it
  } else {
    w.varint(size);
    w.bytes(tx, size);
  }
  ++runCount;
}

// A transaction commits only if no other computer's write to a field it
// read was ordered after the reading computer had last caught up. Its
// own earlier writes do not count: it saw them in its local view.
bool SoDistributionGroupP::readsStillHold(uint64_t origin, const uint8_t *tx,
                                          size_t size) {
  std::string_view callback;
  std::string error;
  if (!vnet::decodeTransaction(tx, size, callback, checkWrites, error,
                               &checkReads))
    return true;  // every computer drops it with its own report
  for (const vnet::ReadView &read : checkReads) {
    // If the field was last written at position 12 by another computer, a read made at position 10
    // fails, while one made at 12 holds, since it had seen that write.
    auto it = lastWrites.find(std::string(read.bytes));
    if (it != lastWrites.end() && it->second.position > read.position &&
        it->second.origin != origin)
      return false;
  }
  // Recorded only once all reads have held, so an aborted transaction leaves no trace. If two
  // computers both read a field at position 10 and write it, the one ordered at 11 commits and the
  // other, at 12, aborts.
  for (const vnet::WriteView &write : checkWrites)
    lastWrites[std::string(write.bytes)] = LastWrite{orderPosition, origin};
  return true;
}

void SoDistributionGroupP::closeRun() {
  if (!runOpen) return;
  // Lowest byte first: a count of 300 becomes 2c 01 00 00.
  for (int i = 0; i < 4; ++i)
    batchFrame[runCountAt + size_t(i)] = uint8_t(runCount >> (8 * i));
  runOpen = false;
}

void SoDistributionGroupP::flushBatch() {
  closeRun();
  // A frame that holds just its header carries no transaction and is dropped.
  if (batchFrame.size() > vnet::kFrameHeaderSize) {
    vnet::finishFrame(batchFrame, batchFrameStart);
    batchFrames.push_back(
        std::make_shared<std::vector<uint8_t>>(std::move(batchFrame)));
  }
  batchFrame.clear();
  if (batchFrames.empty()) return;
  std::vector<vnet::Buffer> frames;
  frames.swap(batchFrames);
  // The same buffers go to the members and into the queue below, so every computer applies
  // identical bytes. When alone, the loop does nothing and only the queue is filled.
  for (size_t i = 1; i < memberConnections.size(); ++i)
    for (const vnet::Buffer &f : frames) memberConnections[i]->send(f);
  for (const vnet::Buffer &f : frames) {
    Ordered entry;
    entry.kind = Ordered::BATCH;
    entry.data = f;
    // This buffer still has its frame header, which must be skipped; the payload that a member
    // receives comes without one.
    entry.offset = vnet::kFrameHeaderSize;
    entry.end = f->size();
    ordered.push_back(std::move(entry));
  }
}

void SoDistributionGroupP::queueMembers() {
  Ordered entry;
  entry.kind = Ordered::MEMBERS;
  // A copy of the list as it is now. Joins and departures that happen before the entry is applied
  // do not alter it.
  entry.records = members;
  entry.index = thisIndex;
  ordered.push_back(std::move(entry));
}

// --- member

void SoDistributionGroupP::handleAsMember(Incoming &in) {
  const ConnectionPtr &c = in.connection;
  if (c != sequencer) {
    // A computer that wants to join through us: send it to the sequencer.
    if (in.closed || !c->isOpen()) return;
    std::string error;
    if (!vnet::validatePayload(in.type, in.payload.data(), in.payload.size(),
                               error))
      malformed(c, error);
    else if (in.type != vnet::FRAME_HELLO)
      malformed(c, "expected a hello, got frame type " + std::to_string(in.type));
    else
      handleHello(in);
    return;
  }
  if (in.closed) {
    if (c->greeted && !alreadyReported(in.reason))
      std::printf("Lost the computer that sequences the group (%s): %s.\n",
                  c->peerName().c_str(), in.reason.c_str());
    // Queued rather than carried out at once, so batches that arrived before the loss are still
    // applied.
    Ordered entry;
    entry.kind = Ordered::ENDED;
    ordered.push_back(std::move(entry));
    return;
  }
  std::string error;
  if (!vnet::validatePayload(in.type, in.payload.data(), in.payload.size(),
                             error)) {
    malformed(c, error);
    return;
  }
  switch (in.type) {
  case vnet::FRAME_BATCH: {
    Ordered entry;
    entry.kind = Ordered::BATCH;
    // Read before the payload is moved into the entry on the next line; afterwards its size would
    // be lost.
    entry.end = in.payload.size();
    entry.data = std::make_shared<const std::vector<uint8_t>>(std::move(in.payload));
    entry.countPositions = true;
    ordered.push_back(std::move(entry));
    break;
  }
  case vnet::FRAME_MEMBERS: {
    uint32_t index;
    uint64_t position;
    std::vector<vnet::MemberRecord> records;
    vnet::decodeMembers(in.payload.data(), in.payload.size(), index, records,
                        position, error);
    // The index decides which entry this computer takes itself to be, so a list that puts another
    // id there ends the connection.
    if (records[index].id != SoNetwork::getThisComputer()->getId()) {
      malformed(c, "member list does not name this computer at its index");
      return;
    }
    Ordered entry;
    entry.kind = Ordered::MEMBERS;
    entry.records = std::move(records);
    // The list waits its turn behind earlier batches. The position it carries is not used here,
    // because this computer counts along as it applies.
    entry.index = index;
    ordered.push_back(std::move(entry));
    break;
  }
  case vnet::FRAME_CLOSING: {
    c->closeAfterFlush();
    c->greeted = false;  // its close is no loss
    Ordered entry;
    entry.kind = Ordered::ENDED;
    ordered.push_back(std::move(entry));
    break;
  }
  default:
    malformed(c, "unexpected frame type " + std::to_string(in.type) +
                     " from the sequencer");
  }
}

void SoDistributionGroupP::submitOutbox() {
  if (!outboxCount || !sequencer) return;
  vnet::WireReader r(outbox.data(), outbox.size());
  std::vector<uint8_t> payload;
  uint64_t inPayload = 0;
  // Start of the part not sent yet. It points into the outbox, so the outbox may be cleared only
  // after the last send.
  const uint8_t *runStart = outbox.data();
  auto send = [&](const uint8_t *end) {
    auto out = std::make_shared<std::vector<uint8_t>>();
    size_t start = vnet::beginFrame(*out, vnet::FRAME_SUBMIT);
    vnet::WireWriter(*out).varint(inPayload);
    out->insert(out->end(), runStart, end);
    vnet::finishFrame(*out, start);
    sequencer->send(out);
    runStart = end;
    inPayload = 0;
  };
  vnet::forEachTransaction(r, outboxCount, [&](const uint8_t *, size_t) {
    ++inPayload;
    // Cuts after the transaction that reaches the target, never inside one, so a frame may exceed
    // the target by part of its last transaction.
    if (size_t(r.position() - runStart) >= vnet::kBatchFrameTarget)
      send(r.position());
    return true;
  });
  if (inPayload) send(r.position());
  outbox.clear();
  outboxCount = 0;
}

void SoDistributionGroupP::setMembers(const std::vector<vnet::MemberRecord> &records,
                                      uint32_t myIndex) {
  SoComputer *self = SoNetwork::getThisComputer();
  // Objects of computers that remain are reused by id, so pointers to them stay valid across a
  // list change.
  SbList<SoComputer *> old = pub->computer;
  pub->computer.truncate(0);
  for (const vnet::MemberRecord &m : records) {
    SoComputer *entry = nullptr;
    if (m.id == self->getId()) {
      entry = self;
    } else {
      for (int i = 0; i < old.getLength(); ++i)
        if (old[i] && old[i]->getId() == m.id) {
          entry = old[i];
          // Marks the object as taken over; whatever is left in the old list at the end belongs to
          // computers that have gone and is deleted.
          old[i] = nullptr;
          break;
        }
      if (!entry) entry = new SoComputer(m.id, SbInetAddr(m.ip, m.port));
    }
    pub->computer.append(entry);
  }
  for (int i = 0; i < old.getLength(); ++i)
    if (old[i] && old[i] != self) delete old[i];
  // The sequencer's own list may already be ahead of the one being applied, as it changes when a
  // join or departure is handled. Copying the older list back would undo that.
  if (!isSequencer()) members = records;
  thisIndex = myIndex;
}

void SoDistributionGroupP::becomeAlone(State newState) {
  // Own transactions handed on but not come back never will: the local
  // view falls back to the fields. Those still in the outbox are applied
  // here by the next process().
  appliedOwnCount = scheduledCount - outboxCount;
  lastWrites.clear();
  // Batches ordered before this still apply; list changes no longer do.
  ordered.erase(std::remove_if(ordered.begin(), ordered.end(),
                               [](const Ordered &o) { return o.kind != Ordered::BATCH; }),
                ordered.end());
  SoComputer *self = SoNetwork::getThisComputer();
  std::vector<vnet::MemberRecord> alone{
      {self->getId(), self->getAddress().getIP(), self->getAddress().getPort()}};
  memberConnections.assign(1, nullptr);
  // Set directly, because setMembers() leaves this list alone when the computer sequences, as it
  // does once it is by itself.
  members = alone;
  setMembers(alone, 0);
  state = newState;
}

// --- joining

int SoDistributionGroupP::connect(const SbInetAddr &address) {
  // The join runs the event loop while it waits, so a second call during that time is turned away.
  if (state == SoDistributionGroup::JOINING) return 0;
  if (members.size() > 1) {
    // Already together, e.g. when the other side connected first.
    for (size_t i = 0; i < members.size(); ++i)
      if (i != thisIndex && members[i].port == address.getPort() &&
          (members[i].ip == address.getIP() ||
           (address.getIP() >> 24) == 127))
        return 1;
    std::printf("Not connecting to %s: this computer is already in a group "
                "of %zu.\n",
                addressText(address.getIP(), address.getPort()).c_str(),
                members.size());
    return 0;
  }
  if (address.getIP() == 0 || address.getPort() == 0) return 0;
  // A failed join puts this back: a computer that had left its group is still outside one
  // afterwards.
  State before = state;
  state = SoDistributionGroup::JOINING;
  // Retries come on top of the first attempt: 2 gives three attempts, and a negative number gives
  // one.
  int attempts = 1 + std::max(0, pub->connectRetries);
  SbInetAddr target = address;
  int redirects = 0;
  JoinResult result = FAILED;
  for (int attempt = 0; attempt < attempts;) {
    result = tryJoin(target);
    if (result == JOINED || result == REFUSED) break;
    // A redirect costs no attempt and is followed without a pause. tryJoin() has changed the
    // target, so later retries go to the new address too.
    if (result == REDIRECTED) {
      if (++redirects > kMaxRedirects) break;
      continue;
    }
    if (++attempt < attempts) {
      auto until = Clock::now() + kRetryPause;
      // The pause runs the event loop instead of sleeping, so other connections keep moving.
      while (Clock::now() < until) {
        vnet::ioContext().run_one_until(until);
      }
    }
  }
  if (result == JOINED) {
    state = SoDistributionGroup::RUNNING;
    return 1;
  }
  state = before;
  return 0;
}

SoDistributionGroupP::JoinResult SoDistributionGroupP::tryJoin(SbInetAddr &target) {
  asio::io_context &io = vnet::ioContext();
  auto deadline = Clock::now() + kConnectTimeout;
  asio::ip::tcp::socket socket(io);
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4(target.getIP()),
                                   target.getPort());
  bool done = false;
  asio::error_code result = asio::error::timed_out;
  socket.async_connect(endpoint, [&](const asio::error_code &ec) {
    done = true;
    result = ec;
  });
  while (!done && Clock::now() < deadline) {
    // An event loop that ran out of work stays stopped and would return at once until it is
    // restarted.
    if (io.stopped()) io.restart();
    io.run_one_until(deadline);
  }
  if (!done) {
    asio::error_code ec;
    // The handler refers to variables of this function, so after a timeout it is cancelled and
    // then waited for before returning.
    socket.close(ec);
    while (!done) io.run_one();  // let the cancelled handler run
    return FAILED;
  }
  if (result) return FAILED;

  auto c = std::make_shared<vnet::Connection>(std::move(socket), this);
  // Marks the connection as one this computer opened: pump() sends heartbeats on it, and a hello
  // is not accepted from it.
  c->outgoing = true;
  connections.push_back(c);
  c->start();
  vnet::Hello hello;
  hello.id = SoNetwork::getThisComputer()->getId();
  hello.listenPort = listeningAddress.getPort();
  std::vector<uint8_t> payload;
  vnet::encodeHello(payload, hello);
  c->send(frame(vnet::FRAME_HELLO, payload));

  while (Clock::now() < deadline) {
    if (io.stopped()) io.restart();
    // Short steps, because an answer may already be in the inbox waiting for its simulated delay,
    // and no network event would mark the moment it becomes due.
    io.run_one_for(std::chrono::milliseconds(5));
    Clock::time_point now = Clock::now();
    if (acceptCrossingJoin(target, hello.id, now)) {
      // The computer we are joining is joining us at the same moment; the
      // one with the smaller id leads, and that is this one.
      c->close("left");
      return JOINED;
    }
    // Picks out entries of this connection only; those of others stay in place for process().
    auto it = std::find_if(inbox.begin(), inbox.end(),
                           [&](const Incoming &in) { return in.connection == c; });
    if (it == inbox.end() || it->due > now) continue;
    Incoming in = std::move(*it);
    inbox.erase(it);
    std::string error;
    if (in.closed) return FAILED;
    if (!vnet::validatePayload(in.type, in.payload.data(), in.payload.size(),
                               error)) {
      malformed(c, error);
      return FAILED;
    }
    switch (in.type) {
    case vnet::FRAME_WELCOME: {
      uint32_t index;
      uint64_t position;
      std::vector<vnet::MemberRecord> records;
      vnet::decodeMembers(in.payload.data(), in.payload.size(), index, records,
                          position, error);
      if (records[index].id != hello.id) {
        malformed(c, "welcome does not name this computer at its index");
        return FAILED;
      }
      // Set before setMembers(), which takes over the list only on a computer that does not
      // sequence.
      sequencer = c;
      sequencerAddress = target;
      orderPosition = position;
      lastWrites.clear();
      c->greeted = true;
      memberConnections.assign(1, nullptr);
      setMembers(records, index);  // a member now: the list is its own
      return JOINED;
    }
    case vnet::FRAME_REDIRECT: {
      vnet::WireReader r(in.payload.data(), in.payload.size());
      uint32_t ip = 0;
      uint16_t port = 0;
      r.u32(ip);
      r.u16(port);
      // Changes the caller's address, so its next attempt goes to the computer named here.
      target = SbInetAddr(ip, port);
      c->close("left");
      return REDIRECTED;
    }
    case vnet::FRAME_REFUSE: {
      vnet::WireReader r(in.payload.data(), in.payload.size());
      std::string_view why;
      r.string(why);
      // The text is a view without a terminator, so its length is passed along.
      std::printf("Joining %s refused: %.*s.\n", c->peerName().c_str(),
                  int(why.size()), why.data());
      c->close("left");
      return REFUSED;
    }
    default:
      malformed(c, "unexpected frame type " + std::to_string(in.type) +
                       " while joining");
      return FAILED;
    }
  }
  c->close("no answer while joining");
  return FAILED;
}

// Two computers that connect to each other at once would each wait for the
// other's answer. Looks for a hello from the computer being joined; when
// this computer's id is the smaller, takes it in as a member.
bool SoDistributionGroupP::acceptCrossingJoin(const SbInetAddr &target,
                                              uint64_t myId,
                                              Clock::time_point now) {
  for (auto it = inbox.begin(); it != inbox.end(); ++it) {
    const ConnectionPtr &from = it->connection;
    // Looks only at hellos that are due, on open connections made by others and not yet accepted.
    if (it->closed || it->due > now || it->type != vnet::FRAME_HELLO ||
        from->greeted || from->outgoing || !from->isOpen())
      continue;
    vnet::Hello other;
    if (!vnet::decodeHello(it->payload.data(), it->payload.size(), other) ||
        other.magic != vnet::kMagic || other.version != vnet::kProtocolVersion)
      continue;
    // The port must match, and the address too unless the hello came over loopback: a computer on
    // this machine may be joined by its outside address and still connect from 127.0.0.1.
    bool sameComputer = other.listenPort == target.getPort() &&
                        (from->peerIP() == target.getIP() ||
                         (from->peerIP() >> 24) == 127);
    // Both sides compare the same two ids, so they reach opposite answers. With 5 and 9, computer
    // 5 takes in 9, while 9 skips this hello and waits for its welcome.
    if (!sameComputer || other.id <= myId) continue;
    Incoming in = std::move(*it);
    // Erasing ends the use of the iterator, so the function returns from here rather than going on
    // with the loop.
    inbox.erase(it);
    handleHello(in);
    // handleHello() may have refused instead; a second member in the list shows that the join took
    // place.
    return members.size() > 1;
  }
  return false;
}

// --- leaving

void SoDistributionGroupP::deactivate() {
  if (state == SoDistributionGroup::NOT_ACTIVE) return;
  if (sequencer) {
    // The last transactions go ahead of the leave message on the same connection, so the sequencer
    // still orders them.
    submitOutbox();
    sequencer->send(frame(vnet::FRAME_LEAVE, {}));
    sequencer.reset();
  } else {
    // The members get what has been ordered before they hear of the closing. This computer keeps
    // its copy in the queue, where becomeAlone() leaves batches alone.
    flushBatch();
    for (size_t i = 1; i < memberConnections.size(); ++i) {
      memberConnections[i]->send(frame(vnet::FRAME_CLOSING, {}));
      // These connections will close soon, and that should not be reported as lost members.
      memberConnections[i]->greeted = false;
    }
  }
  becomeAlone(SoDistributionGroup::NOT_ACTIVE);
  vnet::pollIo();
}

void SoDistributionGroupP::disconnectAll(int timeoutMs, bool force) {
  std::vector<ConnectionPtr> snapshot = connections;
  if (!force) {
    // Without force, data already queued gets up to the timeout to go out. A negative timeout
    // counts as 0.
    for (const ConnectionPtr &c : snapshot) c->closeAfterFlush();
    asio::io_context &io = vnet::ioContext();
    auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    while (!connections.empty() && Clock::now() < deadline) {
      if (io.stopped()) io.restart();
      io.run_one_until(deadline);
    }
    // Connections that closed in the meantime have left the list, so just the remaining ones are
    // closed below.
    snapshot = connections;
  }
  for (const ConnectionPtr &c : snapshot) c->close("left");
  vnet::pollIo();
}
