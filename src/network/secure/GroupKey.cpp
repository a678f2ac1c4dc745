// Reading and stretching the group key.
//
// The file's bytes, less any line breaks at their end (so that a
// passphrase saved by an editor or by echo matches one saved without), go
// through Argon2id with the group's fixed salt. A file of 32 random bytes
// loses nothing by it; a passphrase costs an attacker who recorded a
// handshake Argon2id's time and memory for every guess.
#include "GroupKey.h"

#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vnet {

namespace {

// Part of the protocol: every computer of a group must stretch with the same
// values, so they are spelled out here rather than taken from libsodium's
// presets, which may change between its versions. 19 MiB and 2 passes is the
// lowest Argon2id setting OWASP recommends; it takes a few tens of
// milliseconds once per start.
constexpr unsigned long long kStretchPasses = 2;
constexpr size_t kStretchMemory = size_t(19) << 20;
constexpr unsigned char kStretchSalt[crypto_pwhash_argon2id_SALTBYTES] = {
    'V', 'e', 'l', 'o', 't', 'r', 'i', 'x', ' ', 'g', 'r', 'o', 'u', 'p', ' ', '1'};
static_assert(sizeof kStretchSalt == 16, "Argon2id takes a 16-byte salt");

std::string systemError(int error) { return std::strerror(error); }

// Closes a descriptor on every path out.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool cryptoReady() { return sodium_init() >= 0; }

GroupKey::GroupKey() : secret(kGroupKeySize) {}

std::shared_ptr<const GroupKey> GroupKey::fromMaterial(const uint8_t *material,
                                                       size_t size) {
  if (!cryptoReady()) return nullptr;
  while (size > 0 && (material[size - 1] == '\n' || material[size - 1] == '\r'))
    --size;
  if (size == 0) return nullptr;
  std::shared_ptr<GroupKey> key(new GroupKey);
  if (crypto_pwhash_argon2id(key->secret.get(), kGroupKeySize,
                             reinterpret_cast<const char *>(material), size,
                             kStretchSalt, kStretchPasses, kStretchMemory,
                             crypto_pwhash_argon2id_ALG_ARGON2ID13) != 0)
    return nullptr;
  key->secret.makeReadOnly();
  return key;
}

GroupKey::Loaded GroupKey::load(const std::string &path) {
  Loaded result;
  if (!cryptoReady()) {
    result.error = "the cryptography library cannot run on this computer";
    return result;
  }
  if (path.empty()) {
    result.error = "the path is empty";
    return result;
  }
  // Non-blocking, so that opening a pipe nobody writes to does not hang;
  // reads block again below.
  FileDescriptor file{::open(path.c_str(),
                             O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (file.fd < 0) {
    result.error = systemError(errno);
    return result;
  }
  struct stat status;
  if (::fstat(file.fd, &status) != 0) {
    result.error = systemError(errno);
    return result;
  }
  const bool regular = S_ISREG(status.st_mode);
  if (!regular && !S_ISFIFO(status.st_mode)) {
    result.error = S_ISDIR(status.st_mode) ? "it is a directory"
                                           : "it is not a regular file";
    return result;
  }
  if (regular && status.st_size > off_t(kMaxKeyFileSize)) {
    result.error = "it is larger than " + std::to_string(kMaxKeyFileSize) +
                   " bytes; a key file holds 32 random bytes or a passphrase";
    return result;
  }
  const int flags = ::fcntl(file.fd, F_GETFL);
  if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    result.error = systemError(errno);
    return result;
  }

  // One byte more than allowed, to tell a full file from a too long pipe.
  SecretBytes material(kMaxKeyFileSize + 1);
  size_t size = 0;
  while (size < material.size()) {
    const ssize_t n = ::read(file.fd, material.get() + size, material.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.error = systemError(errno);
      return result;
    }
    if (n == 0) break;
    size += size_t(n);
  }
  if (size > kMaxKeyFileSize) {
    result.error = "it is larger than " + std::to_string(kMaxKeyFileSize) +
                   " bytes; a key file holds 32 random bytes or a passphrase";
    return result;
  }
  size_t meaningful = size;
  while (meaningful > 0 && (material.get()[meaningful - 1] == '\n' ||
                            material.get()[meaningful - 1] == '\r'))
    --meaningful;
  if (meaningful == 0) {
    result.error = "it is empty";
    return result;
  }
  result.key = fromMaterial(material.get(), size);
  if (!result.key) {
    result.error = "there is not enough memory to derive the key";
    return result;
  }
  if (regular && (status.st_mode & (S_IRGRP | S_IROTH))) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(status.st_mode & 07777));
    result.warning = "Warning: the group key file \"" + path +
                     "\" can be read by other users (mode " + mode +
                     "); make it private with: chmod 600 \"" + path + "\"";
  }
  return result;
}

void GroupKey::deriveSubkey(uint64_t id, const char context[8], uint8_t *out,
                            size_t size) const {
  static_assert(kGroupKeySize == crypto_kdf_KEYBYTES, "a kdf master key");
  crypto_kdf_derive_from_key(out, size, id, context, secret.get());
}

}  // namespace vnet
