// Two links wired back to back, as two connections' streams would be: the
// handshake, then the layer's frames, sealed in a closed group and plain in
// an open one, and a relay that corrupts a byte on the way.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "secure/SecureLink.h"

namespace {

using vnet::KeyedHandshake;
using vnet::SecureLink;
using Bytes = std::vector<uint8_t>;

constexpr const char *kVisible = "B=9.5 from the sequencer";

std::shared_ptr<const vnet::GroupKey> keyOf(const std::string &material) {
  return vnet::GroupKey::fromMaterial(
      reinterpret_cast<const uint8_t *>(material.data()), material.size());
}

Bytes refusalFrame(const std::string &text) {
  Bytes out;
  const size_t start = vnet::beginFrame(out, vnet::FRAME_REFUSE);
  vnet::WireWriter(out).string(text);
  vnet::finishFrame(out, start);
  return out;
}

Bytes heartbeatFrame() {
  Bytes out;
  vnet::finishFrame(out, vnet::beginFrame(out, vnet::FRAME_HEARTBEAT));
  return out;
}

// One end: its link, the frames it will send once established, the frames
// it received, and whether it closed.
struct End {
  End(KeyedHandshake::Role role, std::shared_ptr<const vnet::GroupKey> key)
      : link(role, std::move(key)) {}
  SecureLink link;
  std::vector<Bytes> toSend;
  std::vector<Bytes> received;
  Bytes wire;  // written, not yet delivered
  bool closed = false;

  void flushFrames() {
    if (!link.established()) return;
    for (const Bytes &frame : toSend)
      ASSERT_TRUE(link.wrap(frame.data(), frame.size(), wire));
    toSend.clear();
  }
  void read(const uint8_t *data, size_t size) {
    Bytes out;
    const bool ok = link.receive(data, size, out,
                                 [&](const vnet::FrameDecoder::Frame &f) {
      Bytes frame;
      const size_t start = vnet::beginFrame(frame, vnet::FrameType(f.type));
      frame.insert(frame.end(), f.payload, f.payload + f.size);
      vnet::finishFrame(frame, start);
      received.push_back(frame);
    });
    wire.insert(wire.end(), out.begin(), out.end());
    if (!ok) closed = true;
    flushFrames();
  }
};

// Moves bytes both ways in pieces of chunk; relay may alter what a→b
// carries. Returns everything that went from a to b.
Bytes run(End &a, End &b, size_t chunk,
          const std::function<void(Bytes &, size_t)> &relay = nullptr) {
  Bytes fromA;
  a.wire = a.link.start();
  b.wire = b.link.start();
  for (int round = 0; round < 10000; ++round) {
    bool moved = false;
    for (auto [from, to] : {std::pair<End *, End *>{&a, &b}, {&b, &a}}) {
      if (from->wire.empty() || to->closed) continue;
      const size_t n = std::min(chunk, from->wire.size());
      Bytes piece(from->wire.begin(), from->wire.begin() + long(n));
      from->wire.erase(from->wire.begin(), from->wire.begin() + long(n));
      if (from == &a) {
        if (relay) relay(piece, fromA.size());
        fromA.insert(fromA.end(), piece.begin(), piece.end());
      }
      to->read(piece.data(), piece.size());
      moved = true;
    }
    if (!moved) break;
  }
  return fromA;
}

bool contains(const Bytes &haystack, const std::string &needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(),
                     needle.end()) != haystack.end();
}

class SecureLinkTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { key = keyOf("link test key"); }
  static void TearDownTestSuite() { key.reset(); }
  static std::shared_ptr<const vnet::GroupKey> key;
};
std::shared_ptr<const vnet::GroupKey> SecureLinkTest::key;

TEST_F(SecureLinkTest, FramesPassSealedInAClosedGroupAndPlainInAnOpenOne) {
  for (bool closed : {true, false}) {
    for (size_t chunk : {size_t(1), size_t(6), size_t(100000)}) {
      SCOPED_TRACE(std::string(closed ? "closed" : "open") + ", reads of " +
                   std::to_string(chunk));
      End a(KeyedHandshake::INITIATOR, closed ? key : nullptr);
      End b(KeyedHandshake::RESPONDER, closed ? key : nullptr);
      const std::vector<Bytes> fromA = {refusalFrame(kVisible), heartbeatFrame()};
      const std::vector<Bytes> fromB = {heartbeatFrame(), refusalFrame("bye")};
      a.toSend = fromA;
      b.toSend = fromB;
      const Bytes wire = run(a, b, chunk);
      EXPECT_FALSE(a.closed) << a.link.error();
      EXPECT_FALSE(b.closed) << b.link.error();
      EXPECT_EQ(a.link.sealed(), closed);
      EXPECT_EQ(b.received, fromA);
      EXPECT_EQ(a.received, fromB);
      // What a closed group carries cannot be read on the way.
      EXPECT_EQ(contains(wire, kVisible), !closed);
    }
  }
}

// The relay flips one bit of the first sealed record after the handshake.
TEST_F(SecureLinkTest, CorruptedByteOnTheWayClosesTheLinkAndNothingPasses) {
  End a(KeyedHandshake::INITIATOR, key), b(KeyedHandshake::RESPONDER, key);
  a.toSend = {refusalFrame(kVisible), heartbeatFrame()};
  const size_t handshakeBytes = 44 + 37;  // a's hello and proof
  run(a, b, 4096, [&](Bytes &piece, size_t offset) {
    const size_t target = handshakeBytes + vnet::kSealedHeaderSize + 3;
    if (target >= offset && target < offset + piece.size())
      piece[target - offset] ^= 0x10;
  });
  EXPECT_TRUE(b.closed);
  EXPECT_EQ(b.link.error(), "sealed stream: record 0 failed authentication");
  EXPECT_EQ(b.link.refusal(), KeyedHandshake::NO_FAILURE);
  EXPECT_TRUE(b.received.empty());
}

TEST_F(SecureLinkTest, RefusedHandshakeClosesBothEnds) {
  End a(KeyedHandshake::INITIATOR, key), b(KeyedHandshake::RESPONDER, nullptr);
  a.toSend = {heartbeatFrame()};
  run(a, b, 4096);
  EXPECT_TRUE(a.closed);
  EXPECT_TRUE(b.closed);
  EXPECT_EQ(a.link.refusal(), KeyedHandshake::PEER_HAS_NO_KEY);
  EXPECT_EQ(b.link.refusal(), KeyedHandshake::PEER_HAS_KEY);
  EXPECT_FALSE(a.link.established());
  EXPECT_TRUE(b.received.empty());
  Bytes out;
  EXPECT_FALSE(a.link.wrap(heartbeatFrame().data(), vnet::kFrameHeaderSize, out));
  EXPECT_TRUE(out.empty());
}

// Inside the seal the layer's frame rules still hold.
TEST_F(SecureLinkTest, MalformedFrameInsideAGoodRecordIsRefused) {
  End a(KeyedHandshake::INITIATOR, key), b(KeyedHandshake::RESPONDER, key);
  run(a, b, 4096);
  ASSERT_TRUE(a.link.sealed());
  Bytes unknownType = heartbeatFrame();
  unknownType[4] = 0;
  Bytes out;
  ASSERT_TRUE(a.link.wrap(unknownType.data(), unknownType.size(), out));
  b.read(out.data(), out.size());
  EXPECT_TRUE(b.closed);
  EXPECT_EQ(b.link.error(), "malformed stream: unknown frame type 0");
}

}  // namespace
