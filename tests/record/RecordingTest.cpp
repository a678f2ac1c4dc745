// Recorded sessions: a recording read back gives every tick as it was added,
// positions to the bit; a file cut anywhere, or with a byte changed, plays
// up to the last whole chunk before the damage and says at which byte; a
// file the writer cannot write (size limit reached) stops the recorder with
// a reason instead of stopping the program.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Recorder.h"
#include "RecordingFormat.h"
#include "RecordingReader.h"

namespace {

constexpr uint32_t kBalls = 6;
constexpr uint32_t kPerComputer = 3;
constexpr int kTicks = 5;
// Each tick is added this long after the one before: past the chunk's
// half second, so the file has several chunks.
constexpr double kTickApart = 0.6;

std::string tempPath(const char *name) {
  const char *dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/velotrix-recording-test-" +
         std::to_string(getpid()) + "-" + name;
}

std::vector<uint8_t> readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

vrec::Header header() {
  vrec::Header h;
  h.balls = kBalls;
  h.perComputer = kPerComputer;
  h.computers = kBalls / kPerComputer;
  h.startedUnixMs = 1700000000000;
  return h;
}

// Ticks with awkward floats: -0, a denormal, a NaN's bits, the largest.
std::vector<vrec::Tick> sampleTicks() {
  std::vector<vrec::Tick> ticks;
  for (int t = 0; t < kTicks; ++t) {
    vrec::Tick tick;
    tick.index = uint32_t(t);
    tick.flags = t == 0 ? vrec::TICK_FULL : (t == 3 ? vrec::TICK_PAUSED : 0);
    tick.lessonTime = 0.02 * t;
    tick.wallSeconds = kTickApart * t;
    tick.magneticField = 5.0f;
    tick.electricField = 1.5f;
    tick.ratio = 1.1f;
    const float odd[] = {-0.0f, 1e-40f, std::nanf("7"), 3.4e38f};
    for (uint32_t b = 0; b < (t == 0 ? kBalls : 2); ++b)
      tick.changes.push_back({b, {odd[(b + t) % 4], float(t) / 3.0f, -float(b)}});
    if (t == 2) tick.visible = {0x07};  // the second computer's block hidden
    ticks.push_back(tick);
  }
  return ticks;
}

void expectSameBits(const vrec::Tick &a, const vrec::Tick &b) {
  EXPECT_EQ(a.index, b.index);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(std::memcmp(&a.lessonTime, &b.lessonTime, 8), 0);
  EXPECT_EQ(a.magneticField, b.magneticField);
  EXPECT_EQ(a.ratio, b.ratio);
  EXPECT_EQ(a.visible, b.visible);
  ASSERT_EQ(a.changes.size(), b.changes.size());
  for (size_t i = 0; i < a.changes.size(); ++i) {
    EXPECT_EQ(a.changes[i].ball, b.changes[i].ball);
    EXPECT_EQ(std::memcmp(a.changes[i].position, b.changes[i].position, 12), 0) << i;
  }
}

// Where each chunk of a file ends, and how many ticks the file holds up to
// that end.
struct Layout {
  std::vector<size_t> ends;
  std::vector<size_t> ticksThrough;
};

// Records sampleTicks() at path (a chunk sealed at least every half
// second, so several chunks) and walks its chunks.
Layout record(const std::string &path) {
  vrec::Recorder recorder;
  std::string error;
  EXPECT_TRUE(recorder.open(path, header(), error)) << error;
  for (const vrec::Tick &tick : sampleTicks()) recorder.addTick(tick, tick.wallSeconds);
  EXPECT_EQ(recorder.close(), "");
  Layout layout;
  const std::vector<uint8_t> bytes = readFile(path);
  size_t at = vrec::HEADER_SIZE;
  std::vector<vrec::Tick> ticks;
  while (at + vrec::CHUNK_HEADER_SIZE <= bytes.size()) {
    vrec::ChunkHeader chunk;
    EXPECT_EQ(vrec::decodeChunkHeader(bytes.data() + at, chunk), "");
    EXPECT_EQ(vrec::decodePayload(bytes.data() + at + vrec::CHUNK_HEADER_SIZE,
                                  chunk.payloadLength, chunk.records, kBalls, ticks),
              "");
    at += vrec::CHUNK_HEADER_SIZE + chunk.payloadLength;
    layout.ends.push_back(at);
    layout.ticksThrough.push_back(ticks.size());
  }
  EXPECT_EQ(at, bytes.size());
  return layout;
}

TEST(RecordingTest, ARecordingReadBackGivesEveryTickToTheBit) {
  const std::string path = tempPath("whole");
  EXPECT_GE(record(path).ends.size(), 2u) << "one chunk only: nothing shows the chunking";
  vrec::Header h;
  std::vector<vrec::Tick> ticks;
  std::string damage, error;
  ASSERT_TRUE(vrec::readRecording(path, h, ticks, damage, error)) << error;
  EXPECT_EQ(damage, "");
  EXPECT_EQ(h.balls, kBalls);
  EXPECT_EQ(h.startedUnixMs, header().startedUnixMs);
  const std::vector<vrec::Tick> expected = sampleTicks();
  ASSERT_EQ(ticks.size(), expected.size());
  for (size_t t = 0; t < ticks.size(); ++t) {
    SCOPED_TRACE(t);
    expectSameBits(ticks[t], expected[t]);
  }
  std::remove(path.c_str());
}

TEST(RecordingTest, ACutOrChangedFilePlaysUpToTheDamageAndSaysWhere) {
  const std::string path = tempPath("source");
  const Layout layout = record(path);
  const std::vector<size_t> &ends = layout.ends;
  const std::vector<size_t> &kept = layout.ticksThrough;
  const std::vector<uint8_t> bytes = readFile(path);
  ASSERT_GE(ends.size(), 3u);
  struct Case {
    const char *what;
    size_t keep;          // bytes kept
    long flip;            // a byte changed, or -1
    size_t chunksKept;    // whole chunks before the damage
    const char *reason;   // part of the damage text; "" for none
  };
  const Case cases[] = {
      {"cut at a chunk's end", ends[1], -1, 2, ""},
      {"cut inside a chunk's header", ends[1] + 7, -1, 2, "ends inside a chunk's header"},
      {"cut inside a payload", ends[2] - 3, -1, 2, "ends inside a chunk"},
      {"a payload byte changed", bytes.size(), long(ends[0] + vrec::CHUNK_HEADER_SIZE + 5), 1,
       "does not match its checksum"},
      {"a chunk's length changed", bytes.size(), long(ends[1] + 6), 2, "?"},
      {"a chunk's magic changed", bytes.size(), long(ends[1]), 2, "no chunk starts here"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> damaged(bytes.begin(), bytes.begin() + long(c.keep));
    if (c.flip >= 0) damaged[size_t(c.flip)] ^= 0x40;
    const std::string cut = tempPath("cut");
    writeFile(cut, damaged);
    vrec::Header h;
    std::vector<vrec::Tick> ticks;
    std::string damage, error;
    ASSERT_TRUE(vrec::readRecording(cut, h, ticks, damage, error)) << error;
    EXPECT_EQ(ticks.size(), c.chunksKept == 0 ? 0 : kept[c.chunksKept - 1]);
    if (*c.reason == '?') {
      // Longer or shorter, it no longer fits: some damage is named at the
      // chunk's start.
      EXPECT_NE(damage, "");
    } else if (*c.reason == '\0') {
      EXPECT_EQ(damage, "");
    } else {
      EXPECT_NE(damage.find(c.reason), std::string::npos) << damage;
    }
    if (!damage.empty()) {
      const size_t at = c.chunksKept == 0 ? vrec::HEADER_SIZE : ends[c.chunksKept - 1];
      EXPECT_NE(damage.find("at byte " + std::to_string(at) + " "), std::string::npos)
          << damage;
    }
    std::remove(cut.c_str());
  }
  // A header alone is a recording of nothing; less is refused.
  for (size_t keep : {size_t(0), vrec::HEADER_SIZE - 1}) {
    const std::string cut = tempPath("head");
    writeFile(cut, std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(keep)));
    vrec::Header h;
    std::vector<vrec::Tick> ticks;
    std::string damage, error;
    EXPECT_FALSE(vrec::readRecording(cut, h, ticks, damage, error));
    EXPECT_NE(error, "");
    std::remove(cut.c_str());
  }
  std::remove(path.c_str());
}

TEST(RecordingTest, AFileThatCannotGrowStopsTheRecorderNotTheProgram) {
  // In a child: a file size limit as a full disk would, with SIGXFSZ
  // ignored as the program ignores it.
  const std::string path = tempPath("limited");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    vrec::Recorder recorder;
    std::string error;
    if (!recorder.open(path, header(), error)) _exit(2);
    vrec::Tick tick = sampleTicks()[0];
    // Far more than the limit, in many chunks.
    for (int t = 0; t < 20000 && recorder.isRecording(); ++t) {
      tick.index = uint32_t(t);
      recorder.addTick(tick, kTickApart * t);
      if (t % 100 == 0) usleep(1000);
    }
    const std::string failure = recorder.close();
    _exit(failure.find("too large") != std::string::npos ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // What was written before the limit reads back.
  vrec::Header h;
  std::vector<vrec::Tick> ticks;
  std::string damage, error;
  ASSERT_TRUE(vrec::readRecording(path, h, ticks, damage, error)) << error;
  EXPECT_GT(ticks.size(), 0u);
  std::remove(path.c_str());
}

}  // namespace
