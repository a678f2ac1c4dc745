// The keyed handshake between two state machines wired back to back: who
// gets through, who is refused with which reason, and that nothing recorded
// or forged passes.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "secure/KeyedHandshake.h"

namespace {

using vnet::GroupKey;
using vnet::KeyedHandshake;
using Bytes = std::vector<uint8_t>;

std::shared_ptr<const GroupKey> keyOf(const std::string &passphrase) {
  return GroupKey::fromMaterial(
      reinterpret_cast<const uint8_t *>(passphrase.data()), passphrase.size());
}

void append(Bytes &to, const Bytes &bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

// One side of a connection: its handshake, what it has sent, and the frame
// bytes it received after the handshake.
struct Side {
  Side(KeyedHandshake::Role role, std::shared_ptr<const GroupKey> key)
      : handshake(role, std::move(key)) {}
  KeyedHandshake handshake;
  Bytes outbox;   // sent, not yet delivered
  Bytes sent;     // everything sent, for replays
  Bytes leftover; // received past the end of the handshake

  void send(const Bytes &bytes) {
    append(outbox, bytes);
    append(sent, bytes);
  }
  bool settled() const {
    return handshake.outcome() != KeyedHandshake::IN_PROGRESS;
  }
  // Takes bytes as the connection would: the handshake first, the rest is
  // the frame stream.
  void take(const uint8_t *data, size_t size) {
    if (!settled()) {
      KeyedHandshake::Step step = handshake.receive(data, size);
      send(step.reply);
      ASSERT_LE(step.consumed, size);
      data += step.consumed;
      size -= step.consumed;
      if (!settled()) {
        ASSERT_EQ(size, 0u) << "unsettled handshake left bytes unconsumed";
        return;
      }
    }
    leftover.insert(leftover.end(), data, data + size);
  }
};

// Delivers what each side sends to the other, in pieces of at most chunk
// bytes, until nothing moves. Lost bytes (sent after the receiver failed)
// stay in nobody's way, as they would be thrown away with the connection.
void run(Side &a, Side &b, size_t chunk) {
  a.send(a.handshake.start());
  b.send(b.handshake.start());
  for (int round = 0; round < 1000; ++round) {
    bool moved = false;
    for (auto [from, to] : {std::pair<Side *, Side *>{&a, &b}, {&b, &a}}) {
      if (from->outbox.empty()) continue;
      const size_t n = std::min(chunk, from->outbox.size());
      const Bytes piece(from->outbox.begin(), from->outbox.begin() + long(n));
      from->outbox.erase(from->outbox.begin(), from->outbox.begin() + long(n));
      if (to->handshake.outcome() == KeyedHandshake::FAILED) continue;
      to->take(piece.data(), piece.size());
      moved = true;
    }
    if (!moved) return;
  }
  FAIL() << "the handshake did not settle";
}

void expectOutcome(const Side &side, KeyedHandshake::Outcome outcome,
                   KeyedHandshake::Failure failure) {
  EXPECT_EQ(side.handshake.outcome(), outcome) << side.handshake.failureText();
  EXPECT_EQ(side.handshake.failure(), failure) << side.handshake.failureText();
}

// Sends one message through a sealed channel pair and returns what came out.
Bytes through(vnet::SecureChannel &from, vnet::SecureChannel &to,
              const std::string &text) {
  Bytes wire;
  EXPECT_TRUE(from.seal(reinterpret_cast<const uint8_t *>(text.data()),
                        text.size(), wire));
  Bytes out;
  EXPECT_TRUE(to.feed(wire.data(), wire.size(), [&](const uint8_t *p, size_t n) {
    out.insert(out.end(), p, p + n);
  })) << to.error();
  return out;
}

Bytes bytesOf(const std::string &text) { return Bytes(text.begin(), text.end()); }

class KeyedHandshakeTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    key = keyOf("the group's key");
    otherKey = keyOf("another group's key");
  }
  static void TearDownTestSuite() {
    key.reset();
    otherKey.reset();
  }
  static std::shared_ptr<const GroupKey> key, otherKey;
};
std::shared_ptr<const GroupKey> KeyedHandshakeTest::key;
std::shared_ptr<const GroupKey> KeyedHandshakeTest::otherKey;

TEST_F(KeyedHandshakeTest, SameKeySealsBothDirectionsWhateverTheReads) {
  for (size_t chunk : {size_t(1), size_t(3), size_t(17), size_t(4096)}) {
    SCOPED_TRACE("reads of " + std::to_string(chunk) + " bytes");
    Side a(KeyedHandshake::INITIATOR, key), b(KeyedHandshake::RESPONDER, key);
    run(a, b, chunk);
    expectOutcome(a, KeyedHandshake::SEALED, KeyedHandshake::NO_FAILURE);
    expectOutcome(b, KeyedHandshake::SEALED, KeyedHandshake::NO_FAILURE);
    EXPECT_LE(a.sent.size(), vnet::kMaxHandshakeBytes);
    EXPECT_LE(b.sent.size(), vnet::kMaxHandshakeBytes);
    auto ca = a.handshake.takeChannel(), cb = b.handshake.takeChannel();
    ASSERT_TRUE(ca && cb);
    EXPECT_FALSE(a.handshake.takeChannel()) << "a channel is handed out once";
    EXPECT_EQ(through(*ca, *cb, "from the initiator"), bytesOf("from the initiator"));
    EXPECT_EQ(through(*cb, *ca, "from the responder"), bytesOf("from the responder"));
  }
}

TEST_F(KeyedHandshakeTest, NoKeyOnEitherSideStaysOpen) {
  Side a(KeyedHandshake::INITIATOR, nullptr), b(KeyedHandshake::RESPONDER, nullptr);
  run(a, b, 4096);
  expectOutcome(a, KeyedHandshake::OPEN, KeyedHandshake::NO_FAILURE);
  expectOutcome(b, KeyedHandshake::OPEN, KeyedHandshake::NO_FAILURE);
  EXPECT_FALSE(a.handshake.takeChannel());
}

// Mixed groups: each side says what is wrong from where it stands.
TEST_F(KeyedHandshakeTest, MismatchedSidesAreRefusedOnBothSides) {
  struct Case {
    const char *name;
    std::shared_ptr<const GroupKey> initiatorKey, responderKey;
    KeyedHandshake::Failure initiatorSees, responderSees;
    const char *initiatorText, *responderText;
  } cases[] = {
      {"keyed joiner, open group", key, nullptr,
       KeyedHandshake::PEER_HAS_NO_KEY, KeyedHandshake::PEER_HAS_KEY,
       "has no group key, and this group is closed", "group is closed: give"},
      {"open joiner, keyed group", nullptr, key, KeyedHandshake::PEER_HAS_KEY,
       KeyedHandshake::PEER_HAS_NO_KEY, "group is closed: give",
       "has no group key, and this group is closed"},
      {"different keys", key, otherKey, KeyedHandshake::KEYS_DIFFER,
       KeyedHandshake::KEYS_DIFFER, "the group keys differ",
       "the group keys differ"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Side a(KeyedHandshake::INITIATOR, c.initiatorKey),
        b(KeyedHandshake::RESPONDER, c.responderKey);
    run(a, b, 4096);
    expectOutcome(a, KeyedHandshake::FAILED, c.initiatorSees);
    expectOutcome(b, KeyedHandshake::FAILED, c.responderSees);
    EXPECT_NE(a.handshake.failureText().find(c.initiatorText), std::string::npos)
        << a.handshake.failureText();
    EXPECT_NE(b.handshake.failureText().find(c.responderText), std::string::npos)
        << b.handshake.failureText();
    EXPECT_FALSE(a.handshake.takeChannel());
    EXPECT_FALSE(b.handshake.takeChannel());
  }
}

// With different keys the responder refuses before it proves anything: a
// stranger who connects learns nothing computed from the group key.
TEST_F(KeyedHandshakeTest, ResponderSendsNoProofToAStranger) {
  Side a(KeyedHandshake::INITIATOR, otherKey), b(KeyedHandshake::RESPONDER, key);
  run(a, b, 4096);
  for (size_t i = 0; i + vnet::kHandshakeHeaderSize <= b.sent.size();) {
    const uint32_t length = uint32_t(b.sent[i]) | uint32_t(b.sent[i + 1]) << 8;
    EXPECT_NE(b.sent[i + 4], vnet::HANDSHAKE_PROOF);
    i += vnet::kHandshakeHeaderSize + length;
  }
}

TEST_F(KeyedHandshakeTest, RecordedHandshakeDoesNotPassAgain) {
  Side a(KeyedHandshake::INITIATOR, key), b(KeyedHandshake::RESPONDER, key);
  run(a, b, 4096);
  ASSERT_EQ(a.handshake.outcome(), KeyedHandshake::SEALED);

  // The initiator's bytes played to a new responder: its hello is known,
  // and refused before any key share is made...
  Side responder(KeyedHandshake::RESPONDER, key);
  responder.send(responder.handshake.start());
  responder.take(a.sent.data(), a.sent.size());
  expectOutcome(responder, KeyedHandshake::FAILED, KeyedHandshake::MALFORMED);
  EXPECT_NE(responder.handshake.failureText().find("answered before"), std::string::npos)
      << responder.handshake.failureText();
  EXPECT_EQ(responder.sent.size(), vnet::kHandshakeHeaderSize + 1) << "only a refusal";

  // ... and the responder's to a new initiator.
  Side initiator(KeyedHandshake::INITIATOR, key);
  initiator.send(initiator.handshake.start());
  initiator.take(b.sent.data(), b.sent.size());
  expectOutcome(initiator, KeyedHandshake::FAILED, KeyedHandshake::KEYS_DIFFER);
}

// Every connection has keys of its own: a record of one connection does not
// open on another between the same two computers.
TEST_F(KeyedHandshakeTest, SessionKeysAreFreshForEveryConnection) {
  Side a1(KeyedHandshake::INITIATOR, key), b1(KeyedHandshake::RESPONDER, key);
  Side a2(KeyedHandshake::INITIATOR, key), b2(KeyedHandshake::RESPONDER, key);
  run(a1, b1, 4096);
  run(a2, b2, 4096);
  auto first = a1.handshake.takeChannel();
  auto second = b2.handshake.takeChannel();
  ASSERT_TRUE(first && second);
  Bytes wire;
  const uint8_t frame[] = {0, 0, 0, 0, 8};
  ASSERT_TRUE(first->seal(frame, sizeof frame, wire));
  bool delivered = false;
  EXPECT_FALSE(second->feed(wire.data(), wire.size(),
                            [&](const uint8_t *, size_t) { delivered = true; }));
  EXPECT_FALSE(delivered);
}

// The responder's first sealed record may arrive in the same read as its
// proof; the handshake must leave it for the channel.
TEST_F(KeyedHandshakeTest, BytesAfterTheHandshakeAreLeftForTheFrames) {
  Side a(KeyedHandshake::INITIATOR, key), b(KeyedHandshake::RESPONDER, key);
  const Bytes helloA = a.handshake.start();
  EXPECT_TRUE(b.handshake.start().empty()) << "the responder waits for a hello";
  b.take(helloA.data(), helloA.size());
  const Bytes helloB = b.outbox;
  b.outbox.clear();
  a.take(helloB.data(), helloB.size());
  const Bytes proofA = a.outbox;
  b.take(proofA.data(), proofA.size());
  ASSERT_EQ(b.handshake.outcome(), KeyedHandshake::SEALED);
  auto cb = b.handshake.takeChannel();
  Bytes stream = b.outbox;  // b's proof, then at once its first record
  const std::string text = "first frame";
  ASSERT_TRUE(cb->seal(reinterpret_cast<const uint8_t *>(text.data()),
                       text.size(), stream));
  a.take(stream.data(), stream.size());
  ASSERT_EQ(a.handshake.outcome(), KeyedHandshake::SEALED);
  EXPECT_EQ(a.leftover.size(), text.size() + vnet::kSealOverhead);
  auto ca = a.handshake.takeChannel();
  Bytes got;
  ASSERT_TRUE(ca->feed(a.leftover.data(), a.leftover.size(),
                       [&](const uint8_t *p, size_t n) { got.assign(p, p + n); }));
  EXPECT_EQ(got, bytesOf(text));
}

Bytes message(uint8_t type, const Bytes &payload) {
  Bytes out;
  vnet::WireWriter w(out);
  w.u32(uint32_t(payload.size()));
  w.u8(type);
  w.bytes(payload.data(), payload.size());
  return out;
}

// A hello of the given parts; with a key, a keyed hello's check made with
// it follows the share (no key: shareSize bytes and nothing more).
Bytes hello(uint32_t magic, uint16_t version, uint8_t mode, size_t shareSize,
            uint8_t shareByte = 0x42, const GroupKey *checkKey = nullptr) {
  Bytes payload;
  vnet::WireWriter w(payload);
  w.u32(magic);
  w.u16(version);
  w.u8(mode);
  payload.insert(payload.end(), shareSize, shareByte);
  if (!checkKey) return message(vnet::HANDSHAKE_HELLO, payload);
  payload.resize(payload.size() + vnet::kHelloCheckSize);
  Bytes m = message(vnet::HANDSHAKE_HELLO, payload);
  uint8_t subkey[32];
  const char context[8] = {'V', 't', 'x', 'G', 'r', 'o', 'u', 'p'};
  checkKey->deriveSubkey(3, context, subkey, sizeof subkey);
  const size_t at = m.size() - vnet::kHelloCheckSize;
  crypto_generichash(m.data() + at, vnet::kHelloCheckSize, m.data(), at, subkey,
                     sizeof subkey);
  return m;
}

// A closed group's responder refuses what cannot go on before it makes a
// key share: a keyed hello whose check fails (a stranger without the key,
// a hello altered on the way), a hello it has answered before, an open
// hello. Its answer is the refusal alone, and the other side says why.
TEST_F(KeyedHandshakeTest, StrangerWithoutTheKeyIsRefusedAtItsHello) {
  const uint32_t magic = vnet::kHandshakeMagic;
  const uint16_t version = vnet::kHandshakeVersion;
  Bytes altered = hello(magic, version, 1, 32, 0x42, key.get());
  altered[12] ^= 0x01;  // a bit of the share
  Bytes once = hello(magic, version, 1, 32, 0x43, key.get());
  struct Case {
    const char *name;
    Bytes input;
    KeyedHandshake::Failure failure;
    const char *text;
  } cases[] = {
      {"another key's check", hello(magic, version, 1, 32, 0x42, otherKey.get()),
       KeyedHandshake::KEYS_DIFFER, "the group keys differ"},
      {"altered share", altered, KeyedHandshake::KEYS_DIFFER, "the group keys differ"},
      {"no check at all", hello(magic, version, 1, 32 + vnet::kHelloCheckSize),
       KeyedHandshake::KEYS_DIFFER, "the group keys differ"},
      {"open hello", hello(magic, version, 0, 0), KeyedHandshake::PEER_HAS_NO_KEY,
       "has no group key"},
      {"a good hello, first time", once, KeyedHandshake::NO_FAILURE, ""},
      {"the same hello again", once, KeyedHandshake::MALFORMED, "answered before"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Side b(KeyedHandshake::RESPONDER, key);
    b.send(b.handshake.start());
    b.take(c.input.data(), c.input.size());
    if (c.failure == KeyedHandshake::NO_FAILURE) {
      // Answered with a hello of its own: the key exchange's turn.
      EXPECT_EQ(b.handshake.outcome(), KeyedHandshake::IN_PROGRESS);
      ASSERT_GT(b.sent.size(), 4u);
      EXPECT_EQ(b.sent[4], vnet::HANDSHAKE_HELLO);
      continue;
    }
    expectOutcome(b, KeyedHandshake::FAILED, c.failure);
    EXPECT_NE(b.handshake.failureText().find(c.text), std::string::npos)
        << b.handshake.failureText();
    ASSERT_EQ(b.sent.size(), vnet::kHandshakeHeaderSize + 1) << "only a refusal";
    EXPECT_EQ(b.sent[4], vnet::HANDSHAKE_REFUSE);
  }
  // The open joiner hears that the group is closed.
  Side a(KeyedHandshake::INITIATOR, nullptr), b(KeyedHandshake::RESPONDER, key);
  run(a, b, 4096);
  expectOutcome(a, KeyedHandshake::FAILED, KeyedHandshake::PEER_HAS_KEY);
  EXPECT_NE(a.handshake.failureText().find("group is closed: give"), std::string::npos);
}

TEST_F(KeyedHandshakeTest, MalformedInputIsRefusedAndAnswered) {
  const uint32_t magic = vnet::kHandshakeMagic;
  Bytes oversize = message(vnet::HANDSHAKE_HELLO, {});
  oversize[0] = 0xff;
  oversize[3] = 0x7f;
  struct Case {
    const char *name;
    bool keyed;
    Bytes input;
    const char *text;
  } cases[] = {
      {"oversize length", true, oversize, "exceeds 64"},
      {"unknown type", true, message(0x99, {}), "unknown message type 153"},
      {"layer hello without handshake", false, message(vnet::FRAME_HELLO, Bytes(16)),
       "skipped the group handshake"},
      {"foreign magic", true, hello(0x12345678, 2, 1, 32), "does not speak Velotrix"},
      {"other version", true, hello(magic, 1, 1, 32), "handshake version 1, this one 2"},
      {"unknown mode", false, hello(magic, 2, 7, 0), "unknown mode or size"},
      {"keyed hello without share", true, hello(magic, 2, 1, 0), "unknown mode or size"},
      {"open hello with a share", false, hello(magic, 2, 0, 32), "unknown mode or size"},
      {"proof before hello", true, message(vnet::HANDSHAKE_PROOF, Bytes(32)),
       "a proof out of turn"},
      // An all-zero X25519 share would make the exchanged secret zero.
      {"low-order share", true, hello(magic, 2, 1, 32, 0, key.get()),
       "unusable key share"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Side b(KeyedHandshake::RESPONDER, c.keyed ? key : nullptr);
    b.send(b.handshake.start());
    b.take(c.input.data(), c.input.size());
    expectOutcome(b, KeyedHandshake::FAILED, KeyedHandshake::MALFORMED);
    EXPECT_NE(b.handshake.failureText().find(c.text), std::string::npos)
        << b.handshake.failureText();
    // The other side hears why, and says so.
    Side a(KeyedHandshake::INITIATOR, key);
    a.send(a.handshake.start());
    const Bytes refusal(b.sent.end() - 6, b.sent.end());
    ASSERT_EQ(refusal[4], vnet::HANDSHAKE_REFUSE);
    a.take(refusal.data(), refusal.size());
    expectOutcome(a, KeyedHandshake::FAILED, KeyedHandshake::MALFORMED);
    EXPECT_NE(a.handshake.failureText().find("could not read this computer's"),
              std::string::npos);
  }
}

TEST_F(KeyedHandshakeTest, OwnHelloSentBackIsRefused) {
  Side a(KeyedHandshake::INITIATOR, key);
  const Bytes own = a.handshake.start();
  a.take(own.data(), own.size());
  expectOutcome(a, KeyedHandshake::FAILED, KeyedHandshake::MALFORMED);
  EXPECT_NE(a.handshake.failureText().find("own hello back"), std::string::npos);
}

TEST_F(KeyedHandshakeTest, WrongProofIsTakenForADifferentKey) {
  Side a(KeyedHandshake::INITIATOR, key), b(KeyedHandshake::RESPONDER, key);
  a.send(a.handshake.start());
  b.send(b.handshake.start());
  b.take(a.outbox.data(), a.outbox.size());
  a.take(b.outbox.data(), b.outbox.size());
  Bytes proof(a.sent.end() - 37, a.sent.end());
  ASSERT_EQ(proof[4], vnet::HANDSHAKE_PROOF);
  proof.back() ^= 0x01;
  b.take(proof.data(), proof.size());
  expectOutcome(b, KeyedHandshake::FAILED, KeyedHandshake::KEYS_DIFFER);
  EXPECT_FALSE(b.handshake.takeChannel());
}

}  // namespace
