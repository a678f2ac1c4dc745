// A computer alone: a group of one that applies its own transactions inside
// process(), the local view of pending writes, addresses and counters.
#include <gtest/gtest.h>

#include <Inventor/SoDB.h>
#include <Inventor/actions/SoGetBoundingBoxAction.h>
#include <Inventor/fields/SoSFFloat.h>
#include <Inventor/nodes/SoCube.h>
#include <Inventor/nodes/SoGroup.h>
#include <Inventor/nodes/SoMaterial.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoSwitch.h>
#include <Inventor/nodes/SoText2.h>
#include <Inventor/nodes/SoTranslation.h>
#include <Inventor/nodes/SoTransform.h>
#include <Inventor/sensors/SoFieldSensor.h>
#include <Inventor/sensors/SoNodeSensor.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "SoNetwork.h"

namespace {

int commits = 0;
unsigned lastCommitIndex = 99;
std::vector<int> commitOrder;

void countCommit(SbTransaction *, SbTransaction *, void *userData,
                 unsigned index) {
  ++commits;
  lastCommitIndex = index;
  if (userData) commitOrder.push_back(*static_cast<int *>(userData));
}

class LocalGroupTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    SoDB::init();
    SoNetwork::init();
    group = SoNetwork::getDefaultDistributionGroup();
    if (root) return;  // registered once per process
    // One registered container shared by the tests: a separator with a
    // translation, a text and a transform under a child separator.
    root = new SoSeparator;
    root->ref();
    SoSeparator *body = new SoSeparator;
    translation = new SoTranslation;
    text = new SoText2;
    transform = new SoTransform;
    body->addChild(translation);
    root->addChild(body);
    root->addChild(text);
    root->addChild(transform);
    containerIndex = group->appendToDict(root);
  }

  void SetUp() override {
    translation->translation.setValue(0, 0, 0);
    text->string.setValue("start");
    commits = 0;
    commitOrder.clear();
  }

  static SbIntList path(std::initializer_list<int> steps) {
    SbIntList p;
    for (int s : steps) p.append(s);
    return p;
  }

  static SoDistributionGroup *group;
  static SoSeparator *root;
  static SoTranslation *translation;
  static SoText2 *text;
  static SoTransform *transform;
  static int containerIndex;
};

SoDistributionGroup *LocalGroupTest::group;
SoSeparator *LocalGroupTest::root;
SoTranslation *LocalGroupTest::translation;
SoText2 *LocalGroupTest::text;
SoTransform *LocalGroupTest::transform;
int LocalGroupTest::containerIndex;

TEST_F(LocalGroupTest, AloneIsARunningGroupOfOne) {
  EXPECT_EQ(group->process(), SoDistributionGroup::RUNNING);
  ASSERT_EQ(group->computer.getLength(), 1);
  EXPECT_EQ(group->getThisComputerIndex(), 0);
  EXPECT_EQ(group->computer[0], SoNetwork::getThisComputer());
  EXPECT_EQ(containerIndex, 0);
  EXPECT_EQ(group->getDictEntry(0), root);
  EXPECT_EQ(group->findInDict(root), 0);
  EXPECT_EQ(group->findInDict(text), -1);
  EXPECT_EQ(SoNetwork::init(), 1);  // idempotent
}

TEST_F(LocalGroupTest, VectorWriteIsAppliedInsideProcessAndSeenBeforeIt) {
  const SbVec3f position(1.5f, -2.25f, 1e-7f);
  SbTransaction *t = new SbTransaction();
  transactionRead(translation->translation, -2, t, root, path({0, 0}), 1);
  transactionWrite(translation->translation, position, t, root, path({0, 0}));
  t->schedule();

  // Scheduled, not applied: the field is untouched, the local view has it,
  // and the layer's socket work in sleep() applies nothing either.
  SoNetwork::sleep(1);
  EXPECT_EQ(translation->translation.getValue(), SbVec3f(0, 0, 0));
  EXPECT_EQ(getCveValue(translation->translation, -2, 1), position);

  group->process();
  EXPECT_EQ(translation->translation.getValue(), position);
  // Applied: a plain local write is seen again.
  translation->translation.setValue(0, 0, 0);
  EXPECT_EQ(getCveValue(translation->translation, -2, 1), SbVec3f(0, 0, 0));
}

TEST_F(LocalGroupTest, LatestOfSeveralPendingWritesIsTheLocalView) {
  for (float x : {1.0f, 2.0f, 3.0f}) {
    SbTransaction *t = new SbTransaction(group);
    transactionWrite(translation->translation, SbVec3f(x, 0, 0), t, root,
                     path({0, 0}));
    t->schedule();
  }
  EXPECT_EQ(getCveValue(translation->translation, -2, 1), SbVec3f(3, 0, 0));
  group->process();
  EXPECT_EQ(translation->translation.getValue(), SbVec3f(3, 0, 0));
}

TEST_F(LocalGroupTest, StringAndTextWritesReachTheirFields) {
  SbString label("B=5.5");
  SbTransaction *t = new SbTransaction();
  transactionNotifyRead(text->string, -2, t, root, path({1}), 1);
  transactionWrite(text->string, 0, 1, &label, t, root, path({1}));
  transactionWrite(transform->scaleFactor, SbString("2 3 4"), t, root,
                   path({2}));
  t->schedule();
  group->process();
  EXPECT_STREQ(text->string[0].getString(), "B=5.5");
  EXPECT_EQ(transform->scaleFactor.getValue(), SbVec3f(2, 3, 4));
}

TEST_F(LocalGroupTest, CommitCallbackRunsOncePerScheduleInOrder) {
  static int first = 1, second = 2;
  SbTransaction::registerCallback("localFirst", countCommit, &first);
  SbTransaction::registerCallback("localSecond", countCommit, &second);
  SbTransaction *a = new SbTransaction(group);
  a->setCommitCallback("localFirst");
  a->schedule();
  SbTransaction *b = new SbTransaction(group);
  b->setCommitCallback("localSecond");
  b->schedule();
  EXPECT_EQ(commits, 0) << "nothing commits outside process()";
  // A commit callback ends what one process() call applies, so the program
  // can act on it (build its scene) before anything ordered after it.
  group->process();
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(lastCommitIndex, 0u);
  group->process();
  EXPECT_EQ(commits, 2);
  EXPECT_EQ(commitOrder, (std::vector<int>{1, 2}));
  group->process();
  EXPECT_EQ(commits, 2);
}

// A transaction whose second write does not resolve must leave the first
// write unapplied too.
TEST_F(LocalGroupTest, UnresolvableWriteDropsTheWholeTransaction) {
  struct Case {
    const char *what;
    SbIntList badPath;
  };
  const SbVec3f position(7, 8, 9);
  for (const Case &c : {Case{"path past the children", path({5})},
                        Case{"node without that field", path({1})}}) {
    SCOPED_TRACE(c.what);
    SbTransaction *t = new SbTransaction();
    transactionWrite(translation->translation, position, t, root, path({0, 0}));
    // Addressed as the translation field of a node that has none, or of a
    // different type.
    transactionWrite(translation->translation, position, t, root, c.badPath);
    t->schedule();
    testing::internal::CaptureStdout();
    group->process();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Dropped a transaction"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(translation->translation.getValue(), SbVec3f(0, 0, 0));
  }
}

// No peer accepts a frame over the size cap, so such a transaction is
// refused where it is scheduled rather than breaking the connection; a single
// write past the bound on what one write carries is refused where it is
// recorded.
TEST_F(LocalGroupTest, OversizedTransactionIsRefusedWhenScheduled) {
  constexpr size_t kLargestText = 1u << 20;
  constexpr int kWritesPastTheCap = 17;  // 17 MiB against a 16 MiB frame
  SbString large(std::string(kLargestText, 'x').c_str());
  SbString tooLarge(std::string(kLargestText + 1, 'x').c_str());
  testing::internal::CaptureStdout();
  SbTransaction *t = new SbTransaction();
  transactionWrite(text->string, 0, 1, &tooLarge, t, root, path({1}));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("too large"), std::string::npos) << out;
  for (int i = 0; i < kWritesPastTheCap; ++i)
    transactionWrite(text->string, 0, 1, &large, t, root, path({1}));
  testing::internal::CaptureStdout();
  EXPECT_EQ(t->schedule(), SbTransaction::NOT_SCHEDULED);
  group->process();
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("too large"), std::string::npos) << out;
  EXPECT_STREQ(text->string[0].getString(), "start");
}

TEST_F(LocalGroupTest, WriteToUnregisteredContainerIsRefusedAtOnce) {
  SoSeparator *stray = new SoSeparator;
  stray->ref();
  SbTransaction *t = new SbTransaction();
  testing::internal::CaptureStdout();
  transactionWrite(translation->translation, SbVec3f(1, 1, 1), t, stray,
                   path({0}));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("not registered"), std::string::npos);
  t->schedule();
  group->process();
  EXPECT_EQ(translation->translation.getValue(), SbVec3f(0, 0, 0));
  stray->unref();
}

// The group holds a reference to every registered container until the run
// gives them back; then a container nobody else holds is freed.
TEST_F(LocalGroupTest, RemovingTheDictionaryFreesTheContainers) {
  SoSeparator *extra = new SoSeparator;
  bool deleted = false;
  SoNodeSensor watch;
  watch.setDeleteCallback(
      [](void *flag, SoSensor *) { *static_cast<bool *>(flag) = true; }, &deleted);
  watch.attach(extra);
  EXPECT_EQ(group->appendToDict(extra), 1);
  EXPECT_FALSE(deleted) << "the dictionary holds its containers";
  group->removeAllFromDict();
  EXPECT_TRUE(deleted) << "a released container outlived the dictionary";
  EXPECT_EQ(group->findInDict(root), -1);
  // The other tests use the fixture's container at index 0 again.
  ASSERT_EQ(group->appendToDict(root), containerIndex);
}

// The printed "Listening at" line must name an address others can use, and
// a port taken by someone else must be reported as a failure.
TEST_F(LocalGroupTest, ListeningReportsAUsableAddressAndRefusesATakenPort) {
  int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof a;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr *>(&a), &length), 0);
  EXPECT_EQ(group->startListening(ntohs(a.sin_port)), 0);
  EXPECT_EQ(group->getListeningAddress().getPort(), 0);
  close(taken);

  ASSERT_NE(group->startListening(0), 0);
  SbInetAddr address = group->getListeningAddress();
  EXPECT_NE(address.getIP(), 0u);
  EXPECT_NE(address.getPort(), 0);
  EXPECT_EQ(SoNetwork::getThisComputer()->getAddress(), address);
  EXPECT_EQ(group->process(), SoDistributionGroup::RUNNING);
  SoNetwork::closeAllListeners();
  EXPECT_EQ(group->getListeningAddress().getPort(), 0);
  EXPECT_EQ(tnGet(SoNetworkCounter::OPEN_CONNECTIONS), 0);
}

// Calls into the group from inside a commit callback are defined: process()
// applies nothing and returns the state, deactivate() takes effect when the
// callback returns. It leaves the group, so it comes last of the tests
// that share this process's group.
TEST_F(LocalGroupTest, CallsFromInsideACallbackAreDeferred) {
  static int stateInside = -1, stateAfterDeactivate = -1, later = 0;
  SbTransaction::registerCallback(
      "reenter", [](SbTransaction *, SbTransaction *, void *, unsigned) {
        stateInside = group->process();
        group->deactivate();
        stateAfterDeactivate = group->getState();
      });
  SbTransaction::registerCallback(
      "after", [](SbTransaction *, SbTransaction *, void *, unsigned) { ++later; });
  SbTransaction *t = new SbTransaction(group);
  t->setCommitCallback("reenter");
  t->schedule();
  SbTransaction *u = new SbTransaction(group);
  u->setCommitCallback("after");
  u->schedule();
  EXPECT_EQ(group->process(), SoDistributionGroup::NOT_ACTIVE);
  EXPECT_EQ(stateInside, SoDistributionGroup::RUNNING);
  EXPECT_EQ(stateAfterDeactivate, SoDistributionGroup::RUNNING)
      << "deactivate() took effect inside the callback";
  EXPECT_EQ(later, 0) << "what was ordered after the callback was applied";
  // Alone and left, its own transactions still apply.
  SbTransaction *v = new SbTransaction(group);
  v->setCommitCallback("after");
  v->schedule();
  group->process();
  EXPECT_EQ(later, 1);
  SbTransaction::registerCallback("reenter", nullptr);
  SbTransaction::registerCallback("after", nullptr);
}

TEST(InetAddr, ParsesAddressesAndRefusesEverythingElse) {
  struct Case {
    const char *text;
    int ok;
    uint32_t ip;
    uint16_t port;
  };
  const Case cases[] = {
      {"10.0.0.1", 1, 0x0a000001, 0},
      {"192.168.1.20:2000", 1, 0xc0a80114, 2000},
      {"255.255.255.255:65535", 1, 0xffffffff, 65535},
      {"localhost", 1, 0x7f000001, 0},
      {"localhost:1043", 1, 0x7f000001, 1043},
      {"", 0, 0, 0},
      {"10.0.0", 0, 0, 0},
      {"10.0.0.1.5", 0, 0, 0},
      {"256.0.0.1", 0, 0, 0},
      {"10.0.0.1:", 0, 0, 0},
      {"10.0.0.1:0", 0, 0, 0},
      {"10.0.0.1:65536", 0, 0, 0},
      {"10.0.0.1:12a", 0, 0, 0},
      {"10.0.0.1:1:2", 0, 0, 0},
      {" 10.0.0.1", 0, 0, 0},
      {"-l", 0, 0, 0},
      {"host name", 0, 0, 0},
      {"no-such-host.invalid", 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    SbInetAddr a(0x01020304, 77);
    EXPECT_EQ(a.setString(c.text) != 0, c.ok != 0);
    if (c.ok) {
      EXPECT_EQ(a.getIP(), c.ip);
      EXPECT_EQ(a.getPort(), c.port);
    } else {
      EXPECT_EQ(a, SbInetAddr(0x01020304, 77)) << "left unchanged";
    }
  }
}

TEST(InetAddr, DottedTextFitsOnlyInALargeEnoughBuffer) {
  char buffer[16];
  EXPECT_EQ(tnIP2Str(0xc0a80114, buffer, 16), 1);
  EXPECT_STREQ(buffer, "192.168.1.20");
  EXPECT_EQ(tnIP2Str(0xffffffff, buffer, 16), 1);
  EXPECT_STREQ(buffer, "255.255.255.255");
  EXPECT_EQ(tnIP2Str(0xffffffff, buffer, 15), 0);
  EXPECT_EQ(tnIP2Str(0x7f000001, nullptr, 16), 0);
}

TEST(Settings, SimulatedLatencyIsStoredAndReported) {
  SoNetwork::init();
  // The numbered calls are the program's interface; the names read and
  // write the same setting.
  tnSet(21, 0, 25);
  EXPECT_EQ(tnGet(SoNetworkCounter::SIMULATED_LATENCY), 25);
  tnSet(SoNetworkCounter::SIMULATED_LATENCY, 40);
  EXPECT_EQ(tnGet(21, 0), 40);
  tnSet(21, 0, -5);
  EXPECT_EQ(tnGet(21, 0), 0) << "a negative latency is none";
  tnSet(SoNetworkCounter::BYTES_SENT, 99);  // only the latency is a setting
  EXPECT_GE(tnGet(SoNetworkCounter::BYTES_SENT), 0);
  EXPECT_GE(tnGet(SoNetworkCounter::BYTES_RECEIVED), 0);
  for (int notACounter : {0, 20, 22, 31, 33, 34, 44, -1}) {
    SCOPED_TRACE(notACounter);
    EXPECT_EQ(tnGet(notACounter, 0), 0);
  }
}

}  // namespace

// Batched notification: a container whose applied writes do not notify
// field by field. A scene shaped like the simulation's: parent (caching) ->
// container -> particle group -> body separator (caching off) ->
// translation, as the contract asks: nothing below the container caches.
class BatchedNotifyTest : public LocalGroupTest {
protected:
  static constexpr int kParticles = 50;

  static void SetUpTestSuite() {
    LocalGroupTest::SetUpTestSuite();
    if (parent) return;
    parent = new SoSeparator;
    parent->ref();
    batched = new SoSeparator;
    parent->addChild(batched);
    for (int i = 0; i < kParticles; ++i) {
      SoGroup *particle = new SoGroup;
      SoSeparator *body = new SoSeparator;
      body->renderCaching = SoSeparator::OFF;
      body->boundingBoxCaching = SoSeparator::OFF;
      SoTranslation *t = new SoTranslation;
      body->addChild(t);
      body->addChild(new SoCube);
      particle->addChild(body);
      batched->addChild(particle);
      positions.push_back(t);
    }
    group->appendToDict(batched);
    group->setBatchedNotify(batched, TRUE);
  }

  // Counts every notification that reaches node, as it happens.
  struct Counter {
    explicit Counter(SoNode *node) : sensor(count, this) {
      sensor.setPriority(0);
      sensor.attach(node);
    }
    static void count(void *data, SoSensor *) { ++static_cast<Counter *>(data)->seen; }
    SoNodeSensor sensor;
    int seen = 0;
  };

  static void writeAll(SoNode *container, float x) {
    for (int i = 0; i < kParticles; ++i) {
      SbTransaction *t = new SbTransaction();
      transactionWrite(positions[size_t(i)]->translation, SbVec3f(x, float(i), 0), t,
                       container, path({i, 0, 0}));
      t->schedule();
    }
  }

  static SoSeparator *parent;
  static SoSeparator *batched;
  static std::vector<SoTranslation *> positions;
};

SoSeparator *BatchedNotifyTest::parent;
SoSeparator *BatchedNotifyTest::batched;
std::vector<SoTranslation *> BatchedNotifyTest::positions;

TEST_F(BatchedNotifyTest, ManyWritesNotifyAboveTheContainerOnceAndNoFieldAtAll) {
  Counter above(parent);
  SoFieldSensor field(nullptr, nullptr);
  int fieldNotifications = 0;
  field.setFunction([](void *data, SoSensor *) { ++*static_cast<int *>(data); });
  field.setData(&fieldNotifications);
  field.setPriority(0);
  field.attach(&positions[3]->translation);

  writeAll(batched, 2.0f);
  ASSERT_EQ(group->process(), SoDistributionGroup::RUNNING);

  EXPECT_EQ(above.seen, 1);
  EXPECT_EQ(fieldNotifications, 0);
  for (int i = 0; i < kParticles; ++i)
    EXPECT_EQ(positions[size_t(i)]->translation.getValue(), SbVec3f(2.0f, float(i), 0));
  EXPECT_TRUE(positions[3]->translation.isNotifyEnabled())
      << "the field's own notification is switched back on";

  // A process() that writes nothing under the container tells nobody.
  ASSERT_EQ(group->process(), SoDistributionGroup::RUNNING);
  EXPECT_EQ(above.seen, 1);
}

TEST_F(BatchedNotifyTest, CachesAboveTheContainerFollowTheWrites) {
  SoGetBoundingBoxAction bbox(SbViewportRegion(100, 100));
  bbox.apply(parent);  // builds the parent's bounding-box cache
  const float before = bbox.getBoundingBox().getMax()[0];

  writeAll(batched, 40.0f);
  ASSERT_EQ(group->process(), SoDistributionGroup::RUNNING);

  bbox.apply(parent);
  EXPECT_GT(bbox.getBoundingBox().getMax()[0], before);
  EXPECT_FLOAT_EQ(bbox.getBoundingBox().getMax()[0], 41.0f);  // the cube's half size 1
}

TEST_F(BatchedNotifyTest, OtherContainersStillNotifyEveryField) {
  Counter above(root);
  for (float x : {1.0f, 2.0f, 3.0f}) {
    SbTransaction *t = new SbTransaction();
    transactionWrite(translation->translation, SbVec3f(x, 0, 0), t, root, path({0, 0}));
    t->schedule();
  }
  ASSERT_EQ(group->process(), SoDistributionGroup::RUNNING);
  EXPECT_EQ(above.seen, 3);
  EXPECT_EQ(group->setBatchedNotify(text, TRUE), 0) << "not a registered container";
}

// A batched container's writes skip the walk along their path once it has
// been resolved; whatever is added, removed or replaced below the container
// must send the next write to the node the path now leads to.
TEST_F(BatchedNotifyTest, WritesFollowChildrenAddedRemovedOrReplacedBelowTheContainer) {
  SoSeparator *container = new SoSeparator;
  container->ref();
  // A particle as the simulation builds it, plus a second translation, so
  // two addresses share a first step.
  auto particle = [](SoTranslation *&position, SoTranslation *&second) {
    SoGroup *g = new SoGroup;
    SoSeparator *body = new SoSeparator;
    body->renderCaching = SoSeparator::OFF;
    body->boundingBoxCaching = SoSeparator::OFF;
    position = new SoTranslation;
    position->ref();  // the test reads it after it has left the scene
    second = new SoTranslation;
    second->ref();
    body->addChild(position);
    body->addChild(second);
    g->addChild(body);
    return g;
  };
  std::vector<SoTranslation *> made;
  auto add = [&](int index) {
    SoTranslation *p, *s;
    SoGroup *g = particle(p, s);
    made.push_back(p);
    made.push_back(s);
    if (index < 0) container->addChild(g);
    else container->insertChild(g, index);
    return std::make_pair(p, s);
  };
  auto write = [&](SoTranslation *node, std::initializer_list<int> steps, float x) {
    SbTransaction *t = new SbTransaction();
    transactionWrite(node->translation, SbVec3f(x, 0, 0), t, container, path(steps));
    t->schedule();
    ASSERT_EQ(group->process(), SoDistributionGroup::RUNNING);
  };
  auto x = [](SoTranslation *node) { return node->translation.getValue()[0]; };

  auto p0 = add(-1), p1 = add(-1), p2 = add(-1);
  group->appendToDict(container);
  group->setBatchedNotify(container, TRUE);

  write(p1.first, {1, 0, 0}, 1);
  write(p1.first, {1, 0, 0}, 2);  // the resolved address
  EXPECT_EQ(x(p1.first), 2);

  {
    SCOPED_TRACE("a child inserted before: index 1 is now p0");
    auto pn = add(0);
    write(p0.first, {1, 0, 0}, 3);
    EXPECT_EQ(x(p0.first), 3);
    EXPECT_EQ(x(p1.first), 2);
    EXPECT_EQ(x(pn.first), 0);
  }
  SoTranslation *replacement = new SoTranslation;
  replacement->ref();
  {
    SCOPED_TRACE("a translation replaced two levels down");
    SoSeparator *body = static_cast<SoSeparator *>(
        static_cast<SoGroup *>(container->getChild(1))->getChild(0));
    body->replaceChild(0, replacement);
    write(replacement, {1, 0, 0}, 4);
    EXPECT_EQ(x(replacement), 4);
    EXPECT_EQ(x(p0.first), 3);
  }
  {
    SCOPED_TRACE("the first child removed: index 1 is p1 again");
    container->removeChild(0);
    write(p1.first, {1, 0, 0}, 5);
    EXPECT_EQ(x(p1.first), 5);
    EXPECT_EQ(x(replacement), 4);
  }
  {
    SCOPED_TRACE("two addresses below one first step, in turn");
    for (float v : {6.0f, 7.0f, 8.0f}) {
      write(p2.first, {2, 0, 0}, v);
      write(p2.second, {2, 0, 1}, v + 10);
    }
    EXPECT_EQ(x(p2.first), 8);
    EXPECT_EQ(x(p2.second), 18);
  }
  {
    SCOPED_TRACE("every child replaced");
    container->removeAllChildren();
    auto fresh = add(-1);
    write(fresh.first, {0, 0, 0}, 9);
    EXPECT_EQ(x(fresh.first), 9);
    EXPECT_EQ(x(p0.first), 3);
  }
  {
    SCOPED_TRACE("a path that no longer leads anywhere drops the write");
    write(p2.first, {2, 0, 0}, 10);
    EXPECT_EQ(x(p2.first), 8);
  }

  group->setBatchedNotify(container, FALSE);
  for (SoTranslation *t : made) t->unref();
  replacement->unref();
  container->unref();  // the group keeps its own reference
}


// The local view finds a field's own pending write whatever the order of
// the lookups: the simulation's order (the same every tick) is only the
// fast path.
TEST_F(BatchedNotifyTest, OwnPendingWritesAreSeenInAnyOrderUntilApplied) {
  auto schedule = [](int i, float x) {
    SbTransaction *t = new SbTransaction();
    transactionWrite(positions[size_t(i)]->translation, SbVec3f(x, float(i), 0), t,
                     batched, path({i, 0, 0}));
    t->schedule();
  };
  ASSERT_EQ(group->process(), SoDistributionGroup::RUNNING);
  const std::vector<int> orders[] = {{0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0},
                                     {3, 0, 5, 1, 4, 2}};
  float x = 100;
  for (const std::vector<int> &order : orders) {
    SCOPED_TRACE(testing::Message() << "written in the order starting " << order[0]);
    x += 1;
    for (int i : order) schedule(i, x + float(i));
    schedule(order[2], x + 50);  // written twice: the latest counts
    for (int k = 5; k >= 0; --k) {
      const int i = order[size_t((k * 5) % 6)];
      const float want = i == order[2] ? x + 50 : x + float(i);
      EXPECT_EQ(getCveValue(positions[size_t(i)]->translation, -2, 1),
                SbVec3f(want, float(i), 0));
    }
    EXPECT_EQ(getCveValue(positions[10]->translation, -2, 1),
              positions[10]->translation.getValue())
        << "a field without a write of its own shows its value";
    ASSERT_EQ(group->process(), SoDistributionGroup::RUNNING);
    for (int i : order) {
      const float want = i == order[2] ? x + 50 : x + float(i);
      EXPECT_EQ(positions[size_t(i)]->translation.getValue(), SbVec3f(want, float(i), 0));
      EXPECT_EQ(getCveValue(positions[size_t(i)]->translation, -2, 1),
                SbVec3f(want, float(i), 0));
    }
  }
}

// A batched container's vector writes skip Coin's notification calls; the
// field must still end as setValue() leaves it: the value bit for bit (also
// a negative zero, a subnormal and a NaN with a payload) and no longer at
// its default, on the first write (the address is resolved) and on later
// ones (it is looked up).
TEST_F(BatchedNotifyTest, QuietWritesLeaveTheFieldAsSetValueDoes) {
  auto bits = [](const SbVec3f &v) {
    uint32_t b[3];
    std::memcpy(b, v.getValue(), sizeof b);
    return std::vector<uint32_t>(b, b + 3);
  };
  auto fromBits = [](uint32_t x, uint32_t y, uint32_t z) {
    float f[3];
    const uint32_t b[3] = {x, y, z};
    std::memcpy(f, b, sizeof f);
    return SbVec3f(f[0], f[1], f[2]);
  };
  const SbVec3f values[] = {fromBits(0x80000000u, 0x00000001u, 0x7fc12345u),
                            fromBits(0x3f800000u, 0xff800000u, 0x807fffffu),
                            SbVec3f(1.5f, -2.25f, 1e30f)};
  const int index = 7;
  SoSFVec3f &field = positions[index]->translation;
  for (const SbVec3f &value : values) {
    SCOPED_TRACE(testing::Message() << "x bits " << std::hex << bits(value)[0]);
    field.setDefault(TRUE);
    SbTransaction *t = new SbTransaction();
    transactionWrite(field, value, t, batched, path({index, 0, 0}));
    t->schedule();
    ASSERT_EQ(group->process(), SoDistributionGroup::RUNNING);
    EXPECT_EQ(bits(field.getValue()), bits(value));
    EXPECT_FALSE(field.isDefault());
    EXPECT_TRUE(field.isNotifyEnabled());
  }
}

// Under a batched container only positions go without notification; any
// other field notifies its node and the nodes above it, which is how a
// drawing that keeps what it learnt of a node (by its node id) hears of it.
TEST_F(BatchedNotifyTest, OnlyPositionsAreWrittenWithoutNotification) {
  SoSeparator *container = new SoSeparator;
  container->ref();
  SoGroup *particle = new SoGroup;
  SoSeparator *body = new SoSeparator;
  body->renderCaching = SoSeparator::OFF;
  body->boundingBoxCaching = SoSeparator::OFF;
  SoTranslation *position = new SoTranslation;
  SoMaterial *material = new SoMaterial;
  SoTransform *turn = new SoTransform;
  SoText2 *label = new SoText2;
  SoSwitch *trajectory = new SoSwitch;
  trajectory->addChild(new SoSeparator);
  body->addChild(position);
  body->addChild(material);
  body->addChild(turn);
  body->addChild(label);
  particle->addChild(body);
  particle->addChild(trajectory);
  container->addChild(particle);
  group->appendToDict(container);
  group->setBatchedNotify(container, TRUE);

  struct Case {
    const char *name;
    std::function<void(SbTransaction *)> write;
    std::function<bool()> applied;
    bool notifies;
  };
  const Case cases[] = {
      {"position",
       [&](SbTransaction *t) {
         transactionWrite(position->translation, SbVec3f(1, 2, 3), t, container,
                          path({0, 0, 0}));
       },
       [&] { return position->translation.getValue() == SbVec3f(1, 2, 3); }, false},
      {"colour as text",
       [&](SbTransaction *t) {
         transactionWrite(material->diffuseColor, SbString("0 0.9 0.2"), t, container,
                          path({0, 0, 1}));
       },
       [&] { return material->diffuseColor[0] == SbColor(0, 0.9f, 0.2f); }, true},
      {"a vector that is no position",
       [&](SbTransaction *t) {
         transactionWrite(turn->translation, SbVec3f(4, 5, 6), t, container,
                          path({0, 0, 2}));
       },
       [&] { return turn->translation.getValue() == SbVec3f(4, 5, 6); }, true},
      {"strings",
       [&](SbTransaction *t) {
         const SbString text("B=2");
         transactionWrite(label->string, 0, 1, &text, t, container, path({0, 0, 3}));
       },
       [&] { return label->string[0] == "B=2"; }, true},
      {"trajectory switch",
       [&](SbTransaction *t) {
         transactionWrite(trajectory->whichChild, SbString("0"), t, container,
                          path({0, 1}));
       },
       [&] { return trajectory->whichChild.getValue() == 0; }, true},
  };
  // Twice: the first write of each resolves its address, the second takes
  // the resolved one.
  for (int round = 0; round < 2; ++round) {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", round " << round);
      Counter heard(particle);
      const SbUniqueId idBefore = particle->getNodeId();
      SbTransaction *t = new SbTransaction();
      c.write(t);
      t->schedule();
      ASSERT_EQ(group->process(), SoDistributionGroup::RUNNING);
      EXPECT_TRUE(c.applied());
      EXPECT_EQ(heard.seen > 0, c.notifies);
      EXPECT_EQ(particle->getNodeId() != idBefore, c.notifies);
    }
    position->translation.setValue(0, 0, 0);
    turn->translation.setValue(0, 0, 0);
  }
  group->setBatchedNotify(container, FALSE);
  container->unref();  // the group keeps its own reference
}

// This computer's view of its own pending writes across many fields: the
// table grows from empty, is swept once it is large, and fills again; every
// field shows its latest own write until applied, then its value.
TEST_F(LocalGroupTest, OwnPendingWritesOfThousandsOfFields) {
  constexpr int kFields = 5000;
  SoSeparator *container = new SoSeparator;
  container->ref();
  std::vector<SoTranslation *> nodes;
  for (int i = 0; i < kFields; ++i) {
    nodes.push_back(new SoTranslation);
    container->addChild(nodes.back());
  }
  group->appendToDict(container);
  std::vector<int> order(kFields);
  for (int i = 0; i < kFields; ++i) order[size_t(i)] = (i * 2777) % kFields;  // scattered
  auto schedule = [&](int i, float x) {
    SbTransaction *t = new SbTransaction();
    transactionWrite(nodes[size_t(i)]->translation, SbVec3f(x, float(i), 0), t,
                     container, path({i}));
    t->schedule();
  };
  for (float round : {1.0f, 2.0f, 3.0f}) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    for (int i : order) schedule(i, round);
    schedule(order[10], round + 0.5f);
    int wrong = 0;
    for (int i = kFields - 1; i >= 0; --i) {
      const float want = i == order[10] ? round + 0.5f : round;
      if (getCveValue(nodes[size_t(i)]->translation, -2, 1) != SbVec3f(want, float(i), 0))
        ++wrong;
      if (nodes[size_t(i)]->translation.getValue()[0] == want) ++wrong;  // not applied yet
    }
    EXPECT_EQ(wrong, 0);
    ASSERT_EQ(group->process(), SoDistributionGroup::RUNNING);
    for (int i = 0; i < kFields; ++i) {
      const SbVec3f want(i == order[10] ? round + 0.5f : round, float(i), 0);
      if (nodes[size_t(i)]->translation.getValue() != want ||
          getCveValue(nodes[size_t(i)]->translation, -2, 1) != want)
        ++wrong;
    }
    EXPECT_EQ(wrong, 0);
  }
  container->unref();  // the group keeps its own reference
}
