// Snapshots for observers (Snapshots.h): the replicated fields' values at
// one point of the order serialised as transaction writes (vectors bit for
// bit, strings byte for byte, other fields as their text), and applying
// them on an observer before anything ordered after that point.
#include <Inventor/fields/SoFieldContainer.h>
#include <Inventor/fields/SoFieldData.h>
#include <Inventor/fields/SoMFString.h>
#include <Inventor/fields/SoSFVec3f.h>
#include <Inventor/misc/SoChildList.h>
#include <Inventor/nodes/SoNode.h>

#include <time.h>

#include <cstring>

#include "group/GroupCore.h"
#include "scene/MemberView.h"
#include "scene/NetworkP.h"
#include "scene/QuietWrites.h"
#include "scene/ReplicatedFields.h"
#include "scene/ResolvedAddresses.h"
#include "scene/Snapshots.h"
#include "transport/Diagnostics.h"
#include "transport/Handover.h"
#include "transport/NetworkThread.h"
#include "SoNetwork.h"

namespace {

// Processor time of the calling thread, in microseconds: what a snapshot
// costs the application's thread, whatever else the machine runs.
int64_t threadMicros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// The field at an address, or null.
SoField *resolve(const std::vector<SoNode *> &dict, const vnet::AddressView &a) {
  if (a.container >= dict.size()) return nullptr;
  SoNode *node = dict[a.container];
  for (uint32_t k = 0; k < a.pathLength; ++k) {
    SoChildList *children = node->getChildren();
    if (!children || int(a.path[k]) >= children->getLength()) return nullptr;
    node = (*children)[int(a.path[k])];
  }
  const SoFieldData *data = node->getFieldData();
  if (!data) return nullptr;
  for (int i = 0; i < data->getNumFields(); ++i) {
    const SbName &name = data->getFieldName(i);
    if (name.getLength() == int(a.fieldName.size()) &&
        std::memcmp(name.getString(), a.fieldName.data(), a.fieldName.size()) == 0)
      return data->getField(node, i);
  }
  return nullptr;
}

// Collects writes into SNAPSHOT frames of about kSnapshotPartTarget.
class PartWriter {
public:
  explicit PartWriter(uint64_t position) : position(position) {}
  std::vector<uint8_t> &write() { return writes; }
  void endWrite() {
    ++count;
    if (writes.size() >= vnet::kSnapshotPartTarget) cut(false);
  }
  std::vector<vnet::Buffer> finish() {
    cut(true);
    return std::move(parts);
  }
  size_t bytes() const { return total; }
  size_t values() const { return totalValues; }

private:
  void cut(bool last) {
    if (!last && count == 0) return;
    auto out = std::make_shared<std::vector<uint8_t>>();
    out->reserve(writes.size() + 32);
    size_t start = vnet::beginFrame(*out, vnet::FRAME_SNAPSHOT);
    vnet::WireWriter w(*out);
    w.u64(position);
    w.u8(last ? 1 : 0);
    w.string("");  // no commit callback
    w.varint(count);
    w.bytes(writes.data(), writes.size());
    vnet::finishFrame(*out, start);
    total += out->size();
    totalValues += count;
    parts.push_back(std::move(out));
    writes.clear();
    count = 0;
  }
  uint64_t position;
  std::vector<uint8_t> writes;
  uint64_t count = 0;
  std::vector<vnet::Buffer> parts;
  size_t total = 0;
  size_t totalValues = 0;
};

}  // namespace

namespace vnet {

void Snapshots::serve(std::deque<Delivery> &queue, uint64_t position,
                      const SbInetAddr &listening,
                      const std::function<void(const Delivery &)> &finished) {
  std::vector<vnet::Buffer> replay;
  // The observer's list comes with its snapshot, at this point: the
  // changes replayed after it go to it as whole lists, which it simply
  // takes.
  std::vector<vnet::MemberRecord> list = view.list();
  // Every request served here is served where this thread stands: the
  // values are taken once for all of them (many observers at once cost
  // the application one snapshot).
  std::vector<vnet::Buffer> taken;
  for (auto it = queue.begin(); it != queue.end();) {
    vnet::Delivery &d = *it;
    if (d.kind == vnet::Delivery::SNAPSHOT_REQUEST) {
      take(d.tag, position, listening, replay, &taken);
      finished(d);
      it = queue.erase(it);
      continue;
    }
    if (d.kind == vnet::Delivery::BATCH) {
      const uint8_t *base = d.data->data();
      if (!d.started && d.offset == vnet::kFrameHeaderSize && d.end == d.data->size() &&
          base[4] == vnet::FRAME_BATCH) {
        replay.push_back(d.data);  // the sequencer's own frame, as sent
      } else if (d.offset < d.end || (d.started && d.runRemaining)) {
        // What is left of it, from the next transaction on.
        auto out = std::make_shared<std::vector<uint8_t>>();
        size_t start = vnet::beginFrame(*out, vnet::FRAME_BATCH);
        vnet::WireWriter w(*out);
        if (d.started && d.runRemaining) {
          w.u64(d.run.origin);
          w.u64(d.run.firstSequence + (d.run.count - d.runRemaining));
          w.u32(d.runRemaining);
        }
        w.bytes(base + d.offset, d.end - d.offset);
        vnet::finishFrame(*out, start);
        if (out->size() > vnet::kFrameHeaderSize) replay.push_back(std::move(out));
      }
    } else if (d.kind == vnet::Delivery::MEMBERS ||
               d.kind == vnet::Delivery::MEMBER_CHANGE) {
      if (d.kind == vnet::Delivery::MEMBERS) {
        list = d.records;
      } else {
        std::string ignored;  // checked by the network thread
        vnet::applyMemberChanges(list, d.changes, ignored);
      }
      std::vector<uint8_t> payload;
      vnet::encodeMembers(payload, 0, list, d.position);
      auto out = std::make_shared<std::vector<uint8_t>>();
      size_t start = vnet::beginFrame(*out, vnet::FRAME_MEMBERS);
      out->insert(out->end(), payload.begin(), payload.end());
      vnet::finishFrame(*out, start);
      replay.push_back(std::move(out));
    }
    ++it;
  }
}

void Snapshots::take(uint64_t serial, uint64_t position, const SbInetAddr &listening,
                     std::vector<Buffer> replay, std::vector<Buffer> *taken) {
  GroupCore *c = core;
  if (taken && !taken->empty()) {
    // Another observer's, taken at this same point: the same frames.
    std::vector<vnet::Buffer> frames = *taken;
    frames.insert(frames.end(), replay.begin(), replay.end());
    c->lifeline().post([c, serial, frames = std::move(frames)]() mutable {
      c->snapshotReady(serial, std::move(frames));
    });
    return;
  }
  const int64_t started = threadMicros();
  static const SoType vec3fType = SoSFVec3f::getClassTypeId();
  static const SoType mfStringType = SoMFString::getClassTypeId();
  PartWriter parts(position);
  size_t tooLarge = 0;
  std::string error;
  // Writes one field's value at its address into the snapshot.
  auto takeField = [&](SoField *field, std::string_view address) {
    if (field->isOfType(mfStringType)) {
      const SoMFString &strings = *static_cast<const SoMFString *>(field);
      size_t bytes = 0;
      for (int k = 0; k < strings.getNum(); ++k) bytes += size_t(strings[k].getLength());
      if (uint32_t(strings.getNum()) > vnet::kMaxStringsPerWrite ||
          bytes > vnet::kMaxWriteTextBytes) {
        ++tooLarge;
        return;
      }
      std::vector<uint8_t> &out = parts.write();
      out.insert(out.end(), address.begin(), address.end());
      vnet::WireWriter w(out);
      w.u8(vnet::VALUE_MFSTRING);
      w.varint(0);
      w.varint(uint32_t(strings.getNum()));
      for (int k = 0; k < strings.getNum(); ++k)
        w.string(std::string_view(strings[k].getString(), size_t(strings[k].getLength())));
    } else if (field->isOfType(vec3fType)) {
      const SbVec3f &v = static_cast<const SoSFVec3f *>(field)->getValue();
      std::vector<uint8_t> &out = parts.write();
      out.insert(out.end(), address.begin(), address.end());
      vnet::WireWriter w(out);
      w.u8(vnet::VALUE_VEC3F);
      w.f32(v[0]);
      w.f32(v[1]);
      w.f32(v[2]);
    } else {
      SbString text;
      field->get(text);
      if (size_t(text.getLength()) > vnet::kMaxWriteTextBytes) {
        ++tooLarge;
        return;
      }
      std::vector<uint8_t> &out = parts.write();
      out.insert(out.end(), address.begin(), address.end());
      vnet::WireWriter w(out);
      w.u8(vnet::VALUE_TEXT);
      w.string(std::string_view(text.getString(), size_t(text.getLength())));
    }
    parts.endWrite();
  };
  const size_t missing = replicated.keepIf([&](std::string_view address) {
    WireReader r(reinterpret_cast<const uint8_t *>(address.data()), address.size());
    AddressView a;
    SoField *field = decodeAddress(r, a, error) ? resolve(dict, a) : nullptr;
    // Its node is gone: nothing to replicate there any more.
    if (!field) return false;
    takeField(field, address);
    return true;
  });
  // The fields noted in resolved addresses: where they are is known.
  addresses.forEachNoted(takeField);
  if (missing)
    vnet::report("Snapshot: " + std::to_string(missing) +
                 " replicated fields are no longer in the scene.");
  if (tooLarge)
    vnet::report("Snapshot: " + std::to_string(tooLarge) +
                 " fields are too large for a write and were left out.");
  // First the member list that held at this point: the observer applies
  // what follows (the entries this thread had not applied yet, lists
  // among them) with it, as every member did.
  std::vector<vnet::Buffer> frames;
  {
    // Alone, this computer's own record has not been told its address.
    std::vector<vnet::MemberRecord> list = view.list();
    for (vnet::MemberRecord &m : list)
      if (m.id == SoNetwork::getThisComputer()->getId() && m.port == 0) {
        m.ip = listening.getIP();
        m.port = listening.getPort();
      }
    std::vector<uint8_t> payload;
    vnet::encodeMembers(payload, 0, list, position);
    auto out = std::make_shared<std::vector<uint8_t>>();
    size_t start = vnet::beginFrame(*out, vnet::FRAME_MEMBERS);
    out->insert(out->end(), payload.begin(), payload.end());
    vnet::finishFrame(*out, start);
    frames.push_back(std::move(out));
  }
  std::vector<vnet::Buffer> values = parts.finish();
  frames.insert(frames.end(), values.begin(), values.end());
  if (taken) *taken = frames;
  frames.insert(frames.end(), replay.begin(), replay.end());
  lastBytes = int64_t(parts.bytes());
  lastValues = int64_t(parts.values());
  lastMicros = threadMicros() - started;
  c->lifeline().post([c, serial, frames = std::move(frames)]() mutable {
    c->snapshotReady(serial, std::move(frames));
  });
}

bool Snapshots::apply(const Delivery &part) {
  const int64_t started = threadMicros();
  if (!inParts) lastBytes = lastValues = lastMicros = 0;
  inParts = !part.last;
  lastBytes += int64_t(part.data->size() + kFrameHeaderSize);
  static const SoType vec3fType = SoSFVec3f::getClassTypeId();
  static const SoType mfStringType = SoMFString::getClassTypeId();
  std::string_view callback;
  std::string error;
  const uint8_t *body = part.data->data() + part.offset;
  if (!vnet::decodeTransaction(body, part.end - part.offset, callback, scratchWrites,
                               error)) {
    report("Dropped a part of the snapshot: " + error + ".");  // validated on arrival
    return false;
  }
  // Each value on its own: one that has no field here costs only itself.
  size_t unplaced = 0;
  std::string firstUnplaced;
  scratchFields.clear();
  std::vector<vnet::WriteView> placed;
  placed.reserve(scratchWrites.size());
  for (const vnet::WriteView &w : scratchWrites) {
    SoField *field = resolve(dict, w);
    bool fits = field && ((w.valueType == vnet::VALUE_VEC3F && field->isOfType(vec3fType)) ||
                          (w.valueType == vnet::VALUE_MFSTRING &&
                           field->isOfType(mfStringType)) ||
                          w.valueType == vnet::VALUE_TEXT);
    if (!fits) {
      if (unplaced++ == 0) firstUnplaced = std::string(w.fieldName);
      continue;
    }
    // Positions under a batched container go without notification
    // (QuietWrites.h); everything else notifies.
    const bool quietly = w.valueType == vnet::VALUE_VEC3F && quiet.isQuiet(w.container, field);
    bool ok = true;
    switch (w.valueType) {
    case vnet::VALUE_VEC3F:
      if (quietly)
        quiet.setPosition(w.container, *static_cast<SoSFVec3f *>(field), vnet::vectorOf(w));
      else
        static_cast<SoSFVec3f *>(field)->setValue(vnet::vectorOf(w));
      break;
    case vnet::VALUE_MFSTRING: {
      SoMFString *strings = static_cast<SoMFString *>(field);
      const std::vector<SbString> values = vnet::stringsOf(w);
      // The whole field, as many values as it has on the members.
      strings->setNum(int(w.count));
      if (w.count) strings->setValues(0, int(w.count), values.data());
      break;
    }
    case vnet::VALUE_TEXT:
      ok = field->set(std::string(reinterpret_cast<const char *>(w.value), w.valueSize).c_str());
      break;
    }
    if (!ok) {
      if (unplaced++ == 0) firstUnplaced = std::string(w.fieldName);
      continue;
    }
    placed.push_back(w);
    scratchFields.push_back(field);
  }
  scratchWrites.swap(placed);
  addresses.noteWritten(scratchWrites, scratchFields);
  lastValues += int64_t(scratchWrites.size());
  lastMicros += threadMicros() - started;
  if (unplaced)
    vnet::report("Snapshot: " + std::to_string(unplaced) +
                 " values fit no field here (the first: '" + firstUnplaced +
                 "'); is the same scene registered?");
  if (part.last) caught = true;
  return part.last;
}

}  // namespace vnet
