// The one gate for what peers send: plain names, text made safe for a
// console, numbers in text read one way, and every value encoding held to
// every rule's checks (a position as text as far from the origin as one in
// binary, a label that does not read as its parameter refused).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "HostileClient.h"
#include "group/WriteRights.h"
#include "transport/Diagnostics.h"
#include "wire/PeerInput.h"
#include "wire/Wire.h"

namespace {

TEST(PeerInput, NamesArePlainAndShort) {
  const struct {
    std::string name;
    bool plain;
  } cases[] = {
      {"translation", true},
      {"startSimulation", true},
      {std::string(vnet::kMaxNameBytes, 'n'), true},
      {std::string(vnet::kMaxNameBytes + 1, 'n'), false},
      {"", false},
      {"two words", false},
      {"\x1b[2J", false},
      {"tab\there", false},
      {"caf\xc3\xa9", false},
      {std::string("nul\0byte", 8), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(vnet::printable(c.name));
    EXPECT_EQ(vnet::isPlainName(c.name), c.plain);
  }
}

TEST(PeerInput, PrintableLeavesNoControlSequence) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"Refused computer 10.0.0.2:4000", "Refused computer 10.0.0.2:4000"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"line\nfeed\rreturn", "line\\x0afeed\\x0dreturn"},
      {"caf\xc3\xa9 \xe2\x86\x92 ok", "caf\xc3\xa9 \xe2\x86\x92 ok"},  // UTF-8 stays
      {"\xc2\x9b" "31m", "\\xc2\\x9b31m"},                            // C1 CSI as UTF-8
      {"\x9b" "31m", "\\x9b31m"},                                     // raw CSI byte
      {"cut \xe2\x86", "cut \\xe2\\x86"},                             // truncated character
      {"\xc0\xaf", "\\xc0\\xaf"},                                     // overlong form
      {"del\x7f", "del\\x7f"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(vnet::printable(c.text), c.shown);
  }
  EXPECT_EQ(vnet::printable(std::string(100, 'W'), 10), std::string(10, 'W') + "...");
}

TEST(PeerInput, NumbersInTextReadAsTheCLocaleWritesThem) {
  const struct {
    const char *text;
    bool numbers;
    std::vector<float> values;
  } cases[] = {
      {"1.5 0 -2", true, {1.5f, 0.0f, -2.0f}},
      {"  +3e2\t4 ", true, {300.0f, 4.0f}},
      {"", true, {}},
      {"1e30 0 0", true, {1e30f, 0.0f, 0.0f}},
      {"3.4e38 0 0", true, {3.4e38f, 0.0f, 0.0f}},
      {"1e39 0 0", false, {}},   // beyond a float
      {"1,5", true, {1.0f, 5.0f}},  // Coin separates values by commas too
      {"abc", false, {}},
      {"1.5x", false, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<float> read;
    EXPECT_EQ(vnet::forEachTextNumber(c.text, [&](float v) { read.push_back(v); }), c.numbers);
    if (c.numbers) {
      EXPECT_EQ(read, c.values);
    }
  }
  float v = 0;
  ASSERT_TRUE(vnet::parseTextNumber("nan", v));
  EXPECT_TRUE(std::isnan(v));  // read, and refused by the checks that follow
}

// A source that floods the console with lines, each of a new kind, gets a
// few printed and is then told to be closed.
TEST(PeerInput, ASourceThatFloodsTheConsoleIsToldApart) {
  const uint64_t flooder = 0xf100d;
  const uint64_t other = 0x0da;
  bool stillWelcome = true;
  int lines = 0;
  for (; lines < 1000 && stillWelcome; ++lines) {
    std::string name(8, 'a');
    for (int k = 0, n = lines; k < 8; ++k, n /= 26) name[size_t(k)] = char('a' + n % 26);
    stillWelcome = vnet::reportFrom(flooder, "Refused field '" + name + "' of the flood test.");
  }
  EXPECT_FALSE(stillWelcome);
  EXPECT_EQ(lines, vnet::kSourceLines + vnet::kSourceFlood + 1);
  EXPECT_TRUE(vnet::reportFrom(other, "Another source is not held back by it."));
}

// One write in a transaction body: container 0, path [slot], the field,
// then the value in one of the three encodings.
std::vector<uint8_t> oneWrite(uint32_t slot, const std::string &field, uint8_t valueType,
                              const std::vector<float> &vector, const std::string &text) {
  std::vector<uint8_t> tx;
  vnet::WireWriter w(tx);
  beginOneWrite(w, 0, {slot}, field);
  w.u8(valueType);
  if (valueType == vnet::VALUE_VEC3F) {
    for (float v : vector) w.f32(v);
  } else if (valueType == vnet::VALUE_MFSTRING) {
    w.varint(0);  // start
    w.varint(1);  // count
    w.string(text);
  } else {
    w.string(text);
  }
  return tx;
}

bool isLabel(const char *text, size_t length) {
  return length > 2 && text[0] == 'B' && text[1] == '=' &&
         vnet::forEachTextNumber(std::string_view(text + 2, length - 2), [](float) {});
}

TEST(PeerInput, EveryValueEncodingMeetsEveryRule) {
  // Slot 0: positions within 100 of the origin; slot 1: a label of one
  // string of at most 16 bytes that must read as "B=<number>"; slot 2: a
  // rule that names no bound (any finite number, strings of 1,024 bytes).
  vnet::RightsTable table;
  table.enforced = true;
  vnet::WriteRule position;
  position.firstChild = 0;
  position.endChild = 1;
  position.writers = vnet::Writers::MEMBERS;
  position.fields = {"translation"};
  position.positionBound = 100.0f;
  vnet::WriteRule label = position;
  label.firstChild = 1;
  label.endChild = 2;
  label.fields = {"string"};
  label.positionBound = std::numeric_limits<float>::infinity();
  label.maxValues = 1;
  label.maxBytes = 16;
  label.accepts = isLabel;
  vnet::WriteRule open = label;
  open.firstChild = 2;
  open.endChild = 3;
  open.maxValues = std::numeric_limits<uint32_t>::max();
  open.maxBytes = vnet::kDefaultMaxValueBytes;
  open.accepts = nullptr;
  ASSERT_TRUE(table.add(position) && table.add(label) && table.add(open));

  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  using V = std::vector<float>;
  const struct {
    const char *what;
    uint32_t slot;
    const char *field;
    uint8_t type;
    V vector;
    std::string text;
    bool ordered;
  } cases[] = {
      {"position in binary", 0, "translation", vnet::VALUE_VEC3F, V{1, 2, 3}, "", true},
      {"far position in binary", 0, "translation", vnet::VALUE_VEC3F, V{1e30f, 0, 0}, "", false},
      {"infinite position in binary", 0, "translation", vnet::VALUE_VEC3F, V{inf, 0, 0}, "",
       false},
      {"NaN position in binary", 0, "translation", vnet::VALUE_VEC3F, V{nan, 0, 0}, "", false},
      {"position as text", 0, "translation", vnet::VALUE_TEXT, V{}, "1 2 3", true},
      {"far position as text", 0, "translation", vnet::VALUE_TEXT, V{}, "1e30 0 0", false},
      {"largest float as text", 0, "translation", vnet::VALUE_TEXT, V{}, "3.4e38 0 0", false},
      {"beyond a float as text", 0, "translation", vnet::VALUE_TEXT, V{}, "1e39 0 0", false},
      {"NaN as text", 0, "translation", vnet::VALUE_TEXT, V{}, "nan 0 0", false},
      {"words as text under a bound", 0, "translation", vnet::VALUE_TEXT, V{}, "x y z", false},
      {"label", 1, "string", vnet::VALUE_MFSTRING, V{}, "B=5", true},
      {"label that is not its number", 1, "string", vnet::VALUE_MFSTRING, V{}, "B=abc", false},
      {"long label", 1, "string", vnet::VALUE_MFSTRING, V{}, "B=" + std::string(2000, 'W'),
       false},
      {"label as text", 1, "string", vnet::VALUE_TEXT, V{}, "B=5", false},
      {"finite number as text without a bound", 2, "string", vnet::VALUE_TEXT, V{}, "7 x", true},
      {"infinity as text without a bound", 2, "string", vnet::VALUE_TEXT, V{}, "inf", false},
      {"string without a bound", 2, "string", vnet::VALUE_MFSTRING, V{}, "anything", true},
      {"string past the default length", 2, "string", vnet::VALUE_MFSTRING, V{},
       std::string(vnet::kDefaultMaxValueBytes + 1, 's'), false},
  };
  const vnet::Source member{42, true};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> tx = oneWrite(c.slot, c.field, c.type, c.vector, c.text);
    const std::string why = vnet::refusalOf(table, member, tx.data(), tx.size());
    EXPECT_EQ(why.empty(), c.ordered) << why;
  }
}

// Names are checked where a transaction is decoded, so no role and no
// line ever sees another kind.
TEST(PeerInput, TheDecoderRefusesNamesThatAreNotPlain) {
  const struct {
    const char *what;
    std::string field;
    std::string callback;
  } cases[] = {
      {"escape in the field name", "\x1b[2Jtranslation", ""},
      {"long field name", std::string(200, 'f'), ""},
      {"escape in the callback", "translation", "\x1b]0;owned\x07"},
      {"long callback", "translation", std::string(255, 'c')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> tx;
    vnet::WireWriter w(tx);
    beginOneWrite(w, 0, {1}, c.field, c.callback);
    w.u8(vnet::VALUE_VEC3F);
    for (int k = 0; k < 3; ++k) w.f32(0.0f);
    std::string_view callback;
    std::vector<vnet::WriteView> writes;
    std::string error;
    EXPECT_FALSE(vnet::decodeTransaction(tx.data(), tx.size(), callback, writes, error));
    EXPECT_NE(error.find("not a plain name"), std::string::npos) << error;
  }
}

}  // namespace
