// The messages' binary layout as the page reads it, and the strict decoder
// of what a page sends.
#include "WebMessages.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "WebClient.h"

namespace {

using webtest::f32At;
using webtest::u32At;

// After the header come four bytes of length, then the text. The length is needed to find its end,
// because padding or blobs may follow.
std::string jsonOf(const vweb::Bytes &message) {
  const uint32_t length = u32At(message, vweb::HEADER_SIZE);
  return std::string(message.begin() + vweb::HEADER_SIZE + 4,
                     message.begin() + vweb::HEADER_SIZE + 4 + length);
}

// The value of "key":{"offset":o,"count":n} after position from in json.
void blobRef(const std::string &json, const std::string &key, size_t from,
             size_t &offset, size_t &count) {
  // The search takes in the start of the object, so the same word elsewhere in the text does not
  // match. The + 3 below skips the key's two quotes and the colon, leaving sscanf at the brace. A
  // failed ASSERT returns from this helper only; the caller goes on with the values it had set.
  const size_t at = json.find("\"" + key + "\":{\"offset\":", from);
  ASSERT_NE(at, std::string::npos) << key;
  ASSERT_EQ(std::sscanf(json.c_str() + at + key.size() + 3,
                        "{\"offset\":%zu,\"count\":%zu}", &offset, &count),
            2);
}

TEST(WebMessagesTest, AFrameHoldsItsFieldsPositionsAndMaskWhereThePageReadsThem) {
  // Ten balls: the mask takes two bytes, the second with two used bits.
  constexpr size_t BALLS = 10;
  vweb::SbWebFrame frame;
  // Four different bytes, so that a wrong byte order shows.
  frame.frame = 0x01020304;
  frame.magneticField = 1.5f;
  frame.electricField = -2.0f;
  frame.ratio = 0.1f;
  for (size_t i = 0; i < BALLS * 3; ++i) frame.positions.push_back(float(i) * 0.5f);
  // Bit 0 of a mask byte is its first ball. 0xFE has bit 0 clear and bit 1 set, so the ninth ball
  // is hidden and the tenth shown; with the six unused bits dropped, 0x02 is left.
  frame.visible = {0xFF, 0xFE};  // bits beyond the tenth ball must be dropped
  frame.lessonTime = 12.5f;
  const vweb::Bytes m = vweb::encodeFrame(frame);

  EXPECT_EQ(m[0], vweb::FRAME);
  EXPECT_EQ(m[1], vweb::MESSAGE_VERSION);
  EXPECT_EQ(m[2] | m[3], 0);
  // The message names its own full length, header included.
  EXPECT_EQ(u32At(m, 4), m.size());
  EXPECT_EQ(m.size() % 4, 0u);
  // For ten balls: 28 bytes before the positions, 120 of positions (three floats each), 4 of mask
  // with padding and 4 of time, 156 in all.
  EXPECT_EQ(m.size(), 28 + BALLS * 12 + 4 + 4);  // two mask bytes, padded; the time
  EXPECT_EQ(u32At(m, 8), 0x01020304u);
  EXPECT_EQ(f32At(m, 12), 1.5f);
  EXPECT_EQ(f32At(m, 16), -2.0f);
  EXPECT_EQ(f32At(m, 20), 0.1f);
  EXPECT_EQ(u32At(m, 24), BALLS);
  EXPECT_EQ(vweb::FRAME_POSITIONS_OFFSET % 4, 0u);
  for (size_t i = 0; i < BALLS * 3; ++i)
    ASSERT_EQ(f32At(m, vweb::FRAME_POSITIONS_OFFSET + i * 4), float(i) * 0.5f) << i;
  // The mask follows straight after the last position. Its two bytes are padded with two zeros, so
  // the time begins four bytes on and stays aligned.
  const size_t mask = vweb::FRAME_POSITIONS_OFFSET + BALLS * 12;
  EXPECT_EQ(m[mask], 0xFF);
  EXPECT_EQ(m[mask + 1], 0x02);
  EXPECT_EQ(m[mask + 2] | m[mask + 3], 0);
  EXPECT_EQ(f32At(m, mask + 4), 12.5f);
}

// Nine balls need two mask bytes but only one is given. The encoder must supply the second as 0,
// which hides the ninth ball, and not read past the end of visible.
TEST(WebMessagesTest, AFrameWithAShortMaskShowsTheRestHidden) {
  vweb::SbWebFrame frame;
  frame.positions.assign(9 * 3, 0.0f);
  frame.visible = {0x0F};
  const vweb::Bytes m = vweb::encodeFrame(frame);
  const size_t mask = vweb::FRAME_POSITIONS_OFFSET + 9 * 12;
  EXPECT_EQ(m[mask], 0x0F);
  EXPECT_EQ(m[mask + 1], 0x00);
}

TEST(WebMessagesTest, ASceneHoldsItsJsonAndAlignedBlobsAtTheOffsetsItNames) {
  vweb::SbWebScene scene;
  // The two parts differ in every position (0 to 8, then 100 to 108), so an offset that points
  // into the wrong part is noticed. The second name holds quotes to test their escaping inside the
  // scene's JSON.
  for (int k = 0; k < 2; ++k) {
    vweb::SbWebPart part;
    part.name = k ? "detail \"1\"" : "simple 0";
    part.detail = k == 1;
    part.transparency = 0.25f;
    // Odd counts, so that a blob not padded to 4 would shift the next.
    for (int i = 0; i < 9; ++i) part.positions.push_back(float(k * 100 + i));
    for (int i = 0; i < 9; ++i) part.normals.push_back(float(-i));
    part.indices = {0, 1, 2};
    scene.machine.push_back(part);
  }
  scene.balls = 3000;
  scene.perComputer = 1000;
  scene.radius = 0.1f;
  scene.blockColors = {{0, 0, 0.5f}, {0.5f, 0, 0}};
  scene.control = true;
  const vweb::Bytes m = vweb::encodeScene(scene);
  EXPECT_EQ(m[0], vweb::SCENE);
  EXPECT_EQ(u32At(m, 4), m.size());
  const std::string json = jsonOf(m);
  EXPECT_NE(json.find("\"balls\":3000,\"perComputer\":1000,\"radius\":0.1"),
            std::string::npos) << json;
  EXPECT_NE(json.find("\"name\":\"detail \\\"1\\\"\""), std::string::npos);
  EXPECT_NE(json.find("\"blockColors\":[[0,0,0.5],[0.5,0,0]]"), std::string::npos);
  EXPECT_NE(json.find("\"control\":true"), std::string::npos);
  EXPECT_NE(json.find("\"title\":\"Velotrix\""), std::string::npos);
  // Both parts use the same keys, so from marks where the search for the current part begins.
  size_t from = 0;
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    size_t offset = 0, count = 0;
    blobRef(json, "positions", from, offset, count);
    // Positions are counted in points of three floats: nine floats make 3. Indices, further down,
    // are counted singly.
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(offset % 4, 0u);
    // 36 is nine floats of four bytes. This has to stop the test, because f32At would read beyond
    // the message without a check.
    ASSERT_LE(offset + 36, m.size());
    for (int i = 0; i < 9; ++i) EXPECT_EQ(f32At(m, offset + i * 4), float(k * 100 + i));
    blobRef(json, "normals", from, offset, count);
    // Looks at the last of the nine normals, which proves both the start of the blob and its
    // order.
    EXPECT_EQ(f32At(m, offset + 8 * 4), -8.0f);
    blobRef(json, "indices", from, offset, count);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(u32At(m, offset + 8), 2u);
    // Steps past this part's "indices" key, so that the next search finds the second part. It
    // relies on "indices" coming after the other two blobs within a part.
    from = json.find("\"indices\"", from) + 1;
  }
}

// One computer is present and one has left: the one that left stays in the list with present
// false.
TEST(WebMessagesTest, AGroupListsItsComputersAndLinesAndTheRunState) {
  vweb::SbWebGroup group;
  group.paused = true;
  group.computers.push_back({0, "127.0.0.1:2001", 0, true});
  group.computers.push_back({1, "127.0.0.1:2002", 1, false});
  group.events = {"Computer 127.0.0.1:2002 left; the group has 1 computer(s)."};
  const vweb::Bytes m = vweb::encodeGroup(group);
  EXPECT_EQ(m[0], vweb::GROUP);
  EXPECT_EQ(u32At(m, 4), m.size());
  EXPECT_EQ(m.size() % 4, 0u);
  // Compares the whole text, so the order of the keys and the lack of spaces are fixed here too. A
  // field added to the group's JSON has to be added here.
  EXPECT_EQ(jsonOf(m),
            "{\"computers\":[{\"index\":0,\"address\":\"127.0.0.1:2001\","
            "\"block\":0,\"present\":true},{\"index\":1,\"address\":"
            "\"127.0.0.1:2002\",\"block\":1,\"present\":false}],\"paused\":"
            "true,\"events\":["
            "\"Computer 127.0.0.1:2002 left; the group has 1 computer(s).\"]}");
}

TEST(WebMessagesTest, JsonStringsEscapeWhatJsonNeedsAndReplaceBrokenUtf8) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnew\n", "\"tab\\u0009new\\u000a\""},
      {"Zürich", "\"Zürich\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},                   // cut short
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},   // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vweb::jsonString(c.text), c.json);
  }
}

TEST(WebMessagesTest, NumbersAreShortWithADecimalPointAndNoNaN) {
  vweb::SbWebScene scene;
  // JSON has no way to write NaN, and a bare nan would make the whole scene unreadable to a JSON
  // parser; the encoder writes 0 in its place.
  scene.radius = std::numeric_limits<float>::quiet_NaN();
  scene.focalDistance = 2.5f;
  // 0.78f widened to a double is about 0.77999997, which is what a plain conversion with more
  // digits would show. The small value checks that the exponent form is used, which JSON allows.
  scene.blockColors = {{0.78f, 0.1f, 1e-7f}};
  const std::string json = jsonOf(vweb::encodeScene(scene));
  // As short as reads back to the same float, never the double's digits.
  EXPECT_NE(json.find("\"blockColors\":[[0.78,0.1,1e-07]]"), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"radius\":0,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"focalDistance\":2.5"), std::string::npos) << json;
}

TEST(WebMessagesTest, ThePageMessageDecoderTakesOnlyTheExactForms) {
  using Kind = vweb::PageMessage::Kind;
  struct Case {
    std::string text;
    Kind kind;
    const char *label;
  };
  const Case cases[] = {
      {"{\"t\":\"ready\"}", Kind::READY, ""},
      {" { \"t\" : \"ready\" } \n", Kind::READY, ""},
      {"{\"t\":\"control\",\"label\":\"B++\"}", Kind::CONTROL, "B++"},
      {"{\"label\":\"Ratio--\",\"t\":\"control\"}", Kind::CONTROL, "Ratio--"},
      {"{\"t\":\"control\",\"label\":\"E--\"}", Kind::CONTROL, "E--"},
      {"{\"t\":\"control\",\"label\":\"Pause\"}", Kind::CONTROL, "Pause"},
      {"{\"t\":\"control\",\"label\":\"Resume\"}", Kind::CONTROL, "Resume"},
      {"{\"t\":\"control\",\"label\":\"Reset\"}", Kind::CONTROL, "Reset"},
      {"{\"t\":\"control\",\"label\":\"pause\"}", Kind::INVALID, ""},
      {"{\"t\":\"control\",\"label\":\"Trajectories\"}", Kind::INVALID, ""},
      {"{\"t\":\"control\",\"label\":\"b++\"}", Kind::INVALID, ""},
      {"{\"t\":\"control\"}", Kind::INVALID, ""},
      {"{\"t\":\"ready\",\"label\":\"B++\"}", Kind::INVALID, ""},
      {"{\"t\":\"ready\",\"t\":\"ready\"}", Kind::INVALID, ""},
      {"{\"t\":\"ready\"}x", Kind::INVALID, ""},
      {"{\"t\":\"ready\"", Kind::INVALID, ""},
      {"{\"t\":\"re\\u0061dy\"}", Kind::INVALID, ""},
      {"{\"t\":1}", Kind::INVALID, ""},
      {"{\"t\":\"ready\",}", Kind::INVALID, ""},
      {"[\"ready\"]", Kind::INVALID, ""},
      {"{}", Kind::INVALID, ""},
      {"", Kind::INVALID, ""},
      {std::string("{\"t\":\"ready\"}\0", 14), Kind::INVALID, ""},
      {"{\"t\":\"ready\"}" + std::string(vweb::PAGE_MESSAGE_LIMIT, ' '),
       Kind::INVALID, ""},
  };
  for (const Case &c : cases) {
    // Shortened because the last case is longer than PAGE_MESSAGE_LIMIT and would flood a
    // failure's output.
    SCOPED_TRACE(c.text.substr(0, 60));
    // Passed by pointer and length, so a zero byte within the text reaches the decoder instead of
    // ending it.
    const vweb::PageMessage m = vweb::decodePageMessage(c.text.data(), c.text.size());
    EXPECT_EQ(m.kind, c.kind);
    // Checked for refused messages too: a label that is not accepted, such as "Trajectories", must
    // not be handed on.
    EXPECT_EQ(m.label, c.label);
  }
}

}  // namespace
