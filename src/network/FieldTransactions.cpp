// Binds transactions to Coin fields: encodes the address and value of a
// write when it is recorded, and resolves and applies it on every computer
// when the group has ordered it.
#include "FieldTransactions.h"

#include <Inventor/fields/SoFieldContainer.h>
#include <Inventor/fields/SoFieldData.h>
#include <Inventor/fields/SoMFString.h>
#include <Inventor/fields/SoSFVec3f.h>
#include <Inventor/misc/SoChildList.h>
#include <Inventor/nodes/SoNode.h>

#include <algorithm>
#include <cstdio>

#include "Diagnostics.h"
#include "NetworkP.h"
#include "SoNetwork.h"

namespace {

// Appends the address of a field (container, path, field name) to out.
bool encodeAddress(std::vector<uint8_t> &out, SbTransactionP *t, SoField &field,
                   SoNode *container, const SbIntList &path) {
  int index = t->group->findInDict(container);
  if (index < 0) {
    vnet::report("Transaction write ignored: the container is not registered "
                 "with the distribution group.");
    return false;
  }
  SoFieldContainer *owner = field.getContainer();
  // A simulation writes the same field of many nodes of one type: try the
  // field index found last time before searching.
  static const SoFieldData *lastData = nullptr;
  static int lastIndex = -1;
  SbName name;
  const SoFieldData *data = owner ? owner->getFieldData() : nullptr;
  if (data && data == lastData && lastIndex < data->getNumFields() &&
      data->getField(owner, lastIndex) == &field) {
    name = data->getFieldName(lastIndex);
  } else {
    int fieldIndex = data ? data->getIndex(owner, &field) : -1;
    if (fieldIndex < 0) {
      vnet::report("Transaction write ignored: the field belongs to no node.");
      return false;
    }
    lastData = data;
    lastIndex = fieldIndex;
    name = data->getFieldName(fieldIndex);
  }
  size_t nameLength = size_t(name.getLength());
  if (path.getLength() > int(vnet::kMaxPathLength) || nameLength == 0 ||
      nameLength > 255) {
    vnet::report("Transaction write ignored: path or field name too long.");
    return false;
  }
  for (int i = 0; i < path.getLength(); ++i)
    if (path[i] < 0) {
      vnet::report("Transaction write ignored: negative child index in path.");
      return false;
    }
  vnet::WireWriter w(out);
  w.varint(uint32_t(index));
  w.u8(uint8_t(path.getLength()));
  for (int i = 0; i < path.getLength(); ++i) w.varint(uint32_t(path[i]));
  w.u8(uint8_t(nameLength));
  w.bytes(name.getString(), nameLength);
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
  if (!encodeAddress(transaction, field, container, path, vnet::VALUE_VEC3F))
    return;
  SbTransactionP *t = transaction->getPrivate();
  vnet::WireWriter w(t->writes);
  w.f32(value[0]);
  w.f32(value[1]);
  w.f32(value[2]);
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
  auto it = pendingWrites.find(field);
  if (it == pendingWrites.end()) return false;
  if (it->second.sequence > appliedOwnCount) {
    value = it->second.value;
    return true;
  }
  pendingWrites.erase(it);
  return false;
}

void SoDistributionGroupP::notifyBatchedContainers() {
  for (size_t i = 0; i < batchedWritten.size(); ++i) {
    if (!batchedWritten[i]) continue;
    batchedWritten[i] = 0;
    if (i < dict.size()) dict[i]->touch();
  }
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
    SoField *field = findField(node, w.fieldName);
    if (!field) {
      error = "no field '" + std::string(w.fieldName) + "' in the " +
              node->getTypeId().getName().getString() + " at path " +
              describePath(w);
      break;
    }
    switch (w.valueType) {
    case vnet::VALUE_VEC3F:
      if (!field->isOfType(vec3fType))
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
    // A batched container is told once per process() instead.
    const bool batched =
        w.container < batchedNotify.size() && batchedNotify[w.container];
    const SbBool notifying = batched ? field->enableNotify(FALSE) : TRUE;
    switch (w.valueType) {
    case vnet::VALUE_VEC3F: {
      vnet::WireReader r(w.value, 12);
      float x, y, z;
      r.f32(x);
      r.f32(y);
      r.f32(z);
      static_cast<SoSFVec3f *>(field)->setValue(x, y, z);
      break;
    }
    case vnet::VALUE_MFSTRING: {
      SoMFString *strings = static_cast<SoMFString *>(field);
      vnet::WireReader r(w.value, w.valueSize);
      std::vector<SbString> values(w.count);
      for (uint32_t k = 0; k < w.count; ++k) {
        std::string_view s;
        r.string(s);
        values[k] = SbString(std::string(s).c_str());
      }
      if (w.count) strings->setValues(int(w.start), int(w.count), values.data());
      break;
    }
    case vnet::VALUE_TEXT:
      field->copyFrom(*scratchParsed[i]);
      delete scratchParsed[i];
      break;
    }
    if (batched) {
      field->enableNotify(notifying);
      if (batchedWritten.size() < batchedNotify.size())
        batchedWritten.resize(batchedNotify.size(), 0);
      batchedWritten[w.container] = 1;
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
