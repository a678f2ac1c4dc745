// This computer's pending own writes: its latest scheduled vector write per
// field, shown by getCveValue() until the group's order has applied it here.
#pragma once

#include <Inventor/SbVec3f.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class SoField;

namespace vnet {

class PendingWrites {
public:
  bool empty() const { return count == 0; }
  size_t size() const { return count; }
  // field's latest write, the sequence-th own transaction.
  void set(const SoField *field, const SbVec3f &value, uint64_t sequence);
  // The value of field's latest write when it is not applied yet (its
  // sequence number is above applied).
  bool find(const SoField *field, uint64_t applied, SbVec3f &value) const;
  // Drops the entries applied (up to applied) once the table has doubled
  // since the last sweep; at the end of process().
  void sweep(uint64_t applied);

private:
  struct Pending {
    SbVec3f value;
    uint64_t sequence;
  };
  struct Slot {
    const SoField *field = nullptr;  // null: free
    Pending pending;
  };
  // A simulation writes every particle's field once per tick and reads it
  // back between: an open-addressed table, with no allocation per write.
  size_t slotOf(const SoField *field) const {
    // By address, mixed only per MiB: a simulation writes its fields in
    // the order it made their nodes, which is their order in memory, so
    // it walks the table forwards instead of missing the cache at every
    // write; each MiB is shifted by a scattered amount, so that nodes
    // made at regular distances do not pile up where the addresses wrap.
    const uintptr_t address = reinterpret_cast<uintptr_t>(field);
    const uint64_t window = uint64_t(address >> 20) * 0x9e3779b97f4a7c15ull;
    return (size_t(address >> 4) + size_t(window >> 32)) & (slots.size() - 1);
  }
  const Pending *lookUp(const SoField *field) const;
  // Keeps only the entries with a sequence number above applied.
  void dropApplied(uint64_t applied);
  void grow(size_t capacity);

  static constexpr size_t kMinSweep = 4096;
  std::vector<Slot> slots;
  size_t count = 0;
  size_t sweepSize = kMinSweep;
};

}  // namespace vnet
