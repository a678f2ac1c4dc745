// Encoding and checking transactions (TransactionCodec.h).
#include "wire/TransactionCodec.h"

#include "wire/PeerInput.h"

namespace vnet {

// The three fixed-width fields add up to kRunHeaderSize (8 + 8 + 4 = 20 bytes). The count is taken
// as it comes; validatePayload() compares it with the bytes left before walking the run.
bool readRunHeader(WireReader &r, RunHeader &run) {
  return r.u64(run.origin) && r.u64(run.firstSequence) && r.u32(run.count);
}

// Both numbers are varints, so unlike a run's header this one has no fixed size. Neither is
// bounded here, so the caller must check count.
bool readSubmitHeader(WireReader &r, uint64_t &firstSequence, uint64_t &count) {
  return r.varint(firstSequence) && r.varint(count);
}

bool nextString(WireReader &reader, std::string_view &s) {
  return reader.string(s);
}

// Container 1, path {2} and name "pt" take six bytes: 01 01 02 02 and the two letters. The views
// in a point into the reader's data and last only as long as it does. After false, a may be half
// filled.
bool decodeAddress(WireReader &r, AddressView &a, std::string &error) {
  const uint8_t *begin = r.position();
  uint8_t pathLength;
  if (!r.varint32(a.container) || !r.u8(pathLength)) {
    error = "truncated address";
    return false;
  }
  // The length byte can say up to 255 but path has kMaxPathLength slots, so this must come before
  // the loop that fills them.
  if (pathLength > kMaxPathLength) {
    error = "path of " + std::to_string(pathLength) + " steps";
    return false;
  }
  a.pathLength = pathLength;
  // Steps stay within 31 bits, so each fits a non-negative int. Slots past pathLength are left
  // unset.
  for (uint32_t k = 0; k < a.pathLength; ++k)
    if (!r.varint32(a.path[k]) || a.path[k] > 0x7fffffffu) {
      error = "bad path step";
      return false;
    }
  uint8_t nameLength;
  const uint8_t *name;
  if (!r.u8(nameLength) || nameLength == 0 || !r.bytes(nameLength, name)) {
    error = "bad field name";
    return false;
  }
  a.fieldName = std::string_view(reinterpret_cast<const char *>(name), nameLength);
  if (!isPlainName(a.fieldName)) {
    error = "field name that is not a plain name";
    return false;
  }
  // Spans everything read since begin, from the container to the last letter of the name.
  a.bytes = std::string_view(reinterpret_cast<const char *>(begin),
                             size_t(r.position() - begin));
  return true;
}

namespace {

// One write of a transaction, into w (a slot of the caller's: a write view
// is a few hundred bytes, not copied around).
bool decodeWrite(WireReader &r, WriteView &w, std::string &error) {
  if (!decodeAddress(r, w, error)) return false;
  if (!r.u8(w.valueType)) {
    error = "truncated write";
    return false;
  }
  // Only a string write sets the range; the other types leave it at zero.
  w.start = w.count = 0;
  w.valueSize = 0;
  switch (w.valueType) {
  case VALUE_VEC3F:
    if (!r.bytes(12, w.value)) {
      error = "truncated vector value";
      return false;
    }
    w.valueSize = 12;
    return true;
  case VALUE_MFSTRING: {
    // Each string takes at least its length byte, so a count above the bytes left cannot be true.
    if (!r.varint32(w.start) || !r.varint32(w.count) ||
        w.start > 0x7fffffffu || w.count > r.remaining()) {
      error = "bad string range";
      return false;
    }
    if (w.count > kMaxStringsPerWrite) {
      error = "string write of " + std::to_string(w.count) +
              " strings (at most " + std::to_string(kMaxStringsPerWrite) + ")";
      return false;
    }
    w.value = r.position();
    // The strings are walked to check them and find where the value ends. They stay encoded,
    // length prefixes included, for nextString() to read later.
    for (uint32_t k = 0; k < w.count; ++k) {
      std::string_view s;
      if (!r.string(s)) {
        error = "truncated string value";
        return false;
      }
    }
    w.valueSize = size_t(r.position() - w.value);
    // Five bytes a string are allowed for the length prefixes: two strings may take
    // kMaxWriteTextBytes + 10 bytes.
    if (w.valueSize > kMaxWriteTextBytes + 5 * size_t(w.count)) {
      error = "string write of " + std::to_string(w.valueSize) +
              " bytes (at most " + std::to_string(kMaxWriteTextBytes) + ")";
      return false;
    }
    return true;
  }
  case VALUE_TEXT: {
    std::string_view s;
    if (!r.string(s)) {
      error = "truncated text value";
      return false;
    }
    if (s.size() > kMaxWriteTextBytes) {
      error = "text write of " + std::to_string(s.size()) + " bytes (at most " +
              std::to_string(kMaxWriteTextBytes) + ")";
      return false;
    }
    // Here value starts after the length prefix, unlike a string write's, so valueSize is the text
    // alone.
    w.value = reinterpret_cast<const uint8_t *>(s.data());
    w.valueSize = s.size();
    return true;
  }
  default:
    error = "unknown value type " + std::to_string(w.valueType);
    return false;
  }
}

// The whole transaction; writes and reads are kept when asked for.
bool decodeBody(const uint8_t *data, size_t size, std::string_view &callback,
                std::vector<WriteView> *writes, std::string &error,
                std::vector<ReadView> *reads) {
  WireReader r(data, size);
  if (writes) writes->clear();
  if (reads) reads->clear();
  uint64_t count;
  if (!r.string(callback) || !r.varint(count)) {
    error = "truncated transaction header";
    return false;
  }
  if (!callback.empty() && !isPlainName(callback)) {
    error = "commit callback name that is not a plain name";
    return false;
  }
  // Every write takes at least six bytes; a larger count is a lie.
  if (count > r.remaining() / 6) {
    error = "transaction announces " + std::to_string(count) + " writes";
    return false;
  }
  // When the caller wants no writes, this one slot is reused for each, and checking needs no list.
  WriteView scratch;
  for (uint64_t i = 0; i < count; ++i) {
    WriteView *w = &scratch;
    if (writes) {
      writes->emplace_back();
      w = &writes->back();
    }
    if (!decodeWrite(r, *w, error)) return false;
  }
  // The reads are optional: a body without them ends here, and a read count of zero is refused
  // below.
  if (r.atEnd()) return true;
  uint64_t readCount;
  // A read takes at least 12 bytes: four for the shortest address (container, path length, name
  // length, one letter) and eight for the position.
  if (!r.varint(readCount) || readCount == 0 || readCount > r.remaining() / 12) {
    error = "bad read count";
    return false;
  }
  ReadView read;
  for (uint64_t i = 0; i < readCount; ++i) {
    if (!decodeAddress(r, read, error)) return false;
    if (!r.u64(read.position)) {
      error = "truncated read";
      return false;
    }
    if (reads) reads->push_back(read);
  }
  if (!r.atEnd()) {
    error = "trailing bytes after transaction";
    return false;
  }
  return true;
}

}  // namespace

// After false, writes and reads may hold the entries decoded before the fault, so use them only
// after true.
bool decodeTransaction(const uint8_t *data, size_t size,
                       std::string_view &callback,
                       std::vector<WriteView> &writes, std::string &error,
                       std::vector<ReadView> *reads) {
  return decodeBody(data, size, callback, &writes, error, reads);
}

// Broken framing returns false without touching error; validatePayload() relies on that to supply
// its own text.
bool validateTransactions(WireReader &r, uint64_t count, bool abortedAllowed,
                          std::string &error) {
  std::string_view callback;
  return forEachTransaction(r, count, [&](const uint8_t *tx, size_t n) {
    // An empty body has no header and would fail decodeBody(), so an aborted transaction is let
    // through before it.
    if (n == 0 && abortedAllowed) return true;
    return decodeBody(tx, n, callback, nullptr, error, nullptr);
  });
}

}  // namespace vnet
