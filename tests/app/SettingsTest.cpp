// Tests of the command line: every refusal with its message and exit code,
// the accepted forms of each option, and the derived time-scaled values.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Settings.h"

namespace {

constexpr int kPortOrCount = 99;
constexpr int kBadOption = -1;

CommandLine parse(std::vector<std::string> args) {
  std::vector<const char *> argv = {"velotrix"};
  for (const std::string &arg : args) argv.push_back(arg.c_str());
  return parseCommandLine(int(argv.size()), argv.data());
}

TEST(CommandLine, RefusalsPrintTheirMessageAndExitCode) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char *message;
  } cases[] = {
      {{"-l"}, kPortOrCount, "Listening port not specified.\n"},
      {{"-l", "0"}, kPortOrCount, "Wrong listening port argument.\n"},
      {{"-l", "abc"}, kPortOrCount, "Wrong listening port argument.\n"},
      {{"-particles"}, kPortOrCount, "pocet castic_spatne specifikovan.\n"},
      {{"-particles", "0"}, kPortOrCount, "Spatny pocet castic.\n"},
      {{"-particles", "-2"}, kPortOrCount, "Spatny pocet castic.\n"},
      {{"--delay"}, kBadOption, "Missing value for parameter --delay.\n"},
      {{"--delay", "-1"}, kBadOption,
       "Invalid value following argument --delay.\n"},
      {{"--delay", "soon"}, kBadOption,
       "Invalid value following argument --delay.\n"},
      {{"--sim-latency"}, kBadOption,
       "Missing value for parameter --sim-latency.\n"},
      {{"--sim-latency", "-5"}, kBadOption,
       "Invalid value following argument --sim-latency.\n"},
      {{"--sim-latency", "x"}, kBadOption,
       "Invalid value following argument --sim-latency.\n"},
      {{"--speed"}, kBadOption, "Missing value for parameter --speed.\n"},
      {{"--speed", "abc"}, kBadOption,
       "Invalid value following argument --speed.\n"},
      {{"--slow-down"}, kBadOption,
       "Missing value for parameter --slow-down.\n"},
      {{"--slow-down", "abc"}, kBadOption,
       "Invalid value following argument --slow-down.\n"},
      // A factor that is not positive would divide the pauses by zero or
      // make them negative.
      {{"--slow-down", "0"}, kBadOption,
       "Invalid value following argument --slow-down.\n"},
      {{"--slow-down", "-2"}, kBadOption,
       "Invalid value following argument --slow-down.\n"},
      {{"--slow-down", "nan"}, kBadOption,
       "Invalid value following argument --slow-down.\n"},
      {{"127.0.0.1", "127.0.0.2"}, kBadOption,
       "Invalid argument \"127.0.0.2\".\n"},
      // The first refusal ends the reading.
      {{"-l", "0", "-particles", "0"}, kPortOrCount,
       "Wrong listening port argument.\n"},
      {{"--observe"}, kBadOption, "Missing value for parameter --observe.\n"},
      // The group to watch is no positional peer that may be passed over.
      {{"--observe", "not an address!"}, kBadOption,
       "Invalid value following argument --observe.\n"},
      {{"--observe", ""}, kBadOption,
       "Invalid value following argument --observe.\n"},
      {{"-particles", "4", "--observe"}, kBadOption,
       "Missing value for parameter --observe.\n"},
      // Two computers to go to: one watched, one joined.
      {{"127.0.0.1:2000", "--observe", "127.0.0.2:2000"}, kBadOption,
       "Both --observe 127.0.0.2:2000 and a peer address name a group to go "
       "to; give only --observe to watch a group, only the peer to join "
       "one.\n"},
      {{"--observe", "127.0.0.1:2000", "127.0.0.2:2000"}, kBadOption,
       "Invalid argument \"127.0.0.2:2000\".\n"},
      {{"--web"}, kBadOption, "Missing value for parameter --web.\n"},
      {{"--web", "0"}, kBadOption, "Invalid value following argument --web.\n"},
      {{"--web", "65536"}, kBadOption,
       "Invalid value following argument --web.\n"},
      {{"--web", "-80"}, kBadOption, "Invalid value following argument --web.\n"},
      {{"--web", "80x"}, kBadOption, "Invalid value following argument --web.\n"},
      // Control of a web view that is not served.
      {{"--web-control"}, kBadOption,
       "--web-control needs --web PORT: it lets the web view's page step the "
       "parameters.\n"},
  };
  for (const Case &c : cases) {
    std::string trace;
    for (const std::string &a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    const CommandLine result = parse(c.args);
    EXPECT_TRUE(result.exitNow);
    EXPECT_EQ(result.exitCode, c.code);
    EXPECT_EQ(result.message, c.message);
  }
}

// No address starts with "-": such an argument that is no option is a
// slip, refused (nothing on standard output, one line on standard error)
// before any value is read, naming the option nearest to it.
TEST(CommandLine, UnknownOptionsAreRefusedNamingTheNearestOption) {
  struct Case {
    std::vector<std::string> args;
    const char *error;
  } cases[] = {
      {{"-particle", "5"},
       "Unknown option \"-particle\"; did you mean \"-particles\"? velotrix "
       "--help lists them.\n"},
      {{"--particles", "5"},
       "Unknown option \"--particles\"; did you mean \"-particles\"? "
       "velotrix --help lists them.\n"},
      {{"--graphs"},
       "Unknown option \"--graphs\"; did you mean \"-graphs\"? velotrix "
       "--help lists them.\n"},
      {{"-L", "2000"},
       "Unknown option \"-L\"; did you mean \"-l\"? velotrix --help lists "
       "them.\n"},
      {{"--listen", "2000"},
       "Unknown option \"--listen\"; did you mean \"-l\"? velotrix --help "
       "lists them.\n"},
      {{"-l2000"},
       "Unknown option \"-l2000\"; did you mean \"-l\"? velotrix --help "
       "lists them.\n"},
      {{"-help"},
       "Unknown option \"-help\"; did you mean \"--help\"? velotrix --help "
       "lists them.\n"},
      {{"-xyz"},
       "Unknown option \"-xyz\"; velotrix --help lists the options.\n"},
      // After an accepted address it is no surplus address either.
      {{"127.0.0.1:2000", "-Graphs"},
       "Unknown option \"-Graphs\"; did you mean \"-graphs\"? velotrix "
       "--help lists them.\n"},
      // Names are checked before any value: this is no port refusal.
      {{"-l", "0", "-delay", "5"},
       "Unknown option \"-delay\"; did you mean \"--delay\"? velotrix "
       "--help lists them.\n"},
      // --help after it comes too late.
      {{"-x", "--help"},
       "Unknown option \"-x\"; velotrix --help lists the options.\n"},
  };
  for (const Case &c : cases) {
    std::string trace;
    for (const std::string &a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    const CommandLine result = parse(c.args);
    EXPECT_TRUE(result.exitNow);
    EXPECT_EQ(result.exitCode, kBadOption);
    EXPECT_EQ(result.message, "");
    EXPECT_EQ(result.error, c.error);
  }
}

TEST(CommandLine, NearestOptionForCommonSlips) {
  struct Case {
    const char *typed;
    const char *nearest;  // "" for none
  } cases[] = {
      // Another case, or another number of dashes.
      {"-Particles", "-particles"}, {"---speed", "--speed"},
      {"-observe", "--observe"}, {"-H", "-h"},
      // A value glued on, with or without "=".
      {"--delay=5", "--delay"}, {"-particles5", "-particles"},
      {"--speed=0.5", "--speed"},
      // The start of exactly one option; "--s" starts three.
      {"--sim", "--sim-latency"}, {"--group", "--group-key-file"},
      {"--s", ""},
      // Typos: a letter missing, added, changed or swapped.
      {"--slowdown", "--slow-down"}, {"--dealy", "--delay"},
      {"--spede", "--speed"}, {"-grpahs", "-graphs"},
      {"--observer", "--observe"},
      // Words users reach for.
      {"--port", "-l"}, {"--key", "--group-key-file"}, {"--watch", "--observe"},
      // Nothing near: no guess.
      {"-x", ""}, {"--verbose", ""}, {"-", ""}, {"--", ""}, {"-=5", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(nearestOption(c.typed), c.nearest);
  }
}

// The option table is what unknown options are told apart by: every option
// --help lists must be in it, and every option in it must be read.
TEST(CommandLine, OptionTableHoldsEveryOptionOfTheUsageAndEachIsRead) {
  std::vector<std::string> listed;
  const std::string usage = usageText(nullptr);
  size_t at = 0;
  while ((at = usage.find("\n  -", at)) != std::string::npos) {
    at += 3;
    // "-h, --help": two names on one line.
    for (;;) {
      const size_t end = usage.find_first_of(" ,\n", at);
      listed.push_back(usage.substr(at, end - at));
      if (usage.compare(end, 3, ", -") != 0) break;
      at = end + 2;
    }
  }
  std::vector<std::string> table;
  for (const OptionName *o = optionsBegin(); o != optionsEnd(); ++o)
    table.push_back(o->name);
  std::sort(listed.begin(), listed.end());
  std::sort(table.begin(), table.end());
  EXPECT_EQ(listed, table);

  for (const OptionName *o = optionsBegin(); o != optionsEnd(); ++o) {
    SCOPED_TRACE(o->name);
    std::vector<std::string> args = {o->name};
    if (o->takesValue) args.push_back("1");
    const CommandLine result = parse(args);
    // An option the reading does not know would be passed over as an
    // address that does not parse.
    EXPECT_NE(result.settings.unusablePeer, o->name);
    EXPECT_EQ(result.error.find("Unknown option"), std::string::npos);
  }
}

TEST(CommandLine, ValuesThatStartWithADashAreNoOptions) {
  const CommandLine result =
      parse({"-l", "-1", "--speed", "-0.5", "-particles", "2"});
  ASSERT_FALSE(result.exitNow) << result.error;
  EXPECT_EQ(result.settings.listenPort, -1);
  EXPECT_FLOAT_EQ(result.settings.speed, -0.5f);
  EXPECT_EQ(unknownOptionLine(3, std::vector<const char *>{"velotrix",
                                                           "--observe", "-x"}
                                     .data()),
            "");
  // --help first wins over what follows.
  const CommandLine help = parse({"--help", "-x"});
  EXPECT_TRUE(help.exitNow);
  EXPECT_EQ(help.exitCode, 0);
}

TEST(CommandLine, ParticleCountsBeyondAnIntAreRefusedNotWrapped) {
  for (const char *count : {"99999999999", "2147483648",
                            "99999999999999999999999"}) {
    SCOPED_TRACE(count);
    const CommandLine result = parse({"-particles", count});
    EXPECT_TRUE(result.exitNow);
    EXPECT_EQ(result.exitCode, kPortOrCount);
    EXPECT_EQ(result.message, "Spatny pocet castic.\n");
    EXPECT_EQ(result.error,
              "-particles takes the number of particles each computer "
              "simulates, a whole number from 1 to 2147483647; \"" +
                  std::string(count) + "\" is none.\n");
  }
  EXPECT_EQ(parse({"-particles", "2147483647"}).settings.particleCount,
            2147483647);
  EXPECT_EQ(parse({"-particles"}).error,
            "-particles needs a value: the number of particles each computer "
            "simulates (for example -particles 3).\n");
}

TEST(CommandLine, NoArgumentsGiveTheDefaults) {
  const CommandLine result = parse({});
  ASSERT_FALSE(result.exitNow);
  const RunSettings &s = result.settings;
  EXPECT_EQ(s.listenPort, 1043);
  EXPECT_EQ(s.particleCount, 3);
  EXPECT_FALSE(s.showGraphs);
  EXPECT_EQ(s.delay, 0);
  EXPECT_EQ(s.simLatency, 0);
  EXPECT_FLOAT_EQ(s.speed, 0.2f);
  EXPECT_FLOAT_EQ(s.slowDown, 1.0f);
  EXPECT_FALSE(s.peerGiven);
}

TEST(CommandLine, ValuesAreReadAsTheCLibraryReadsThem) {
  struct Case {
    std::vector<std::string> args;
    int listenPort, particleCount, delay, simLatency;
    float speed;
  } cases[] = {
      {{"-l", "2000"}, 2000, 3, 0, 0, 0.2f},
      // The port is used as a 16-bit number later; the value itself is kept.
      {{"-l", "70000"}, 70000, 3, 0, 0, 0.2f},
      {{"-l", "-1"}, -1, 3, 0, 0, 0.2f},
      {{"-particles", "4x"}, 1043, 4, 0, 0, 0.2f},
      {{"--delay", "0x10"}, 1043, 3, 16, 0, 0.2f},
      {{"--delay", "010"}, 1043, 3, 8, 0, 0.2f},
      {{"--delay", "12ms"}, 1043, 3, 12, 0, 0.2f},
      {{"--sim-latency", "30"}, 1043, 3, 0, 30, 0.2f},
      {{"--speed", "-0.5"}, 1043, 3, 0, 0, -0.5f},
      {{"--speed", "1e-1"}, 1043, 3, 0, 0, 0.1f},
      // A repeated option overrides the earlier value.
      {{"-particles", "5", "-particles", "7"}, 1043, 7, 0, 0, 0.2f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const CommandLine result = parse(c.args);
    ASSERT_FALSE(result.exitNow) << result.message;
    EXPECT_EQ(result.settings.listenPort, c.listenPort);
    EXPECT_EQ(result.settings.particleCount, c.particleCount);
    EXPECT_EQ(result.settings.delay, c.delay);
    EXPECT_EQ(result.settings.simLatency, c.simLatency);
    EXPECT_FLOAT_EQ(result.settings.speed, c.speed);
  }
}

TEST(CommandLine, GraphsFlagTakesNoValue) {
  const CommandLine result = parse({"-graphs", "-particles", "2"});
  ASSERT_FALSE(result.exitNow);
  EXPECT_TRUE(result.settings.showGraphs);
  EXPECT_EQ(result.settings.particleCount, 2);
}

// --classroom takes no value: what follows it is read as usual, also at the
// end of the line, and without it the window starts as it always did.
// The refusal's own line stays on standard output as it always was; what to
// type instead follows on standard error.
TEST(CommandLine, EveryValueRefusalAddsItsFixOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char *message;
    const char *error;
  };
  const Case cases[] = {
      {{"-l"}, kPortOrCount, "Listening port not specified.\n",
       "-l needs a value: a port number to listen on (for example -l 2000).\n"},
      {{"-l", "abc"}, kPortOrCount, "Wrong listening port argument.\n",
       "-l takes a port number to listen on (for example -l 2000); \"abc\" is none.\n"},
      {{"--web"}, kBadOption, "Missing value for parameter --web.\n",
       "--web needs a value: the web view's port, from 1 to 65535 (for example "
       "--web 8080).\n"},
      {{"--web", "http"}, kBadOption, "Invalid value following argument --web.\n",
       "--web takes the web view's port, from 1 to 65535 (for example --web "
       "8080); \"http\" is none.\n"},
      {{"--delay", "-1"}, kBadOption, "Invalid value following argument --delay.\n",
       "--delay takes a pause in milliseconds, a whole number from 0 (for example "
       "--delay 10); \"-1\" is none.\n"},
      {{"--slow-down", "0"}, kBadOption,
       "Invalid value following argument --slow-down.\n",
       "--slow-down takes a time-scale factor above 0 (for example --slow-down "
       "2); \"0\" is none.\n"},
      {{"--observe"}, kBadOption, "Missing value for parameter --observe.\n",
       "--observe needs a value: the address of a computer of the group to "
       "watch (for example --observe 192.168.1.10).\n"},
      {{"127.0.0.1", "127.0.0.2"}, kBadOption, "Invalid argument \"127.0.0.2\".\n",
       "Only one computer to join may be given, and \"127.0.0.2\" is a second "
       "one: give the address of one computer of the group.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const CommandLine result = parse(c.args);
    EXPECT_TRUE(result.exitNow);
    EXPECT_EQ(result.exitCode, c.code);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.error, c.error);
  }
}

TEST(CommandLine, ClassroomFlagTakesNoValue) {
  struct Case {
    std::vector<std::string> args;
    bool classroom;
    int particles;
    bool peerGiven;
  };
  const Case cases[] = {
      {{}, false, 3, false},
      // A class sees a spiral only with more particles than the default.
      {{"--classroom"}, true, CLASSROOM_PARTICLES, false},
      {{"--classroom", "-particles", "2"}, true, 2, false},
      {{"-particles", "2", "--classroom"}, true, 2, false},
      {{"-particles", "3", "--classroom"}, true, 3, false},
      {{"--classroom", "127.0.0.1:2000"}, true, CLASSROOM_PARTICLES, true},
      {{"--classroom", "--classroom"}, true, CLASSROOM_PARTICLES, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const CommandLine result = parse(c.args);
    ASSERT_FALSE(result.exitNow) << result.message;
    EXPECT_EQ(result.settings.classroom, c.classroom);
    EXPECT_EQ(result.settings.particleCount, c.particles);
    EXPECT_EQ(result.settings.peerGiven, c.peerGiven);
  }
}

TEST(CommandLine, WebOptionsAreReadInAnyOrderAndAreOffByDefault) {
  const CommandLine none = parse({});
  EXPECT_EQ(none.settings.webPort, 0);
  EXPECT_FALSE(none.settings.webControl);
  EXPECT_FALSE(none.settings.noWindow);
  // The flags take no value: the argument after them is read on its own.
  const CommandLine all = parse(
      {"--no-window", "--web-control", "--web", "0x1F90", "127.0.0.1:2000"});
  ASSERT_FALSE(all.exitNow) << all.message;
  EXPECT_EQ(all.settings.webPort, 8080);
  EXPECT_TRUE(all.settings.webControl);
  EXPECT_TRUE(all.settings.noWindow);
  EXPECT_TRUE(all.settings.peerGiven);
  const CommandLine highest = parse({"--web", "65535", "--no-window"});
  ASSERT_FALSE(highest.exitNow);
  EXPECT_EQ(highest.settings.webPort, 65535);
}

TEST(CommandLine, RecordReplayAndExportAreReadAndRefusedWhereTheyCannotGoTogether) {
  struct Case {
    std::vector<std::string> args;
    bool refused;
    const char *said;  // part of the refusal
  };
  const Case cases[] = {
      {{"--record", "a.vrec", "127.0.0.1:2000"}, false, ""},
      {{"--observe", "127.0.0.1:2000", "--record", "a.vrec"}, false, ""},
      {{"--replay", "a.vrec", "--no-window", "--web", "8080"}, false, ""},
      {{"--replay", "a.vrec", "--export-csv", "a.csv"}, false, ""},
      {{"--export-csv", "a.csv"}, true, "--export-csv needs --replay FILE"},
      {{"--replay", "a.vrec", "127.0.0.1:2000"}, true, "--replay plays a recording"},
      {{"--replay", "a.vrec", "--observe", "127.0.0.1:2000"}, true, "--replay plays a recording"},
      {{"--replay", "a.vrec", "--record", "b.vrec"}, true, "--replay plays a recording"},
      {{"--record", ""}, true, "--record"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const CommandLine line = parse(c.args);
    EXPECT_EQ(line.exitNow, c.refused) << line.message;
    if (c.refused) EXPECT_NE(line.message.find(c.said), std::string::npos) << line.message;
  }
  const CommandLine all = parse({"--replay", "r.vrec", "--export-csv", "t.csv"});
  EXPECT_EQ(all.settings.replayFile, "r.vrec");
  EXPECT_EQ(all.settings.exportCsvFile, "t.csv");
  EXPECT_EQ(parse({"--record", "x.vrec"}).settings.recordFile, "x.vrec");
}

TEST(CommandLine, OnePeerAddressIsAccepted) {
  const CommandLine withPort = parse({"127.0.0.1:2000"});
  ASSERT_FALSE(withPort.exitNow);
  EXPECT_TRUE(withPort.settings.peerGiven);
  EXPECT_EQ(withPort.settings.peerAddress.getIP(), 0x7f000001u);
  EXPECT_EQ(withPort.settings.peerAddress.getPort(), 2000);

  const CommandLine noPort = parse({"10.1.2.3"});
  EXPECT_TRUE(noPort.settings.peerGiven);
  EXPECT_EQ(noPort.settings.peerAddress.getPort(), 0);

  // Arguments the address parser refuses are passed over (options written
  // in the wrong case or with one dash too few are refused: see below).
  const CommandLine skipped = parse({"not an address!", "127.0.0.1"});
  ASSERT_FALSE(skipped.exitNow) << skipped.message;
  EXPECT_TRUE(skipped.settings.peerGiven);
  EXPECT_FALSE(skipped.settings.showGraphs);
  EXPECT_EQ(skipped.settings.peerAddress.getIP(), 0x7f000001u);
}

TEST(CommandLine, ObserveTakesTheAddressOfTheGroupToWatch) {
  struct Case {
    std::vector<std::string> args;
    uint32_t ip;
    uint16_t port;
    int particleCount;
  } cases[] = {
      {{"--observe", "127.0.0.1:2000"}, 0x7f000001u, 2000, 3},
      // Without a port the start-up gives it the -l port, as for a peer.
      {{"-l", "2001", "--observe", "10.1.2.3"}, 0x0a010203u, 0, 3},
      // -particles is still read (and checked) but the group's count wins.
      {{"--observe", "127.0.0.1:2000", "-particles", "7"}, 0x7f000001u, 2000,
       7},
      // Arguments the address parser refuses before it are passed over.
      {{"not an address!", "--observe", "127.0.0.1:2000"}, 0x7f000001u, 2000,
       3},
      // A repeated option overrides the earlier value.
      {{"--observe", "10.1.2.3:5", "--observe", "127.0.0.1:2000"}, 0x7f000001u,
       2000, 3},
  };
  for (const Case &c : cases) {
    std::string trace;
    for (const std::string &a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    const CommandLine result = parse(c.args);
    ASSERT_FALSE(result.exitNow) << result.message;
    EXPECT_TRUE(result.settings.observe);
    EXPECT_TRUE(result.settings.peerGiven);
    EXPECT_EQ(result.settings.peerAddress.getIP(), c.ip);
    EXPECT_EQ(result.settings.peerAddress.getPort(), c.port);
    EXPECT_EQ(result.settings.particleCount, c.particleCount);
  }
  EXPECT_FALSE(parse({"127.0.0.1:2000"}).settings.observe);
}

TEST(CommandLine, HelpPrintsEveryOptionAndEndsWithZero) {
  for (const char *flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    const CommandLine result = parse({flag});
    EXPECT_TRUE(result.exitNow);
    EXPECT_EQ(result.exitCode, 0);
    for (const char *option :
         {"-l", "-particles", "-graphs", "--delay", "--sim-latency", "--speed",
          "--slow-down", "--group-key-file", "--observe", "--classroom",
          "--web PORT", "--web-control", "--no-window"}) {
      EXPECT_NE(result.message.find(option), std::string::npos) << option;
    }
    // The window's keys and every exit code.
    for (const char *line :
         {"\n  T  ", "\n  F  ", "\n  Home, H  ", "\n  C  ", "\n  0  ", "\n  1  ",
          "\n  2  ", "\n  3  ", "\n  4  ", "\n  5  ", "\n  99  ", "\n  255 (-1)  "}) {
      EXPECT_NE(result.message.find(line), std::string::npos) << line;
    }
  }
}

TEST(DerivedSettings, SlowDownScalesSpeedPausesAndLatency) {
  struct Case {
    std::vector<std::string> args;
    float speed;
    int delay, simLatency;
  } cases[] = {
      {{"--slow-down", "0.5", "--delay", "5", "--speed", "0.2"}, 0.1f, 10, 0},
      {{"--delay", "5", "--slow-down", "2"}, 0.4f, 2, 0},
      {{"--slow-down", "2", "--delay", "5"}, 0.4f, 2, 0},
      {{"--slow-down", "4", "--sim-latency", "10"}, 0.8f, 0, 2},
      {{}, 0.2f, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.empty() ? "defaults" : c.args[0] + " " + c.args[1]);
    const CommandLine result = parse(c.args);
    ASSERT_FALSE(result.exitNow);
    const RunSettings derived = deriveTimeScaled(result.settings);
    EXPECT_FLOAT_EQ(derived.speed, c.speed);
    EXPECT_EQ(derived.delay, c.delay);
    EXPECT_EQ(derived.simLatency, c.simLatency);
  }
}

TEST(DerivedSettings, HugeQuotientsAreHeldAtTheEndOfTheIntRange) {
  constexpr int kIntMax = 2147483647;
  struct Case {
    std::vector<std::string> args;
    int delay, simLatency;
  } cases[] = {
      // 4e9 ms would wrap to -2147483648 when converted unchecked.
      {{"--delay", "2000000000", "--slow-down", "0.5"}, kIntMax, 0},
      {{"--sim-latency", "2000000000", "--slow-down", "0.5"}, 0, kIntMax},
      {{"--delay", "2147483647", "--slow-down", "1"}, kIntMax, 0},
      {{"--delay", "1", "--slow-down", "1e-38"}, kIntMax, 0},
      {{"--delay", "1000", "--slow-down", "2"}, 500, 0},
      // 0 stays 0: the tick still yields the processor every time.
      {{"--delay", "0", "--slow-down", "1e-38"}, 0, 0},
      {{"--delay", "5", "--slow-down", "3e38"}, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[3]);
    const CommandLine result = parse(c.args);
    ASSERT_FALSE(result.exitNow);
    const RunSettings derived = deriveTimeScaled(result.settings);
    EXPECT_EQ(derived.delay, c.delay);
    EXPECT_EQ(derived.simLatency, c.simLatency);
  }
  // A huge speed times a huge factor stays finite.
  const CommandLine fast = parse({"--speed", "3e38", "--slow-down", "3e38"});
  ASSERT_FALSE(fast.exitNow);
  EXPECT_TRUE(std::isfinite(deriveTimeScaled(fast.settings).speed));
}

TEST(CommandLine, NonFiniteFactorsAreRefused) {
  for (const char *option : {"--speed", "--slow-down"}) {
    for (const char *value : {"nan", "inf", "-inf"}) {
      SCOPED_TRACE(std::string(option) + " " + value);
      const CommandLine result = parse({option, value});
      EXPECT_TRUE(result.exitNow);
      EXPECT_EQ(result.exitCode, kBadOption);
      EXPECT_EQ(result.message,
                std::string("Invalid value following argument ") + option +
                    ".\n");
    }
  }
}

}  // namespace
