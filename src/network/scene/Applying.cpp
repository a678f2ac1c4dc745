// Applying an ordered transaction on every computer: every write is
// resolved first (a bad one drops the whole transaction alike everywhere),
// then the fields are set (positions under a batched container quietly,
// QuietWrites.h) and the commit callback runs.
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

#include "scene/NetworkP.h"
#include "scene/QuietWrites.h"
#include "transport/Diagnostics.h"
#include "SoNetwork.h"

namespace {

// Looks the field up by name among those the node's type declares, and returns null when the type
// has no field data or no such name. The name is a view with no terminating zero, so lengths are
// compared first and then exactly that many bytes: "point" does not match "points".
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

// Formats child indices for error lines: indices 3, 0 and 12 give "[3 0 12]", and a write to the
// container itself gives "[]".
std::string describePath(const vnet::WriteView &w) {
  std::string text = "[";
  for (uint32_t i = 0; i < w.pathLength; ++i) {
    if (i) text += ' ';
    text += std::to_string(w.path[i]);
  }
  return text + "]";
}

// Who sent a transaction, for a line: a member by its index, an observer
// (in no list) by its id.
std::string originName(uint64_t origin, uint32_t originIndex) {
  if (originIndex == 0xffffffffu) return "an observer (id " + std::to_string(origin) + ")";
  return "computer " + std::to_string(originIndex);
}

}  // namespace

namespace vnet {

// Reads 12 bytes without looking at valueSize, so it may only be called for a VALUE_VEC3F write
// that has been decoded successfully.
SbVec3f vectorOf(const WriteView &w) {
  WireReader r(w.value, 12);
  float x, y, z;
  r.f32(x);
  r.f32(y);
  r.f32(z);
  return SbVec3f(x, y, z);
}

// The start index and count are already in w, so the value bytes begin at the first string. Each
// view is copied into a std::string because SbString needs a terminating zero.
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

// Works in two passes: the first resolves and checks every write without touching the scene, the
// second sets the fields and cannot refuse anything. Returns true once the writes are applied,
// whether or not a commit callback ran, and false when the transaction changed nothing.
bool SoDistributionGroupP::applyTransaction(uint64_t origin,
                                            uint32_t originIndex,
                                            const uint8_t *data, size_t size) {
  static const SoType vec3fType = SoSFVec3f::getClassTypeId();
  static const SoType mfStringType = SoMFString::getClassTypeId();
  bool own = origin == SoNetwork::getThisComputer()->getId();
  // An empty entry stands for a transaction that was aborted when its turn in the order came.
  // Every computer skips it, and only the sender reports it.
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
    vnet::reportFrom(origin, "Dropped a transaction from " + originName(origin, originIndex) +
                                 ": " + error + ".");
    return false;
  }

  // Resolve every write before applying any, so a bad one drops the whole.
  scratchFields.clear();
  // One slot per write, null unless the write is a text value. This overwrites pointers left from
  // the previous transaction, which were deleted there.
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
      // Each index picks a child of the node reached so far: path [3 0] goes to the container's
      // child 3, then to that node's child 0. An empty path stays on the container.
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
    // The start index may equal the current number of values, which appends: with 3 values, start
    // 3 is accepted and start 4 is refused.
    case vnet::VALUE_MFSTRING:
      if (!field->isOfType(mfStringType))
        error = "field '" + std::string(w.fieldName) + "' is a " +
                field->getTypeId().getName().getString() + ", not an SoMFString";
      else if (int(w.start) > static_cast<SoMFString *>(field)->getNum())
        error = "string index " + std::to_string(w.start) +
                " is past the end of field '" + std::string(w.fieldName) + "'";
      break;
    // The text is parsed into a temporary field of the same type, because parsing into the live
    // one would change the scene before the remaining writes are checked.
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
    // Only an address found by a walk, whose write also passed its type check, is remembered; a
    // refused write adds nothing.
    if (resolved && error.empty()) cacheField(w, field, resolved);
    scratchFields.push_back(field);
  }
  // The loop stops at the first error, so the line names the first bad write. Temporaries parsed
  // before it are freed here; deleting the null slots does nothing.
  if (!error.empty()) {
    for (SoField *parsed : scratchParsed) delete parsed;
    vnet::reportFrom(origin, "Dropped a transaction from " + originName(origin, originIndex) +
                                 ": " + error + ".");
    return false;
  }

  // Writes are applied in recorded order, so when two address the same field the later one wins.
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
      // Values outside the written range stay: start 1 and count 2 on five values replace the
      // second and third. A count of 0 leaves the field as it is.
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

  // Counts field writes, not transactions: one remote transaction with five writes adds 5.
  if (!own) appliedRemoteWrites += int64_t(scratchWrites.size());
  noteReplicated();

  if (!callback.empty()) {
    // The member list is captured only at the first closing transaction, and before the callback
    // runs, so the callback can already read it.
    if (callback == closingCallback && !admissionClosedHere) {
      admissionClosedHere = true;
      closedGroupIds.clear();
      for (int i = 0; i < pub->computer.getLength(); ++i)
        closedGroupIds.push_back(pub->computer[i]->getId());
    }
    auto &registry = vnet::callbackRegistry();
    auto it = registry.find(std::string(callback));
    // A name not registered here is passed over silently; the writes stand and callbackRan is left
    // alone.
    if (it != registry.end()) {
      // One SbTransaction is made on first use and passed to every callback as both arguments. It
      // does not carry the writes just applied.
      if (!committedView) committedView = new SbTransaction(pub);
      callbackRan = true;
      it->second.callback(committedView, committedView, it->second.userData,
                          originIndex);
    }
  }
  return true;
}

