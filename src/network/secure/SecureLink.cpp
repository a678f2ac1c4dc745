// The connection's stream: handshake, then frames, sealed or not.
#include "secure/SecureLink.h"

namespace vnet {

SecureLink::SecureLink(KeyedHandshake::Role role,
                       std::shared_ptr<const GroupKey> key)
    : handshake(role, std::move(key)) {}

std::vector<uint8_t> SecureLink::start() { return handshake.start(); }

bool SecureLink::wrap(const uint8_t *frame, size_t size,
                      std::vector<uint8_t> &out) {
  if (!established() || failed()) return false;
  // With no channel, established() means an open group, and the frame goes out unchanged.
  if (channel) return channel->seal(frame, size, out);
  out.insert(out.end(), frame, frame + size);
  return true;
}

void SecureLink::setFrameLimit(size_t limit) {
  frameLimit = std::min<size_t>(limit, kMaxFramePayload);
  decoder.setLimit(uint32_t(frameLimit));
  // Before the handshake ends there is no channel yet; receive() applies the stored frameLimit
  // when it takes one.
  if (channel) channel->setRecordLimit(kFrameHeaderSize + frameLimit);
}

bool SecureLink::hasPartialInput() const {
  // Either layer can be mid-way: a record may be cut off, or whole records may end inside a frame.
  return decoder.hasPartialFrame() || (channel && channel->hasPartialRecord());
}

size_t SecureLink::pendingBytes() const {
  return decoder.pendingBytes() + (channel ? channel->pendingBytes() : 0);
}

}  // namespace vnet
