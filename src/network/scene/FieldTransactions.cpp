// Recording transactions: encodes the address (registered container, child
// path, field name) and value of each write, and each read, when the
// application records it. Applying them once ordered is OrderApplier.cpp.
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
#include "wire/PeerInput.h"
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
  if (path.getLength() > int(vnet::kMaxPathLength) ||
      !vnet::isPlainName(std::string_view(name.getString(), nameLength))) {
    // Peers refuse any other name (PeerInput.h).
    vnet::report("Transaction write ignored: path too long or field name not plain.");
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
  vnet::WireWriter(t->reads).u64(t->group->getPrivate()->applier.position());
  ++t->readCount;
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
  if (SoNetwork::getDefaultDistributionGroup()->getPrivate()->outbox.pendingVector(
          &field, value))
    return value;
  return field.getValue();
}
