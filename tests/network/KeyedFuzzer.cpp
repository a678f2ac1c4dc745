// libFuzzer target for what a peer's bytes go through on a closed group's
// connection before the layer acts on them: the keyed handshake, then the
// sealed records, whose contents go on to the frame decoder. Built without
// Coin.
//
// The first byte picks the part:
//  - handshake: one side (role, with or without a key) takes the rest as
//    what the other side sent. It may fail or settle OPEN, but a keyed side
//    must never settle SEALED: that would mean the bytes proved a key they
//    cannot know.
//  - link: an open group's link takes the rest as what a peer sent: the
//    handshake's end and the frames after it, in any cut of reads.
//  - records: the rest is a script that seals plaintexts, inserts raw
//    bytes and flips bits in the stream; the receiver must hand on exactly
//    a prefix of what was sealed, in order, and nothing else.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "GroupKey.h"
#include "secure/KeyedHandshake.h"
#include "secure/SecureChannel.h"
#include "secure/SecureLink.h"
#include "wire/Wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::shared_ptr<const vnet::GroupKey> fuzzKey() {
  static const std::shared_ptr<const vnet::GroupKey> key = [] {
    const std::string material = "fuzzing key";
    return vnet::GroupKey::fromMaterial(
        reinterpret_cast<const uint8_t *>(material.data()), material.size());
  }();
  return key;
}

// What a sealed record carries goes to the layer's frame decoder.
void decodeFrames(vnet::FrameDecoder &decoder, const uint8_t *data, size_t size) {
  decoder.feed(data, size, [](const vnet::FrameDecoder::Frame &frame) {
    if (frame.size > vnet::kMaxFramePayload) std::abort();
    std::string error;
    vnet::validatePayload(frame.type, frame.payload, frame.size, error);
  });
}

void fuzzHandshake(uint8_t mode, const uint8_t *data, size_t size) {
  const bool keyed = mode & 1;
  vnet::KeyedHandshake side(mode & 2 ? vnet::KeyedHandshake::RESPONDER
                                     : vnet::KeyedHandshake::INITIATOR,
                            keyed ? fuzzKey() : nullptr);
  size_t sent = side.start().size();
  size_t chunk = size_t(mode >> 2) + 1;
  while (size > 0) {
    const size_t n = chunk < size ? chunk : size;
    vnet::KeyedHandshake::Step step = side.receive(data, n);
    sent += step.reply.size();
    if (step.consumed > n || sent > vnet::kMaxHandshakeBytes) std::abort();
    if (side.outcome() != vnet::KeyedHandshake::IN_PROGRESS) {
      if (side.outcome() == vnet::KeyedHandshake::SEALED && keyed) std::abort();
      if (side.outcome() == vnet::KeyedHandshake::OPEN && keyed) std::abort();
      if (side.outcome() == vnet::KeyedHandshake::FAILED &&
          side.failureText().empty())
        std::abort();
      return;
    }
    if (step.consumed != n) std::abort();
    data += n;
    size -= n;
    chunk = chunk * 3 % 61 + 1;
  }
}

void fuzzLink(uint8_t mode, const uint8_t *data, size_t size) {
  vnet::SecureLink link(mode & 1 ? vnet::KeyedHandshake::RESPONDER
                                 : vnet::KeyedHandshake::INITIATOR,
                        nullptr);
  link.start();
  size_t chunk = size_t(mode >> 1) + 1;
  while (size > 0) {
    const size_t n = chunk < size ? chunk : size;
    Bytes out;
    const bool ok = link.receive(data, n, out,
                                 [](const vnet::FrameDecoder::Frame &frame) {
      if (frame.size > vnet::kMaxFramePayload) std::abort();
      std::string error;
      vnet::validatePayload(frame.type, frame.payload, frame.size, error);
    });
    if (out.size() > vnet::kMaxHandshakeBytes) std::abort();
    if (!ok) {
      if (link.error().empty() || link.sealed()) std::abort();
      return;
    }
    data += n;
    size -= n;
    chunk = chunk * 7 % 509 + 1;
  }
}

void fuzzRecords(uint8_t mode, const uint8_t *data, size_t size) {
  uint8_t one[vnet::kSealKeySize] = {1}, two[vnet::kSealKeySize] = {2};
  vnet::SecureChannel sender(one, two), receiver(two, one);
  Bytes stream;
  std::vector<Bytes> sealed;
  vnet::WireReader script(data, size);
  uint8_t op, length;
  while (script.u8(op) && script.u8(length)) {
    const uint8_t *bytes;
    const size_t n = std::min<size_t>(length, script.remaining());
    script.bytes(n, bytes);
    switch (op % 4) {
    case 0:  // seal
    case 1:
      if (!sender.seal(bytes, n, stream)) std::abort();
      sealed.emplace_back(bytes, bytes + n);
      break;
    case 2:  // raw bytes, as a stranger would insert them
      stream.insert(stream.end(), bytes, bytes + n);
      break;
    case 3:  // flip a bit
      if (!stream.empty() && n > 0)
        stream[(size_t(bytes[0]) * 131 + n) % stream.size()] ^=
            uint8_t(1 << (bytes[n - 1] % 8));
      break;
    }
  }
  vnet::FrameDecoder decoder;
  size_t next = 0;
  size_t chunk = size_t(mode >> 2) + 1;
  for (size_t at = 0; at < stream.size();) {
    const size_t n = std::min(chunk, stream.size() - at);
    const bool ok = receiver.feed(stream.data() + at, n,
                                  [&](const uint8_t *plain, size_t plainSize) {
      if (next >= sealed.size() || sealed[next].size() != plainSize ||
          !std::equal(plain, plain + plainSize, sealed[next].begin()))
        std::abort();
      ++next;
      decodeFrames(decoder, plain, plainSize);
    });
    if (!ok) {
      if (receiver.error().empty()) std::abort();
      break;
    }
    at += n;
    chunk = chunk * 5 % 257 + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || !vnet::cryptoReady()) return 0;
  const uint8_t mode = data[0];
  if (mode & 0x80)
    fuzzRecords(uint8_t(mode & 0x7f), data + 1, size - 1);
  else if (mode & 0x40)
    fuzzLink(uint8_t(mode & 0x3f), data + 1, size - 1);
  else
    fuzzHandshake(mode, data + 1, size - 1);
  return 0;
}
