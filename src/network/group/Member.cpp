// A member's side: it sends what this computer schedules to the sequencer
// (SUBMIT, each frame under the cap, numbered per origin) and takes the
// group's order from it (BATCH and MEMBERS), checking what it is sent. It
// keeps its own SUBMIT frames until they come back in the order, and the
// stream entries not yet known to be everywhere, so that a new sequencer
// can take over without loss when this one is lost (Failover.cpp).
#include "transport/Diagnostics.h"
#include "group/GroupCore.h"

namespace vnet {

void GroupCore::submit(const uint8_t *data, size_t size, uint64_t count,
                       uint64_t firstSequence) {
  WireReader r(data, size);
  const uint8_t *runStart = data;
  uint64_t inFrame = 0;
  uint64_t frameFirst = firstSequence;
  auto send = [&](const uint8_t *end) {
    auto out = std::make_shared<std::vector<uint8_t>>();
    out->reserve(kFrameHeaderSize + 20 + size_t(end - runStart));
    size_t start = beginFrame(*out, FRAME_SUBMIT);
    WireWriter w(*out);
    w.varint(frameFirst);
    w.varint(inFrame);
    out->insert(out->end(), runStart, end);
    finishFrame(*out, start);
    unreturned.push_back({frameFirst + inFrame - 1, out});
    unreturnedBytes += out->size();
    // While a successor takes over, frames wait here and go to it then.
    if (sequencer) sequencer->send(out);
    runStart = end;
    frameFirst += inFrame;
    inFrame = 0;
  };
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t *before = r.position();
    uint64_t n;
    const uint8_t *tx;
    if (!r.varint(n) || n > r.remaining() || !r.bytes(size_t(n), tx)) break;
    // Cut before a transaction that would take the frame past the target,
    // so a large one behind others never pushes a frame over the cap.
    if (inFrame && size_t(r.position() - runStart) > kBatchFrameTarget) send(before);
    ++inFrame;
  }
  if (inFrame) send(r.position());
  lastSubmitted = firstSequence + count - 1;
}

void GroupCore::sendUnreturned() {
  for (const Unreturned &u : unreturned) sequencer->send(u.frame);
}

void GroupCore::dropReturned() {
  while (!unreturned.empty() && unreturned.front().last <= lastReturned) {
    unreturnedBytes -= unreturned.front().frame->size();
    unreturned.pop_front();
  }
}

void GroupCore::keep(Delivery entry) {
  if (kept.empty()) keptFrom = streamEntries;
  keptBytes += entry.bytes();
  kept.push_back(std::move(entry));
  while (keptBytes > kMaxKeptBytes && kept.size() > 1) {
    keptBytes -= kept.front().bytes();
    kept.pop_front();
    ++keptFrom;
  }
}

void GroupCore::takeBatch(const uint8_t *data, size_t size) {
  // Count the transactions for the order positions, note how far each
  // origin (this computer's own included) has come in the order, and
  // whether admission closes here.
  WireReader r(data, size);
  uint64_t total = 0;
  RunHeader header;
  bool watchClosing = !closingCallback.empty() && !admissionClosed;
  while (!r.atEnd() && readRunHeader(r, header)) {
    forEachTransaction(r, header.count, [&](const uint8_t *tx, size_t n) {
      if (watchClosing && n) {
        WireReader t(tx, n);
        std::string_view name;
        if (t.string(name) && name == closingCallback) {
          admissionClosed = true;
          closedGroupIds = idsOf(members);
        }
      }
      return true;
    });
    total += header.count;
    if (header.count) {
      uint64_t last = header.firstSequence + header.count - 1;
      uint64_t &upTo = orderedUpTo[header.origin];
      if (last > upTo) upTo = last;
      if (header.origin == myId) lastReturned = last;
    }
  }
  dropReturned();
  Delivery d;
  d.kind = Delivery::BATCH;
  if (size >= kBatchFrameTarget / 2) {
    // A full frame, in recycled memory; a small one at its size (the
    // frames kept for a failover are counted by their size).
    std::shared_ptr<std::vector<uint8_t>> copy = recycledBuffer();
    copy->assign(data, data + size);
    d.data = std::move(copy);
  } else {
    d.data = std::make_shared<const std::vector<uint8_t>>(data, data + size);
  }
  d.offset = 0;
  d.end = size;
  d.firstPosition = orderPosition;
  orderPosition += total;
  if (!watch.watching) keep(d);  // an observer keeps nothing for a failover
  ++streamEntries;
  deliver(std::move(d));
}

void GroupCore::takeMembers(const std::vector<MemberRecord> &records,
                            uint32_t index, uint64_t position) {
  members = records;
  thisIndex = index;
  Delivery d;
  d.kind = Delivery::MEMBERS;
  d.records = members;
  d.index = thisIndex;
  d.position = position;
  keep(d);
  ++streamEntries;
  deliver(std::move(d));
}

void GroupCore::handleFromSequencer(const ConnectionPtr &c, uint8_t type,
                                    const uint8_t *data, size_t size) {
  switch (type) {
  case FRAME_BATCH:
    takeBatch(data, size);
    break;
  case FRAME_MEMBERS: {
    uint32_t index;
    uint64_t position;
    std::vector<MemberRecord> records;
    std::string error;
    decodeMembers(data, size, index, records, position, error);
    if (records[index].id != myId) {
      malformed(c, "member list does not name this computer at its index");
      return;
    }
    takeMembers(records, index, position);
    break;
  }
  case FRAME_STABLE: {
    // Every member has these entries: nobody will need them from here.
    WireReader r(data, size);
    uint64_t stable = 0;
    r.u64(stable);
    while (!kept.empty() && keptFrom < stable) {
      keptBytes -= kept.front().bytes();
      kept.pop_front();
      ++keptFrom;
    }
    break;
  }
  case FRAME_CLOSING: {
    // The sequencer leaves and has sent everything it ordered: the next
    // computer of the list takes over at once.
    setRole(*c, DONE);
    c->closeAfterFlush();
    sequencerLost("it left", false);
    break;
  }
  default:
    malformed(c, "unexpected frame type " + std::to_string(type) + " from the sequencer");
  }
}

void GroupCore::sequencerLost(const std::string &why, bool reportIt) {
  if (!sequencer) return;
  if (reportIt)
    report("Lost computer " +
           (members.empty() ? sequencer->peerName() : computerName(members[0].id)) +
           ", which sequenced the group: " + why + ".");
  startRecovery(why);
}

}  // namespace vnet
