// Secret bytes in libsodium's guarded memory (SecretBytes.h).
#include "SecretBytes.h"

#include <sodium.h>

#include <new>

namespace vnet {

SecretBytes::SecretBytes(size_t size)
    : data(static_cast<uint8_t *>(sodium_malloc(size))), length(size) {
  if (!data) throw std::bad_alloc();
  sodium_memzero(data, length);
}

SecretBytes::~SecretBytes() { sodium_free(data); }  // sodium_free wipes first

void SecretBytes::makeReadOnly() { sodium_mprotect_readonly(data); }

}  // namespace vnet
