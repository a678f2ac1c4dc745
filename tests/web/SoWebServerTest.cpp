// The web view's server against a real client on loopback: the page's
// files and nothing else, malformed requests, the token, the origin and
// host checks, the budget of connections and browsers, the stream's
// latest-wins delivery, the page's messages and the pace of its steps,
// browsers that stop reading or asking, and memory over many visits.
#include "SoWebServer.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <dirent.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "WebClient.h"

namespace {

using vweb::Bytes;
using vweb::SoWebServer;
using webtest::RawConnection;
using webtest::StreamClient;

constexpr int POLICY_VIOLATION = 1008;
constexpr std::chrono::milliseconds SHORT_STALL{300};
constexpr std::chrono::seconds WAIT_LIMIT{10};

vweb::PageFiles testFiles() {
  return {{"/", "text/html; charset=utf-8", "<p>page</p>"},
          {"/app.js", "text/javascript", "console.log(1);"},
          {"/app.css", "text/css", "body{}"}};
}

Bytes sceneMessage() {
  vweb::SbWebScene scene;
  scene.balls = 2;
  return vweb::encodeScene(scene);
}

Bytes frameMessage(uint32_t number, size_t balls = 2) {
  vweb::SbWebFrame frame;
  frame.frame = number;
  frame.positions.assign(balls * 3, float(number));
  frame.visible.assign((balls + 7) / 8, 0xFF);
  return vweb::encodeFrame(frame);
}

Bytes groupMessage(const std::string &event) {
  vweb::SbWebGroup group;
  group.events.push_back(event);
  return vweb::encodeGroup(group);
}

// Polls condition until it holds or the limit passes.
template <typename Condition>
bool eventually(Condition condition) {
  const auto end = std::chrono::steady_clock::now() + WAIT_LIMIT;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

class WebServerTest : public ::testing::Test {
protected:
  // Starts a server on a free loopback port with the given changes to the
  // test's configuration.
  void startServer(SoWebServer::Config config = SoWebServer::Config()) {
    config.bindAddress = "127.0.0.1";
    config.port = 0;
    if (config.files.empty()) config.files = testFiles();
    config.log = [this](const std::string &line) {
      std::lock_guard<std::mutex> lock(logMutex);
      logLines.push_back(line);
    };
    server = std::make_unique<SoWebServer>(std::move(config));
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
    port = server->getPort();
  }

  // A server that lets pages steer: with its token, as the program makes.
  void startControlServer(SoWebServer::Config config = SoWebServer::Config()) {
    config.control = true;
    config.token = vweb::makeWebToken();
    token = config.token;
    startServer(std::move(config));
  }
  std::string ownOrigin() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string streamTarget() const { return "/stream?token=" + token; }

  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(logMutex);
    return logLines;
  }

  // Reads the next message and returns its kind (0 on failure).
  static int nextKind(StreamClient &client, Bytes &message) {
    if (!client.read(message)) return 0;
    return message.empty() ? 0 : message[0];
  }

  std::unique_ptr<SoWebServer> server;
  uint16_t port = 0;
  std::string token;
  std::mutex logMutex;
  std::vector<std::string> logLines;
};

TEST_F(WebServerTest, ServesOnlyThePageFilesByTheirExactPath) {
  startServer();
  struct Case {
    const char *method;
    const char *target;
    int status;
    const char *body;  // null: not checked
  };
  const Case cases[] = {
      {"GET", "/", 200, "<p>page</p>"},
      {"GET", "/app.js", 200, "console.log(1);"},
      {"GET", "/app.js?v=2", 200, "console.log(1);"},
      {"HEAD", "/app.css", 200, ""},
      // Paths that a directory join would have turned into other files.
      {"GET", "/../app.js", 404, nullptr},
      {"GET", "/%2e%2e/etc/passwd", 404, nullptr},
      {"GET", "//etc/passwd", 404, nullptr},
      {"GET", "/app.js/", 404, nullptr},
      {"GET", "/APP.JS", 404, nullptr},
      {"GET", "/app.js%00.html", 404, nullptr},
      {"GET", "/index.html", 404, nullptr},
      {"POST", "/", 405, nullptr},
      {"PUT", "/app.js", 405, nullptr},
      {"DELETE", "/", 405, nullptr},
      {"OPTIONS", "/", 405, nullptr},
      // The stream's address without an upgrade.
      {"GET", "/stream", 400, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    webtest::HttpReply reply = webtest::request(port, c.method, c.target);
    EXPECT_EQ(reply.status, c.status);
    if (c.body) EXPECT_EQ(reply.body, c.body);
    if (c.status == 405) EXPECT_EQ(reply.fields["allow"], "GET, HEAD");
  }
  webtest::HttpReply script = webtest::request(port, "GET", "/app.js");
  EXPECT_EQ(script.fields["content-type"], "text/javascript");
  EXPECT_EQ(script.fields["x-content-type-options"], "nosniff");
  webtest::HttpReply head = webtest::request(port, "HEAD", "/app.css");
  EXPECT_EQ(head.fields["content-length"], "6");
}

TEST_F(WebServerTest, TheRootIsTheIndexPageWhenTheTableHasNoRootOfItsOwn) {
  SoWebServer::Config config;
  config.files = vweb::placeholderPageFiles();
  startServer(std::move(config));
  const webtest::HttpReply root = webtest::request(port, "GET", "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, webtest::request(port, "GET", "/index.html").body);
  EXPECT_EQ(root.fields.at("content-type"), "text/html; charset=utf-8");
}

TEST_F(WebServerTest, MalformedRequestsGet400AndTheConnectionClosed) {
  SoWebServer::Config config;
  config.headerLimit = 1024;
  config.bodyLimit = 64;
  startServer(std::move(config));
  struct Case {
    const char *name;
    std::string bytes;
  };
  const Case cases[] = {
      {"not HTTP", "HELLO THERE\r\n\r\n"},
      {"no version", "GET /\r\n\r\n"},
      {"bad version", "GET / HTTP/x.y\r\nHost: a\r\n\r\n"},
      {"header too long",
       "GET / HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(4096, 'a') +
           "\r\n\r\n"},
      {"body too long",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n" +
           std::string(1000, 'b')},
      {"bad length", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n"},
      {"bad chunk",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"control byte in a field",
       std::string("GET / HTTP/1.1\r\nHost: a\x01\r\n\r\n")},
      {"absolute target", "GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"asterisk target", "GET * HTTP/1.1\r\nHost: a\r\n\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bool timeout = false;
    const std::string answer = webtest::exchangeRaw(port, c.bytes, &timeout);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
    EXPECT_FALSE(timeout) << "the server left the connection open";
  }
  // The server goes on serving.
  EXPECT_EQ(webtest::request(port, "GET", "/").status, 200);
}

TEST_F(WebServerTest, AClosedGroupsViewNeedsTheTokenOnEveryRequest) {
  SoWebServer::Config config;
  config.token = vweb::makeWebToken();
  ASSERT_EQ(config.token.size(), 32u);
  const std::string token = config.token;
  startServer(std::move(config));
  struct Case {
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"/", 403},
      {"/app.js", 403},
      {"/?token=", 403},
      {"/?token=" + std::string(32, '0'), 403},
      {"/?token=" + token.substr(0, 31), 403},
      {"/?token=" + token + "0", 403},
      {"/?tokens=" + token, 403},
      {"/?token=" + token, 200},
      {"/app.js?token=" + token, 200},
      {"/?view=top&token=" + token, 200},
      // The token opens no other path.
      {"/nothing?token=" + token, 404},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(webtest::request(port, "GET", c.target).status, c.status);
  }
  StreamClient without;
  EXPECT_FALSE(without.open(port, "/stream"));
  EXPECT_EQ(without.refusedStatus(), 403);
  StreamClient with;
  EXPECT_TRUE(with.open(port, "/stream?token=" + token));
}

TEST_F(WebServerTest, TwoTokensAreNeverTheSame) {
  EXPECT_NE(vweb::makeWebToken(), vweb::makeWebToken());
}

TEST_F(WebServerTest, WithControlTheStreamTakesOnlyItsOwnPage) {
  startControlServer();
  const std::string own = ownOrigin();
  struct Case {
    std::string origin;
    bool accepted;
  };
  const Case cases[] = {
      {own, true},
      {"", false},
      {"http://evil.example", false},
      // Its own page behind a TLS proxy.
      {"https://127.0.0.1:" + std::to_string(port), true},
      {"ws://127.0.0.1:" + std::to_string(port), false},
      {"http://127.0.0.1", false},
      {own + ".evil.example", false},
      {"null", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("Origin: " + c.origin);
    StreamClient client;
    EXPECT_EQ(client.open(port, streamTarget(), c.origin), c.accepted);
    if (!c.accepted) EXPECT_EQ(client.refusedStatus(), 403);
  }
}

// Without the token anyone who can reach the port could steer; with it
// only those who have the printed address can.
TEST_F(WebServerTest, ControlNeedsTheTokenInEveryGroup) {
  SoWebServer::Config config;
  config.control = true;
  config.bindAddress = "127.0.0.1";
  SoWebServer tokenless(std::move(config));
  std::string error;
  EXPECT_FALSE(tokenless.start(error));
  EXPECT_NE(error.find("token"), std::string::npos) << error;

  startControlServer();
  StreamClient without;
  EXPECT_FALSE(without.open(port, "/stream", ownOrigin()));
  EXPECT_EQ(without.refusedStatus(), 403);
  EXPECT_EQ(webtest::request(port, "GET", "/").status, 403);
  StreamClient with;
  EXPECT_TRUE(with.open(port, streamTarget(), ownOrigin()));
}

// DNS rebinding: a stranger's name resolved to this machine makes a
// visitor's browser send that name as Host and as the page's origin; the
// origin check alone takes it.
TEST_F(WebServerTest, WithControlTheStreamTakesOnlyTheProgramsOwnHostNames) {
  SoWebServer::Config config;
  config.hosts = {"Lab-Server"};
  startControlServer(std::move(config));
  const std::string p = std::to_string(port);
  struct Case {
    std::string host;
    bool accepted;
  };
  const Case cases[] = {
      {"127.0.0.1:" + p, true},
      {"192.0.2.7:" + p, true},  // this machine behind a port forward
      {"localhost:" + p, true},
      {"LOCALHOST:" + p, true},
      {"[::1]:" + p, true},
      {"lab-server:" + p, true},
      // The name the program printed, behind a TLS proxy.
      {"lab-server", true},
      {"evil.example:" + p, false},
      {"evil.example", false},
      {"localhost.evil.example:" + p, false},
      {"127.0.0.1.evil.example:" + p, false},
      {"127.0.0.1:1", false},
      {"localhost:" + p + "0", false},
      {"::1:" + p, false},
      {"[::1:" + p, false},
      {"127.0.0.1:+" + p, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("Host: " + c.host);
    StreamClient client;
    EXPECT_EQ(client.open(port, streamTarget(), "http://" + c.host, c.host),
              c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(client.refusedStatus(), 403);
    }
    EXPECT_EQ(vweb::hostIsOwn(c.host, port, {"Lab-Server"}), c.accepted);
  }
  std::string label;
  EXPECT_FALSE(server->takeControl(label));
  // Without a port, a name other than the printed one means port 80.
  EXPECT_TRUE(vweb::hostIsOwn("localhost", 80, {}));
  EXPECT_FALSE(vweb::hostIsOwn("", 80, {}));
}

// A page under a stranger's name can read what an open group shows anyway
// (the group port lets any computer watch); the read-only view takes it,
// so that a TLS proxy under any name needs no setting.
TEST_F(WebServerTest, TheReadOnlyViewTakesAnyHost) {
  startServer();
  StreamClient client;
  EXPECT_TRUE(client.open(port, "/stream", "http://evil.example:1",
                          "evil.example:1"));
}

TEST_F(WebServerTest, ReadOnlyViewTakesAnyOrigin) {
  startServer();
  StreamClient client;
  EXPECT_TRUE(client.open(port, "/stream", "http://elsewhere.example"));
}

TEST_F(WebServerTest, BrowsersBeyondTheCapAreRefusedWith503) {
  SoWebServer::Config config;
  config.maxBrowsers = 2;
  startServer(std::move(config));
  StreamClient first, second, third;
  ASSERT_TRUE(first.open(port));
  ASSERT_TRUE(second.open(port));
  EXPECT_FALSE(third.open(port));
  EXPECT_EQ(third.refusedStatus(), 503);
  EXPECT_NE(third.refusedBody().find("full (2 browsers"), std::string::npos)
      << third.refusedBody();
  // The page asks why with a plain GET, as a browser cannot read the
  // refused WebSocket's answer.
  const webtest::HttpReply why = webtest::request(port, "GET", "/stream");
  EXPECT_EQ(why.status, 503);
  EXPECT_NE(why.body.find("full (2 browsers"), std::string::npos) << why.body;
  // A place freed is taken again.
  first.close();
  ASSERT_TRUE(eventually([&] { return server->getBrowserCount() == 1; }));
  StreamClient fourth;
  EXPECT_TRUE(fourth.open(port));
}

// Finding: idle connections took every descriptor of the process. Idle
// ones beyond the limit make room for new ones; the server never holds
// more than its limit.
TEST_F(WebServerTest, IdleConnectionsBeyondTheLimitMakeRoomForNewOnes) {
  constexpr int LIMIT = 8;
  constexpr int IDLE = 3 * LIMIT;
  SoWebServer::Config config;
  config.maxConnections = LIMIT;
  startServer(std::move(config));
  ASSERT_EQ(server->getConnectionLimit(), LIMIT);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < IDLE; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(idle.back()->connected());
  }
  // The first ones lost their places, and the server holds no more than
  // its limit.
  bool closed = false;
  idle.front()->readUntilClosed(std::chrono::milliseconds(WAIT_LIMIT), closed);
  EXPECT_TRUE(closed) << "the oldest idle connection kept its place";
  EXPECT_LE(server->getConnectionCount(), LIMIT);
  // A page still loads.
  EXPECT_EQ(webtest::request(port, "GET", "/").status, 200);
  EXPECT_LE(server->getConnectionCount(), LIMIT);
}

TEST_F(WebServerTest, WhenNoConnectionIsIdleANewOneIsAnsweredBusy) {
  constexpr int LIMIT = 3;
  SoWebServer::Config config;
  config.maxConnections = LIMIT;
  startServer(std::move(config));
  std::vector<std::unique_ptr<StreamClient>> streams;
  for (int i = 0; i < LIMIT; ++i) {
    streams.push_back(std::make_unique<StreamClient>());
    ASSERT_TRUE(streams.back()->open(port));
  }
  const webtest::HttpReply busy = webtest::request(port, "GET", "/");
  EXPECT_EQ(busy.status, 503);
  EXPECT_NE(busy.body.find("busy"), std::string::npos) << busy.body;
  EXPECT_FALSE(busy.keepAlive);
  // Streams keep their places; one that goes frees its place.
  streams.front()->close();
  EXPECT_TRUE(eventually([&] {
    return webtest::request(port, "GET", "/").status == 200;
  }));
}

// Half of the descriptors free at the start at most, so that browsers
// never take those the group needs.
TEST_F(WebServerTest, TheLimitKeepsHalfOfTheFreeDescriptorsForTheRest) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int open = 0;
  if (DIR *listing = opendir("/proc/self/fd")) {
    while (const dirent *entry = readdir(listing))
      if (entry->d_name[0] != '.') ++open;
    closedir(listing);
  }
  ASSERT_GT(open, 0) << "no /proc/self/fd";
  constexpr int FREE = 64;
  rlimit lowered = saved;
  lowered.rlim_cur = rlim_t(open + FREE);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  SoWebServer::Config config;
  config.bindAddress = "127.0.0.1";
  SoWebServer limited(std::move(config));
  std::string error;
  const bool started = limited.start(error);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(started) << error;
  EXPECT_GT(limited.getConnectionLimit(), 0);
  EXPECT_LE(limited.getConnectionLimit(), FREE / 2);

  SoWebServer::Config given;
  given.bindAddress = "127.0.0.1";
  given.descriptorBudget = 1000;
  SoWebServer roomy(std::move(given));
  ASSERT_TRUE(roomy.start(error)) << error;
  EXPECT_EQ(roomy.getConnectionLimit(), SoWebServer::Config().maxConnections);
}

TEST_F(WebServerTest, OneAddressHoldsAShareOfTheConnections) {
  constexpr int SHARE = 3;
  SoWebServer::Config config;
  config.maxConnectionsPerAddress = SHARE;
  config.limitLoopback = true;
  startServer(std::move(config));
  RawConnection other(port, "127.0.0.2");
  ASSERT_TRUE(other.connected());
  std::vector<std::unique_ptr<RawConnection>> mine;
  for (int i = 0; i < SHARE; ++i) {
    mine.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(mine.back()->connected());
  }
  ASSERT_TRUE(eventually([&] { return server->getConnectionCount() == SHARE + 1; }));
  // The address's oldest idle connection makes room, not the other
  // address's, though that one waited longest.
  EXPECT_EQ(webtest::request(port, "GET", "/").status, 200);
  bool closed = false;
  mine.front()->readUntilClosed(std::chrono::milliseconds(WAIT_LIMIT), closed);
  EXPECT_TRUE(closed);
  ASSERT_TRUE(other.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string answer =
      other.readUntilClosed(std::chrono::milliseconds(500), closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
}

// Finding: one address could take every browser's place.
TEST_F(WebServerTest, OneAddressHoldsAShareOfTheBrowsers) {
  constexpr int SHARE = 2;
  SoWebServer::Config config;
  config.maxBrowsersPerAddress = SHARE;
  config.limitLoopback = true;
  startServer(std::move(config));
  std::vector<std::unique_ptr<StreamClient>> mine;
  for (int i = 0; i < SHARE; ++i) {
    mine.push_back(std::make_unique<StreamClient>());
    ASSERT_TRUE(mine.back()->open(port));
  }
  StreamClient beyond;
  EXPECT_FALSE(beyond.open(port));
  EXPECT_EQ(beyond.refusedStatus(), 503);
  EXPECT_NE(beyond.refusedBody().find("from this address"), std::string::npos)
      << beyond.refusedBody();
  StreamClient other;
  other.setSourceAddress("127.0.0.2");
  EXPECT_TRUE(other.open(port));
}

// Finding: a stream kept its place whatever it did. One that was sent a
// frame and asks for no next one (a tab nobody looks at, a script holding
// a place) is closed after the quiet limit; one that asked and waits for
// the program is not.
TEST_F(WebServerTest, AStreamThatStopsAskingForFramesIsClosed) {
  SoWebServer::Config config;
  config.streamQuietLimit = std::chrono::milliseconds(1500);
  startServer(std::move(config));
  server->setScene(sceneMessage());
  server->setFrame(frameMessage(1));
  StreamClient quiet, asking;
  ASSERT_TRUE(quiet.open(port));
  ASSERT_TRUE(asking.open(port));
  Bytes message;
  for (StreamClient *client : {&quiet, &asking}) {
    ASSERT_EQ(nextKind(*client, message), vweb::SCENE);
    ASSERT_EQ(nextKind(*client, message), vweb::FRAME);
  }
  ASSERT_TRUE(asking.sendText("{\"t\":\"ready\"}"));
  EXPECT_FALSE(quiet.read(message));
  EXPECT_EQ(quiet.closeCode(), POLICY_VIOLATION);
  ASSERT_TRUE(eventually([&] { return server->getBrowserCount() == 1; }));
  // The one that asked still gets the next frame.
  server->setFrame(frameMessage(2));
  ASSERT_EQ(nextKind(asking, message), vweb::FRAME);
  EXPECT_EQ(webtest::u32At(message, 8), 2u);
}

// Finding: one page sent tens of thousands of steps a second, each one a
// transaction for the whole group. Each page gets a burst, then the rate;
// what it clicks beyond waits as a net count and is all applied.
TEST_F(WebServerTest, EachPageStepsAtItsOwnPaceAndNoClickIsLost) {
  constexpr double RATE = 20;
  constexpr int BURST = 3;
  constexpr int UP = 30;
  constexpr int DOWN = 10;
  SoWebServer::Config config;
  config.controlRate = RATE;
  config.controlBurst = BURST;
  config.controlBacklog = 100;
  startControlServer(std::move(config));
  StreamClient flooding, other;
  ASSERT_TRUE(flooding.open(port, streamTarget(), ownOrigin()));
  ASSERT_TRUE(other.open(port, streamTarget(), ownOrigin()));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < UP; ++i)
    ASSERT_TRUE(flooding.sendText("{\"t\":\"control\",\"label\":\"B++\"}"));
  for (int i = 0; i < DOWN; ++i)
    ASSERT_TRUE(flooding.sendText("{\"t\":\"control\",\"label\":\"B--\"}"));
  ASSERT_TRUE(other.sendText("{\"t\":\"control\",\"label\":\"E++\"}"));
  std::map<std::string, int> taken;
  int fromFlooding = 0;
  const bool all = eventually([&] {
    std::string label;
    while (server->takeControl(label)) {
      ++taken[label];
      if (label[0] == 'B') ++fromFlooding;
    }
    // Never more than the burst and the rate allow since the first click.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(fromFlooding, BURST + int(seconds * RATE) + 1);
    return taken["B++"] == UP - DOWN;
  });
  EXPECT_TRUE(all) << "B++ applied " << taken["B++"] << " times";
  EXPECT_EQ(taken["B--"], 0);
  EXPECT_EQ(taken["E++"], 1) << "another page's click waited for the flood";
}

TEST_F(WebServerTest, SendsSceneGroupAndFrameThenOnlyTheNewestFrameAfterReady) {
  startServer();
  server->setScene(sceneMessage());
  server->setGroup(groupMessage("Computer a joined."));
  server->setFrame(frameMessage(1));
  StreamClient client;
  ASSERT_TRUE(client.open(port));
  Bytes message;
  EXPECT_EQ(nextKind(client, message), vweb::SCENE);
  EXPECT_EQ(nextKind(client, message), vweb::GROUP);
  // The first frame after the scene needs no "ready".
  ASSERT_EQ(nextKind(client, message), vweb::FRAME);
  EXPECT_EQ(webtest::u32At(message, 8), 1u);

  // Frames published without a "ready" are not sent: a group change
  // published after them is the next message.
  for (uint32_t n = 2; n <= 5; ++n) server->setFrame(frameMessage(n));
  server->setGroup(groupMessage("Computer b joined."));
  EXPECT_EQ(nextKind(client, message), vweb::GROUP);

  // One "ready": the newest frame only, once.
  ASSERT_TRUE(client.sendText("{\"t\":\"ready\"}"));
  ASSERT_EQ(nextKind(client, message), vweb::FRAME);
  EXPECT_EQ(webtest::u32At(message, 8), 5u);
  ASSERT_TRUE(client.sendText("{\"t\":\"ready\"}"));
  server->setGroup(groupMessage("Computer c joined."));
  EXPECT_EQ(nextKind(client, message), vweb::GROUP)
      << "a frame already sent was sent again";
  // A ready that waited is answered by the next frame that comes.
  server->setFrame(frameMessage(6));
  ASSERT_EQ(nextKind(client, message), vweb::FRAME);
  EXPECT_EQ(webtest::u32At(message, 8), 6u);
}

TEST_F(WebServerTest, NothingIsSentBeforeTheScene) {
  startServer();
  server->setGroup(groupMessage("early"));
  server->setFrame(frameMessage(1));
  StreamClient client;
  ASSERT_TRUE(client.open(port));
  server->setScene(sceneMessage());
  Bytes message;
  EXPECT_EQ(nextKind(client, message), vweb::SCENE);
}

// The application publishes no frames while nobody watches; a frame left
// from the last browser's time must not reach the next browser.
TEST_F(WebServerTest, ABrowserAfterAnEmptySpellGetsNoOldFrame) {
  startServer();
  server->setScene(sceneMessage());
  server->setFrame(frameMessage(1));
  {
    StreamClient first;
    ASSERT_TRUE(first.open(port));
    Bytes message;
    ASSERT_EQ(nextKind(first, message), vweb::SCENE);
    ASSERT_EQ(nextKind(first, message), vweb::FRAME);
  }
  ASSERT_TRUE(eventually([&] { return server->getBrowserCount() == 0; }));
  StreamClient next;
  ASSERT_TRUE(next.open(port));
  Bytes message;
  ASSERT_EQ(nextKind(next, message), vweb::SCENE);
  server->setGroup(groupMessage("later"));
  EXPECT_EQ(nextKind(next, message), vweb::GROUP) << "an old frame was sent";
  server->setFrame(frameMessage(2));
  ASSERT_EQ(nextKind(next, message), vweb::FRAME);
  EXPECT_EQ(webtest::u32At(message, 8), 2u);
}

TEST_F(WebServerTest, ControlMessagesReachTheQueueOnlyWithControl) {
  startControlServer();
  StreamClient client;
  ASSERT_TRUE(client.open(port, streamTarget(), ownOrigin()));
  for (const char *label : {"B++", "Ratio--", "E++"})
    ASSERT_TRUE(client.sendText(std::string("{\"t\":\"control\",\"label\":\"") +
                                label + "\"}"));
  std::vector<std::string> taken;
  ASSERT_TRUE(eventually([&] {
    std::string label;
    while (server->takeControl(label)) taken.push_back(label);
    return taken.size() == 3;
  }));
  EXPECT_EQ(taken, (std::vector<std::string>{"B++", "Ratio--", "E++"}));
}

TEST_F(WebServerTest, AForgedControlMessageOnAReadOnlyViewClosesTheStream) {
  startServer();
  StreamClient client;
  ASSERT_TRUE(client.open(port));
  ASSERT_TRUE(client.sendText("{\"t\":\"control\",\"label\":\"B++\"}"));
  Bytes message;
  EXPECT_FALSE(client.read(message));
  EXPECT_EQ(client.closeCode(), POLICY_VIOLATION);
  std::string label;
  EXPECT_FALSE(server->takeControl(label));
  ASSERT_TRUE(eventually([&] { return !log().empty(); }));
  EXPECT_NE(log()[0].find("read-only"), std::string::npos) << log()[0];
}

TEST_F(WebServerTest, RefusalLinesAreRateLimited) {
  startServer();
  for (int i = 0; i < 5; ++i) {
    StreamClient client;
    ASSERT_TRUE(client.open(port));
    ASSERT_TRUE(client.sendText("{\"t\":\"control\",\"label\":\"B++\"}"));
    Bytes message;
    EXPECT_FALSE(client.read(message));
  }
  // Five refusals within well under a second: one line.
  EXPECT_EQ(log().size(), 1u);
}

TEST_F(WebServerTest, MessagesBreakingThePageRulesCloseWithPolicyViolation) {
  startControlServer();
  const std::string origin = ownOrigin();
  struct Case {
    const char *name;
    std::string text;
    bool binary;
  };
  const Case cases[] = {
      {"binary", "{\"t\":\"ready\"}", true},
      {"too long", "{\"t\":\"ready\"" + std::string(250, ' ') + "}", false},
      {"far too long", std::string(100000, 'x'), false},
      {"unknown kind", "{\"t\":\"shutdown\"}", false},
      {"unknown label", "{\"t\":\"control\",\"label\":\"B+++\"}", false},
      {"extra member", "{\"t\":\"ready\",\"x\":\"1\"}", false},
      {"not JSON", "ready", false},
      {"empty", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StreamClient client;
    ASSERT_TRUE(client.open(port, streamTarget(), origin));
    if (c.binary)
      ASSERT_TRUE(client.sendBinary(Bytes(c.text.begin(), c.text.end())));
    else
      ASSERT_TRUE(client.sendText(c.text));
    Bytes message;
    EXPECT_FALSE(client.read(message));
    EXPECT_EQ(client.closeCode(), POLICY_VIOLATION);
  }
  std::string label;
  EXPECT_FALSE(server->takeControl(label));
}

TEST_F(WebServerTest, MalformedWebSocketFramesCloseTheConnection) {
  SoWebServer::Config config;
  // The closing handshake's limit, for a client that never answers it.
  config.handshakeTimeout = SHORT_STALL;
  startServer(std::move(config));
  // Raw frames after a valid upgrade: a client frame without a mask, a
  // reserved opcode, reserved bits, a length beyond any message, a
  // fragmented control frame.
  const std::string upgrade =
      "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  struct Case {
    const char *name;
    std::string frame;
  };
  const Case cases[] = {
      {"unmasked", std::string("\x81\x05hello", 7)},
      {"reserved opcode", std::string("\x83\x80\x00\x00\x00\x00", 6)},
      {"reserved bits", std::string("\xF1\x80\x00\x00\x00\x00", 6)},
      {"huge length",
       std::string("\x81\xFF\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00\x00\x00\x00", 14)},
      {"fragmented control", std::string("\x09\x80\x00\x00\x00\x00", 6)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bool timeout = false;
    const std::string answer =
        webtest::exchangeRaw(port, upgrade, c.frame, &timeout);
    ASSERT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u);
    // After the upgrade's answer, a close frame, then the end.
    const size_t frame = answer.find("\r\n\r\n") + 4;
    ASSERT_LT(frame, answer.size()) << "no close frame";
    EXPECT_EQ(uint8_t(answer[frame]), 0x88);
    EXPECT_FALSE(timeout) << "the server kept a broken stream open";
  }
  EXPECT_TRUE(eventually([&] { return server->getBrowserCount() == 0; }));
}

// A browser that asks for frames and never reads them: its writes stall,
// and it is dropped after the stall limit, holding no backlog meanwhile;
// a browser beside it goes on getting frames.
TEST_F(WebServerTest, BrowsersThatStopReadingAreDroppedAndCostNoBacklog) {
  SoWebServer::Config config;
  config.stallLimit = SHORT_STALL;
  startServer(std::move(config));
  constexpr int STALLED = 10;
  constexpr size_t BIG_FRAME_BALLS = 100000;  // 1.2 MB a frame
  constexpr int FRAMES = 200;
  server->setScene(sceneMessage());
  std::vector<std::unique_ptr<StreamClient>> clients;
  for (int i = 0; i < STALLED; ++i) {
    clients.push_back(std::make_unique<StreamClient>());
    clients.back()->setSmallReceiveBuffer();
    ASSERT_TRUE(clients.back()->open(port));
  }
  // They keep asking, and never read, until the server has dropped them
  // (their writes then fail).
  std::atomic<bool> asking{true};
  std::thread asker([&] {
    std::vector<bool> gone(STALLED, false);
    while (asking && std::count(gone.begin(), gone.end(), false) > 0) {
      for (int i = 0; i < STALLED; ++i)
        if (!gone[i]) gone[i] = !clients[i]->sendText("{\"t\":\"ready\"}");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  StreamClient reader;
  ASSERT_TRUE(reader.open(port));
  Bytes message;
  ASSERT_EQ(nextKind(reader, message), vweb::SCENE);

  const size_t before = webtest::residentBytes();
  size_t peak = before;
  uint32_t lastRead = 0;
  for (int n = 1; n <= FRAMES; ++n) {
    server->setFrame(frameMessage(uint32_t(n), BIG_FRAME_BALLS));
    peak = std::max(peak, webtest::residentBytes());
    if (n % 20 == 0) {
      EXPECT_EQ(nextKind(reader, message), vweb::FRAME);
      lastRead = webtest::u32At(message, 8);
      EXPECT_TRUE(reader.sendText("{\"t\":\"ready\"}"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool allDropped =
      eventually([&] { return server->getStalledDrops() >= STALLED; });
  asking = false;
  asker.join();
  EXPECT_TRUE(allDropped) << "dropped " << server->getStalledDrops() << " of "
                          << STALLED;
  EXPECT_GT(lastRead, 0u);
  EXPECT_TRUE(eventually([&] { return server->getBrowserCount() == 1; }));
  // A queue per browser would hold up to 200 frames each (2.4 GB in all);
  // the exchange holds a few frames in all.
  constexpr size_t BOUND = 64u << 20;
  EXPECT_LT(peak - before, BOUND) << "resident memory grew by " << (peak - before);
}

// A page that stopped altogether (it neither reads nor asks) answers no
// ping and is closed after the idle limit.
TEST_F(WebServerTest, ABrowserThatGoesSilentIsClosedAfterTheIdleLimit) {
  SoWebServer::Config config;
  config.idleTimeout = std::chrono::milliseconds(600);
  startServer(std::move(config));
  StreamClient silent;
  ASSERT_TRUE(silent.open(port));
  ASSERT_EQ(server->getBrowserCount(), 1);
  EXPECT_TRUE(eventually([&] { return server->getBrowserCount() == 0; }));
}

// Visits leave nothing behind: page loads and stream opens and closes.
TEST_F(WebServerTest, ManyVisitsLeakNothing) {
  startServer();
  server->setScene(sceneMessage());
  server->setFrame(frameMessage(1));
  const auto visit = [&] {
    ASSERT_EQ(webtest::request(port, "GET", "/").status, 200);
    ASSERT_EQ(webtest::request(port, "GET", "/app.js").status, 200);
    StreamClient client;
    ASSERT_TRUE(client.open(port));
    Bytes message;
    ASSERT_EQ(nextKind(client, message), vweb::SCENE);
    client.close();
  };
  constexpr int WARM_UP = 20;
  constexpr int VISITS = 100;
  for (int i = 0; i < WARM_UP; ++i) visit();
  ASSERT_TRUE(eventually([&] { return server->getBrowserCount() == 0; }));
  const size_t before = webtest::residentBytes();
  for (int i = 0; i < VISITS; ++i) visit();
  ASSERT_TRUE(eventually([&] { return server->getBrowserCount() == 0; }));
  const size_t after = webtest::residentBytes();
  // A leak of a session (its buffers, its socket's state) per visit would
  // show as several hundred kilobytes here.
  constexpr size_t FLAT = 512u << 10;
  EXPECT_LT(after > before ? after - before : 0, FLAT)
      << "resident memory grew by " << (after - before) << " bytes";
}

TEST_F(WebServerTest, StoppingClosesEveryConnection) {
  startServer();
  server->setScene(sceneMessage());
  StreamClient client;
  ASSERT_TRUE(client.open(port));
  Bytes message;
  ASSERT_EQ(nextKind(client, message), vweb::SCENE);
  server->stop();
  EXPECT_FALSE(client.read(message));
  EXPECT_EQ(server->getBrowserCount(), 0);
}

TEST_F(WebServerTest, APortInUseIsReported) {
  startServer();
  SoWebServer::Config config;
  config.bindAddress = "127.0.0.1";
  config.port = port;
  SoWebServer second(std::move(config));
  std::string error;
  EXPECT_FALSE(second.start(error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
