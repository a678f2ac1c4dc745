// Which fields are replicated: every field an applied transaction or a
// snapshot has written, with its encoded address (container, path, field
// name), for the snapshots taken for observers. The pointer is only a quick
// key: a snapshot finds each field again by its address. A field whose
// address the resolved-address cache holds is noted in its entry instead
// (ResolvedAddresses), and comes back here when the entry goes.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

class SoField;

namespace vnet {

class ReplicatedFields {
public:
  // Keeps field at address, unless it is kept already.
  void note(const SoField *field, std::string_view address) {
    auto entry = fields.try_emplace(field);
    if (entry.second) entry.first->second.assign(address);
  }
  // field is noted elsewhere now.
  void forget(const SoField *field) {
    if (!fields.empty()) fields.erase(field);
  }
  // The containers the addresses name are gone.
  void clear() { fields.clear(); }
  // Calls keep(std::string_view address) for each field; the field goes
  // when keep returns false. Returns how many went.
  template <typename F> size_t keepIf(F &&keep) {
    size_t dropped = 0;
    for (auto it = fields.begin(); it != fields.end();) {
      if (keep(std::string_view(it->second))) {
        ++it;
      } else {
        it = fields.erase(it);
        ++dropped;
      }
    }
    return dropped;
  }

private:
  std::unordered_map<const SoField *, std::string> fields;
};

}  // namespace vnet
