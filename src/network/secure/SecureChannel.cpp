// Sealing and opening records with XChaCha20-Poly1305 (libsodium).
#include "secure/SecureChannel.h"

#include <cstring>
#include <limits>

namespace vnet {

namespace {

// Writes the low byte first whatever the host's byte order: 300 in 4 bytes becomes 2c 01 00 00.
// Bits beyond the given byte count are dropped, so the value must fit.
void putLittleEndian(uint8_t *out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = uint8_t(value >> (8 * i));
}

uint64_t getLittleEndian(const uint8_t *in, int bytes) {
  uint64_t value = 0;
  // Widened before the shift, because a plain uint8_t promotes to int, where the shifts of 32 and
  // more that an 8-byte field needs are undefined.
  for (int i = 0; i < bytes; ++i) value |= uint64_t(in[i]) << (8 * i);
  return value;
}

// The nonce of a record: its sequence number. Each direction of each
// connection has a key of its own, so no nonce repeats under one key.
void sequenceNonce(uint64_t sequence,
                   uint8_t nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES]) {
  // The sequence number fills only the first 8 of 24 bytes; the rest must be zero on both sides or
  // no record would authenticate.
  std::memset(nonce, 0, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  putLittleEndian(nonce, sequence, 8);
}

}  // namespace

SecureChannel::SecureChannel(const uint8_t sendKey[kSealKeySize],
                             const uint8_t receiveKey[kSealKeySize])
    : keys(2 * kSealKeySize) {
  std::memcpy(keys.get(), sendKey, kSealKeySize);
  std::memcpy(keys.get() + kSealKeySize, receiveKey, kSealKeySize);
  keys.makeReadOnly();
}

bool SecureChannel::seal(const uint8_t *data, size_t size,
                         std::vector<uint8_t> &out) {
  // Refusing at the maximum keeps the increment below from wrapping to 0, which would reuse a
  // nonce under the same key.
  if (size > kMaxSealedPlaintext ||
      sendSequence == std::numeric_limits<uint64_t>::max())
    return false;
  const size_t start = out.size();
  out.resize(start + kSealOverhead + size);
  // Taken after the resize, which may move the buffer.
  uint8_t *header = out.data() + start;
  // The length covers ciphertext and tag but not the header: a 100-byte frame gives 116 here and a
  // record of 129 bytes.
  putLittleEndian(header, uint64_t(size + kSealTagSize), 4);
  header[4] = RECORD_SEALED;
  putLittleEndian(header + 5, sendSequence, 8);
  uint8_t nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
  sequenceNonce(sendSequence, nonce);
  unsigned long long sealedSize = 0;
  // The header goes in as associated data, so all 13 bytes must be final before this call.
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      header + kSealedHeaderSize, &sealedSize, data, size, header,
      kSealedHeaderSize, nullptr, nonce, keys.get());
  ++sendSequence;
  return true;
}

bool SecureChannel::checkHeader(const uint8_t *header, uint32_t &length) {
  length = uint32_t(getLittleEndian(header, 4));
  if (header[4] != RECORD_SEALED) {
    failure = "unknown record kind " + std::to_string(header[4]);
    return false;
  }
  // The lower bound keeps the subtraction in open() from wrapping; a length of exactly 16 is a
  // valid record with empty plaintext.
  if (length < kSealTagSize || length > recordLimit + kSealTagSize) {
    failure = "sealed record of " + std::to_string(length) +
              " bytes is outside the limits of " +
              std::to_string(kSealTagSize) + " to " +
              std::to_string(recordLimit + kSealTagSize);
    return false;
  }
  return true;
}

// Expects a whole record whose header has passed checkHeader().
bool SecureChannel::open(const uint8_t *record, size_t size) {
  const uint64_t sequence = getLittleEndian(record + 5, 8);
  const size_t sealedSize = size - kSealedHeaderSize;
  plainSize = sealedSize - kSealTagSize;
  // The buffer only grows, so plainSize, not plain.size(), tells how much of it belongs to this
  // record.
  if (plain.size() < plainSize) plain.resize(plainSize);
  uint8_t nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
  sequenceNonce(sequence, nonce);
  unsigned long long opened = 0;
  // libsodium checks the tag before it writes any plaintext.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          plain.data(), &opened, nullptr, record + kSealedHeaderSize,
          sealedSize, record, kSealedHeaderSize, nonce,
          keys.get() + kSealKeySize) != 0) {
    failure = "record " + std::to_string(sequence) + " failed authentication";
    return false;
  }
  // Compared only after the tag has verified, so the number is known to come from a key holder.
  if (sequence != receiveSequence) {
    // A genuine record, but not the one due: one seen before, or one that
    // overtook others. It is not handed on.
    sodium_memzero(plain.data(), plainSize);
    failure = std::string(sequence < receiveSequence ? "replayed" : "reordered") +
              " record " + std::to_string(sequence) + " where record " +
              std::to_string(receiveSequence) + " was due";
    return false;
  }
  ++receiveSequence;
  return true;
}

}  // namespace vnet
