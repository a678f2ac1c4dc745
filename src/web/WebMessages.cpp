// Encoding of the server's messages and the strict decoder of the page's.
#include "WebMessages.h"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vweb {

namespace {

void putU32(Bytes &out, size_t at, uint32_t value) {
  out[at] = uint8_t(value);
  out[at + 1] = uint8_t(value >> 8);
  out[at + 2] = uint8_t(value >> 16);
  out[at + 3] = uint8_t(value >> 24);
}

void putF32(Bytes &out, size_t at, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  putU32(out, at, bits);
}

size_t padTo4(size_t size) { return (size + 3) & ~size_t(3); }

void putHeader(Bytes &out, MessageKind kind) {
  out[0] = kind;
  out[1] = MESSAGE_VERSION;
  out[2] = out[3] = 0;
  putU32(out, 4, uint32_t(out.size()));
}

// Numbers in JSON: shortest round-trip form, independent of the locale.
// JSON has no NaN or infinity; such a value is written as 0.
// Floats are written as floats ("0.78", not "0.7799999713897705"): the
// shortest text that reads back as the same float.
void appendNumber(std::string &out, float value) {
  if (!std::isfinite(value)) value = 0;
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

void appendFloats(std::string &out, const float *values, int count) {
  out += '[';
  for (int i = 0; i < count; ++i) {
    if (i) out += ',';
    appendNumber(out, values[i]);
  }
  out += ']';
}

// The blobs of a message made of a JSON text after the header (and its
// length), padded to 4, then the blobs, which the JSON places by offset.
class JsonMessage {
public:
  // Places a blob of bytes and returns its offset within the blob area,
  // which starts after the JSON text (whose length is not yet known).
  size_t addBlob(const void *data, size_t bytes) {
    blobs.push_back({data, bytes, blobSize});
    const size_t at = blobSize;
    blobSize += padTo4(bytes);
    return at;
  }

  struct Blob {
    const void *data;
    size_t bytes;
    size_t at;  // offset within the blob area
  };
  std::vector<Blob> blobs;
  size_t blobSize = 0;
};

// Checks one UTF-8 sequence at text[i]; returns its length or 0.
size_t utf8Length(const std::string &text, size_t i) {
  const auto byte = [&](size_t k) { return uint8_t(text[k]); };
  const uint8_t lead = byte(i);
  size_t length;
  uint32_t code;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) { length = 2; code = lead & 0x1F; }
  else if ((lead & 0xF0) == 0xE0) { length = 3; code = lead & 0x0F; }
  else if ((lead & 0xF8) == 0xF0) { length = 4; code = lead & 0x07; }
  else return 0;
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  static const uint32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[length] || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF))
    return 0;
  return length;
}

}  // namespace

std::string jsonString(const std::string &text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = uint8_t(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
      ++i;
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(c));
      out += escape;
      ++i;
    } else if (c < 0x80) {
      out += char(c);
      ++i;
    } else if (const size_t length = utf8Length(text, i)) {
      out.append(text, i, length);
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  out += '"';
  return out;
}

namespace {

// Lays out header, JSON and blobs. The blobs' offsets depend on the JSON's
// length, which depends on the offsets' digits: the JSON is written with
// offsets relative to the blob area first, then with the real ones until
// the length no longer changes (at most a few rounds).
template <typename MakeJson>
Bytes layOut(MessageKind kind, const JsonMessage &blobs, MakeJson makeJson) {
  size_t blobStart = HEADER_SIZE + 4;
  std::string json;
  for (int round = 0; round < 8; ++round) {
    json = makeJson(blobStart);
    const size_t start = padTo4(HEADER_SIZE + 4 + json.size());
    if (start == blobStart) break;
    blobStart = start;
  }
  Bytes out(blobStart + blobs.blobSize, 0);
  putHeader(out, kind);
  putU32(out, HEADER_SIZE, uint32_t(json.size()));
  std::memcpy(out.data() + HEADER_SIZE + 4, json.data(), json.size());
  for (const JsonMessage::Blob &blob : blobs.blobs)
    if (blob.bytes) std::memcpy(out.data() + blobStart + blob.at, blob.data, blob.bytes);
  return out;
}

}  // namespace

Bytes encodeScene(const SbWebScene &scene) {
  JsonMessage blobs;
  struct Places {
    size_t positions, normals, indices;
  };
  std::vector<Places> places;
  for (const SbWebPart &part : scene.machine) {
    Places p;
    p.positions = blobs.addBlob(part.positions.data(), part.positions.size() * 4);
    p.normals = blobs.addBlob(part.normals.data(), part.normals.size() * 4);
    p.indices = blobs.addBlob(part.indices.data(), part.indices.size() * 4);
    places.push_back(p);
  }
  const auto blobRef = [](std::string &out, size_t at, size_t count) {
    out += "{\"offset\":" + std::to_string(at) + ",\"count\":" +
           std::to_string(count) + "}";
  };
  return layOut(SCENE, blobs, [&](size_t blobStart) {
    std::string j = "{\"machine\":[";
    for (size_t i = 0; i < scene.machine.size(); ++i) {
      const SbWebPart &part = scene.machine[i];
      if (i) j += ',';
      j += "{\"name\":" + jsonString(part.name);
      j += ",\"detail\":";
      j += part.detail ? "true" : "false";
      j += ",\"color\":";
      appendFloats(j, part.color, 3);
      j += ",\"emissive\":";
      appendFloats(j, part.emissive, 3);
      j += ",\"transparency\":";
      appendNumber(j, part.transparency);
      j += ",\"classroomColor\":";
      appendFloats(j, part.classroomColor, 3);
      j += ",\"positions\":";
      blobRef(j, blobStart + places[i].positions, part.positions.size() / 3);
      j += ",\"normals\":";
      blobRef(j, blobStart + places[i].normals, part.normals.size() / 3);
      j += ",\"indices\":";
      blobRef(j, blobStart + places[i].indices, part.indices.size());
      j += '}';
    }
    j += "],\"balls\":" + std::to_string(scene.balls);
    j += ",\"perComputer\":" + std::to_string(scene.perComputer);
    j += ",\"radius\":";
    appendNumber(j, scene.radius);
    j += ",\"blockColors\":[";
    for (size_t k = 0; k < scene.blockColors.size(); ++k) {
      if (k) j += ',';
      appendFloats(j, scene.blockColors[k].data(),
                   int(scene.blockColors[k].size()));
    }
    j += "],\"classroomBlockColors\":[";
    for (size_t k = 0; k < scene.classroomBlockColors.size(); ++k) {
      if (k) j += ',';
      appendFloats(j, scene.classroomBlockColors[k].data(),
                   int(scene.classroomBlockColors[k].size()));
    }
    j += "],\"camera\":{\"position\":";
    appendFloats(j, scene.cameraPosition, 3);
    j += ",\"orientation\":";
    appendFloats(j, scene.cameraOrientation, 4);
    j += ",\"focalDistance\":";
    appendNumber(j, scene.focalDistance);
    j += "},\"control\":";
    j += scene.control ? "true" : "false";
    j += ",\"title\":" + jsonString(scene.title);
    j += ",\"mass\":";
    appendNumber(j, scene.particleMass);
    j += ",\"charge\":";
    appendNumber(j, scene.particleCharge);
    j += "}";
    return j;
  });
}

Bytes encodeFrame(const SbWebFrame &frame) {
  const size_t balls = frame.positions.size() / 3;
  const size_t maskBytes = (balls + 7) / 8;
  // The lesson time follows the mask's padding.
  const size_t timeAt = padTo4(FRAME_POSITIONS_OFFSET + balls * 12 + maskBytes);
  const size_t size = timeAt + 4;
  Bytes out(size, 0);
  putF32(out, timeAt, frame.lessonTime);
  putHeader(out, FRAME);
  putU32(out, 8, frame.frame);
  putF32(out, 12, frame.magneticField);
  putF32(out, 16, frame.electricField);
  putF32(out, 20, frame.ratio);
  putU32(out, 24, uint32_t(balls));
  // Little-endian floats as the machine holds them on every platform we
  // build for; the copy stays one memcpy.
  static_assert(sizeof(float) == 4, "32-bit floats");
  std::memcpy(out.data() + FRAME_POSITIONS_OFFSET, frame.positions.data(),
              balls * 12);
  const size_t maskAt = FRAME_POSITIONS_OFFSET + balls * 12;
  std::memcpy(out.data() + maskAt, frame.visible.data(),
              std::min(maskBytes, frame.visible.size()));
  // Bits beyond the last ball stay 0.
  if (balls % 8 && frame.visible.size() >= maskBytes)
    out[maskAt + maskBytes - 1] &= uint8_t((1u << (balls % 8)) - 1);
  return out;
}

Bytes encodeGroup(const SbWebGroup &group) {
  std::string j = "{\"computers\":[";
  for (size_t i = 0; i < group.computers.size(); ++i) {
    const SbWebComputer &c = group.computers[i];
    if (i) j += ',';
    j += "{\"index\":" + std::to_string(c.index) +
         ",\"address\":" + jsonString(c.address) +
         ",\"block\":" + std::to_string(c.block) + ",\"present\":" +
         (c.present ? "true" : "false") + "}";
  }
  j += "],\"paused\":";
  j += group.paused ? "true" : "false";
  j += ",\"events\":[";
  for (size_t i = 0; i < group.events.size(); ++i) {
    if (i) j += ',';
    j += jsonString(group.events[i]);
  }
  j += "]}";
  Bytes out(padTo4(HEADER_SIZE + 4 + j.size()), 0);
  putHeader(out, GROUP);
  putU32(out, HEADER_SIZE, uint32_t(j.size()));
  std::memcpy(out.data() + HEADER_SIZE + 4, j.data(), j.size());
  return out;
}

namespace {

// A reader of the one JSON shape a page sends: an object whose members are
// all strings without escapes.
class FlatObjectReader {
public:
  FlatObjectReader(const char *data, size_t size) : at(data), end(data + size) {}

  // Reads the whole text into members; false on anything else, including
  // a repeated key and trailing bytes.
  bool read(std::vector<std::pair<std::string, std::string>> &members) {
    skipSpace();
    if (!take('{')) return false;
    skipSpace();
    if (take('}')) return finish();
    for (;;) {
      std::string key, value;
      skipSpace();
      if (!readString(key)) return false;
      skipSpace();
      if (!take(':')) return false;
      skipSpace();
      if (!readString(value)) return false;
      for (const auto &member : members)
        if (member.first == key) return false;
      members.emplace_back(std::move(key), std::move(value));
      skipSpace();
      if (take('}')) return finish();
      if (!take(',')) return false;
    }
  }

private:
  bool finish() {
    skipSpace();
    return at == end;
  }
  void skipSpace() {
    while (at < end && (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r'))
      ++at;
  }
  bool take(char c) {
    if (at == end || *at != c) return false;
    ++at;
    return true;
  }
  // Printable ASCII only: the labels and kinds need nothing more.
  bool readString(std::string &out) {
    if (!take('"')) return false;
    while (at < end && *at != '"') {
      const unsigned char c = uint8_t(*at);
      if (c < 0x20 || c >= 0x7F || c == '\\') return false;
      out += char(c);
      ++at;
    }
    return take('"');
  }

  const char *at;
  const char *end;
};

const char *const CONTROL_LABELS[] = {"B++",     "B--",   "E++",    "E--",
                                      "Ratio++", "Ratio--", "Pause", "Resume",
                                      "Reset"};

}  // namespace

PageMessage decodePageMessage(const char *data, size_t size) {
  PageMessage message;
  if (!data || size == 0 || size > PAGE_MESSAGE_LIMIT) return message;
  std::vector<std::pair<std::string, std::string>> members;
  if (!FlatObjectReader(data, size).read(members)) return message;
  const auto find = [&](const char *key) -> const std::string * {
    for (const auto &member : members)
      if (member.first == key) return &member.second;
    return nullptr;
  };
  const std::string *kind = find("t");
  if (!kind) return message;
  if (*kind == "ready" && members.size() == 1) {
    message.kind = PageMessage::READY;
  } else if (*kind == "control" && members.size() == 2) {
    const std::string *label = find("label");
    if (!label) return message;
    for (const char *known : CONTROL_LABELS) {
      if (*label != known) continue;
      message.kind = PageMessage::CONTROL;
      message.label = *label;
    }
  }
  return message;
}

}  // namespace vweb
