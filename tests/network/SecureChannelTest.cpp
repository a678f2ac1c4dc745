// Sealed records between two channels with matching keys: what arrives
// whole and in order is handed on, anything altered, reordered or replayed
// is refused with its reason and nothing of it comes out.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GroupKey.h"
#include "secure/SecureChannel.h"

namespace {

using vnet::SecureChannel;
using Bytes = std::vector<uint8_t>;

class SecureChannelTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(vnet::cryptoReady());
    uint8_t one[vnet::kSealKeySize], two[vnet::kSealKeySize];
    randombytes_buf(one, sizeof one);
    randombytes_buf(two, sizeof two);
    sender = std::make_unique<SecureChannel>(one, two);
    receiver = std::make_unique<SecureChannel>(two, one);
  }

  Bytes seal(const std::string &text) {
    Bytes wire;
    EXPECT_TRUE(sender->seal(reinterpret_cast<const uint8_t *>(text.data()),
                             text.size(), wire));
    return wire;
  }

  // Feeds bytes in pieces of chunk; returns false when the receiver refused.
  bool feed(const Bytes &wire, size_t chunk = SIZE_MAX) {
    for (size_t i = 0; i < wire.size(); i += chunk) {
      const size_t n = std::min(chunk, wire.size() - i);
      if (!receiver->feed(wire.data() + i, n, [&](const uint8_t *p, size_t size) {
            delivered.emplace_back(reinterpret_cast<const char *>(p), size);
          }))
        return false;
    }
    return true;
  }

  std::unique_ptr<SecureChannel> sender, receiver;
  std::vector<std::string> delivered;
};

TEST_F(SecureChannelTest, RecordsArriveWholeAndInOrderWhateverTheReads) {
  const std::vector<std::string> texts = {"", "B=5.5", std::string(70000, 'x'),
                                          "last"};
  for (size_t chunk : {size_t(1), size_t(7), size_t(4096), SIZE_MAX}) {
    SCOPED_TRACE("reads of " + std::to_string(chunk) + " bytes");
    SetUp();
    delivered.clear();
    Bytes wire;
    for (const std::string &text : texts) {
      const Bytes record = seal(text);
      EXPECT_EQ(record.size(), text.size() + vnet::kSealOverhead);
      wire.insert(wire.end(), record.begin(), record.end());
    }
    ASSERT_TRUE(feed(wire, chunk)) << receiver->error();
    EXPECT_EQ(delivered, texts);
    EXPECT_FALSE(receiver->hasPartialRecord());
    EXPECT_EQ(receiver->recordsOpened(), texts.size());
  }
}

// Every single bit of a record matters: header, ciphertext and tag.
TEST_F(SecureChannelTest, AnyFlippedBitIsRefusedAndNothingIsHandedOn) {
  const Bytes record = seal("B=9.5 written by a stranger");
  for (size_t byte = 0; byte < record.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE("byte " + std::to_string(byte) + " bit " + std::to_string(bit));
      Bytes bad = record;
      bad[byte] ^= uint8_t(1 << bit);
      SecureChannel &fresh = *receiver;
      delivered.clear();
      const bool ok = feed(bad);
      EXPECT_TRUE(delivered.empty());
      if (byte < 4) {
        // A changed length refuses at once or waits for bytes that never
        // come; either way nothing is handed on.
        EXPECT_TRUE(!ok || fresh.hasPartialRecord());
      } else {
        EXPECT_FALSE(ok);
        const std::string expected =
            byte == 4 ? "unknown record kind" : "failed authentication";
        EXPECT_NE(fresh.error().find(expected), std::string::npos) << fresh.error();
      }
      SetUp();  // a fresh pair: the refused channel stays failed
    }
  }
}

TEST_F(SecureChannelTest, ReorderedRecordIsRefused) {
  const Bytes first = seal("first"), second = seal("second");
  EXPECT_FALSE(feed(second));
  EXPECT_EQ(receiver->error(), "reordered record 1 where record 0 was due");
  EXPECT_TRUE(delivered.empty());
  // The channel stays refused, also for the record that was due.
  EXPECT_FALSE(feed(first));
  EXPECT_TRUE(delivered.empty());
}

TEST_F(SecureChannelTest, ReplayedRecordIsRefused) {
  const Bytes first = seal("first"), second = seal("second");
  ASSERT_TRUE(feed(first));
  ASSERT_TRUE(feed(second));
  EXPECT_FALSE(feed(first));
  EXPECT_EQ(receiver->error(), "replayed record 0 where record 2 was due");
  EXPECT_EQ(delivered, (std::vector<std::string>{"first", "second"}));
}

// A record sent back to its sender is under the other direction's key.
TEST_F(SecureChannelTest, ReflectedRecordIsRefused) {
  const Bytes record = seal("to the receiver");
  bool handedOn = false;
  EXPECT_FALSE(sender->feed(record.data(), record.size(),
                            [&](const uint8_t *, size_t) { handedOn = true; }));
  EXPECT_FALSE(handedOn);
  EXPECT_EQ(sender->error(), "record 0 failed authentication");
}

TEST_F(SecureChannelTest, LengthsAreCheckedBeforeAnythingIsBuffered) {
  struct Case {
    uint32_t length;
    const char *name;
  } cases[] = {
      {0xffffffffu, "far too long"},
      {uint32_t(vnet::kMaxSealedPlaintext + vnet::kSealTagSize + 1), "one too long"},
      {uint32_t(vnet::kSealTagSize - 1), "shorter than its tag"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Bytes header(vnet::kSealedHeaderSize, 0);
    for (int i = 0; i < 4; ++i) header[size_t(i)] = uint8_t(c.length >> (8 * i));
    header[4] = vnet::RECORD_SEALED;
    EXPECT_FALSE(feed(header));
    EXPECT_NE(receiver->error().find("outside the limits"), std::string::npos)
        << receiver->error();
    EXPECT_FALSE(receiver->hasPartialRecord());
  }
}

TEST_F(SecureChannelTest, LargestFrameSealsAndOneByteMoreDoesNot) {
  const Bytes largest(vnet::kMaxSealedPlaintext, 0x5a);
  Bytes wire;
  ASSERT_TRUE(sender->seal(largest.data(), largest.size(), wire));
  size_t size = 0;
  ASSERT_TRUE(receiver->feed(wire.data(), wire.size(),
                             [&](const uint8_t *, size_t n) { size = n; }));
  EXPECT_EQ(size, largest.size());

  Bytes tooLarge(vnet::kMaxSealedPlaintext + 1), out;
  EXPECT_FALSE(sender->seal(tooLarge.data(), tooLarge.size(), out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(sender->recordsSealed(), 1u);
}

}  // namespace
