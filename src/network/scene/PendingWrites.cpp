// This computer's pending own writes (PendingWrites.h).
#include "scene/PendingWrites.h"

#include <algorithm>

namespace vnet {

bool PendingWrites::find(const SoField *field, uint64_t applied, SbVec3f &value) const {
  if (empty()) return false;
  const Pending *pending = lookUp(field);
  if (!pending) return false;
  if (pending->sequence > applied) {
    value = pending->value;
    return true;
  }
  // Applied: the entry stays for the field's next write (sweep() takes
  // such entries out once there are many).
  return false;
}

void PendingWrites::sweep(uint64_t applied) {
  const size_t before = size();
  if (before < sweepSize) return;
  dropApplied(applied);
  // The fields written in turn (a simulation's every particle) stay: the
  // next sweep waits until the table has doubled beyond them.
  sweepSize = std::max<size_t>(kMinSweep, 2 * before);
}

void PendingWrites::set(const SoField *field, const SbVec3f &value, uint64_t sequence) {
  // At most half full, so a free slot always ends a search.
  if (2 * (count + 1) > slots.size()) grow(std::max<size_t>(256, 2 * slots.size()));
  const size_t mask = slots.size() - 1;
  for (size_t i = slotOf(field);; i = (i + 1) & mask) {
    Slot &slot = slots[i];
    if (slot.field == field) {
      slot.pending = Pending{value, sequence};
      return;
    }
    if (!slot.field) {
      slot.field = field;
      slot.pending = Pending{value, sequence};
      ++count;
      return;
    }
  }
}

const PendingWrites::Pending *PendingWrites::lookUp(const SoField *field) const {
  if (slots.empty()) return nullptr;
  const size_t mask = slots.size() - 1;
  for (size_t i = slotOf(field);; i = (i + 1) & mask) {
    const Slot &slot = slots[i];
    if (slot.field == field) return &slot.pending;
    if (!slot.field) return nullptr;
  }
}

void PendingWrites::dropApplied(uint64_t applied) {
  // In place, at the same size: the fields written in turn come back.
  std::vector<Slot> kept;
  for (const Slot &slot : slots)
    if (slot.field && slot.pending.sequence > applied) kept.push_back(slot);
  std::fill(slots.begin(), slots.end(), Slot());
  count = 0;
  for (const Slot &slot : kept) set(slot.field, slot.pending.value, slot.pending.sequence);
}

void PendingWrites::grow(size_t capacity) {
  std::vector<Slot> old(capacity);
  old.swap(slots);
  count = 0;
  for (const Slot &slot : old)
    if (slot.field) set(slot.field, slot.pending.value, slot.pending.sequence);
}

}  // namespace vnet
