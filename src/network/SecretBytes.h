// A fixed-size block of secret bytes in libsodium's guarded memory: locked
// out of swap where the system allows it, fenced by guard pages, and wiped
// when it is freed. The group key and each connection's keys live here;
// they are never copied into strings or vectors.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace vnet {

class SecretBytes {
public:
  // Call sodium_init() before the first one is made.
  explicit SecretBytes(size_t size)
      : data(static_cast<uint8_t *>(sodium_malloc(size))), length(size) {
    if (!data) throw std::bad_alloc();
    sodium_memzero(data, length);
  }
  ~SecretBytes() { sodium_free(data); }  // sodium_free wipes first
  SecretBytes(const SecretBytes &) = delete;
  SecretBytes &operator=(const SecretBytes &) = delete;

  uint8_t *get() { return data; }
  const uint8_t *get() const { return data; }
  size_t size() const { return length; }

  // Once written, a key is only read: a stray write faults at once.
  void makeReadOnly() { sodium_mprotect_readonly(data); }

private:
  uint8_t *data;
  size_t length;
};

}  // namespace vnet
