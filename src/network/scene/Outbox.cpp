// This computer's own transactions on their way out (Outbox.h).
#include "scene/Outbox.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "group/GroupCore.h"
#include "scene/NetworkP.h"
#include "transport/Diagnostics.h"
#include "transport/Handover.h"
#include "transport/NetworkThread.h"

namespace vnet {

namespace {

size_t varintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

int Outbox::schedule(SbTransactionP *t) {
  // Body: callback name, write count, writes; preceded by its size.
  bool withReads = t->readCount > 0 && !t->reads.empty();
  size_t bodySize = varintSize(t->callback.size()) + t->callback.size() +
                    varintSize(t->writeCount) + t->writes.size();
  if (withReads) bodySize += varintSize(t->readCount) + t->reads.size();
  if (bodySize > kMaxFramePayload - 64) {
    report("Transaction of " + std::to_string(bodySize) +
           " bytes not scheduled: too large.");
    return SbTransaction::NOT_SCHEDULED;
  }
  const size_t onWire = handover.flow.unsentOnWire.load();
  size_t unsent = staged.size() + handover.outboxBytes.load() + onWire;
  if (refusesUnsent(unsent)) {
    report("Transaction not scheduled: " + std::to_string(kRefuseUnsentBytes >> 20) +
           " MiB of this computer's transactions wait to be sent.");
    return SbTransaction::NOT_SCHEDULED;
  }
  // Gathered here without the lock; handed on a chunk at a time.
  if (stagedCount == 0) stagedFirst = scheduledCount + 1;
  const size_t before = staged.size();
  WireWriter w(staged);
  w.varint(bodySize);
  w.string(t->callback);
  w.varint(t->writeCount);
  w.bytes(t->writes.data(), t->writes.size());
  if (withReads) {
    w.varint(t->readCount);
    w.bytes(t->reads.data(), t->reads.size());
  }
  ++stagedCount;
  unsent += staged.size() - before;
  if (staged.size() >= kWakeBytes) handOver();
  ++scheduledCount;
  for (const auto &write : t->vectorWrites)
    pending.set(write.first, write.second, scheduledCount);
  scheduled = true;
  // process() hands over what was scheduled; a large amount goes at once,
  // without waiting for it. (Waking the network thread for every
  // transaction would cost more than the transactions.)
  if (handover.outboxBytes.load() >= kWakeBytes && !handover.wakePosted.exchange(true)) {
    GroupCore *c = core;
    c->lifeline().post([c] { c->takeOutgoing(); });
  }
  // Behind: too much of its own unsent, so much of the group's order not
  // applied yet that the network thread will soon stop reading (and the
  // sequencer then drop this computer) if it adds more, or, on the
  // computer that sequences the group, its own writes held back while a
  // member catches up (they would push that member out of the group).
  bool behind = scheduleIsBehind(unsent, handover.flow);
  return behind ? SbTransaction::SCHEDULED_BEHIND : SbTransaction::SCHEDULED;
}

void Outbox::handOver() {
  if (stagedCount == 0) return;
  {
    std::lock_guard<std::mutex> guard(handover.lock);
    if (handover.outboxCount == 0) {
      handover.outboxFirstSequence = stagedFirst;
      handover.outbox.swap(staged);  // keeps both buffers' capacity
    } else {
      handover.outbox.insert(handover.outbox.end(), staged.begin(), staged.end());
    }
    handover.outboxCount += stagedCount;
    handover.outboxBytes = handover.outbox.size();
    if (staged.capacity() < handover.spareOutbox.capacity())
      staged.swap(handover.spareOutbox);
  }
  staged.clear();
  if (staged.capacity() < kWakeBytes) staged.reserve(2 * kWakeBytes);
  stagedCount = 0;
}

}  // namespace vnet
