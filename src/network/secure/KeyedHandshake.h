// The first exchange of every connection, before the layer's hello: it
// tells whether both sides belong to the same group, and for a closed group
// proves that both hold its key without sending it.
//
// The initiator (the side that connected) sends a hello: a magic number,
// the handshake version, whether this computer has a group key and, if it
// has, a fresh X25519 key share (crypto_kx), which doubles as its random
// challenge, and a cheap keyed check: a 16-byte keyed BLAKE2b of the hello
// before it, under a subkey of the group key. The responder answers a
// well-formed hello with its own, so a connection that says nothing costs
// it no key exchange; a keyed hello whose check fails, one it has answered
// before (a replay), or an open hello to a closed group is refused at once,
// before any key share is made, so a stranger without the key costs it a
// hash. Without a key on either side the handshake ends there and the
// connection goes on in the clear, as an open group. With a key on both
// sides:
//   - the initiator (the side that connected) sends its proof, a keyed
//     BLAKE2b of its role and both hellos under a subkey of the group key;
//   - the responder checks it and only then sends its own proof, so a
//     stranger who merely connects learns nothing computed from the key;
//   - the initiator checks that proof.
// Every proof covers both fresh key shares, so a recorded handshake does
// not pass again. Each side ends with two session keys, one per direction,
// from the key exchange mixed with the group key and both hellos: a
// recording stays unreadable even to someone who later learns the key file.
//
// A side that refuses (keys differ, a malformed message) sends a short
// refusal first, so that the other side can say what happened too.
//
// The class is a pure state machine over bytes: the connection sends what
// start() returns (nothing on the responder's side), hands every received byte to receive() until the outcome
// is no longer IN_PROGRESS, sends each step's reply, and then passes the
// bytes after the consumed ones on as the frame stream (through the channel
// when the outcome is SEALED). Timeouts are the connection's matter.
//
// Messages: a 4-byte little-endian payload length (at most
// kMaxHandshakePayload, checked before anything is buffered), a 1-byte
// type, the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "GroupKey.h"
#include "secure/SecureChannel.h"

namespace vnet {

constexpr uint32_t kHandshakeMagic = 0x4b54'4c56;  // "VLTK" on the wire
constexpr uint16_t kHandshakeVersion = 2;
constexpr size_t kHandshakeHeaderSize = 5;
constexpr size_t kMaxHandshakePayload = 64;
// A keyed hello's cheap check.
constexpr size_t kHelloCheckSize = 16;
// The most a side sends during a handshake: a hello with its key share and
// check, a proof and a refusal.
constexpr size_t kMaxHandshakeBytes = 3 * kHandshakeHeaderSize + 39 + 16 + 32 + 1;
// Keyed hellos a process remembers having answered (their checks), so that
// a recorded hello played back costs no second key exchange.
constexpr size_t kRememberedHellos = 4096;

enum HandshakeMessage : uint8_t {
  HANDSHAKE_HELLO = 0x48,   // magic, version, mode, key share when keyed
  HANDSHAKE_PROOF = 0x50,   // 32-byte keyed hash
  HANDSHAKE_REFUSE = 0x52   // 1-byte reason, then the sender closes
};

class KeyedHandshake {
public:
  enum Role { INITIATOR, RESPONDER };
  enum Outcome {
    IN_PROGRESS,
    OPEN,    // neither side has a key: frames go in the clear
    SEALED,  // both hold the same key: frames go through takeChannel()
    FAILED   // the connection must close; failureText() says why
  };
  enum Failure {
    NO_FAILURE,
    PEER_HAS_NO_KEY,  // this computer has a key, the other none
    PEER_HAS_KEY,     // the other computer has a key, this one none
    KEYS_DIFFER,      // also: a keyed hello whose check fails
    MALFORMED
  };

  struct Step {
    std::vector<uint8_t> reply;  // send this now (also when FAILED)
    size_t consumed = 0;         // input bytes that were the handshake's
  };

  // key null: this computer runs an open group.
  KeyedHandshake(Role role, std::shared_ptr<const GroupKey> key);
  ~KeyedHandshake();  // wipes what it still holds
  KeyedHandshake(const KeyedHandshake &) = delete;
  KeyedHandshake &operator=(const KeyedHandshake &) = delete;

  // What this side sends first (the initiator's hello; nothing for the
  // responder); call once, first.
  std::vector<uint8_t> start();
  // Takes received bytes. Consumes nothing once the outcome is settled; the
  // unconsumed rest of data belongs to the frame stream.
  Step receive(const uint8_t *data, size_t size);

  Outcome outcome() const { return result; }
  Failure failure() const { return why; }
  // One sentence without a final stop, naming neither computer, e.g. "the
  // group keys differ: ...". The caller adds who and where.
  const std::string &failureText() const { return text; }

  // The channel with this connection's session keys; once, after SEALED.
  std::unique_ptr<SecureChannel> takeChannel();

private:
  enum class Waiting { START, HELLO, PROOF, NOTHING };

  void onMessage(uint8_t type, const uint8_t *payload, size_t size,
                 std::vector<uint8_t> &reply);
  void onHello(const uint8_t *payload, size_t size, std::vector<uint8_t> &reply);
  void onProof(const uint8_t *payload, size_t size, std::vector<uint8_t> &reply);
  void makeHello();
  void fail(Failure failure, std::string text);
  // Fails and tells the other side, when it is this side that refuses.
  void refuse(Failure failure, std::string text, std::vector<uint8_t> &reply);
  void malformed(const std::string &detail, std::vector<uint8_t> &reply);
  void appendProof(uint8_t role, std::vector<uint8_t> &out) const;
  // The keyed check of a hello message's bytes before the check.
  void helloCheck(const uint8_t *message, size_t size, uint8_t out[kHelloCheckSize]) const;

  Role role;
  std::shared_ptr<const GroupKey> key;
  Waiting waiting = Waiting::START;
  Outcome result = IN_PROGRESS;
  Failure why = NO_FAILURE;
  std::string text;
  std::vector<uint8_t> ownHello;
  std::vector<uint8_t> peerHello;
  std::vector<uint8_t> partial;  // a message that started in an earlier read
  uint8_t transcript[32] = {};   // hash of both hellos, initiator's first
  // Keyed handshakes only: key share, proof key, the session keys and
  // scratch space, wiped as soon as each part is used. Plain memory, not
  // guarded pages: a stranger's connection must not cost mappings, and
  // these live for one round trip.
  uint8_t secrets[7 * 32] = {};
  bool channelTaken = false;
};

}  // namespace vnet
