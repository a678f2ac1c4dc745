// Applying the group's order on every computer (OrderApplier.h): every
// write of a transaction is resolved first (a bad one drops the whole
// transaction alike everywhere), then the fields are set (positions under a
// batched container quietly, QuietWrites.h) and the commit callback runs.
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

#include "group/Membership.h"
#include "scene/NetworkP.h"
#include "scene/OrderApplier.h"
#include "scene/Outbox.h"
#include "scene/QuietWrites.h"
#include "scene/ResolvedAddresses.h"
#include "transport/Diagnostics.h"
#include "transport/Handover.h"
#include "SoNetwork.h"

namespace {

// Returns null when the node has no field data or no field of that name. The name need not be
// null-terminated, so lengths are compared first; that also keeps "trans" from matching
// "translation".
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

// Gives the child indices for an error line, such as "[0 2 1]", or "[]" for the container itself.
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

// Needs a VALUE_VEC3F write: 12 bytes are read without looking at valueSize.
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
    // The view is copied into a std::string because SbString is built from a null-terminated text.
    std::string_view s;
    r.string(s);
    values[k] = SbString(std::string(s).c_str());
  }
  return values;
}

}  // namespace vnet

namespace vnet {

void OrderApplier::takeJoin(const JoinOutcome &outcome) {
  // A name set here by setClosingCallback() wins over the group's; the admission state below is
  // taken from the group either way.
  if (closingCallback.empty()) closingCallback = outcome.closingCallback;
  admissionClosedHere = outcome.admissionClosed;
  closedGroupIds = outcome.closedGroupIds;
}

// The entry itself holds the progress (offset, current run, transactions left, position), so a
// call after a stop continues with the next transaction, even in the middle of a run.
bool OrderApplier::applyBatch(Delivery &entry) {
  callbackRan = false;
  const uint8_t *base = entry.data->data();
  if (!entry.started) {
    entry.started = true;
    entry.nextPosition = entry.firstPosition;
  }
  WireReader r(base + entry.offset, entry.end - entry.offset);
  uint64_t myId = SoNetwork::getThisComputer()->getId();
  uint32_t index = 0xffffffffu;
  bool indexKnown = false;
  for (;;) {
    if (entry.runRemaining == 0) {
      if (r.atEnd() || !readRunHeader(r, entry.run)) return true;
      entry.runRemaining = entry.run.count;
      indexKnown = false;
      if (entry.run.count == 0) continue;
    }
    // Looked up once per run and again on each call, since the member list may have changed while
    // the entry waited. An origin that is not in the list keeps 0xffffffff.
    if (!indexKnown) {
      index = 0xffffffffu;
      for (int i = 0; i < group->computer.getLength(); ++i)
        if (group->computer[i]->getId() == entry.run.origin) index = uint32_t(i);
      indexKnown = true;
    }
    uint64_t size;
    const uint8_t *tx;
    if (!r.varint(size) || size > r.remaining() || !r.bytes(size_t(size), tx))
      return true;  // validated on arrival; cannot happen
    // Must come before the decrement: a run of 3 starting at sequence 100 gives 100, 101 and 102
    // as runRemaining goes 3, 2, 1.
    uint64_t sequence = entry.run.firstSequence + (entry.run.count - entry.runRemaining);
    --entry.runRemaining;
    // Progress is stored before the transaction is applied, so a callback already finds position()
    // at its own transaction. With firstPosition 40 the first transaction is at 41.
    entry.offset = size_t(r.position() - base);
    orderPosition = ++entry.nextPosition;
    // The outbox hears of its own transaction before the fields are set, and also when the
    // transaction is then dropped.
    if (entry.run.origin == myId) outbox.appliedUpTo(sequence);
    callbackRan = false;
    applyingNow = true;
    applyTransaction(entry.run.origin, index, tx, size_t(size));
    applyingNow = false;
    // stopAsked is not cleared here; until takeStopAsked() is called, every further call stops
    // after one transaction.
    if (callbackRan || stopAsked) {
      if (entry.runRemaining == 0 && r.atEnd()) {
        // Done with the frame; the caller stops after it all the same.
        return true;
      }
      return false;
    }
  }
}

// Works in two passes over the writes: the first finds and checks the fields, the second sets
// them. Paths and string indices are therefore judged by the scene as it was before this
// transaction, not by its own earlier writes.
bool OrderApplier::applyTransaction(uint64_t origin, uint32_t originIndex,
                                    const uint8_t *data, size_t size) {
  static const SoType vec3fType = SoSFVec3f::getClassTypeId();
  static const SoType mfStringType = SoMFString::getClassTypeId();
  bool own = origin == SoNetwork::getThisComputer()->getId();
  // An empty transaction still takes up its position in the order but writes nothing; only the
  // computer that sent it reports the abort.
  if (size == 0) {
    if (own)
      vnet::report("Transaction aborted: a field it read was changed by "
                   "another computer first.");
    return false;
  }

  // A position under a batched container, at an address resolved before.
  if (addresses.applyVector(data, size)) {
    if (!own) ++remoteWriteCount;
    return true;
  }

  std::string_view callback;
  std::string error;
  if (!vnet::decodeTransaction(data, size, callback, scratchWrites, error)) {
    vnet::reportFrom(origin, "Dropped a transaction from " + originName(origin, originIndex) +
                                 ": " + error + ".");
    return false;
  }

  // Resolve every write before applying any, so a bad one drops the whole.
  scratchFields.clear();
  // One slot per write, null unless the write is a text, so the error path can delete them all
  // without asking which were filled.
  scratchParsed.assign(scratchWrites.size(), nullptr);
  for (size_t i = 0; i < scratchWrites.size() && error.empty(); ++i) {
    const vnet::WriteView &w = scratchWrites[i];
    if (w.container >= dict.size()) {
      error = "no container " + std::to_string(w.container) +
              " is registered here";
      break;
    }
    bool vector = false;  // a resolved address names a position
    SoField *field = addresses.field(w, vector);
    SoNode *resolved = nullptr;  // the field's node, when found by a walk
    if (!field) {
      SoNode *node = dict[w.container];
      // Each number picks a child of the node reached so far: [0 2] is child 2 of the container's
      // child 0, and an empty path is the container itself.
      for (uint32_t k = 0; k < w.pathLength; ++k) {
        SoChildList *children = node->getChildren();
        if (!children || int(w.path[k]) >= children->getLength()) {
          error = "path " + describePath(w) + " of container " +
                  std::to_string(w.container) + " leads nowhere";
          break;
        }
        node = (*children)[int(w.path[k])];
      }
      // The break inside the walk leaves only the inner loop; this one leaves the loop over the
      // writes.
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
      // The text is parsed into a separate field of the same type, so a text that does not fit is
      // found before the scene is touched. The second pass copies and deletes it.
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
    // Only an address found by a walk, and whose type has passed the check above, is kept for
    // later transactions.
    if (resolved && error.empty()) addresses.keep(w, field, resolved);
    scratchFields.push_back(field);
  }
  if (!error.empty()) {
    for (SoField *parsed : scratchParsed) delete parsed;
    vnet::reportFrom(origin, "Dropped a transaction from " + originName(origin, originIndex) +
                                 ": " + error + ".");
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
      // Replaces strings from start on and grows the field if needed: start 1 with 2 strings on a
      // field of 5 changes strings 1 and 2 and leaves 5. A count of 0 changes nothing.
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

  // Counts field writes, not transactions; a dropped transaction has returned before this and adds
  // none.
  if (!own) remoteWriteCount += int64_t(scratchWrites.size());
  addresses.noteWritten(scratchWrites, scratchFields);

  if (!callback.empty()) {
    // Only the first closing transaction records the members; later ones leave the list as it is.
    // This happens before the callback runs, so the callback sees admissionClosed() true, and also
    // when no callback of that name is registered here.
    if (callback == closingCallback && !admissionClosedHere) {
      admissionClosedHere = true;
      closedGroupIds.clear();
      for (int i = 0; i < group->computer.getLength(); ++i)
        closedGroupIds.push_back(group->computer[i]->getId());
    }
    auto &registry = callbackRegistry();
    auto it = registry.find(std::string(callback));
    // A name without a registered callback is passed over silently; the writes stand and the batch
    // goes on without a stop.
    if (it != registry.end()) {
      // Made at the first callback and reused for the later ones.
      if (!committedView) committedView = new SbTransaction(group);
      callbackRan = true;
      it->second.callback(committedView, committedView, it->second.userData,
                          originIndex);
    }
  }
  return true;
}

}  // namespace vnet
