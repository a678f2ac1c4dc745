// Sealed records: after a keyed handshake every byte a connection carries
// travels in records that are encrypted and authenticated with that
// connection's keys (XChaCha20-Poly1305, one key per direction). Each record
// carries its sequence number; a record is handed on only when it
// authenticates and is the next one expected, so a forged, altered,
// reordered or replayed record is refused and nothing of it is returned.
//
// A record on the wire: a 4-byte little-endian length of what follows the
// header, a 1-byte kind, an 8-byte little-endian sequence number, then the
// ciphertext with its 16-byte tag. The header is authenticated with the
// ciphertext; the nonce is the sequence number, so the sender never needs
// randomness per record and the receiver knows which nonce to expect.
//
// What a record carries is a piece of the layer's frame stream (normally one
// whole frame); the receiver feeds it to its FrameDecoder as it would feed
// plain bytes, so the frame rules stay in one place.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "SecretBytes.h"
#include "wire/Wire.h"

namespace vnet {

constexpr size_t kSealKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kSealedHeaderSize = 13;
constexpr size_t kSealTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Bytes a record adds to what it carries.
constexpr size_t kSealOverhead = kSealedHeaderSize + kSealTagSize;
// A record carries at most one whole frame of the largest size the layer
// allows; a longer length in a header is refused before anything of the
// record is buffered.
constexpr size_t kMaxSealedPlaintext = kFrameHeaderSize + kMaxFramePayload;
constexpr uint8_t RECORD_SEALED = 0x53;

class SecureChannel {
public:
  // The keys the handshake derived for this connection; copied into guarded
  // memory. Call sodium_init() first (a GroupKey does).
  SecureChannel(const uint8_t sendKey[kSealKeySize],
                const uint8_t receiveKey[kSealKeySize]);
  SecureChannel(const SecureChannel &) = delete;
  SecureChannel &operator=(const SecureChannel &) = delete;

  // Appends the record carrying data[0, size) to out. False, with nothing
  // appended, when size exceeds kMaxSealedPlaintext or the sequence numbers
  // are used up; the connection must then close.
  bool seal(const uint8_t *data, size_t size, std::vector<uint8_t> &out);

  // Cuts the received stream into records and calls
  // onPlain(const uint8_t *data, size_t size) with what each good record
  // carries; the pointer is valid during the call only. Returns false once
  // a record is refused; error() then says why, and the channel stays
  // failed and hands on nothing more.
  template <typename F> bool feed(const uint8_t *data, size_t size, F &&onPlain);

  const std::string &error() const { return failure; }
  bool failed() const { return !failure.empty(); }
  // Lowers or restores the largest plaintext a record may carry (at most
  // kMaxSealedPlaintext); checked at the header, before anything of the
  // record is buffered. The layer keeps it small until a connection's
  // hello is accepted, as it does the frame limit.
  void setRecordLimit(size_t plaintext) {
    recordLimit = std::min(plaintext, kMaxSealedPlaintext);
  }
  bool hasPartialRecord() const { return !pending.empty(); }
  size_t pendingBytes() const { return pending.capacity() + plain.capacity(); }
  uint64_t recordsSealed() const { return sendSequence; }
  uint64_t recordsOpened() const { return receiveSequence; }

private:
  bool checkHeader(const uint8_t *header, uint32_t &length);
  // Authenticates and decrypts one whole record into plain.
  bool open(const uint8_t *record, size_t size);

  SecretBytes keys;  // send key, then receive key
  uint64_t sendSequence = 0;
  uint64_t receiveSequence = 0;
  std::vector<uint8_t> pending;
  std::vector<uint8_t> plain;
  size_t plainSize = 0;
  size_t recordLimit = kMaxSealedPlaintext;
  std::string failure;
};

template <typename F>
bool SecureChannel::feed(const uint8_t *data, size_t size, F &&onPlain) {
  if (failed()) return false;
  if (!pending.empty()) {
    // Complete the record that started in an earlier read.
    if (pending.size() < kSealedHeaderSize) {
      size_t take = std::min(size, kSealedHeaderSize - pending.size());
      pending.insert(pending.end(), data, data + take);
      data += take;
      size -= take;
      if (pending.size() < kSealedHeaderSize) return true;
    }
    uint32_t length;
    if (!checkHeader(pending.data(), length)) return false;
    size_t need = kSealedHeaderSize + length;
    pending.reserve(need);  // the length passed the cap
    size_t take = std::min(size, need - pending.size());
    pending.insert(pending.end(), data, data + take);
    data += take;
    size -= take;
    if (pending.size() < need) return true;
    if (!open(pending.data(), need)) return false;
    pending.clear();
    onPlain(static_cast<const uint8_t *>(plain.data()), plainSize);
  }
  while (size >= kSealedHeaderSize) {
    uint32_t length;
    if (!checkHeader(data, length)) return false;
    if (size - kSealedHeaderSize < length) break;
    if (!open(data, kSealedHeaderSize + length)) return false;
    onPlain(static_cast<const uint8_t *>(plain.data()), plainSize);
    data += kSealedHeaderSize + length;
    size -= kSealedHeaderSize + length;
  }
  pending.insert(pending.end(), data, data + size);
  return true;
}

}  // namespace vnet
