// Who may join a group: a closed group and a group that replicates
// something else refuse a joiner at its hello, and nothing changes in the
// group.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "PeerProcess.h"
#include "SoDistributionGroup.h"

namespace {

TEST(Admission, JoinAfterTheStartIsRefusedAndChangesNothing) {
  Peers peers;
  for (int i = 0; i < 3; ++i) peers.push_back(std::make_unique<PeerProcess>());
  for (auto &p : peers) ASSERT_EQ(p->ask("closeon"), "ok");
  uint16_t port = peers[0]->listen();
  ASSERT_EQ(peers[1]->ask("connect " + std::to_string(port)), "connect 1");
  ASSERT_EQ(peers[1]->ask("start"), "scheduled");
  for (int i = 0; i < 2; ++i) {
    bool ok;
    peers[size_t(i)]->askUntil(
        "starts", [](const std::string &s) { return s == "starts 1"; }, &ok);
    ASSERT_TRUE(ok) << peers[size_t(i)]->transcript();
  }
  EXPECT_EQ(peers[2]->ask("connect " + std::to_string(port)), "connect 0");
  EXPECT_EQ(peers[2]->ask("joinerror"),
            "joinerror " + std::to_string(SoDistributionGroup::JOIN_GROUP_CLOSED));
  EXPECT_EQ(listSize(peers[2]->ask("list")), 1);
  EXPECT_EQ(peers[2]->ask("state"), "state 3") << "the refused computer waits alone";
  // The group goes on as it was.
  peers[2]->ask("label from-outside");
  peers[1]->ask("label inside");
  for (int i = 0; i < 2; ++i) {
    bool ok;
    peers[size_t(i)]->askUntil(
        "shown", [](const std::string &s) { return s == "shown inside"; }, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(listSize(peers[size_t(i)]->ask("list")), 2);
    EXPECT_EQ(countLines(*peers[size_t(i)], "Dropped"), 0)
        << peers[size_t(i)]->transcript();
  }
  EXPECT_EQ(peers[2]->ask("shown"), "shown from-outside");
}

// The program puts its particle count into the tag.
TEST(Admission, DifferentApplicationTagIsRefusedOnBothSides) {
  Peers peers;
  for (int i = 0; i < 2; ++i) peers.push_back(std::make_unique<PeerProcess>());
  ASSERT_EQ(peers[0]->ask("tag 5"), "ok");
  ASSERT_EQ(peers[1]->ask("tag 3"), "ok");
  uint16_t port = peers[0]->listen();
  EXPECT_EQ(peers[1]->ask("connect " + std::to_string(port)), "connect 0");
  EXPECT_EQ(peers[1]->ask("joinerror"),
            "joinerror " + std::to_string(SoDistributionGroup::JOIN_DIFFERENT_TAG));
  EXPECT_EQ(listSize(peers[0]->ask("list")), 1);
  // The group is told whose tag it refused; the program says it in its
  // own words, so the layer prints no line of its own on either side.
  bool told = false;
  peers[0]->askUntil(
      "changes",
      [](const std::string &s) { return s.find(" T:3") != std::string::npos; },
      &told);
  EXPECT_TRUE(told) << peers[0]->transcript();
  EXPECT_EQ(countLines(*peers[0], "application tag"), 0) << peers[0]->transcript();
  EXPECT_EQ(countLines(*peers[1], "refused"), 0) << peers[1]->transcript();
  // Agreeing on the tag, they join.
  ASSERT_EQ(peers[1]->ask("tag 5"), "ok");
  EXPECT_EQ(peers[1]->ask("connect " + std::to_string(port)), "connect 1");
}

}  // namespace
