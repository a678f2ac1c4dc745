// A fixed-size block of secret bytes in libsodium's guarded memory: locked
// out of swap where the system allows it, fenced by guard pages, and wiped
// when it is freed. The group key and each connection's keys live here;
// they are never copied into strings or vectors. libsodium stays inside
// the library: this header does not need it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vnet {

class SecretBytes {
public:
  // Call sodium_init() before the first one is made (a GroupKey does).
  // Throws std::bad_alloc when guarded memory runs out.
  explicit SecretBytes(size_t size);
  ~SecretBytes();  // wipes, then frees
  SecretBytes(const SecretBytes &) = delete;
  SecretBytes &operator=(const SecretBytes &) = delete;

  uint8_t *get() { return data; }
  const uint8_t *get() const { return data; }
  size_t size() const { return length; }

  // Once written, a key is only read: a stray write faults at once.
  void makeReadOnly();

private:
  uint8_t *data;
  size_t length;
};

}  // namespace vnet
