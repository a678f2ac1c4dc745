// The web view's budget of connections as a table of decisions: who is
// admitted, whose place a new connection takes, who is refused, and the
// shares of one address. No sockets: times are given.
#include "WebBudget.h"

#include <gtest/gtest.h>

namespace {

using vweb::WebBudget;
using vweb::WebLimits;
using Clock = WebBudget::Clock;

constexpr const char *ONE = "192.0.2.1";
constexpr const char *TWO = "192.0.2.2";
constexpr const char *LOOPBACK = "127.0.0.1";

WebLimits smallLimits() {
  WebLimits limits;
  limits.connections = 4;
  limits.connectionsPerAddress = 2;
  limits.browsers = 3;
  limits.browsersPerAddress = 2;
  return limits;
}

class WebBudgetTest : public ::testing::Test {
protected:
  WebBudget::Admission connect(const char *address) {
    now += std::chrono::milliseconds(10);
    return budget.admitConnection(address, address == std::string(LOOPBACK), now);
  }

  WebBudget budget{smallLimits()};
  Clock::time_point now{};
};

TEST_F(WebBudgetTest, AConnectionBeyondItsAddressShareTakesThatAddresssOldestIdlePlace) {
  const auto first = connect(ONE);
  const auto second = connect(ONE);
  const auto other = connect(TWO);
  ASSERT_TRUE(first.id && second.id && other.id);
  // The other address's connection waited longest of all: still it keeps
  // its place, as the share is the address's.
  budget.setWaiting(first.id, false, now);
  budget.setWaiting(first.id, true, now + std::chrono::seconds(1));
  const auto third = connect(ONE);
  EXPECT_NE(third.id, 0u);
  EXPECT_EQ(third.evict, second.id);
  EXPECT_EQ(budget.connectionCount(), 3);
}

TEST_F(WebBudgetTest, AnAddressWhoseConnectionsAllWorkIsRefusedAndOthersStillComeIn) {
  const auto first = connect(ONE);
  const auto second = connect(ONE);
  budget.setWaiting(first.id, false, now);   // answering a request
  ASSERT_EQ(budget.admitStream(second.id), WebBudget::STREAM_OK);
  // A stream does not count toward the HTTP share: one more comes in.
  const auto third = connect(ONE);
  ASSERT_NE(third.id, 0u);
  EXPECT_EQ(third.evict, 0u);
  budget.setWaiting(third.id, false, now);
  const auto refused = connect(ONE);
  EXPECT_EQ(refused.id, 0u);
  EXPECT_EQ(refused.evict, 0u);
  EXPECT_NE(connect(TWO).id, 0u);
}

TEST_F(WebBudgetTest, BeyondTheTotalTheOldestIdleConnectionOfAnyAddressMakesRoom) {
  const auto a = connect(ONE);
  const auto b = connect(TWO);
  const auto c = connect(TWO);
  const auto d = connect("192.0.2.3");
  ASSERT_TRUE(a.id && b.id && c.id && d.id);
  const auto e = connect("192.0.2.4");
  ASSERT_NE(e.id, 0u);
  EXPECT_EQ(e.evict, a.id);
  EXPECT_EQ(budget.connectionCount(), 4);
  // Streams and connections answering a request never make room.
  ASSERT_EQ(budget.admitStream(b.id), WebBudget::STREAM_OK);
  ASSERT_EQ(budget.admitStream(c.id), WebBudget::STREAM_OK);
  budget.setWaiting(d.id, false, now);
  budget.setWaiting(e.id, false, now);
  EXPECT_EQ(connect("192.0.2.5").id, 0u);
  // A place freed is taken again.
  budget.release(d.id);
  EXPECT_NE(connect("192.0.2.5").id, 0u);
}

TEST_F(WebBudgetTest, StreamsAreHeldToTheirTotalAndToTheirAddressShare) {
  struct Case {
    const char *address;
    WebBudget::StreamAnswer answer;
  };
  const Case cases[] = {
      {ONE, WebBudget::STREAM_OK},
      {ONE, WebBudget::STREAM_OK},
      {ONE, WebBudget::STREAM_ADDRESS_FULL},
      {TWO, WebBudget::STREAM_OK},
      // Three streams in all: the total.
      {"192.0.2.3", WebBudget::STREAM_FULL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.address);
    const auto connection = connect(c.address);
    ASSERT_NE(connection.id, 0u);
    EXPECT_EQ(budget.canStream(connection.id), c.answer);
    EXPECT_EQ(budget.admitStream(connection.id), c.answer);
    // A refused one goes, as the server closes it.
    if (c.answer != WebBudget::STREAM_OK) budget.release(connection.id);
  }
  EXPECT_EQ(budget.streamCount(), 3);
}

TEST_F(WebBudgetTest, LoopbackCountsOnlyTowardTheTotalsUnlessLimited) {
  // A TLS proxy on this machine brings every browser from loopback.
  for (int i = 0; i < 3; ++i) {
    const auto proxied = connect(LOOPBACK);
    ASSERT_NE(proxied.id, 0u);
    EXPECT_EQ(proxied.evict, 0u);
    EXPECT_EQ(budget.admitStream(proxied.id), WebBudget::STREAM_OK);
  }
  WebLimits limits = smallLimits();
  limits.limitLoopback = true;
  WebBudget limited(limits);
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(limited.admitStream(limited.admitConnection(LOOPBACK, true, now).id),
              WebBudget::STREAM_OK);
  EXPECT_EQ(limited.admitStream(limited.admitConnection(LOOPBACK, true, now).id),
            WebBudget::STREAM_ADDRESS_FULL);
}

TEST_F(WebBudgetTest, ReleasingTwiceOrAnUnknownConnectionChangesNothing) {
  const auto a = connect(ONE);
  ASSERT_EQ(budget.admitStream(a.id), WebBudget::STREAM_OK);
  budget.release(a.id);
  budget.release(a.id);
  budget.release(12345);
  EXPECT_EQ(budget.connectionCount(), 0);
  EXPECT_EQ(budget.streamCount(), 0);
  // The address's shares are whole again.
  for (int i = 0; i < 2; ++i) {
    const auto again = connect(ONE);
    EXPECT_EQ(budget.admitStream(again.id), WebBudget::STREAM_OK);
  }
}

}  // namespace
