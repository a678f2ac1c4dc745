// A member's side: it sends what this computer schedules to the sequencer
// (SUBMIT, each frame under the cap, numbered per origin) and takes the
// group's order from it (BATCH and MEMBERS), checking what it is sent; the
// sequencer's end or loss ends the group for this computer.
#include "Diagnostics.h"
#include "GroupCore.h"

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
    sequencer->send(out);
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

void GroupCore::handleFromSequencer(const ConnectionPtr &c, uint8_t type,
                                    const uint8_t *data, size_t size) {
  switch (type) {
  case FRAME_BATCH: {
    // Count the transactions for the order positions, and note how far
    // this computer's own have come back.
    WireReader r(data, size);
    uint64_t total = 0;
    RunHeader header;
    while (!r.atEnd() && readRunHeader(r, header)) {
      forEachTransaction(r, header.count, [](const uint8_t *, size_t) { return true; });
      total += header.count;
      if (header.origin == myId && header.count)
        lastReturned = header.firstSequence + header.count - 1;
    }
    Delivery d;
    d.kind = Delivery::BATCH;
    d.data = std::make_shared<const std::vector<uint8_t>>(data, data + size);
    d.offset = 0;
    d.end = size;
    d.firstPosition = orderPosition;
    orderPosition += total;
    deliver(std::move(d));
    break;
  }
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
    members = std::move(records);
    thisIndex = index;
    deliverMembers(false);
    break;
  }
  case FRAME_CLOSING: {
    setRole(*c, DONE);
    c->closeAfterFlush();
    sequencerLost("the group ended", false);
    break;
  }
  default:
    malformed(c, "unexpected frame type " + std::to_string(type) + " from the sequencer");
  }
}

void GroupCore::sequencerLost(const std::string &why, bool reportIt) {
  if (!sequencer) return;
  if (reportIt)
    report("Lost the computer that sequences the group (" + sequencer->peerName() +
           "): " + why + ".");
  Delivery d;
  d.kind = Delivery::ENDED;
  d.lastSubmitted = lastSubmitted;
  d.text = why;
  deliver(std::move(d));
  becomeAlone();
  active = false;
}

}  // namespace vnet
