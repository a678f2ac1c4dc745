// libFuzzer target for everything a peer's bytes go through before the
// layer acts on them: the frame decoder and the payload validation and
// decoding. Built without Coin.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "group/WriteRights.h"
#include "wire/PeerInput.h"
#include "wire/Wire.h"

namespace {

bool acceptsNumbers(const char *text, size_t length) {
  return vnet::forEachTextNumber(std::string_view(text, length), [](float) {});
}

// Rules of every kind the program registers, so the fuzzer reaches the
// value checks: positions under a bound, one bounded string with its own
// test of values, and a rule with no bound of its own.
const vnet::RightsTable &fuzzRights() {
  static const vnet::RightsTable table = [] {
    vnet::RightsTable t;
    t.enforced = true;
    vnet::WriteRule position;
    position.endChild = 16;
    position.fields = {"translation"};
    position.positionBound = 100.0f;
    t.add(position);
    vnet::WriteRule label;
    label.firstChild = 16;
    label.endChild = 17;
    label.fields = {"string"};
    label.maxValues = 1;
    label.maxBytes = 32;
    label.accepts = acceptsNumbers;
    t.add(label);
    vnet::WriteRule open;
    open.firstChild = 17;
    open.writers = vnet::Writers::ANYONE;
    open.fields = {"string", "translation"};
    t.add(open);
    return t;
  }();
  return table;
}

void checkFrame(const vnet::FrameDecoder::Frame &frame) {
  if (frame.size > vnet::kMaxFramePayload) std::abort();
  std::string error;
  if (!vnet::validatePayload(frame.type, frame.payload, frame.size, error))
    return;
  // Valid payloads must decode the same way the layer decodes them.
  vnet::WireReader r(frame.payload, frame.size);
  std::vector<vnet::WriteView> writes;
  std::string_view callback;
  std::vector<vnet::ReadView> reads;
  auto decodeAll = [&](uint64_t count) {
    bool ok = vnet::forEachTransaction(r, count, [&](const uint8_t *tx, size_t n) {
      if (n == 0 && frame.type == vnet::FRAME_BATCH) return true;  // aborted
      if (!vnet::decodeTransaction(tx, n, callback, writes, error, &reads))
        std::abort();
      if (!callback.empty() && !vnet::isPlainName(callback)) std::abort();
      vnet::refusalOf(fuzzRights(), vnet::Source{7, true}, tx, n);
      for (const vnet::ReadView &read : reads)
        if (read.pathLength > vnet::kMaxPathLength || read.bytes.empty())
          std::abort();
      for (const vnet::WriteView &w : writes) {
        if (w.pathLength > vnet::kMaxPathLength || !vnet::isPlainName(w.fieldName))
          std::abort();
        vnet::WireReader strings(w.value, w.valueSize);
        if (w.valueType == vnet::VALUE_MFSTRING)
          for (uint32_t k = 0; k < w.count; ++k) {
            std::string_view s;
            if (!vnet::nextString(strings, s)) std::abort();
          }
      }
      return true;
    });
    if (!ok) std::abort();
  };
  if (frame.type == vnet::FRAME_OBSERVER_SUBMIT) {
    uint64_t origin, first, count;
    if (!r.u64(origin) || !vnet::readSubmitHeader(r, first, count)) std::abort();
    decodeAll(count);
  } else if (frame.type == vnet::FRAME_SUBMIT) {
    uint64_t first, count;
    if (!vnet::readSubmitHeader(r, first, count)) std::abort();
    decodeAll(count);
  } else if (frame.type == vnet::FRAME_BATCH) {
    while (!r.atEnd()) {
      vnet::RunHeader run;
      if (!vnet::readRunHeader(r, run)) std::abort();
      decodeAll(run.count);
    }
  } else if (frame.type == vnet::FRAME_WATCH) {
    vnet::Watch watch;
    if (!vnet::decodeWatch(frame.payload, frame.size, watch, error) ||
        watch.members.empty())
      std::abort();
  } else if (frame.type == vnet::FRAME_SNAPSHOT) {
    uint64_t position;
    uint8_t last;
    if (!r.u64(position) || !r.u8(last)) std::abort();
    if (!vnet::decodeTransaction(r.position(), r.remaining(), callback, writes, error))
      std::abort();
  } else if (frame.type == vnet::FRAME_MEMBER_CHANGE) {
    vnet::MemberChanges changes;
    if (!vnet::decodeMemberChanges(frame.payload, frame.size, changes, error) ||
        changes.changes.empty())
      std::abort();
    // Applied to a list of one, they either fit it or leave it as it was.
    std::vector<vnet::MemberRecord> list{{1, 0x7f000001, 1000}};
    const std::vector<vnet::MemberRecord> before = list;
    if (vnet::applyMemberChanges(list, changes, error)) {
      if (list.size() != changes.size || vnet::memberDigest(list) != changes.digest ||
          list.front().id != 1)
        std::abort();
    } else if (list.size() != before.size() || list.front().id != before.front().id) {
      std::abort();
    }
  } else if (frame.type == vnet::FRAME_REFUSE) {
    vnet::Refusal refusal;
    if (!vnet::decodeRefusal(frame.payload, frame.size, refusal)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The first byte picks how the stream is cut into reads, so frames that
  // straddle reads are exercised too.
  if (size == 0) return 0;
  size_t chunk = size_t(data[0] % 17) + 1;
  ++data;
  --size;
  vnet::FrameDecoder decoder;
  while (size > 0) {
    size_t n = chunk < size ? chunk : size;
    if (!decoder.feed(data, n, checkFrame)) break;
    data += n;
    size -= n;
    chunk = chunk * 3 % 4096 + 1;
  }
  return 0;
}
