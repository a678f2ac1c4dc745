// A member's side: it sends what this computer schedules to the sequencer
// (SUBMIT, each frame under the cap, numbered per origin) and takes the
// group's order from it (BATCH and MEMBERS), checking what it is sent. It
// keeps its own SUBMIT frames until they come back in the order, and the
// stream entries not yet known to be everywhere, so that a new sequencer
// can take over without loss when this one is lost (Failover.cpp).
#include "group/Member.h"

#include "transport/Diagnostics.h"
#include "group/Admission.h"
#include "group/Failover.h"
#include "group/FlowControl.h"
#include "group/Liveness.h"
#include "group/Membership.h"
#include "group/ObserverFeed.h"
#include "group/Sequencer.h"
#include "group/Watching.h"

namespace vnet {

void Member::submit(const uint8_t *data, size_t size, uint64_t count,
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
    if (net.sequencer()) net.sequencer()->send(out);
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
  state.submitted(firstSequence + count - 1);
}

void Member::acknowledge() {
  const uint64_t entries = state.streamEntries();
  if (entries <= ackedEntries) return;
  ackedEntries = entries;
  std::vector<uint8_t> payload;
  WireWriter(payload).u64(entries);
  net.sequencer()->send(makeFrame(FRAME_ACK, payload));
}

uint64_t Member::keptFirst() const {
  return kept.empty() ? state.streamEntries() : keptFrom;
}

void Member::forgetKept() {
  kept.clear();
  keptBytes = 0;
}

std::deque<Member::Unreturned> Member::takeUnreturned() {
  std::deque<Unreturned> taken;
  taken.swap(unreturned);
  unreturnedBytes = 0;
  return taken;
}

void Member::sendUnreturned() {
  for (const Unreturned &u : unreturned) net.sequencer()->send(u.frame);
}

void Member::dropReturned() {
  while (!unreturned.empty() && unreturned.front().last <= state.lastReturned()) {
    unreturnedBytes -= unreturned.front().frame->size();
    unreturned.pop_front();
  }
}

void Member::keep(Delivery entry) {
  if (kept.empty()) keptFrom = state.streamEntries();
  keptBytes += entry.bytes();
  kept.push_back(std::move(entry));
  while (keptBytes > kMaxKeptBytes && kept.size() > 1) {
    keptBytes -= kept.front().bytes();
    kept.pop_front();
    ++keptFrom;
  }
}

void Member::takeBatch(const uint8_t *data, size_t size) {
  // Count the transactions for the order positions, note how far each
  // origin (this computer's own included) has come in the order, and
  // whether admission closes here.
  WireReader r(data, size);
  uint64_t total = 0;
  RunHeader header;
  const GroupState &group = state;
  bool watchClosing = !group.closingCallback().empty() && !group.admissionClosed();
  while (!r.atEnd() && readRunHeader(r, header)) {
    forEachTransaction(r, header.count, [&](const uint8_t *tx, size_t n) {
      if (watchClosing && n) {
        WireReader t(tx, n);
        std::string_view name;
        if (t.string(name) && name == group.closingCallback()) state.closeAdmission();
      }
      return true;
    });
    total += header.count;
    if (header.count) {
      state.receivedFrom(header.origin, header.firstSequence + header.count - 1);
    }
  }
  dropReturned();
  Delivery d;
  d.kind = Delivery::BATCH;
  // The frame as it came, header included, so that it goes on to this
  // computer's observers as it is. A full one in recycled memory; a small
  // one at its size (the frames kept for a failover are counted by their
  // size).
  std::shared_ptr<std::vector<uint8_t>> copy;
  if (size >= kBatchFrameTarget / 2) {
    copy = recycledBuffer();
    copy->clear();
  } else {
    copy = std::make_shared<std::vector<uint8_t>>();
  }
  copy->reserve(kFrameHeaderSize + size);
  size_t start = beginFrame(*copy, FRAME_BATCH);
  copy->insert(copy->end(), data, data + size);
  finishFrame(*copy, start);
  d.data = std::move(copy);
  d.offset = kFrameHeaderSize;
  d.end = d.data->size();
  if (!feed.empty()) feed.sendToObservers(d.data);
  d.firstPosition = state.received(total);
  if (!watch.watching()) keep(d);  // an observer keeps nothing for a failover
  state.countEntries();
  net.deliver(std::move(d));
}

void Member::takeMembers(const std::vector<MemberRecord> &records,
                            uint32_t index, uint64_t position) {
  Delivery d = state.takeList(records, index, position);
  keep(d);
  const uint64_t entries = state.countEntries();
  if (!feed.empty()) {
    std::vector<uint8_t> payload;
    encodeMembers(payload, 0, records, position, entries, state.groupId());
    feed.sendToObservers(makeFrame(FRAME_MEMBERS, payload));
  }
  net.deliver(std::move(d));
}

bool Member::takeChanges(const uint8_t *data, size_t size, bool live, std::string &error) {
  MemberChanges changes;
  if (!decodeMemberChanges(data, size, changes, error) ||
      !state.applyChanges(changes, live, watch.watching(), error))
    return false;
  Delivery d;
  d.kind = Delivery::MEMBER_CHANGE;
  d.position = changes.position;
  d.changes = std::move(changes);
  d.data = std::make_shared<const std::vector<uint8_t>>(data, data + size);
  d.offset = 0;
  d.end = size;
  // The observers this computer feeds follow the list as it does.
  if (!feed.empty()) feed.sendToObservers(makeFrame(FRAME_MEMBER_CHANGE, *d.data));
  if (!watch.watching()) keep(d);  // an observer keeps nothing for a failover
  state.countEntries();
  net.deliver(std::move(d));
  return true;
}

void Member::handleFromSequencer(const ConnectionPtr &c, uint8_t type,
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
    if (records[index].id != state.myId()) {
      net.malformed(c, "member list does not name this computer at its index");
      return;
    }
    takeMembers(records, index, position);
    break;
  }
  case FRAME_MEMBER_CHANGE: {
    std::string error;
    if (!takeChanges(data, size, true, error)) net.malformed(c, error);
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
    Link::setRole(*c, Link::DONE);
    c->closeAfterFlush();
    sequencerLost("it left", false);
    break;
  }
  default:
    net.malformed(c, "unexpected frame type " + std::to_string(type) + " from the sequencer");
  }
}

void Member::sequencerLost(const std::string &why, bool reportIt) {
  if (!net.sequencer()) return;
  if (reportIt)
    report("Lost computer " +
           (state.members().empty()
                ? net.sequencer()->peerName()
                : membership.computerName(state.members().front().id)) +
           ", which sequenced the group: " + why + ".");
  // Observers fed here have had everything passed on to them whole; they
  // find the group again once it has a sequencer (ObserverFeed.cpp).
  feed.releaseObservers();
  failover.startRecovery(why);
}

}  // namespace vnet
