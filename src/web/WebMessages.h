// The web view's messages: what the server sends a browser (the scene once,
// the latest frame, the group) in their binary form, and the strict reading
// of the small text messages a page sends back. docs/web-view.md describes
// the formats; this unit is their one owner. Nothing here knows sockets or
// Coin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vweb {

using Bytes = std::vector<uint8_t>;
// A message shared by every browser that is sent it; never changed once made.
using SharedBytes = std::shared_ptr<const Bytes>;

enum MessageKind : uint8_t { SCENE = 1, FRAME = 2, GROUP = 3 };
constexpr uint8_t MESSAGE_VERSION = 1;
constexpr size_t HEADER_SIZE = 8;
// Where a frame's positions start, so that a page reads them in place.
constexpr size_t FRAME_POSITIONS_OFFSET = 28;

// One part of the machine: its triangles under one material, in world
// coordinates.
struct SbWebPart {
  std::string name;
  bool detail = false;  // left out by the simple (top) view
  float color[3] = {0.8f, 0.8f, 0.8f};
  float emissive[3] = {0, 0, 0};
  float transparency = 0;
  // The colour in the classroom look, which the page shows.
  float classroomColor[3] = {0.2f, 0.2f, 0.2f};
  std::vector<float> positions;   // xyz
  std::vector<float> normals;     // xyz, one per position
  std::vector<uint32_t> indices;  // three per triangle
};

struct SbWebScene {
  std::vector<SbWebPart> machine;
  uint32_t balls = 0;
  uint32_t perComputer = 1;
  float radius = 0;
  std::vector<std::vector<float>> blockColors;  // rgb of block k
  // rgb of block k in the classroom look, which the page shows.
  std::vector<std::vector<float>> classroomBlockColors;
  float cameraPosition[3] = {0, 0, 0};
  float cameraOrientation[4] = {0, 0, 0, 1};  // quaternion x, y, z, w
  float focalDistance = 0;
  bool control = false;
  std::string title = "Velotrix";
  // The particles' mass and charge, for the page's readouts.
  float particleMass = 0;
  float particleCharge = 0;
};

// The state of one tick.
struct SbWebFrame {
  uint32_t frame = 0;  // the sender's tick counter
  float magneticField = 0;
  float electricField = 0;
  float ratio = 0;
  std::vector<float> positions;  // xyz of every ball
  std::vector<uint8_t> visible;  // bit i % 8 of byte i / 8; 1: shown
  float lessonTime = 0;  // simulated seconds the group has run since its start or last reset
};

struct SbWebComputer {
  uint32_t index = 0;
  std::string address;  // "a.b.c.d:port"
  uint32_t block = 0;
  bool present = true;
};

struct SbWebGroup {
  std::vector<SbWebComputer> computers;
  std::vector<std::string> events;  // the latest console lines, oldest first
  bool paused = false;               // the group's run state where applied here
};

Bytes encodeScene(const SbWebScene &scene);
// The positions count must be a multiple of 3 and visible must hold a bit
// for each ball; a shorter mask is padded with hidden balls, a longer one
// cut.
Bytes encodeFrame(const SbWebFrame &frame);
Bytes encodeGroup(const SbWebGroup &group);

// A JSON string literal for text (quotes included). Bytes that are not
// valid UTF-8 become U+FFFD, so that the page's decoder never fails.
std::string jsonString(const std::string &text);

// What a page may send. Everything is refused but the exact forms
// {"t":"ready"} and {"t":"control","label":L} with L one of the nine control
// labels, keys in any order and JSON white space between tokens, at most
// PAGE_MESSAGE_LIMIT bytes. Strings take no escapes: no valid message
// needs one.
constexpr size_t PAGE_MESSAGE_LIMIT = 256;

struct PageMessage {
  enum Kind { INVALID, READY, CONTROL };
  Kind kind = INVALID;
  // for CONTROL: "B++", "B--", "E++", "E--", "Ratio++", "Ratio--", and for
  // the whole group's run state "Pause", "Resume", "Reset"
  std::string label;
};

PageMessage decodePageMessage(const char *data, size_t size);

}  // namespace vweb
