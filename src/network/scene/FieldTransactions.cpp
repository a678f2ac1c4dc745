// Binds transactions to Coin fields: encodes the address and value of a
// write when it is recorded, and resolves and applies it on every computer
// when the group has ordered it.
#include "FieldTransactions.h"

#include <Inventor/fields/SoFieldContainer.h>
#include <Inventor/fields/SoFieldData.h>
#include <Inventor/fields/SoMFNode.h>
#include <Inventor/fields/SoMFString.h>
#include <Inventor/fields/SoSFNode.h>
#include <Inventor/fields/SoSFVec3f.h>
#include <Inventor/misc/SoChildList.h>
#include <Inventor/nodes/SoNode.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "transport/Diagnostics.h"
#include "scene/NetworkP.h"
#include "scene/QuietWrites.h"
#include "SoNetwork.h"

namespace {

// Room for the longest address: container, path length, path, name.
constexpr size_t kMaxAddressBytes = 5 + 1 + 5 * vnet::kMaxPathLength + 1 + 255;

uint8_t *putVarint(uint8_t *p, uint32_t v) {
  while (v >= 0x80) {
    *p++ = uint8_t(v) | 0x80;
    v >>= 7;
  }
  *p++ = uint8_t(v);
  return p;
}

// Encodes the address of a field (container, path, field name) into buffer,
// which has room for kMaxAddressBytes; returns its length, 0 when the write
// is refused. Built on the stack and appended at once: a simulation records
// one such address per particle and tick.
size_t encodeAddress(uint8_t *buffer, SbTransactionP *t, SoField &field,
                     SoNode *container, const SbIntList &path) {
  int index = t->group->findInDict(container);
  if (index < 0) {
    vnet::report("Transaction write ignored: the container is not registered "
                 "with the distribution group.");
    return 0;
  }
  SoFieldContainer *owner = field.getContainer();
  // A simulation writes the same field of many nodes of one type: try the
  // field index found last time before searching.
  static const SoFieldData *lastData = nullptr;
  static int lastIndex = -1;
  const SoFieldData *data = owner ? owner->getFieldData() : nullptr;
  int fieldIndex;
  if (data && data == lastData && lastIndex < data->getNumFields() &&
      data->getField(owner, lastIndex) == &field) {
    fieldIndex = lastIndex;
  } else {
    fieldIndex = data ? data->getIndex(owner, &field) : -1;
    if (fieldIndex < 0) {
      vnet::report("Transaction write ignored: the field belongs to no node.");
      return 0;
    }
    lastData = data;
    lastIndex = fieldIndex;
  }
  const SbName &name = data->getFieldName(fieldIndex);
  size_t nameLength = size_t(name.getLength());
  if (path.getLength() > int(vnet::kMaxPathLength) || nameLength == 0 ||
      nameLength > 255) {
    vnet::report("Transaction write ignored: path or field name too long.");
    return 0;
  }
  for (int i = 0; i < path.getLength(); ++i)
    if (path[i] < 0) {
      vnet::report("Transaction write ignored: negative child index in path.");
      return 0;
    }
  uint8_t *p = putVarint(buffer, uint32_t(index));
  *p++ = uint8_t(path.getLength());
  for (int i = 0; i < path.getLength(); ++i) p = putVarint(p, uint32_t(path[i]));
  *p++ = uint8_t(nameLength);
  std::memcpy(p, name.getString(), nameLength);
  return size_t(p - buffer) + nameLength;
}

// Appends the address of a field to out.
bool encodeAddress(std::vector<uint8_t> &out, SbTransactionP *t, SoField &field,
                   SoNode *container, const SbIntList &path) {
  uint8_t buffer[kMaxAddressBytes];
  const size_t size = encodeAddress(buffer, t, field, container, path);
  if (size == 0) return false;
  out.insert(out.end(), buffer, buffer + size);
  return true;
}

// Starts a write: its address and value type.
bool encodeAddress(SbTransaction *transaction, SoField &field,
                   SoNode *container, const SbIntList &path,
                   vnet::ValueType type) {
  if (!transaction) return false;
  SbTransactionP *t = transaction->getPrivate();
  if (!encodeAddress(t->writes, t, field, container, path)) return false;
  t->writes.push_back(type);
  ++t->writeCount;
  return true;
}

// Records a read. When reads are checked it travels with the transaction,
// with how far this computer had followed the group's order.
void recordRead(SoField &field, SbTransaction *transaction, SoNode *container,
                const SbIntList &path) {
  if (!transaction) return;
  SbTransactionP *t = transaction->getPrivate();
  if (!vnet::verifyReads()) {
    ++t->readCount;
    return;
  }
  if (!encodeAddress(t->reads, t, field, container, path)) return;
  vnet::WireWriter(t->reads).u64(t->group->getPrivate()->orderPosition);
  ++t->readCount;
}

SoField *findField(SoNode *node, std::string_view name) {
  const SoFieldData *data = node->getFieldData();
  if (!data) return nullptr;
  int n = data->getNumFields();
  for (int i = 0; i < n; ++i) {
    const SbName &candidate = data->getFieldName(i);
    if (candidate.getLength() == int(name.size()) &&
        std::memcmp(candidate.getString(), name.data(), name.size()) == 0)
      return data->getField(node, i);
  }
  return nullptr;
}

std::string describePath(const vnet::WriteView &w) {
  std::string text = "[";
  for (uint32_t i = 0; i < w.pathLength; ++i) {
    if (i) text += ' ';
    text += std::to_string(w.path[i]);
  }
  return text + "]";
}

}  // namespace

void transactionRead(SoField &field, int, SbTransaction *transaction,
                     SoNode *container, const SbIntList &path, int) {
  recordRead(field, transaction, container, path);
}

void transactionNotifyRead(SoField &field, int, SbTransaction *transaction,
                           SoNode *container, const SbIntList &path, int) {
  recordRead(field, transaction, container, path);
}

void transactionWrite(SoSFVec3f &field, const SbVec3f &value,
                      SbTransaction *transaction, SoNode *container,
                      const SbIntList &path) {
  if (!transaction) return;
  SbTransactionP *t = transaction->getPrivate();
  // Address, type and the three floats little-endian, appended at once.
  uint8_t buffer[kMaxAddressBytes + 13];
  size_t size = encodeAddress(buffer, t, field, container, path);
  if (size == 0) return;
  buffer[size++] = vnet::VALUE_VEC3F;
  for (int k = 0; k < 3; ++k) {
    uint32_t bits;
    std::memcpy(&bits, &value[k], 4);
    for (int i = 0; i < 4; ++i) buffer[size++] = uint8_t(bits >> (8 * i));
  }
  t->writes.insert(t->writes.end(), buffer, buffer + size);
  ++t->writeCount;
  t->vectorWrites.emplace_back(&field, value);
}

void transactionWrite(SoMFString &field, int start, int num,
                      const SbString *values, SbTransaction *transaction,
                      SoNode *container, const SbIntList &path) {
  if (start < 0 || num < 0 || (num > 0 && !values)) {
    vnet::report("Transaction write ignored: bad string range.");
    return;
  }
  size_t bytes = 0;
  for (int i = 0; i < num; ++i) bytes += size_t(values[i].getLength());
  if (uint32_t(num) > vnet::kMaxStringsPerWrite || bytes > vnet::kMaxWriteTextBytes) {
    vnet::report("Transaction write ignored: " + std::to_string(num) +
                 " strings of " + std::to_string(bytes) +
                 " bytes are too large (at most " +
                 std::to_string(vnet::kMaxStringsPerWrite) + " strings, " +
                 std::to_string(vnet::kMaxWriteTextBytes) + " bytes).");
    return;
  }
  if (!encodeAddress(transaction, field, container, path, vnet::VALUE_MFSTRING))
    return;
  vnet::WireWriter w(transaction->getPrivate()->writes);
  w.varint(uint32_t(start));
  w.varint(uint32_t(num));
  for (int i = 0; i < num; ++i)
    w.string(std::string_view(values[i].getString(),
                              size_t(values[i].getLength())));
}

void transactionWrite(SoField &field, const SbString &valueText,
                      SbTransaction *transaction, SoNode *container,
                      const SbIntList &path) {
  if (size_t(valueText.getLength()) > vnet::kMaxWriteTextBytes) {
    vnet::report("Transaction write ignored: a value text of " +
                 std::to_string(valueText.getLength()) + " bytes is too large (at most " +
                 std::to_string(vnet::kMaxWriteTextBytes) + ").");
    return;
  }
  if (!encodeAddress(transaction, field, container, path, vnet::VALUE_TEXT))
    return;
  vnet::WireWriter w(transaction->getPrivate()->writes);
  w.string(std::string_view(valueText.getString(),
                            size_t(valueText.getLength())));
}

SbVec3f getCveValue(const SoSFVec3f &field, int, int) {
  SbVec3f value;
  if (SoNetwork::getDefaultDistributionGroup()->getPrivate()->pendingVector(
          &field, value))
    return value;
  return field.getValue();
}

bool SoDistributionGroupP::pendingVector(const SoField *field, SbVec3f &value) {
  if (pendingWrites.empty()) return false;
  const Pending *pending = pendingWrites.find(field);
  if (!pending) return false;
  if (pending->sequence > appliedOwnCount) {
    value = pending->value;
    return true;
  }
  // Applied: the entry stays for the field's next write (process() sweeps
  // such entries out once there are many).
  return false;
}

void SoDistributionGroupP::sweepPendingWrites() {
  const size_t before = pendingWrites.size();
  if (before < pendingSweepSize) return;
  pendingWrites.dropApplied(appliedOwnCount);
  // The fields written in turn (a simulation's every particle) stay: the
  // next sweep waits until the table has doubled beyond them.
  pendingSweepSize = std::max<size_t>(kMinPendingSweep, 2 * before);
}

void SoDistributionGroupP::PendingTable::set(const SoField *field,
                                             const SbVec3f &value,
                                             uint64_t sequence) {
  // At most half full, so a free slot always ends a search.
  if (2 * (count + 1) > slots.size()) grow(std::max<size_t>(256, 2 * slots.size()));
  const size_t mask = slots.size() - 1;
  for (size_t i = slotOf(field);; i = (i + 1) & mask) {
    Slot &slot = slots[i];
    if (slot.field == field) {
      slot.pending = Pending{value, sequence};
      return;
    }
    if (!slot.field) {
      slot.field = field;
      slot.pending = Pending{value, sequence};
      ++count;
      return;
    }
  }
}

const SoDistributionGroupP::Pending *
SoDistributionGroupP::PendingTable::find(const SoField *field) const {
  if (slots.empty()) return nullptr;
  const size_t mask = slots.size() - 1;
  for (size_t i = slotOf(field);; i = (i + 1) & mask) {
    const Slot &slot = slots[i];
    if (slot.field == field) return &slot.pending;
    if (!slot.field) return nullptr;
  }
}

void SoDistributionGroupP::PendingTable::dropApplied(uint64_t applied) {
  // In place, at the same size: the fields written in turn come back.
  std::vector<Slot> kept;
  for (const Slot &slot : slots)
    if (slot.field && slot.pending.sequence > applied) kept.push_back(slot);
  std::fill(slots.begin(), slots.end(), Slot());
  count = 0;
  for (const Slot &slot : kept)
    set(slot.field, slot.pending.value, slot.pending.sequence);
}

void SoDistributionGroupP::PendingTable::grow(size_t capacity) {
  std::vector<Slot> old(capacity);
  old.swap(slots);
  count = 0;
  for (const Slot &slot : old)
    if (slot.field) set(slot.field, slot.pending.value, slot.pending.sequence);
}

namespace vnet {

SbVec3f vectorOf(const WriteView &w) {
  WireReader r(w.value, 12);
  float x, y, z;
  r.f32(x);
  r.f32(y);
  r.f32(z);
  return SbVec3f(x, y, z);
}

std::vector<SbString> stringsOf(const WriteView &w) {
  WireReader r(w.value, w.valueSize);
  std::vector<SbString> values(w.count);
  for (uint32_t k = 0; k < w.count; ++k) {
    std::string_view s;
    r.string(s);
    values[k] = SbString(std::string(s).c_str());
  }
  return values;
}

}  // namespace vnet

// --- resolved addresses under batched containers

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

SoDistributionGroupP::ResolvedAddress *
SoDistributionGroupP::cachedEntry(const vnet::WriteView &w) {
  if (w.pathLength == 0 || w.container >= addressCaches.size()) return nullptr;
  AddressCache &cache = addressCaches[w.container];
  if (w.path[0] >= cache.byFirstStep.size()) return nullptr;
  ResolvedAddress &entry = cache.byFirstStep[w.path[0]];
  if (!entry.field || entry.length != w.bytes.size() ||
      !sameBytes(entry.bytes, w.bytes.data(), entry.length))
    return nullptr;
  return &entry;
}

SoField *SoDistributionGroupP::cachedField(const vnet::WriteView &w,
                                           bool &vector) {
  const ResolvedAddress *entry = cachedEntry(w);
  if (!entry) return nullptr;
  vector = entry->vector;
  return entry->field;
}

void SoDistributionGroupP::cacheField(const vnet::WriteView &w, SoField *field,
                                      SoNode *node) {
  if (w.pathLength == 0 || w.bytes.size() > kMaxCachedAddress ||
      w.container >= addressCaches.size())
    return;
  AddressCache &cache = addressCaches[w.container];
  if (!cache.watch) return;
  // path[0] was a child index of the container: the table is never longer
  // than the container's list of children, and is made that long at once
  // (a simulation writes below each of them in turn).
  if (w.path[0] >= cache.byFirstStep.size()) {
    const SoChildList *children = dict[w.container]->getChildren();
    const size_t all = children ? size_t(children->getLength()) : 0;
    cache.byFirstStep.resize(std::max<size_t>(w.path[0] + 1, all));
  }
  ResolvedAddress &entry = cache.byFirstStep[w.path[0]];
  node->ref();
  keepNoted(entry);
  if (entry.node) entry.node->unref();
  static const SoType vec3fType = SoSFVec3f::getClassTypeId();
  entry.field = field;
  entry.node = node;
  entry.vector = field->isOfType(vec3fType) && vnet::isPosition(field);
  entry.noted = false;
  entry.length = uint8_t(w.bytes.size());
  std::memcpy(entry.bytes, w.bytes.data(), w.bytes.size());
}

void SoDistributionGroupP::dropAddressCache(size_t container) {
  if (container >= addressCaches.size()) return;
  std::vector<ResolvedAddress> entries;
  entries.swap(addressCaches[container].byFirstStep);
  for (ResolvedAddress &entry : entries) {
    keepNoted(entry);
    if (entry.node) entry.node->unref();
  }
}

void SoDistributionGroupP::noteInEntry(ResolvedAddress &entry) {
  entry.noted = true;
  // Noted before under its address in the table, if ever: once is enough.
  if (!replicated.empty()) replicated.erase(entry.field);
}

void SoDistributionGroupP::keepNoted(ResolvedAddress &entry) {
  if (!entry.field || !entry.noted) return;
  auto kept = replicated.try_emplace(entry.field);
  if (kept.second) kept.first->second.assign(entry.bytes, entry.length);
  entry.noted = false;
}

void SoDistributionGroupP::watchStructure(size_t container, bool on) {
  if (on && container >= dict.size()) return;
  if (addressCaches.size() <= container) {
    if (!on) return;
    addressCaches.resize(container + 1);
  }
  AddressCache &cache = addressCaches[container];
  if (on == bool(cache.watch)) return;
  dropAddressCache(container);
  if (!on) {
    cache.watch.reset();
    return;
  }
  cache.watch.reset(new StructureWatch{this, container, SoNodeSensor()});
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
void SoDistributionGroupP::structureChanged(void *data, SoSensor *) {
  StructureWatch *watch = static_cast<StructureWatch *>(data);
  SoDistributionGroupP *self = watch->owner;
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
  self->dropAddressCache(watch->container);
}


// A variable-length number of at most 32 bits, as the encoder writes it;
// false when it runs past end or is longer. p moves past it.
static bool readShortVarint(const uint8_t *&p, const uint8_t *end, uint32_t &value) {
  value = 0;
  for (int shift = 0;; shift += 7) {
    if (shift > 28 || p == end) return false;
    const uint8_t b = *p++;
    value |= uint32_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
}

bool SoDistributionGroupP::applyCachedVector(bool own, const uint8_t *data,
                                             size_t size) {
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
  if (container >= addressCaches.size() || !quiet.isBatched(container)) return false;
  AddressCache &cache = addressCaches[container];
  if (first >= cache.byFirstStep.size()) return false;
  ResolvedAddress &entry = cache.byFirstStep[first];
  // The entry's bytes are a whole address that decoded before; equal bytes
  // here are that address, and the value follows them.
  const uint8_t *address = data + 2;
  if (!entry.field || !entry.vector ||
      size != 2 + size_t(entry.length) + 13 ||
      address[entry.length] != vnet::VALUE_VEC3F ||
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
  if (!entry.noted) noteInEntry(entry);
  if (!own) ++appliedRemoteWrites;
  return true;
}

bool SoDistributionGroupP::applyTransaction(uint64_t origin,
                                            uint32_t originIndex,
                                            const uint8_t *data, size_t size) {
  static const SoType vec3fType = SoSFVec3f::getClassTypeId();
  static const SoType mfStringType = SoMFString::getClassTypeId();
  bool own = origin == SoNetwork::getThisComputer()->getId();
  if (size == 0) {
    if (own)
      vnet::report("Transaction aborted: a field it read was changed by "
                   "another computer first.");
    return false;
  }

  // A position under a batched container, at an address resolved before.
  if (applyCachedVector(own, data, size)) return true;

  std::string_view callback;
  std::string error;
  if (!vnet::decodeTransaction(data, size, callback, scratchWrites, error)) {
    vnet::report("Dropped a transaction from computer " +
                 std::to_string(originIndex) + ": " + error + ".");
    return false;
  }

  // Resolve every write before applying any, so a bad one drops the whole.
  scratchFields.clear();
  scratchParsed.assign(scratchWrites.size(), nullptr);
  for (size_t i = 0; i < scratchWrites.size() && error.empty(); ++i) {
    const vnet::WriteView &w = scratchWrites[i];
    if (w.container >= dict.size()) {
      error = "no container " + std::to_string(w.container) +
              " is registered here";
      break;
    }
    bool vector = false;  // a resolved address names a position
    SoField *field = cachedField(w, vector);
    SoNode *resolved = nullptr;  // the field's node, when found by a walk
    if (!field) {
      SoNode *node = dict[w.container];
      for (uint32_t k = 0; k < w.pathLength; ++k) {
        SoChildList *children = node->getChildren();
        if (!children || int(w.path[k]) >= children->getLength()) {
          error = "path " + describePath(w) + " of container " +
                  std::to_string(w.container) + " leads nowhere";
          break;
        }
        node = (*children)[int(w.path[k])];
      }
      if (!error.empty()) break;
      field = findField(node, w.fieldName);
      if (!field) {
        error = "no field '" + std::string(w.fieldName) + "' in the " +
                node->getTypeId().getName().getString() + " at path " +
                describePath(w);
        break;
      }
      resolved = node;
    }
    switch (w.valueType) {
    case vnet::VALUE_VEC3F:
      if (!vector && !field->isOfType(vec3fType))
        error = "field '" + std::string(w.fieldName) + "' is a " +
                field->getTypeId().getName().getString() + ", not an SoSFVec3f";
      break;
    case vnet::VALUE_MFSTRING:
      if (!field->isOfType(mfStringType))
        error = "field '" + std::string(w.fieldName) + "' is a " +
                field->getTypeId().getName().getString() + ", not an SoMFString";
      else if (int(w.start) > static_cast<SoMFString *>(field)->getNum())
        error = "string index " + std::to_string(w.start) +
                " is past the end of field '" + std::string(w.fieldName) + "'";
      break;
    case vnet::VALUE_TEXT: {
      SoField *parsed =
          static_cast<SoField *>(field->getTypeId().createInstance());
      std::string text(reinterpret_cast<const char *>(w.value), w.valueSize);
      if (!parsed || !parsed->set(text.c_str())) {
        delete parsed;
        error = "value text does not fit field '" + std::string(w.fieldName) +
                "'";
      } else {
        scratchParsed[i] = parsed;
      }
      break;
    }
    }
    if (resolved && error.empty()) cacheField(w, field, resolved);
    scratchFields.push_back(field);
  }
  if (!error.empty()) {
    for (SoField *parsed : scratchParsed) delete parsed;
    vnet::report("Dropped a transaction from computer " +
                 std::to_string(originIndex) + ": " + error + ".");
    return false;
  }

  for (size_t i = 0; i < scratchWrites.size(); ++i) {
    const vnet::WriteView &w = scratchWrites[i];
    SoField *field = scratchFields[i];
    // A position under a batched container goes without notification
    // (QuietWrites.h); everything else notifies.
    if (w.valueType == vnet::VALUE_VEC3F && quiet.isQuiet(w.container, field)) {
      quiet.setPosition(w.container, *static_cast<SoSFVec3f *>(field), vnet::vectorOf(w));
      continue;
    }
    switch (w.valueType) {
    case vnet::VALUE_VEC3F:
      static_cast<SoSFVec3f *>(field)->setValue(vnet::vectorOf(w));
      break;
    case vnet::VALUE_MFSTRING: {
      const std::vector<SbString> values = vnet::stringsOf(w);
      if (w.count)
        static_cast<SoMFString *>(field)->setValues(int(w.start), int(w.count),
                                                    values.data());
      break;
    }
    case vnet::VALUE_TEXT:
      field->copyFrom(*scratchParsed[i]);
      delete scratchParsed[i];
      break;
    }
  }

  if (!own) appliedRemoteWrites += int64_t(scratchWrites.size());
  noteReplicated();

  if (!callback.empty()) {
    if (callback == closingCallback && !admissionClosedHere) {
      admissionClosedHere = true;
      closedGroupIds.clear();
      for (int i = 0; i < pub->computer.getLength(); ++i)
        closedGroupIds.push_back(pub->computer[i]->getId());
    }
    auto &registry = vnet::callbackRegistry();
    auto it = registry.find(std::string(callback));
    if (it != registry.end()) {
      if (!committedView) committedView = new SbTransaction(pub);
      callbackRan = true;
      it->second.callback(committedView, committedView, it->second.userData,
                          originIndex);
    }
  }
  return true;
}
