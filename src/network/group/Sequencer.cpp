// The sequencer: the group's first computer gives every transaction its
// place in one order. Submissions are ordered as they arrive; what arrives
// together goes out together (one flush per turn of the network thread),
// cut into frames under the cap. Each run of a batch names its origin and
// the origin's sequence number of its first transaction.
#include <algorithm>
#include <cstdio>

#include "transport/Diagnostics.h"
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

void GroupCore::handleFromMember(const ConnectionPtr &c, uint8_t type,
                                 const uint8_t *data, size_t size) {
  switch (type) {
  case FRAME_SUBMIT:
    orderSubmission(c->memberId, data, size);
    requestFlush();
    break;
  case FRAME_ACK: {
    WireReader r(data, size);
    uint64_t entries = 0;
    r.u64(entries);
    if (entries > c->acked && entries <= streamEntries) c->acked = entries;
    break;
  }
  case FRAME_LEAVE: {
    uint64_t id = c->memberId;
    setRole(*c, DONE);
    c->closeAfterFlush();
    removeMember(id, "left");
    break;
  }
  default:
    malformed(c, "unexpected frame type " + std::to_string(type) + " from a member");
  }
}

void GroupCore::takeOutgoing(bool all) {
  handover.wakePosted = false;
  const bool ordering = isSequencer() && !watch.watching;
  // Held: FlowControl::update() takes them when the members have caught up.
  if (ordering && !all && handover.flow.holdOwn.load()) return;
  // Alone, nobody can fall behind: everything is ordered at once.
  const bool slice = ordering && !all &&
                     (memberConnections.size() > 1 || !feed.empty());
  std::vector<uint8_t> data;
  uint64_t count, first;
  bool more = false;
  {
    std::lock_guard<std::mutex> guard(handover.lock);
    if (!slice || handover.outbox.size() <= kOwnSlice) {
      data.swap(handover.outbox);
      count = handover.outboxCount;
    } else {
      // The first transactions up to the slice; the rest stays queued.
      WireReader r(handover.outbox.data(), handover.outbox.size());
      count = 0;
      size_t cut = 0;
      while (count < handover.outboxCount && cut < kOwnSlice) {
        uint64_t size;
        const uint8_t *tx;
        if (!r.varint(size) || size > r.remaining() || !r.bytes(size_t(size), tx))
          break;  // written by schedule(); cannot happen
        ++count;
        cut = size_t(r.position() - handover.outbox.data());
      }
      data.assign(handover.outbox.begin(), handover.outbox.begin() + long(cut));
      handover.outbox.erase(handover.outbox.begin(), handover.outbox.begin() + long(cut));
      more = true;
    }
    handover.outboxBytes = handover.outbox.size();
    first = handover.outboxFirstSequence;
    handover.outboxFirstSequence += count;
    handover.outboxCount -= count;
  }
  if (more) thread.post([this] { takeOutgoing(); });
  if (count == 0) return;
  if (ordering) {
    WireReader r(data.data(), data.size());
    uint64_t k = 0;
    forEachTransaction(r, count, [&](const uint8_t *tx, size_t n) {
      addToBatch(myId, first + k++, tx, n);
      return true;
    });
    orderedUpTo[myId] = first + count - 1;
    lastSubmitted = lastReturned = first + count - 1;
    flushBatch();
  } else {
    submit(data.data(), data.size(), count, first);
  }
  handover.flow.unsentOnWire = unreturnedBytes;
  data.clear();
  std::lock_guard<std::mutex> guard(handover.lock);
  if (handover.spareOutbox.capacity() < data.capacity()) handover.spareOutbox.swap(data);
}

void GroupCore::orderSubmission(uint64_t origin, const uint8_t *data, size_t size) {
  WireReader r(data, size);
  uint64_t first = 0, count = 0;
  readSubmitHeader(r, first, count);
  if (count == 0) return;
  uint64_t &upTo = orderedUpTo[origin];
  uint64_t from = upTo;  // what the order already holds of this origin
  uint64_t k = 0;
  forEachTransaction(r, count, [&](const uint8_t *tx, size_t n) {
    uint64_t sequence = first + k++;
    if (sequence > from) addToBatch(origin, sequence, tx, n);
    return true;
  });
  if (first + count - 1 > upTo) orderedUpTo[origin] = first + count - 1;
}

void GroupCore::sendStable() {
  if (memberConnections.size() < 2) return;
  uint64_t stable = streamEntries;
  for (size_t i = 1; i < memberConnections.size(); ++i)
    stable = std::min(stable, memberConnections[i]->acked);
  if (stable <= stableEntries) return;
  stableEntries = stable;
  std::vector<uint8_t> payload;
  WireWriter(payload).u64(stable);
  Buffer f = frame(FRAME_STABLE, payload);
  for (size_t i = 1; i < memberConnections.size(); ++i) memberConnections[i]->send(f);
}

void GroupCore::addToBatch(uint64_t origin, uint64_t sequence, const uint8_t *tx,
                           size_t size) {
  if (batchFrame.size() > kFrameHeaderSize &&
      batchFrame.size() + kRunOverhead + size > kBatchFrameTarget)
    cutFrame();
  if (batchFrame.empty()) {
    batchFrame.reserve(kBatchFrameTarget);  // no copies as it grows
    batchFrameStart = beginFrame(batchFrame, FRAME_BATCH);
    batchFramePosition = orderPosition;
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
  ++orderPosition;
  ++run.count;
  if (size > kMaxOrderedTransaction) {
    // Only a peer that breaks the protocol sends this; it would push the
    // batch past the cap. Every computer counts it as aborted.
    report("Dropped a transaction of " + std::to_string(size) + " bytes from computer " +
           computerName(origin) + ": too large to order.");
    w.varint(0);
    return;
  }
  if (!closingCallback.empty() && !admissionClosed &&
      callbackOf(tx, size) == closingCallback) {
    admissionClosed = true;  // nobody joins after this point of the order
    closedGroupIds = idsOf(members);
  }
  // Alone, nothing can conflict; writes ordered before a join are older
  // than anything the joiner reads, so they need no record either.
  if (settings.verifyReads.load() && members.size() > 1 &&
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
bool GroupCore::readsStillHold(uint64_t origin, const uint8_t *tx, size_t size) {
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
    lastWrites[std::string(write.bytes)] = LastWrite{orderPosition, origin};
  return true;
}

void GroupCore::closeRun() {
  if (!runOpen) return;
  for (int i = 0; i < 4; ++i)
    batchFrame[runCountAt + size_t(i)] = uint8_t(run.count >> (8 * i));
  runOpen = false;
}

void GroupCore::cutFrame() {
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

void GroupCore::requestFlush() {
  if (flushPosted) return;
  flushPosted = true;
  thread.post([this] {
    flushPosted = false;
    flushBatch();
  });
}

void GroupCore::flushBatch() {
  cutFrame();
  if (batchFrames.empty()) return;
  std::vector<Buffer> frames;
  std::vector<uint64_t> positions;
  frames.swap(batchFrames);
  positions.swap(batchPositions);
  std::vector<ConnectionPtr> behind;
  for (size_t i = 1; i < memberConnections.size(); ++i) {
    const ConnectionPtr &m = memberConnections[i];
    for (const Buffer &f : frames) m->send(f);
    if (FlowControl::overBacklog(*m)) behind.push_back(m);
  }
  if (!feed.empty())
    for (const Buffer &f : frames) feed.sendToObservers(f);
  streamEntries += frames.size();
  for (size_t i = 0; i < frames.size(); ++i) {
    Delivery d;
    d.kind = Delivery::BATCH;
    d.data = frames[i];
    d.offset = kFrameHeaderSize;
    d.end = frames[i]->size();
    d.firstPosition = positions[i];
    deliver(std::move(d));
  }
  for (const ConnectionPtr &m : behind)
    if (m->isOpen() && !leaving)
      m->close("more than " + std::to_string(kMaxMemberBacklog >> 20) +
               " MiB wait to be sent to it; it does not keep up");
  flow.update();
}

}  // namespace vnet
