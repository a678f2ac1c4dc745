// The sequencer: the group's first computer gives every transaction its
// place in one order. Submissions are ordered as they arrive; what arrives
// together goes out together (one flush per turn of the network thread),
// cut into frames under the cap, and so do the computers that left in that
// turn (one MEMBER_CHANGE frame, Membership.cpp). Each run of a batch names its origin and
// the origin's sequence number of its first transaction.
#include <algorithm>
#include <cstdio>

#include "transport/Diagnostics.h"
#include "group/Sequencer.h"

#include "group/GroupCore.h"
#include "transport/NetworkThread.h"

namespace vnet {

namespace {

// Room left in a frame for a run header and a length.
constexpr size_t kRunOverhead = kRunHeaderSize + 10;
// The largest transaction the sequencer puts into a batch frame.
constexpr size_t kMaxOrderedTransaction = kMaxFramePayload - 64;

std::string_view callbackOf(const uint8_t *tx, size_t size) {
  WireReader r(tx, size);
  std::string_view name;
  if (!r.string(name)) return {};
  return name;
}

}  // namespace

void Sequencer::handleFromMember(const ConnectionPtr &c, uint8_t type,
                                 const uint8_t *data, size_t size) {
  switch (type) {
  case FRAME_SUBMIT:
    orderSubmission(c->memberId, data, size, c);
    requestFlush();
    break;
  case FRAME_OBSERVER_SUBMIT: {
    // An observer's transactions, passed on by the member that feeds it
    // (ObserverFeed.cpp), in the observer's name: never a member's.
    WireReader r(data, size);
    uint64_t origin = 0;
    r.u64(origin);
    for (const MemberRecord &m : core.members)
      if (m.id == origin) {
        core.malformed(c, "an observer's submission in the name of a member");
        return;
      }
    orderSubmission(origin, r.position(), r.remaining(), c, true);
    requestFlush();
    break;
  }
  case FRAME_ACK: {
    WireReader r(data, size);
    uint64_t entries = 0;
    r.u64(entries);
    if (entries > c->acked && entries <= core.streamEntries) c->acked = entries;
    break;
  }
  case FRAME_LEAVE: {
    uint64_t id = c->memberId;
    core.setRole(*c, GroupCore::DONE);
    c->closeAfterFlush();
    core.membership.removeMember(id, "left");
    break;
  }
  default:
    core.malformed(c, "unexpected frame type " + std::to_string(type) + " from a member");
  }
}

void Sequencer::takeOutgoing(bool all) {
  core.handover.wakePosted = false;
  const bool ordering = core.isSequencer() && !core.watch.watching;
  // Held: FlowControl::update() takes them when the members have caught up.
  if (ordering && !all && core.handover.flow.holdOwn.load()) return;
  // Alone, nobody can fall behind: everything is ordered at once.
  const bool slice = ordering && !all &&
                     (core.memberConnections.size() > 1 || !core.feed.empty());
  std::vector<uint8_t> data;
  uint64_t count, first;
  bool more = false;
  {
    std::lock_guard<std::mutex> guard(core.handover.lock);
    if (!slice || core.handover.outbox.size() <= kOwnSlice) {
      data.swap(core.handover.outbox);
      count = core.handover.outboxCount;
    } else {
      // The first transactions up to the slice; the rest stays queued.
      WireReader r(core.handover.outbox.data(), core.handover.outbox.size());
      count = 0;
      size_t cut = 0;
      while (count < core.handover.outboxCount && cut < kOwnSlice) {
        uint64_t size;
        const uint8_t *tx;
        if (!r.varint(size) || size > r.remaining() || !r.bytes(size_t(size), tx))
          break;  // written by schedule(); cannot happen
        ++count;
        cut = size_t(r.position() - core.handover.outbox.data());
      }
      data.assign(core.handover.outbox.begin(), core.handover.outbox.begin() + long(cut));
      core.handover.outbox.erase(core.handover.outbox.begin(),
                                 core.handover.outbox.begin() + long(cut));
      more = true;
    }
    core.handover.outboxBytes = core.handover.outbox.size();
    first = core.handover.outboxFirstSequence;
    core.handover.outboxFirstSequence += count;
    core.handover.outboxCount -= count;
  }
  if (more) core.thread.post([this] { takeOutgoing(); });
  if (count == 0) return;
  if (ordering) {
    WireReader r(data.data(), data.size());
    uint64_t k = 0;
    rights = core.settings.rights.get();
    const Source self{core.myId, true};
    forEachTransaction(r, count, [&](const uint8_t *tx, size_t n) {
      addToBatch(core.myId, first + k++, tx, n, &self);
      return true;
    });
    core.orderedUpTo[core.myId] = first + count - 1;
    core.lastSubmitted = core.lastReturned = first + count - 1;
    flushBatch();
  } else {
    core.member.submit(data.data(), data.size(), count, first);
  }
  core.handover.flow.unsentOnWire = core.member.unsentBytes();
  data.clear();
  std::lock_guard<std::mutex> guard(core.handover.lock);
  if (core.handover.spareOutbox.capacity() < data.capacity()) core.handover.spareOutbox.swap(data);
}

bool Sequencer::screenObserverSubmission(const ConnectionPtr &observer, const uint8_t *data,
                                         size_t size) {
  WireReader r(data, size);
  uint64_t first = 0, count = 0;
  readSubmitHeader(r, first, count);
  rights = core.settings.rights.get();
  passingOn = false;
  const Source source{observer->memberId, false};
  forEachTransaction(r, count, [&](const uint8_t *tx, size_t n) {
    admitted(source, observer, tx, n);
    return !dropping;
  });
  if (!dropping) return true;
  dropping.reset();
  noteDropped(observer->memberId);
  core.malformed(observer, "it sent " + std::to_string(kRefusalsBeforeDrop) +
                               " transactions that the group refused");
  return false;
}

void Sequencer::orderSubmission(uint64_t origin, const uint8_t *data, size_t size,
                                const ConnectionPtr &connection, bool passedOn) {
  // An observer dropped for its refusals while a member feeds it: the
  // member is not to blame, so the observer's writes are only left out.
  if (passedOn && droppedRecently(origin)) return;
  WireReader r(data, size);
  uint64_t first = 0, count = 0;
  readSubmitHeader(r, first, count);
  if (count == 0) return;
  uint64_t &upTo = core.orderedUpTo[origin];
  uint64_t from = upTo;  // what the order already holds of this origin
  uint64_t k = 0;
  rights = core.settings.rights.get();
  const Source source{origin, !passedOn && (!connection ||
                                            GroupCore::roleOf(*connection) != GroupCore::OBSERVER)};
  passingOn = passedOn;
  forEachTransaction(r, count, [&](const uint8_t *tx, size_t n) {
    // A source dropped for its refusals gets nothing more ordered.
    if (dropping) return false;
    uint64_t sequence = first + k++;
    if (sequence > from) addToBatch(origin, sequence, tx, n, &source, connection);
    return true;
  });
  if (dropping) {
    ConnectionPtr gone;
    gone.swap(dropping);
    noteDropped(origin);
    core.malformed(gone, "it sent " + std::to_string(kRefusalsBeforeDrop) +
                             " transactions that the group refused");
    return;
  }
  if (first + count - 1 > upTo) core.orderedUpTo[origin] = first + count - 1;
}

void Sequencer::sendStable() {
  if (core.memberConnections.size() < 2) return;
  uint64_t stable = core.streamEntries;
  for (size_t i = 1; i < core.memberConnections.size(); ++i)
    stable = std::min(stable, core.memberConnections[i]->acked);
  if (stable <= stableEntries) return;
  stableEntries = stable;
  std::vector<uint8_t> payload;
  WireWriter(payload).u64(stable);
  Buffer f = core.frame(FRAME_STABLE, payload);
  for (size_t i = 1; i < core.memberConnections.size(); ++i) core.memberConnections[i]->send(f);
}

void Sequencer::addToBatch(uint64_t origin, uint64_t sequence, const uint8_t *tx,
                           size_t size, const Source *source,
                           const ConnectionPtr &from) {
  // Member-list changes made before this transaction precede it in the
  // stream (the batch was sent when they were made).
  if (core.membership.changesPending()) core.membership.sendChanges();
  if (batchFrame.size() > kFrameHeaderSize &&
      batchFrame.size() + kRunOverhead + size > kBatchFrameTarget)
    cutFrame();
  if (batchFrame.empty()) {
    batchFrame.reserve(kBatchFrameTarget);  // no copies as it grows
    batchFrameStart = beginFrame(batchFrame, FRAME_BATCH);
    batchFramePosition = core.orderPosition;
  }
  if (runOpen && (run.origin != origin || run.firstSequence + run.count != sequence))
    closeRun();
  WireWriter w(batchFrame);
  if (!runOpen) {
    w.u64(origin);
    w.u64(sequence);
    runCountAt = batchFrame.size();
    w.u32(0);
    run = RunHeader{origin, sequence, 0};
    runOpen = true;
  }
  ++core.orderPosition;
  ++run.count;
  if (size > kMaxOrderedTransaction) {
    // Only a peer that breaks the protocol sends this; it would push the
    // batch past the cap. Every computer counts it as aborted.
    report("Dropped a transaction of " + std::to_string(size) + " bytes from " +
           core.membership.sourceName(origin) + ": too large to order.");
    w.varint(0);
    return;
  }
  if (source && !admitted(*source, from, tx, size)) {
    w.varint(0);  // refused: every computer counts it, none applies it
    return;
  }
  if (!core.closingCallback.empty() && !core.admissionClosed &&
      callbackOf(tx, size) == core.closingCallback) {
    core.admissionClosed = true;  // nobody joins after this point of the order
    core.closedGroupIds = idsOf(core.members);
  }
  // Alone, nothing can conflict; writes ordered before a join are older
  // than anything the joiner reads, so they need no record either.
  if (core.settings.verifyReads.load() && core.members.size() > 1 &&
      !readsStillHold(origin, tx, size)) {
    w.varint(0);  // aborted: every computer counts it, none applies it
  } else {
    w.varint(size);
    w.bytes(tx, size);
  }
}

// A transaction commits only if no other computer's write to a field it
// read was ordered after the reading computer had last caught up. Its
// own earlier writes do not count: it saw them in its local view.
bool Sequencer::readsStillHold(uint64_t origin, const uint8_t *tx, size_t size) {
  std::string_view callback;
  std::string error;
  if (!decodeTransaction(tx, size, callback, checkWrites, error, &checkReads))
    return true;  // every computer drops it with its own report
  for (const ReadView &read : checkReads) {
    if (read.position < installPosition) return false;
    auto it = lastWrites.find(std::string(read.bytes));
    if (it != lastWrites.end() && it->second.position > read.position &&
        it->second.origin != origin)
      return false;
  }
  for (const WriteView &write : checkWrites)
    lastWrites[std::string(write.bytes)] = LastWrite{core.orderPosition, origin};
  return true;
}

// Commit callbacks come only from members; with rights in use they name
// one this computer's application registered (or the callback that closes
// admission) and stay within the source's allowance, and every write must
// be one a rule lets the source make, with values inside the rule's bounds.
bool Sequencer::admitted(const Source &source, const ConnectionPtr &from,
                         const uint8_t *tx, size_t size) {
  std::string why;
  const std::string_view callback = callbackOf(tx, size);
  const bool enforced = rights && rights->enforced;
  if (!callback.empty()) {
    if (!source.member)
      why = "only members may send commit callbacks ('" + std::string(callback) + "')";
    else if (enforced && callback != core.closingCallback && !callbackNameRegistered(callback))
      why = "commit callback '" + std::string(callback) + "' is not registered";
    else if (enforced && !limits.takeCallback(source.id, Clock::now()))
      why = "more than " + std::to_string(int(kCallbacksPerSecond)) +
            " commit callbacks a second";
  }
  if (why.empty() && enforced) why = refusalOf(*rights, source, tx, size);
  if (why.empty()) return true;
  // A member that passes an observer's submission on answers for it: the
  // refusals count against the connection that carried them, whatever id
  // they claim (a feeder checks its observers' writes before passing them
  // on, so only one that breaks the rules sends refused ones), and so do
  // the lines they cost.
  const uint64_t carrier = passingOn && from ? from->memberId : source.id;
  const Clock::time_point now = Clock::now();
  const bool flooding =
      !reportFrom(carrier, "Refused a transaction from " + sourceName(source, from) + ": " +
                               why + ".");
  if (passingOn && limits.refused(source.id, now)) noteDropped(source.id);
  // Dropped once the transaction is in the batch: closing a member's
  // connection changes the list, which cuts the batch.
  if (from && (limits.refused(carrier, now) || flooding) && from->isOpen()) dropping = from;
  return false;
}

void Sequencer::noteDropped(uint64_t id) {
  if (dropped.size() >= 1024) {
    const Clock::time_point now = Clock::now();
    for (auto it = dropped.begin(); it != dropped.end();)
      if (now - it->second > kDroppedWait) it = dropped.erase(it);
      else ++it;
  }
  if (dropped.size() < 4096) dropped[id] = Clock::now();
}

bool Sequencer::droppedRecently(uint64_t id) {
  auto it = dropped.find(id);
  if (it == dropped.end()) return false;
  if (Clock::now() - it->second <= kDroppedWait) return true;
  dropped.erase(it);
  return false;
}

std::string Sequencer::sourceName(const Source &source, const ConnectionPtr &from) const {
  if (!from) return "this computer";
  if (!source.member && passingOn)
    return "an observer (id " + std::to_string(source.id) + ", fed by computer " +
           core.membership.computerName(from->memberId) + ")";
  if (!source.member) return "an observer (" + from->peerName() + ")";
  return "computer " + core.membership.computerName(source.id);
}

void Sequencer::closeRun() {
  if (!runOpen) return;
  for (int i = 0; i < 4; ++i)
    batchFrame[runCountAt + size_t(i)] = uint8_t(run.count >> (8 * i));
  runOpen = false;
}

void Sequencer::cutFrame() {
  closeRun();
  if (batchFrame.size() > kFrameHeaderSize) {
    finishFrame(batchFrame, batchFrameStart);
    if (batchFrame.size() >= kBatchFrameTarget / 2) {
      // A full frame takes the buffer it was built in; the next one is
      // built in a recycled one.
      std::shared_ptr<std::vector<uint8_t>> frame = recycledBuffer();
      frame->swap(batchFrame);
      batchFrames.push_back(std::move(frame));
    } else {
      // A small one is copied at its size: members keep the frames of the
      // stream for a while, and their memory is counted by their size.
      batchFrames.push_back(
          std::make_shared<std::vector<uint8_t>>(batchFrame.begin(), batchFrame.end()));
    }
    batchPositions.push_back(batchFramePosition);
  }
  batchFrame.clear();
}

void Sequencer::requestFlush() {
  if (flushPosted) return;
  flushPosted = true;
  core.thread.post([this] {
    flushPosted = false;
    flushBatch();
  });
}

void Sequencer::flushBatch() {
  sendOrdered();
  core.membership.sendChanges();
}

void Sequencer::sendOrdered() {
  cutFrame();
  if (batchFrames.empty()) return;
  std::vector<Buffer> frames;
  std::vector<uint64_t> positions;
  frames.swap(batchFrames);
  positions.swap(batchPositions);
  std::vector<ConnectionPtr> behind;
  for (size_t i = 1; i < core.memberConnections.size(); ++i) {
    const ConnectionPtr &m = core.memberConnections[i];
    for (const Buffer &f : frames) m->send(f);
    if (FlowControl::overBacklog(*m)) behind.push_back(m);
  }
  if (!core.feed.empty())
    for (const Buffer &f : frames) core.feed.sendToObservers(f);
  core.streamEntries += frames.size();
  for (size_t i = 0; i < frames.size(); ++i) {
    Delivery d;
    d.kind = Delivery::BATCH;
    d.data = frames[i];
    d.offset = kFrameHeaderSize;
    d.end = frames[i]->size();
    d.firstPosition = positions[i];
    core.deliver(std::move(d));
  }
  for (const ConnectionPtr &m : behind)
    if (m->isOpen() && !core.leaving)
      m->close("more than " + std::to_string(kMaxMemberBacklog >> 20) +
               " MiB wait to be sent to it; it does not keep up");
  core.flow.update();
}

}  // namespace vnet
