// Write rights: the rules, and the check of one transaction against them.
#include "group/WriteRights.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "wire/PeerInput.h"

namespace vnet {

namespace {

// Guards the set of names below. callbackNames() does not take it itself, so a caller must hold it
// for as long as it uses the returned reference.
std::mutex callbackLock;
std::set<std::string, std::less<>> &callbackNames() {
  // Allocated once and never deleted, so a thread still running while the process exits finds the
  // set intact. std::less<> lets a string_view be looked up without building a string.
  static auto *names = new std::set<std::string, std::less<>>;
  return *names;
}

// Sources remembered at most; beyond it those with nothing to remember go.
constexpr size_t kMaxSources = 4096;

std::string pathText(const AddressView &a) {
  std::string text = "[";
  for (uint32_t i = 0; i < a.pathLength; ++i) {
    if (i) text += ' ';
    text += std::to_string(a.path[i]);
  }
  return text + "]";
}

std::string fieldText(const AddressView &a) {
  return "field '" + std::string(a.fieldName) + "' at path " + pathText(a) +
         " of container " + std::to_string(a.container);
}

bool mayWrite(const WriteRule &rule, const Source &source) {
  switch (rule.writers) {
  case Writers::OWNER:
    // The id alone is not enough: an observer carrying the owner's id is refused too.
    return source.member && source.id == rule.owner;
  case Writers::MEMBERS:
    return source.member;
  case Writers::ANYONE:
    return true;
  }
  return false;
}

const char *writersText(const WriteRule &rule) {
  switch (rule.writers) {
  case Writers::OWNER:
    return "only its owner may write it";
  case Writers::MEMBERS:
    return "only members may write it";
  case Writers::ANYONE:
    break;
  }
  return "";
}

}  // namespace

bool RightsTable::add(const WriteRule &rule) {
  if (rule.firstChild >= rule.endChild) return false;
  // Containers skipped over get empty rule lists: container 5 in a table of two grows it to six.
  // Widening before the + 1 keeps the largest index from wrapping to zero.
  if (byContainer.size() <= rule.container) byContainer.resize(size_t(rule.container) + 1);
  std::vector<WriteRule> &rules = byContainer[rule.container];
  // The list is sorted and free of overlaps, so only the two neighbours of the insertion point can
  // collide with the new range. With [0,4) and [8,12) present, [4,8) fits exactly, while [3,5) is
  // refused because the rule before it ends at 4.
  auto at = std::lower_bound(rules.begin(), rules.end(), rule.firstChild,
                             [](const WriteRule &r, uint32_t first) { return r.firstChild < first; });
  if (at != rules.end() && at->firstChild < rule.endChild) return false;
  if (at != rules.begin() && std::prev(at)->endChild > rule.firstChild) return false;
  rules.insert(at, rule);
  return true;
}

const WriteRule *RightsTable::find(const AddressView &a) const {
  if (a.container >= byContainer.size()) return nullptr;
  const std::vector<WriteRule> &rules = byContainer[a.container];
  if (rules.empty()) return nullptr;
  // A rule over all children leaves no room for another in its container, so looking at the first
  // one is enough.
  if (a.pathLength == 0) return rules.front().coversAll() ? &rules.front() : nullptr;
  const uint32_t step = a.path[0];
  // Finds the first rule starting beyond step; the one before it is the only one that can hold
  // step. With [0,4) and [8,12), step 9 gives the second rule, while step 5 gives [0,4), which
  // ends too early, so the result is null.
  auto after = std::upper_bound(rules.begin(), rules.end(), step,
                                [](uint32_t s, const WriteRule &r) { return s < r.firstChild; });
  if (after == rules.begin()) return nullptr;
  const WriteRule &rule = *std::prev(after);
  return step < rule.endChild ? &rule : nullptr;
}

bool SharedRights::add(const WriteRule &rule) {
  std::lock_guard<std::mutex> guard(lock);
  // Changes a copy and then swaps the pointer, so a reader that already called get() keeps an
  // unchanging table. The lock is held throughout, or two concurrent changes could lose one. A
  // refused rule leaves the current table as it was.
  auto next = std::make_shared<RightsTable>(*table);
  if (!next->add(rule)) return false;
  next->enforced = true;
  table = std::move(next);
  return true;
}

void SharedRights::enforce() {
  std::lock_guard<std::mutex> guard(lock);
  if (table->enforced) return;
  auto next = std::make_shared<RightsTable>(*table);
  next->enforced = true;
  table = std::move(next);
}

void noteCallbackName(const std::string &name, bool registered) {
  std::lock_guard<std::mutex> guard(callbackLock);
  // Names are not counted: one removal undoes any number of registrations of the same name.
  if (registered) callbackNames().insert(name);
  else callbackNames().erase(name);
}

bool callbackNameRegistered(std::string_view name) {
  std::lock_guard<std::mutex> guard(callbackLock);
  const auto &names = callbackNames();
  return names.find(name) != names.end();
}

namespace {

std::string farText(const WriteRule &rule, const AddressView &a) {
  return "a value farther than " + std::to_string(int64_t(rule.positionBound)) +
         " from the origin for " + fieldText(a);
}

// One string value (or a value as text) against the rule's length and its
// own test of values.
std::string checkString(const WriteRule &rule, const AddressView &a, std::string_view s) {
  // Tested before accepts, which therefore never sees more than maxBytes bytes. A value of exactly
  // maxBytes passes.
  if (s.size() > rule.maxBytes)
    return "a value of " + std::to_string(s.size()) + " bytes for " + fieldText(a) +
           " (at most " + std::to_string(rule.maxBytes) + ")";
  if (rule.accepts && !rule.accepts(s.data(), s.size()))
    return "a value that " + fieldText(a) + " does not take ('" + printable(s, 32) + "')";
  return {};
}

// One write's rule and value, checked; empty when it passes.
std::string checkWrite(const RightsTable &table, const Source &source, const AddressView &a,
                       uint8_t valueType, WireReader &r) {
  // The value is read from r while it is checked, so on success r stands at the next write. After
  // a refusal it may stand in the middle of a value, and the caller must stop reading.
  const WriteRule *rule = table.find(a);
  if (!rule) return "nothing lets it write " + fieldText(a);
  if (!mayWrite(*rule, source)) return std::string(writersText(*rule)) + ": " + fieldText(a);
  bool listed = false;
  for (const std::string &name : rule->fields)
    if (name == a.fieldName) {
      listed = true;
      break;
    }
  if (!listed) return "it may not write " + fieldText(a);
  switch (valueType) {
  case VALUE_VEC3F:
    for (int k = 0; k < 3; ++k) {
      float v = 0;
      if (!r.f32(v)) return "truncated vector value";
      // Must come before the bound: a comparison with NaN is false, so NaN would pass the next
      // test.
      if (!std::isfinite(v)) return "a value that is not a number or infinite for " + fieldText(a);
      if (std::fabs(v) > rule->positionBound) return farText(*rule, a);
    }
    return {};
  case VALUE_MFSTRING: {
    uint32_t start = 0, count = 0;
    if (!r.varint32(start) || !r.varint32(count) || count > kMaxStringsPerWrite)
      return "bad string range";
    // Added in 64 bits, since a start near the 32-bit limit would wrap to a small sum. With
    // maxValues 10, start 8 and count 2 pass, count 3 does not.
    if (uint64_t(start) + count > rule->maxValues)
      return "it would make " + fieldText(a) + " longer than " +
             std::to_string(rule->maxValues) + " values";
    for (uint32_t k = 0; k < count; ++k) {
      std::string_view s;
      if (!r.string(s)) return "truncated string value";
      std::string why = checkString(*rule, a, s);
      if (!why.empty()) return why;
    }
    return {};
  }
  case VALUE_TEXT: {
    if (rule->maxValues != std::numeric_limits<uint32_t>::max())
      return "a value as text for " + fieldText(a) + ", whose length is bounded";
    std::string_view s;
    if (!r.string(s)) return "truncated text value";
    std::string why = checkString(*rule, a, s);
    if (!why.empty()) return why;
    // The numbers in it are held to the vector checks: a position written
    // as text ("1e30 0 0") is as far from the origin as written in binary.
    bool finite = true, bounded = true;
    const bool numbers = forEachTextNumber(s, [&](float v) {
      if (!std::isfinite(v)) finite = false;
      else if (std::fabs(v) > rule->positionBound) bounded = false;
    });
    if (!finite) return "a value that is not a number or infinite for " + fieldText(a);
    if (!bounded) return farText(*rule, a);
    // Under a bound, the text must be numbers only: anything else may read
    // as a number on the computers that parse it and pass no check here.
    if (!numbers && std::isfinite(rule->positionBound))
      return "a value as text for " + fieldText(a) + " that is not numbers";
    return {};
  }
  default:
    // Without a known type the end of the value cannot be found, so nothing after it could be
    // checked.
    return "unknown value type " + std::to_string(valueType);
  }
}

}  // namespace

std::string refusalOf(const RightsTable &table, const Source &source,
                      const uint8_t *tx, size_t size) {
  WireReader r(tx, size);
  std::string_view callback;
  uint64_t count = 0;
  // Bounds the sender's count by the bytes left before looping: 60 bytes allow at most 10 writes.
  // Dividing avoids the overflow that multiplying count could cause.
  if (!r.string(callback) || !r.varint(count) || count > r.remaining() / 6)
    return "malformed transaction";
  AddressView a;
  std::string error;
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t valueType = 0;
    if (!decodeAddress(r, a, error) || !r.u8(valueType)) return "malformed transaction";
    std::string why = checkWrite(table, source, a, valueType, r);
    // One bad write refuses the whole transaction. table.enforced is not consulted here, and an
    // empty table refuses every write, so the caller decides whether rights apply.
    if (!why.empty()) return why;
  }
  return {};
}

bool SourceLimits::takeCallback(uint64_t id, Clock::time_point now) {
  // Sweeps only when a new id meets a full table. Sources with refusals on record stay, so their
  // count survives.
  if (sources.size() >= kMaxSources && sources.find(id) == sources.end()) {
    for (auto it = sources.begin(); it != sources.end();)
      if (it->second.refusals == 0) it = sources.erase(it);
      else ++it;
  }
  State &s = sources[id];
  // An unset time means no callback was taken yet, so the full burst stands. Otherwise the
  // allowance refills with time: 0.25 left and half a second later makes 5.25, never above 40.
  if (s.filled != Clock::time_point{}) {
    const double elapsed = std::chrono::duration<double>(now - s.filled).count();
    s.tokens = std::min(kCallbackBurst, s.tokens + elapsed * kCallbacksPerSecond);
  }
  // Set even when the callback is refused, because the elapsed time has already been credited and
  // would otherwise count twice.
  s.filled = now;
  if (s.tokens < 1) return false;
  s.tokens -= 1;
  return true;
}

bool SourceLimits::refused(uint64_t id, Clock::time_point now) {
  State &s = sources[id];
  // The window runs from the first refusal and does not slide: nine refusals in 30 seconds and one
  // at 31 start a new count at 1.
  if (s.refusals == 0 || now - s.firstRefusal > kRefusalWindow) {
    s.refusals = 0;
    s.firstRefusal = now;
  }
  if (++s.refusals < kRefusalsBeforeDrop) return false;
  s.refusals = 0;
  return true;
}

}  // namespace vnet
