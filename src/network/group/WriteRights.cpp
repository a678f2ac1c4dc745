// Write rights: the rules, and the check of one transaction against them.
#include "group/WriteRights.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace vnet {

namespace {

std::mutex callbackLock;
std::set<std::string, std::less<>> &callbackNames() {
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
  if (byContainer.size() <= rule.container) byContainer.resize(size_t(rule.container) + 1);
  std::vector<WriteRule> &rules = byContainer[rule.container];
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
  if (a.pathLength == 0) return rules.front().coversAll() ? &rules.front() : nullptr;
  const uint32_t step = a.path[0];
  auto after = std::upper_bound(rules.begin(), rules.end(), step,
                                [](uint32_t s, const WriteRule &r) { return s < r.firstChild; });
  if (after == rules.begin()) return nullptr;
  const WriteRule &rule = *std::prev(after);
  return step < rule.endChild ? &rule : nullptr;
}

bool SharedRights::add(const WriteRule &rule) {
  std::lock_guard<std::mutex> guard(lock);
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
  if (registered) callbackNames().insert(name);
  else callbackNames().erase(name);
}

bool callbackNameRegistered(std::string_view name) {
  std::lock_guard<std::mutex> guard(callbackLock);
  const auto &names = callbackNames();
  return names.find(name) != names.end();
}

std::string refusalOf(const RightsTable &table, const Source &source,
                      const std::vector<WriteView> &writes) {
  for (const WriteView &w : writes) {
    const WriteRule *rule = table.find(w);
    if (!rule) return "nothing lets it write " + fieldText(w);
    if (!mayWrite(*rule, source))
      return std::string(writersText(*rule)) + ": " + fieldText(w);
    bool listed = false;
    for (const std::string &name : rule->fields)
      if (name == w.fieldName) {
        listed = true;
        break;
      }
    if (!listed) return "it may not write " + fieldText(w);
    switch (w.valueType) {
    case VALUE_VEC3F: {
      WireReader r(w.value, 12);
      for (int k = 0; k < 3; ++k) {
        float v = 0;
        r.f32(v);
        if (!std::isfinite(v)) return "a value that is not a number or infinite for " + fieldText(w);
        if (std::fabs(v) > rule->positionBound)
          return "a value farther than " + std::to_string(int64_t(rule->positionBound)) +
                 " from the origin for " + fieldText(w);
      }
      break;
    }
    case VALUE_MFSTRING:
      if (uint64_t(w.start) + w.count > rule->maxValues)
        return "it would make " + fieldText(w) + " longer than " +
               std::to_string(rule->maxValues) + " values";
      break;
    case VALUE_TEXT:
      if (rule->maxValues != std::numeric_limits<uint32_t>::max())
        return "a value as text for " + fieldText(w) + ", whose length is bounded";
      break;
    }
  }
  return {};
}

bool SourceLimits::takeCallback(uint64_t id, Clock::time_point now) {
  if (sources.size() >= kMaxSources && sources.find(id) == sources.end()) {
    for (auto it = sources.begin(); it != sources.end();)
      if (it->second.refusals == 0) it = sources.erase(it);
      else ++it;
  }
  State &s = sources[id];
  if (s.filled != Clock::time_point{}) {
    const double elapsed = std::chrono::duration<double>(now - s.filled).count();
    s.tokens = std::min(kCallbackBurst, s.tokens + elapsed * kCallbacksPerSecond);
  }
  s.filled = now;
  if (s.tokens < 1) return false;
  s.tokens -= 1;
  return true;
}

bool SourceLimits::refused(uint64_t id, Clock::time_point now) {
  State &s = sources[id];
  if (s.refusals == 0 || now - s.firstRefusal > kRefusalWindow) {
    s.refusals = 0;
    s.firstRefusal = now;
  }
  if (++s.refusals < kRefusalsBeforeDrop) return false;
  s.refusals = 0;
  return true;
}

}  // namespace vnet
