// The resolved-address cache under batched containers (ResolvedAddresses.h):
// each address is walked once and its field kept until the structure below
// the container changes, so that a simulation's position write is a
// lookup, and the fast apply of such a write.
#include <Inventor/fields/SoFieldContainer.h>
#include <Inventor/fields/SoFieldData.h>
#include <Inventor/fields/SoMFNode.h>
#include <Inventor/fields/SoMFString.h>
#include <Inventor/fields/SoSFNode.h>
#include <Inventor/fields/SoSFVec3f.h>
#include <Inventor/misc/SoChildList.h>
#include <Inventor/nodes/SoNode.h>

#include <algorithm>
#include <cstring>

#include "scene/QuietWrites.h"
#include "scene/ReplicatedFields.h"
#include "scene/ResolvedAddresses.h"

namespace vnet {

namespace {

// Equal bytes; inline, since an address is a few dozen bytes.
bool sameBytes(const char *a, const char *b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return false;
  }
  for (; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace

ResolvedAddresses::Entry *ResolvedAddresses::find(const WriteView &w) {
  if (w.pathLength == 0 || w.container >= caches.size()) return nullptr;
  Cache &cache = caches[w.container];
  if (w.path[0] >= cache.byFirstStep.size()) return nullptr;
  Entry &entry = cache.byFirstStep[w.path[0]];
  if (!entry.field || entry.length != w.bytes.size() ||
      !sameBytes(entry.bytes, w.bytes.data(), entry.length))
    return nullptr;
  return &entry;
}

void ResolvedAddresses::keep(const WriteView &w, SoField *field, SoNode *node) {
  if (w.pathLength == 0 || w.bytes.size() > kMaxAddress || w.container >= caches.size())
    return;
  Cache &cache = caches[w.container];
  if (!cache.watch) return;
  // path[0] was a child index of the container: the table is never longer
  // than the container's list of children, and is made that long at once
  // (a simulation writes below each of them in turn).
  if (w.path[0] >= cache.byFirstStep.size()) {
    const SoChildList *children = dict[w.container]->getChildren();
    const size_t all = children ? size_t(children->getLength()) : 0;
    cache.byFirstStep.resize(std::max<size_t>(w.path[0] + 1, all));
  }
  Entry &entry = cache.byFirstStep[w.path[0]];
  node->ref();
  keepNoted(entry);
  if (entry.node) entry.node->unref();
  static const SoType vec3fType = SoSFVec3f::getClassTypeId();
  entry.field = field;
  entry.node = node;
  entry.vector = field->isOfType(vec3fType) && isPosition(field);
  entry.noted = false;
  entry.length = uint8_t(w.bytes.size());
  std::memcpy(entry.bytes, w.bytes.data(), w.bytes.size());
}

void ResolvedAddresses::drop(size_t container) {
  if (container >= caches.size()) return;
  std::vector<Entry> entries;
  entries.swap(caches[container].byFirstStep);
  for (Entry &entry : entries) {
    keepNoted(entry);
    if (entry.node) entry.node->unref();
  }
}

void ResolvedAddresses::note(Entry &entry) {
  entry.noted = true;
  // Noted before under its address in the table, if ever: once is enough.
  replicated.forget(entry.field);
}

void ResolvedAddresses::keepNoted(Entry &entry) {
  if (!entry.field || !entry.noted) return;
  replicated.note(entry.field, std::string_view(entry.bytes, entry.length));
  entry.noted = false;
}

void ResolvedAddresses::noteWritten(const std::vector<WriteView> &writes,
                                    const std::vector<SoField *> &fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    // A resolved address says whether its field was noted already: one
    // look into the table of replicated fields per address, not per write.
    Entry *cached = find(writes[i]);
    if (cached && cached->field == fields[i]) {
      if (!cached->noted) note(*cached);
      continue;
    }
    replicated.note(fields[i], writes[i].bytes);
  }
}

void ResolvedAddresses::unwatchAll() {
  for (size_t i = 0; i < caches.size(); ++i) watch(i, false);
}

void ResolvedAddresses::watch(size_t container, bool on) {
  if (on && container >= dict.size()) return;
  if (caches.size() <= container) {
    if (!on) return;
    caches.resize(container + 1);
  }
  Cache &cache = caches[container];
  if (on == bool(cache.watch)) return;
  drop(container);
  if (!on) {
    cache.watch.reset();
    return;
  }
  cache.watch.reset(new Watch{this, container, SoNodeSensor()});
  cache.watch->sensor.setFunction(structureChanged);
  cache.watch->sensor.setData(cache.watch.get());
  cache.watch->sensor.setPriority(0);  // before anything else can write
  cache.watch->sensor.attach(dict[container]);
}

// A notification reached a batched container. Children added, removed or
// replaced anywhere below it (or a change of unknown kind) may send a path
// elsewhere: its resolved addresses go. A field's new value, or a touch of
// the container itself (as process() gives it), leaves every path as it was.
// A structural change made while the container's own notification is
// switched off is not heard; setBatchedNotify() asks for none.
void ResolvedAddresses::structureChanged(void *data, SoSensor *) {
  Watch *watch = static_cast<Watch *>(data);
  ResolvedAddresses *self = watch->owner;
  const SoNodeSensor &sensor = watch->sensor;
  switch (sensor.getTriggerOperationType()) {
  case SoNotRec::FIELD_UPDATE: {
    // Node fields can hold children (node kits): not a plain value.
    static const SoType sfNode = SoSFNode::getClassTypeId();
    static const SoType mfNode = SoMFNode::getClassTypeId();
    const SoField *field = sensor.getTriggerField();
    if (field && !field->isOfType(sfNode) && !field->isOfType(mfNode)) return;
    break;
  }
  case SoNotRec::UNSPECIFIED:
    if (watch->container < self->dict.size() &&
        sensor.getTriggerNode() == self->dict[watch->container])
      return;
    break;
  default:
    break;
  }
  self->drop(watch->container);
}


namespace {

// A variable-length number of at most 32 bits, as the encoder writes it;
// false when it runs past end or is longer. p moves past it.
bool readShortVarint(const uint8_t *&p, const uint8_t *end, uint32_t &value) {
  value = 0;
  for (int shift = 0;; shift += 7) {
    if (shift > 28 || p == end) return false;
    const uint8_t b = *p++;
    value |= uint32_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
}

}  // namespace

bool ResolvedAddresses::applyVector(const uint8_t *data, size_t size) {
  // The shape of a simulation's position: no callback, one write, an
  // address of at least one step, a vector. Anything else takes the full
  // decoder.
  if (size < 2 + 4 + 13 || data[0] != 0 || data[1] != 1) return false;
  const uint8_t *p = data + 2;
  const uint8_t *const end = data + size;
  uint32_t container = 0;
  if (!readShortVarint(p, end, container)) return false;
  if (p == end || *p == 0) return false;  // path length
  ++p;
  uint32_t first = 0;
  if (!readShortVarint(p, end, first)) return false;
  if (container >= caches.size() || !quiet.isBatched(container)) return false;
  Cache &cache = caches[container];
  if (first >= cache.byFirstStep.size()) return false;
  Entry &entry = cache.byFirstStep[first];
  // The entry's bytes are a whole address that decoded before; equal bytes
  // here are that address, and the value follows them.
  const uint8_t *address = data + 2;
  if (!entry.field || !entry.vector ||
      size != 2 + size_t(entry.length) + 13 ||
      address[entry.length] != VALUE_VEC3F ||
      !sameBytes(entry.bytes, reinterpret_cast<const char *>(address),
                 entry.length))
    return false;
  const uint8_t *v = address + entry.length + 1;
  float xyz[3];
  for (int k = 0; k < 3; ++k) {
    const uint32_t bits = uint32_t(v[4 * k]) | uint32_t(v[4 * k + 1]) << 8 |
                          uint32_t(v[4 * k + 2]) << 16 |
                          uint32_t(v[4 * k + 3]) << 24;
    std::memcpy(&xyz[k], &bits, 4);
  }
  quiet.setPosition(container, *static_cast<SoSFVec3f *>(entry.field),
                    SbVec3f(xyz[0], xyz[1], xyz[2]));
  if (!entry.noted) note(entry);
  return true;
}

}  // namespace vnet
