// Who may write what: the write rights a program registers for its
// containers, and the sequencer's check of every transaction against them
// before it is ordered (WriteRights.cpp). Knows nothing of Coin: a rule
// names its container by registration index, the children it covers by a
// range of the first path step, and its fields by name.
//
// A group without rights (nothing registered, requireWriteRights() never
// called) orders every transaction as before: whatever is registered is
// writable by every computer the group admitted. Once rights are in use,
// only what a rule allows is ordered; everything else is refused whole.
// In any group only members send commit callbacks. With rights in use,
// only names this computer's application registered (or the group's
// closing callback), at most kCallbackBurst at once and
// kCallbacksPerSecond after that per source.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wire/Wire.h"

namespace vnet {

// A string or text value under a rule that names no other bound.
constexpr uint32_t kDefaultMaxValueBytes = 1024;

enum class Writers : uint8_t {
  OWNER,    // one member, by id
  MEMBERS,  // any member of the group
  ANYONE    // any computer the group admitted, observers too
};

struct WriteRule {
  uint32_t container = 0;
  // The children of the container the rule covers: first path steps in
  // [firstChild, endChild). A write to the container's own fields (an
  // empty path) is covered only by a rule over all of its children.
  uint32_t firstChild = 0;
  uint32_t endChild = std::numeric_limits<uint32_t>::max();
  Writers writers = Writers::MEMBERS;
  uint64_t owner = 0;               // Writers::OWNER
  std::vector<std::string> fields;  // the field names it may write
  // Every component of a vector value is finite and at most this far from
  // zero (infinity: only finite).
  float positionBound = std::numeric_limits<float>::infinity();
  // A string field holds at most this many values after a write. Text
  // writes (any other field type) are refused where this is set: their
  // count is not known before they are parsed.
  uint32_t maxValues = std::numeric_limits<uint32_t>::max();
  // Every string value, and a value written as text, has at most this many
  // bytes.
  uint32_t maxBytes = kDefaultMaxValueBytes;
  // Every string value, and a value written as text, must pass this too
  // (null: any). Called on the network thread: it may touch nothing but
  // its argument.
  bool (*accepts)(const char *text, size_t length) = nullptr;

  bool coversAll() const {
    return firstChild == 0 && endChild == std::numeric_limits<uint32_t>::max();
  }
};

// A legitimate program sends a handful of commit callbacks in a run (the
// program: one start); this leaves far more room than that and still keeps
// a flood from filling every computer's order with callbacks, each of which
// ends a process() call.
constexpr double kCallbackBurst = 40;
constexpr double kCallbacksPerSecond = 10;
// A source whose transactions are refused this often within
// kRefusalWindow is dropped.
constexpr int kRefusalsBeforeDrop = 10;
constexpr auto kRefusalWindow = std::chrono::seconds(30);
// A source dropped so is refused when it comes back within this time
// (by its id: a program whose transactions were refused resends them when
// it comes back, and would be dropped again at once).
constexpr auto kDroppedWait = std::chrono::seconds(60);

// The rules of one group, fixed once built; changes build a new table.
class RightsTable {
public:
  bool enforced = false;  // rights in use
  // By container: its rules sorted by firstChild, not overlapping.
  std::vector<std::vector<WriteRule>> byContainer;

  // Adds rule; false when it overlaps one of its container's rules or
  // covers nothing.
  bool add(const WriteRule &rule);
  // The rule that covers a write's address; null when none does.
  const WriteRule *find(const AddressView &a) const;
};

// Who sends a transaction, as the sequencer knows it from the connection
// it came on.
struct Source {
  uint64_t id = 0;
  bool member = true;  // false: an observer
};

// The application's thread writes, the network thread reads.
class SharedRights {
public:
  std::shared_ptr<const RightsTable> get() const {
    std::lock_guard<std::mutex> guard(lock);
    return table;
  }
  // Adds a rule (false: refused, see RightsTable::add) and puts the rights
  // in use.
  bool add(const WriteRule &rule);
  void enforce();

private:
  mutable std::mutex lock;
  std::shared_ptr<const RightsTable> table = std::make_shared<RightsTable>();
};

// The commit callbacks this process's application registered, by name.
void noteCallbackName(const std::string &name, bool registered);
bool callbackNameRegistered(std::string_view name);

// Checks one transaction's writes and values against table, reading it
// in place (what follows the writes, the recorded reads, is not looked
// at: every computer validates the whole before applying it). Returns an
// empty string when it may be ordered, or why not.
std::string refusalOf(const RightsTable &table, const Source &source,
                      const uint8_t *tx, size_t size);

// The sequencer's per-source bookkeeping: callback allowance and refusals.
class SourceLimits {
public:
  using Clock = std::chrono::steady_clock;
  // Takes one callback from source's allowance; false when it has none.
  bool takeCallback(uint64_t id, Clock::time_point now);
  // Counts a refusal; true when the source has now been refused too often
  // and is to be dropped (its count starts again).
  bool refused(uint64_t id, Clock::time_point now);
  void forget(uint64_t id) { sources.erase(id); }

private:
  struct State {
    double tokens = kCallbackBurst;
    Clock::time_point filled{};
    int refusals = 0;
    Clock::time_point firstRefusal{};
  };
  std::unordered_map<uint64_t, State> sources;
};

}  // namespace vnet
