// libFuzzer target: the decoder of what a page sends. Every input must
// decode to a known kind without a fault, and an accepted one must be one
// of the exact forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "WebMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const vweb::PageMessage message =
      vweb::decodePageMessage(reinterpret_cast<const char *>(data), size);
  if (message.kind != vweb::PageMessage::INVALID &&
      size > vweb::PAGE_MESSAGE_LIMIT)
    std::abort();
  if (message.kind == vweb::PageMessage::CONTROL && message.label.empty())
    std::abort();
  return 0;
}
