// The transaction codec: how a transaction's body is encoded (callback
// name, writes with their addresses and values, recorded reads), the runs
// of transactions that SUBMIT and BATCH frames carry, and a snapshot part,
// which is a transaction body too. Decoding checks the whole structure
// before anything points into it; the frames are Wire.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/Wire.h"

namespace vnet {

// SNAPSHOT payload: the position in the group's order the values belong
// to, whether it is the last part, and a transaction body (no callback)
// that writes them.
constexpr size_t kSnapshotHeaderSize = 9;
// Parts of a snapshot are cut at about this size.
constexpr size_t kSnapshotPartTarget = 256u << 10;

// Where a field is: a registered container, child indices, a field name.
struct AddressView {
  uint32_t container;
  uint32_t pathLength;
  uint32_t path[kMaxPathLength];
  std::string_view fieldName;
  std::string_view bytes;  // the encoded address, usable as a key
};

// One write of a transaction, pointing into the frame it came from.
struct WriteView : AddressView {
  uint8_t valueType;
  const uint8_t *value;  // VALUE_VEC3F: 12 bytes
  uint32_t start, count; // VALUE_MFSTRING
  size_t valueSize;      // bytes of the strings or of the text
};

// A recorded read: the field and the position in the group's order of the
// last transaction the reading computer had applied.
struct ReadView : AddressView {
  uint64_t position;
};

// Transaction body: callback name, write count, writes and, when reads were
// recorded for checking, a read count and the reads. An empty body stands
// for a transaction the sequencer aborted. Validates the whole structure;
// on success writes (and reads, when given) hold every entry.
bool decodeTransaction(const uint8_t *data, size_t size,
                       std::string_view &callback,
                       std::vector<WriteView> &writes, std::string &error,
                       std::vector<ReadView> *reads = nullptr);
// Reads one address (as transactions encode it) from r.
bool decodeAddress(WireReader &r, AddressView &a, std::string &error);
// Reads the next string of an MFString value.
bool nextString(WireReader &reader, std::string_view &s);

// A sequence of count transactions, each preceded by its length in bytes
// (the body of SUBMIT after its header, and of each run of a BATCH). Calls
// visit(const uint8_t *tx, size_t size) for each; false when the framing
// is broken or visit returns false. The reader is left after the last one.
template <typename F>
bool forEachTransaction(WireReader &reader, uint64_t count, F &&visit) {
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t size;
    const uint8_t *tx;
    if (!reader.varint(size) || size > reader.remaining() ||
        !reader.bytes(size_t(size), tx))
      return false;
    if (!visit(tx, size_t(size))) return false;
  }
  return true;
}

// Header of a BATCH run.
struct RunHeader {
  uint64_t origin;
  uint64_t firstSequence;  // the origin's number for the run's first
  uint32_t count;
};
constexpr size_t kRunHeaderSize = 20;
bool readRunHeader(WireReader &r, RunHeader &run);
// Header of a SUBMIT payload.
bool readSubmitHeader(WireReader &r, uint64_t &firstSequence, uint64_t &count);

// Checks count transactions framed as forEachTransaction() reads them;
// abortedAllowed: an empty one (aborted by the sequencer) is allowed.
bool validateTransactions(WireReader &r, uint64_t count, bool abortedAllowed,
                          std::string &error);

}  // namespace vnet
