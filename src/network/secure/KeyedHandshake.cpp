// The keyed handshake's state machine (libsodium: crypto_kx for the key
// shares, keyed BLAKE2b for the proofs and the session keys).
#include "secure/KeyedHandshake.h"

#include <array>
#include <cassert>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>

namespace vnet {

namespace {

constexpr uint8_t MODE_OPEN = 0;
constexpr uint8_t MODE_KEYED = 1;
constexpr size_t kShareSize = crypto_kx_PUBLICKEYBYTES;
// Magic, version and mode make 7 bytes. A keyed hello adds the 32-byte key share and then the
// check, which must stay last because it covers all that precedes it.
constexpr size_t kOpenHelloPayload = 4 + 2 + 1;
constexpr size_t kKeyedHelloPayload = kOpenHelloPayload + kShareSize + kHelloCheckSize;
constexpr size_t kProofSize = 32;
static_assert(kKeyedHelloPayload <= kMaxHandshakePayload, "hello fits");
// The three messages counted are one side's hello, its proof and a refusal with its one-byte
// reason.
static_assert(kMaxHandshakeBytes == 3 * kHandshakeHeaderSize +
                                        kKeyedHelloPayload + kProofSize + 1,
              "the bound names the largest exchange");
static_assert(crypto_kx_SESSIONKEYBYTES == kSealKeySize, "kx gives seal keys");

constexpr uint8_t ROLE_INITIATOR = 'I';
constexpr uint8_t ROLE_RESPONDER = 'R';

// These numbers travel in the refusal message: refuse() writes them and onMessage() reads them, so
// both computers must agree on their values.
enum RefuseReason : uint8_t {
  REFUSED_KEYS_DIFFER = 1,
  REFUSED_MALFORMED = 2,
  // An open hello to a closed group: said without a hello of its own, so
  // that it costs no key share.
  REFUSED_KEY_NEEDED = 3
};

// Subkeys of the group key, one per purpose (crypto_kdf ids and context).
constexpr uint64_t kProofSubkey = 1;
// Each purpose has its own id, so the keys are independent of each other. Changing an id or the
// context makes computers with the same key file disagree.
constexpr uint64_t kSessionSubkey = 2;
constexpr uint64_t kCheckSubkey = 3;
constexpr char kSubkeyContext[8] = {'V', 't', 'x', 'G', 'r', 'o', 'u', 'p'};

// Hashed through sizeof, so the ending zero is part of the transcript and both sides must include
// it.
constexpr char kTranscriptLabel[] = "Velotrix keyed handshake 1";

// Where each secret lives in the handshake's block.
constexpr size_t SHARE_SECRET = 0;
constexpr size_t PROOF_KEY = 32;
constexpr size_t SEND_KEY = 64;
constexpr size_t RECEIVE_KEY = 96;
// Three 32-byte slots from 128 to 223: the received key, the sent key and the session subkey.
// onHello() wipes them once the direction keys are made.
constexpr size_t SCRATCH = 128;  // kx results and the session subkey

const char *const kPeerHasNoKey =
    "the other computer has no group key, and this group is closed: only "
    "computers started with the same key file (--group-key-file) can join";
const char *const kPeerHasKey =
    "the other computer's group is closed: give this computer the group's "
    "key file with --group-key-file to join it";
const char *const kKeysDiffer =
    "the group keys differ: every computer of a closed group needs the same "
    "key file";

const char *const kReplayed =
    "malformed handshake: a hello this computer has answered before (a "
    "recorded handshake played back)";

// The checks of keyed hellos this process has answered, the latest
// kRememberedHellos. Connections of every group in the process share it.
class AnsweredHellos {
public:
  using Check = std::array<uint8_t, kHelloCheckSize>;
  // True when check is new (and is now remembered).
  bool remember(const uint8_t *check) {
    Check c;
    std::memcpy(c.data(), check, c.size());
    std::lock_guard<std::mutex> guard(lock);
    // A duplicate leaves the queue alone, so the set and the queue keep holding the same checks.
    if (!seen.insert(c).second) return false;
    order.push_back(c);
    // The oldest check leaves both containers together, which keeps memory bounded.
    if (order.size() > kRememberedHellos) {
      seen.erase(order.front());
      order.pop_front();
    }
    return true;
  }

private:
  std::mutex lock;
  std::set<Check> seen;
  std::deque<Check> order;
};

// Allocated and never deleted, so a connection still running while the process exits does not meet
// a destroyed object.
AnsweredHellos &answeredHellos() {
  static auto *hellos = new AnsweredHellos;
  return *hellos;
}

// Writes a 5-byte header, the payload's length and then the type, followed by the payload. The
// length leaves out the header. It appends, so one reply can carry several messages.
void appendMessage(std::vector<uint8_t> &out, HandshakeMessage type,
                   const uint8_t *payload, size_t size) {
  WireWriter w(out);
  w.u32(uint32_t(size));
  w.u8(type);
  w.bytes(payload, size);
}

// Least significant byte first: 07 00 00 00 reads as 7. The order must match what WireWriter::u32
// writes.
uint32_t readLength(const uint8_t *header) {
  return uint32_t(header[0]) | uint32_t(header[1]) << 8 |
         uint32_t(header[2]) << 16 | uint32_t(header[3]) << 24;
}

}  // namespace

// A null key selects the open mode, so code that uses the key must first know that there is one.
KeyedHandshake::KeyedHandshake(Role r, std::shared_ptr<const GroupKey> k)
    : role(r), key(std::move(k)) {}

// Covers a handshake abandoned midway, which neither fail() nor takeChannel() has wiped.
KeyedHandshake::~KeyedHandshake() { sodium_memzero(secrets, sizeof secrets); }

std::vector<uint8_t> KeyedHandshake::start() {
  assert(waiting == Waiting::START && "KeyedHandshake::start() runs once.");
  static_assert(SCRATCH + 3 * 32 == sizeof secrets, "the block holds all");
  waiting = Waiting::HELLO;
  // The responder answers only a hello: a connection that says nothing
  // costs it no key exchange.
  if (role == RESPONDER) return {};
  makeHello();
  return ownHello;
}

// Fills ownHello, which must stay unchanged afterwards: onHello() hashes its bytes into the
// transcript and reads this side's share from it.
void KeyedHandshake::makeHello() {
  std::vector<uint8_t> payload;
  WireWriter w(payload);
  w.u32(kHandshakeMagic);
  w.u16(kHandshakeVersion);
  w.u8(key ? MODE_KEYED : MODE_OPEN);
  if (key) {
    uint8_t share[kShareSize];
    crypto_kx_keypair(share, secrets + SHARE_SECRET);
    w.bytes(share, kShareSize);
    // Room for the check is made before the header is written, so the length the check covers is
    // already the final one.
    payload.resize(payload.size() + kHelloCheckSize);
  }
  appendMessage(ownHello, HANDSHAKE_HELLO, payload.data(), payload.size());
  if (key) {
    const size_t checkAt = ownHello.size() - kHelloCheckSize;
    helloCheck(ownHello.data(), checkAt, ownHello.data() + checkAt);
  }
}

// A keyed hash under its own subkey of the group key. It lets the receiver recognise a matching
// key before doing any key exchange, and it needs a non-null key.
void KeyedHandshake::helloCheck(const uint8_t *message, size_t size,
                                uint8_t out[kHelloCheckSize]) const {
  uint8_t checkKey[32];
  key->deriveSubkey(kCheckSubkey, kSubkeyContext, checkKey, sizeof checkKey);
  crypto_generichash(out, kHelloCheckSize, message, size, checkKey, sizeof checkKey);
  sodium_memzero(checkKey, sizeof checkKey);
}

// Accepts the stream cut at any point and keeps an unfinished message in partial between calls.
// The caller must look at consumed, because bytes after the last handshake message are not taken:
// a 37-byte proof followed by 10 other bytes gives 37.
KeyedHandshake::Step KeyedHandshake::receive(const uint8_t *data, size_t size) {
  assert(waiting != Waiting::START && "Call KeyedHandshake::start() first.");
  Step step;
  size_t used = 0;
  while (used < size && result == IN_PROGRESS) {
    // Skipped when an earlier call already completed the header. Type and length are checked
    // before any payload is stored, so an oversized length never makes the buffer grow.
    if (partial.size() < kHandshakeHeaderSize) {
      const size_t take =
          std::min(size - used, kHandshakeHeaderSize - partial.size());
      partial.insert(partial.end(), data + used, data + used + take);
      used += take;
      if (partial.size() < kHandshakeHeaderSize) break;
      const uint32_t length = readLength(partial.data());
      const uint8_t type = partial[4];
      if (type == FRAME_HELLO) {
        refuse(MALFORMED,
               "the other computer skipped the group handshake (it runs an "
               "older version of the program)",
               step.reply);
        // refuse() has emptied partial, so the loop must end before the code below reads a length
        // from it.
        break;
      }
      if (type != HANDSHAKE_HELLO && type != HANDSHAKE_PROOF &&
          type != HANDSHAKE_REFUSE) {
        malformed("unknown message type " + std::to_string(type), step.reply);
        break;
      }
      if (length > kMaxHandshakePayload) {
        malformed("message of " + std::to_string(length) + " bytes exceeds " +
                      std::to_string(kMaxHandshakePayload),
                  step.reply);
        break;
      }
    }
    const size_t need = kHandshakeHeaderSize + readLength(partial.data());
    // An empty payload gives a take of 0, and the message is complete as soon as its header is.
    const size_t take = std::min(size - used, need - partial.size());
    partial.insert(partial.end(), data + used, data + used + take);
    used += take;
    if (partial.size() < need) break;
    // The payload passed on lies directly behind its header in partial; onHello() steps back over
    // that header.
    onMessage(partial[4], partial.data() + kHandshakeHeaderSize,
              need - kHandshakeHeaderSize, step.reply);
    partial.clear();
  }
  step.consumed = used;
  return step;
}

void KeyedHandshake::onMessage(uint8_t type, const uint8_t *payload,
                               size_t size, std::vector<uint8_t> &reply) {
  // A refusal is accepted in either waiting state and gets no reply, so two sides cannot go on
  // refusing each other.
  if (type == HANDSHAKE_REFUSE) {
    if (size == 1 && payload[0] == REFUSED_KEYS_DIFFER)
      fail(KEYS_DIFFER, kKeysDiffer);
    else if (size == 1 && payload[0] == REFUSED_KEY_NEEDED)
      fail(PEER_HAS_KEY, kPeerHasKey);
    else if (size == 1 && payload[0] == REFUSED_MALFORMED)
      fail(MALFORMED,
           "the other computer could not read this computer's handshake (do "
           "both run the same version of the program?)");
    else
      fail(MALFORMED, "malformed handshake: unknown refusal");
    return;
  }
  if (waiting == Waiting::HELLO && type == HANDSHAKE_HELLO)
    onHello(payload, size, reply);
  else if (waiting == Waiting::PROOF && type == HANDSHAKE_PROOF)
    onProof(payload, size, reply);
  else
    malformed(std::string("a ") +
                  (type == HANDSHAKE_HELLO ? "hello" : "proof") + " out of turn",
              reply);
}

void KeyedHandshake::onHello(const uint8_t *payload, size_t size,
                             std::vector<uint8_t> &reply) {
  WireReader r(payload, size);
  uint32_t magic = 0;
  uint16_t version = 0;
  uint8_t mode = 0;
  if (!r.u32(magic) || magic != kHandshakeMagic) {
    malformed("the other side does not speak Velotrix", reply);
    return;
  }
  if (!r.u16(version)) {
    malformed("truncated hello", reply);
    return;
  }
  if (version != kHandshakeVersion) {
    malformed("the other computer speaks handshake version " +
                  std::to_string(version) + ", this one " +
                  std::to_string(kHandshakeVersion),
              reply);
    return;
  }
  // The size must match the mode exactly, so trailing bytes are rejected and the offsets used
  // below stay inside the payload.
  if (!r.u8(mode) || mode > MODE_KEYED ||
      size != (mode == MODE_KEYED ? kKeyedHelloPayload : kOpenHelloPayload)) {
    malformed("a hello of unknown mode or size", reply);
    return;
  }
  // The cheap part first: a closed group's responder makes no key share
  // for a hello that cannot go on.
  if (key && mode == MODE_OPEN && role == RESPONDER) {
    refuse(PEER_HAS_NO_KEY, kPeerHasNoKey, reply);
    return;
  }
  if (key && mode == MODE_KEYED) {
    // The check covers the header too, as in makeHello(). The covered part is 5 + 7 + 32 = 44
    // bytes, which is also the offset where the check starts.
    const uint8_t *message = payload - kHandshakeHeaderSize;
    const size_t checked = kHandshakeHeaderSize + size - kHelloCheckSize;
    uint8_t expected[kHelloCheckSize];
    helloCheck(message, checked, expected);
    // Compares in constant time, so the duration does not show how many bytes matched.
    const bool checks = crypto_verify_16(expected, message + checked) == 0;
    if (!checks) {
      refuse(KEYS_DIFFER, kKeysDiffer, reply);
      return;
    }
    // Remembered only after the check has matched, so hellos made without the group key cannot
    // push out earlier entries. The initiator needs no such memory, since its own fresh share is
    // part of the transcript.
    if (role == RESPONDER && !answeredHellos().remember(message + checked)) {
      refuse(MALFORMED, kReplayed, reply);
      return;
    }
  }
  // The responder's hello has to exist before the code below, which takes this side's share and
  // transcript bytes from it.
  if (role == RESPONDER) {
    makeHello();
    reply.insert(reply.end(), ownHello.begin(), ownHello.end());
  }
  // Either side sees both modes, so neither needs to be told.
  if (mode == MODE_OPEN) {
    // Only an initiator gets here with a key, as a responder has already refused. Two open sides
    // finish here with no proofs and no channel.
    if (key)
      fail(PEER_HAS_NO_KEY, kPeerHasNoKey);
    else
      result = OPEN;
    return;
  }
  // An open responder has already put its open hello in the reply, which is how the keyed
  // initiator learns that this side has no key.
  if (!key) {
    fail(PEER_HAS_KEY, kPeerHasKey);
    return;
  }

  const uint8_t *peerShare = payload + kOpenHelloPayload;
  const uint8_t *ownShare = ownHello.data() + kHandshakeHeaderSize + kOpenHelloPayload;
  // A hello sent back unchanged carries a valid check, so comparing the shares is what reveals it.
  if (sodium_memcmp(peerShare, ownShare, kShareSize) == 0) {
    malformed("the other side sent this side's own hello back", reply);
    return;
  }
  peerHello.assign(payload - kHandshakeHeaderSize, payload + size);

  // Ordered by role rather than by own and peer, so both sides hash the same bytes in the same
  // sequence.
  const std::vector<uint8_t> &first = role == INITIATOR ? ownHello : peerHello;
  const std::vector<uint8_t> &second = role == INITIATOR ? peerHello : ownHello;
  crypto_generichash_state hash;
  crypto_generichash_init(&hash, nullptr, 0, sizeof transcript);
  crypto_generichash_update(&hash,
                            reinterpret_cast<const uint8_t *>(kTranscriptLabel),
                            sizeof kTranscriptLabel);
  crypto_generichash_update(&hash, first.data(), first.size());
  crypto_generichash_update(&hash, second.data(), second.size());
  crypto_generichash_final(&hash, transcript, sizeof transcript);

  uint8_t *s = secrets;
  uint8_t *received = s + SCRATCH, *sent = s + SCRATCH + 32,
          *sessionKey = s + SCRATCH + 64;
  // The client and server calls give mirrored results: what one side calls sent, the other calls
  // received.
  const int exchanged =
      role == INITIATOR
          ? crypto_kx_client_session_keys(received, sent, ownShare,
                                          s + SHARE_SECRET, peerShare)
          : crypto_kx_server_session_keys(received, sent, ownShare,
                                          s + SHARE_SECRET, peerShare);
  // The share's secret has done its work, and is wiped before the result is looked at so that both
  // outcomes lose it.
  sodium_memzero(s + SHARE_SECRET, 32);
  if (exchanged != 0) {
    malformed("unusable key share", reply);
    return;
  }
  key->deriveSubkey(kProofSubkey, kSubkeyContext, s + PROOF_KEY, 32);
  key->deriveSubkey(kSessionSubkey, kSubkeyContext, sessionKey, 32);
  // Each direction's key: that direction's exchanged key, the transcript,
  // keyed by the group key, so it takes the key file and this connection's
  // key shares to compute it.
  for (int direction = 0; direction < 2; ++direction) {
    // The initiator's send key equals the responder's receive key, because both hash the same
    // exchanged key and transcript under the same subkey.
    crypto_generichash_init(&hash, sessionKey, 32, kSealKeySize);
    crypto_generichash_update(&hash, direction == 0 ? sent : received, 32);
    crypto_generichash_update(&hash, transcript, sizeof transcript);
    crypto_generichash_final(&hash, s + (direction == 0 ? SEND_KEY : RECEIVE_KEY),
                             kSealKeySize);
  }
  sodium_memzero(&hash, sizeof hash);
  sodium_memzero(s + SCRATCH, 3 * 32);

  // The initiator proves itself first; the responder holds its proof back until onProof() has
  // accepted this one.
  if (role == INITIATOR) appendProof(ROLE_INITIATOR, reply);
  waiting = Waiting::PROOF;
}

void KeyedHandshake::onProof(const uint8_t *payload, size_t size,
                             std::vector<uint8_t> &reply) {
  if (size != kProofSize) {
    malformed("proof of " + std::to_string(size) + " bytes", reply);
    return;
  }
  std::vector<uint8_t> expected;
  // Recomputes the proof the other role should have sent. The role byte differs, so this side's
  // own proof sent back does not match.
  appendProof(role == INITIATOR ? ROLE_RESPONDER : ROLE_INITIATOR, expected);
  const bool proven =
      crypto_verify_32(payload, expected.data() + kHandshakeHeaderSize) == 0;
  sodium_memzero(expected.data(), expected.size());
  if (!proven) {
    refuse(KEYS_DIFFER, kKeysDiffer, reply);
    return;
  }
  if (role == RESPONDER) appendProof(ROLE_RESPONDER, reply);
  result = SEALED;
}

// Hashes the role byte and the transcript under the proof key, so it can run only after onHello()
// has filled in both.
void KeyedHandshake::appendProof(uint8_t proofRole,
                                 std::vector<uint8_t> &out) const {
  uint8_t message[1 + sizeof transcript];
  message[0] = proofRole;
  std::memcpy(message + 1, transcript, sizeof transcript);
  uint8_t proof[kProofSize];
  crypto_generichash(proof, sizeof proof, message, sizeof message,
                     secrets + PROOF_KEY, 32);
  appendMessage(out, HANDSHAKE_PROOF, proof, sizeof proof);
}

// Ends the handshake for good: receive() takes no more bytes and takeChannel() returns null.
// Clearing partial also invalidates the payload pointer that the handlers were given, so they must
// return straight afterwards.
void KeyedHandshake::fail(Failure failure, std::string failureText) {
  result = FAILED;
  why = failure;
  text = std::move(failureText);
  sodium_memzero(secrets, sizeof secrets);
  partial.clear();
}

void KeyedHandshake::malformed(const std::string &detail,
                               std::vector<uint8_t> &reply) {
  refuse(MALFORMED, "malformed handshake: " + detail, reply);
}

void KeyedHandshake::refuse(Failure failure, std::string failureText,
                            std::vector<uint8_t> &reply) {
  // The reason is worded for the receiver: PEER_HAS_NO_KEY here goes out as REFUSED_KEY_NEEDED,
  // which the other side reports as PEER_HAS_KEY.
  const uint8_t reason = failure == KEYS_DIFFER       ? REFUSED_KEYS_DIFFER
                         : failure == PEER_HAS_NO_KEY ? REFUSED_KEY_NEEDED
                                                      : REFUSED_MALFORMED;
  appendMessage(reply, HANDSHAKE_REFUSE, &reason, 1);
  fail(failure, std::move(failureText));
}

// Gives the channel once, and only after a sealed result; an open handshake yields null. The keys
// are wiped after the channel's constructor has run, so a second call has nothing to build from.
std::unique_ptr<SecureChannel> KeyedHandshake::takeChannel() {
  if (result != SEALED || channelTaken) return nullptr;
  channelTaken = true;
  auto channel = std::make_unique<SecureChannel>(secrets + SEND_KEY,
                                                 secrets + RECEIVE_KEY);
  sodium_memzero(secrets, sizeof secrets);
  return channel;
}

}  // namespace vnet
