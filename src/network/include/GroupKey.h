// The key of a closed group: read once from a file the user made (32 random
// bytes, or a passphrase), stretched into a fixed-size key and kept in
// guarded memory. Only computers holding the same file can join each other.
// The key's bytes never leave this object except into libsodium calls; the
// messages name the file, never its content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "SecretBytes.h"

namespace vnet {

constexpr size_t kGroupKeySize = 32;
// A key file holds a key or a passphrase, never more than this; anything
// larger is a wrong path (a log, an image), refused before it is read.
constexpr size_t kMaxKeyFileSize = 4096;

class GroupKey {
public:
  struct Loaded {
    std::shared_ptr<const GroupKey> key;  // null when the file was refused
    // Why the file was refused, as the end of a sentence ("it is empty").
    std::string error;
    // A full line for standard error when the key was loaded but the file
    // is not private; empty otherwise.
    std::string warning;
  };

  // Reads the file at path. A regular file or a pipe (so that a key can come
  // from a password manager through "<(...)") is accepted; directories and
  // devices are refused.
  static Loaded load(const std::string &path);

  // The key for material already in memory, derived exactly as load()
  // derives it from a file of those bytes. Null when the material is empty
  // after its line break is dropped, or memory runs out.
  static std::shared_ptr<const GroupKey> fromMaterial(const uint8_t *material,
                                                      size_t size);

  // A key of its own for one purpose of the protocol (crypto_kdf): the same
  // id and eight-character context give the same subkey on every computer
  // of the group.
  void deriveSubkey(uint64_t id, const char context[8], uint8_t *out,
                    size_t size) const;

  GroupKey(const GroupKey &) = delete;
  GroupKey &operator=(const GroupKey &) = delete;

private:
  GroupKey();
  SecretBytes secret;
};

// libsodium's one-time set-up; false when it cannot run on this machine.
bool cryptoReady();

}  // namespace vnet
