// Addresses resolved under batched containers, so that a write there is a
// lookup instead of a walk through scattered nodes. One entry per first
// path step (a particle), holding the last address resolved below it; each
// entry keeps a reference to the field's node. A container's entries go
// when the structure below it changes, which its sensor hears. A field
// written at a resolved address is noted as replicated in its entry (no
// allocation per write) and goes back to ReplicatedFields when the entry
// goes or takes another address.
#pragma once

#include <Inventor/sensors/SoNodeSensor.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "wire/Wire.h"

class SoField;
class SoNode;
class SoSensor;

namespace vnet {

class QuietWrites;
class ReplicatedFields;

class ResolvedAddresses {
public:
  struct Entry {
    SoField *field = nullptr;  // null: empty
    SoNode *node = nullptr;    // owns field; referenced
    uint8_t length = 0;        // of the encoded address
    bool vector = false;       // field is an SoSFVec3f position
    bool noted = false;        // field is among the replicated ones, noted
                               // here instead of in ReplicatedFields
    char bytes[45];            // the encoded address
  };
  static constexpr size_t kMaxAddress = sizeof(Entry::bytes);

  // dict: the registered containers, by index.
  ResolvedAddresses(const std::vector<SoNode *> &dict, QuietWrites &quiet,
                    ReplicatedFields &replicated)
      : dict(dict), quiet(quiet), replicated(replicated) {}
  ~ResolvedAddresses() { unwatchAll(); }
  ResolvedAddresses(const ResolvedAddresses &) = delete;
  ResolvedAddresses &operator=(const ResolvedAddresses &) = delete;

  // Starts (on) or stops caching under a registered container.
  void watch(size_t container, bool on);
  // Stops everywhere; before the containers go.
  void unwatchAll();

  // The entry of w's address, or null.
  Entry *find(const WriteView &w);
  // The field at w's address, or null; vector: it is a position.
  SoField *field(const WriteView &w, bool &vector) {
    const Entry *entry = find(w);
    if (!entry) return nullptr;
    vector = entry->vector;
    return entry->field;
  }
  // w's address was resolved to field of node by a walk.
  void keep(const WriteView &w, SoField *field, SoNode *node);

  // Applies a transaction that is one position write at a resolved
  // address, without decoding it in full (quietly: the container is
  // batched); false when it is not one (the full decoder then takes it).
  bool applyVector(const uint8_t *data, size_t size);

  // Notes the fields just written (fields[i] at writes[i]'s address) as
  // replicated: in their entry when they have one, else in ReplicatedFields.
  void noteWritten(const std::vector<WriteView> &writes, const std::vector<SoField *> &fields);
  // Calls visit(SoField *, std::string_view address) for every field
  // noted in an entry.
  template <typename F> void forEachNoted(F &&visit) const {
    for (const Cache &cache : caches)
      for (const Entry &entry : cache.byFirstStep)
        if (entry.field && entry.noted)
          visit(entry.field, std::string_view(entry.bytes, entry.length));
  }

private:
  struct Watch {
    ResolvedAddresses *owner;
    size_t container;
    SoNodeSensor sensor;  // immediate, on the container
  };
  struct Cache {
    std::vector<Entry> byFirstStep;
    std::unique_ptr<Watch> watch;  // null: nothing is cached
  };
  void drop(size_t container);
  void note(Entry &entry);
  // Moves an entry's note into ReplicatedFields when it goes or takes
  // another address.
  void keepNoted(Entry &entry);
  static void structureChanged(void *data, SoSensor *sensor);

  const std::vector<SoNode *> &dict;
  QuietWrites &quiet;
  ReplicatedFields &replicated;
  std::vector<Cache> caches;  // per dict entry; shorter at the end
};

}  // namespace vnet
