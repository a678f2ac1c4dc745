// The roles of the group's network side run on what GroupServices gives
// them, so they can be driven with a fake core: no socket, no network
// thread, deliveries collected in a list. Here the sequencer of a group of
// one orders this computer's own transactions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "group/Admission.h"
#include "group/Failover.h"
#include "group/FlowControl.h"
#include "group/GroupServices.h"
#include "group/GroupState.h"
#include "group/Liveness.h"
#include "group/Member.h"
#include "group/Membership.h"
#include "group/ObserverFeed.h"
#include "group/Sequencer.h"
#include "group/Watching.h"

namespace {

using namespace vnet;

constexpr uint64_t kSelf = 0x5e1f;

class FakeServices : public GroupServices {
public:
  const ConnectionPtr &sequencer() const override { return followed; }
  void follow(ConnectionPtr c) override { followed = std::move(c); }
  bool isSequencer() const override { return !followed; }
  const std::vector<ConnectionPtr> &connections() const override { return none; }
  ConnectionPtr adopt(asio::ip::tcp::socket, Link::Role) override {
    ADD_FAILURE() << "a group of one opened a connection";
    return nullptr;
  }
  void beginSession(const ConnectionPtr &, const std::function<void()> &) override {}
  void malformed(const ConnectionPtr &, const std::string &why) override {
    ADD_FAILURE() << "closed as malformed: " << why;
  }
  void deliver(Delivery &&d) override { delivered.push_back(std::move(d)); }
  void post(std::function<void()> work) override { posted.push_back(std::move(work)); }
  // Handlers are guarded by a life of the fake's own; nothing here runs on
  // the thread behind it.
  const Lifeline &lifeline() const override { return life; }
  asio::io_context &io() override { return context; }
  Clock::duration failureTimeout() const override { return std::chrono::seconds(2); }
  Handover &handover() override { return hand; }
  CoreSettings &settings() override { return set; }

  // Runs what was posted, as later turns of the network thread would.
  void runPosted() {
    while (!posted.empty()) {
      std::function<void()> work = std::move(posted.front());
      posted.erase(posted.begin());
      work();
    }
  }

  std::vector<Delivery> delivered;
  Handover hand;
  CoreSettings set;

private:
  ConnectionPtr followed;
  std::vector<ConnectionPtr> none;
  std::vector<std::function<void()>> posted;
  asio::io_context context;
  NetworkThread thread;
  Lifeline life{thread};
};

// The roles wired as GroupCore wires them, on the fake.
struct Roles {
  FakeServices net;
  GroupState state{kSelf};
  Admission admission{net, state, feed};
  Membership membership{net, state, admission, feed, seq, member, failover, watch, flow};
  Sequencer seq{net, state, membership, member, feed, flow, watch};
  Member member{net, state, feed, watch, membership, failover};
  Failover failover{net, state, member, membership, seq};
  FlowControl flow{net, state, watch, seq};
  Liveness liveness{net, flow};
  ObserverFeed feed{net, state, membership, seq, watch};
  Watching watch{net, state, membership, member, seq};

  // Schedules transactions with these commit callback names (empty: none).
  void schedule(const std::vector<std::string> &callbacks) {
    Handover &h = net.hand;
    for (const std::string &name : callbacks) {
      std::vector<uint8_t> body;
      WireWriter(body).string(name);
      WireWriter w(h.outbox);
      w.varint(body.size());
      w.bytes(body.data(), body.size());
      ++h.outboxCount;
    }
  }
};

TEST(RolesWithoutSockets, GroupOfOneOrdersItsOwnTransactionsInOneBatchPerTurn) {
  Roles g;
  g.net.hand.outboxFirstSequence = 1;
  g.schedule({"", "", ""});
  g.seq.takeOutgoing();
  g.net.runPosted();
  g.schedule({"", ""});
  g.seq.takeOutgoing();
  g.net.runPosted();

  ASSERT_EQ(g.net.delivered.size(), 2u);
  EXPECT_EQ(g.net.delivered[0].kind, Delivery::BATCH);
  EXPECT_EQ(g.net.delivered[0].firstPosition, 0u);
  EXPECT_EQ(g.net.delivered[1].firstPosition, 3u);
  EXPECT_EQ(g.state.orderPosition(), 5u);
  EXPECT_EQ(g.state.streamEntries(), 2u);
  EXPECT_EQ(g.state.lastSubmitted(), 5u);
  EXPECT_EQ(g.state.lastReturned(), 5u) << "a sequencer's own come back at once";
  EXPECT_EQ(g.state.orderedUpTo(kSelf), 5u);
  EXPECT_EQ(g.net.hand.outboxCount, 0u);
}

TEST(RolesWithoutSockets, ClosingCallbackClosesAdmissionAtItsPointOfTheOrder) {
  Roles g;
  g.state.setClosingCallback("start");
  g.net.hand.outboxFirstSequence = 1;
  g.schedule({"", "start", ""});
  g.seq.takeOutgoing();
  EXPECT_TRUE(g.state.admissionClosed());
  EXPECT_EQ(g.state.closedGroupIds(), std::vector<uint64_t>{kSelf});
  EXPECT_EQ(g.state.orderPosition(), 3u);
}

}  // namespace
