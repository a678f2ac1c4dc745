// --record on a world of one computer driven by a fake clock: the file,
// replayed tick by tick, gives the positions the scene held after each
// tick's process(), bit for bit, through a pause and a reset; and the
// table a spreadsheet gets from it has its columns and its numbers.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include <Inventor/SoDB.h>
#include <Inventor/nodes/SoTranslation.h>
#include <Inventor/sensors/SoOneShotSensor.h>

#include "Ball.h"
#include "CsvExport.h"
#include "Readouts.h"
#include "RecordingReader.h"
#include "RunControl.h"
#include "SessionRecording.h"
#include "Settings.h"
#include "SoNetwork.h"
#include "Tick.h"
#include "World.h"

namespace {

// The run spans 120 ticks of 0.05 s, which is 6 s on the fake clock. The reset falls inside the
// pause: pause is requested before tick 50, reset before tick 60, resume before tick 70, so the
// recording has to carry a reset made while the group is held.
constexpr int kParticles = 8;
constexpr double kStart = 1.0e9;
constexpr double kTickLength = 0.05;
constexpr int kTicks = 120;
constexpr int kPauseAt = 50, kResetAt = 60, kResumeAt = 70;

// Only the test's loop advances this time, so lesson times depend on the tick count and not on how
// fast the machine runs.
SbTime fakeNow(kStart);
SbTime fakeClock() { return fakeNow; }
void noop(void *, SoSensor *) {}

class SessionRecordingTest : public ::testing::Test {
protected:
  // Runs once for the suite. The database and network are initialised before any node or group is
  // used, and the fake clock is in place before the world is built.
  static void SetUpTestSuite() {
    SoDB::init();
    SoNetwork::init();
    setTickClock(fakeClock);
    buildWorldPhase1();
    SoDistributionGroup *group = SoNetwork::getDefaultDistributionGroup();
    particleCount = kParticles;
    buildWorldParticles(group, 1, kParticles, 0);
    createGraphs(false);
    attachOverlay(nullptr, group);
    attachRunControl(group, false);
  }
};

TEST_F(SessionRecordingTest, TheFileGivesTheAppliedPositionsToTheBitAndItsTable) {
  // The process id keeps test processes running at the same time on one machine from writing to
  // the same file.
  const std::string path = "/tmp/velotrix-session-test-" + std::to_string(getpid()) + ".vrec";
  ASSERT_TRUE(startRecording(path));
  SoOneShotSensor sensor(noop, nullptr);
  std::vector<std::vector<SbVec3f>> applied;
  std::vector<double> times;
  for (int t = 0; t < kTicks; ++t) {
    // Requests go out before the tick is run, so that tick can already process them.
    if (t == kPauseAt) requestPause(true);
    if (t == kResetAt) requestReset();
    if (t == kResumeAt) requestPause(false);
    fakeNow += SbTime(kTickLength);
    simulationTick(nullptr, &sensor);
    std::vector<SbVec3f> now;
    for (int i = 0; i < allBalls.getLength(); ++i)
      now.push_back(allBalls[i]->myTranslation->translation.getValue());
    applied.push_back(now);
    times.push_back(lessonTime());
  }
  // The sensor lives on this stack frame, so it is taken off the queue once the ticks are done.
  sensor.unschedule();
  stopRecording();

  vrec::Header header;
  std::vector<vrec::Tick> ticks;
  std::string damage, error;
  ASSERT_TRUE(vrec::readRecording(path, header, ticks, damage, error)) << error;
  EXPECT_EQ(damage, "");
  EXPECT_EQ(header.balls, uint32_t(kParticles));
  ASSERT_EQ(ticks.size(), size_t(kTicks));
  // A tick lists changes, not full positions, so this array carries over from tick to tick,
  // starting with every particle at the origin. A change missing from the file would show at that
  // tick.
  std::vector<SbVec3f> replayed(size_t(kParticles), SbVec3f(0, 0, 0));
  int moved = 0, paused = 0;
  for (int t = 0; t < kTicks; ++t) {
    SCOPED_TRACE(t);
    for (const vrec::PositionChange &c : ticks[size_t(t)].changes)
      replayed[c.ball].setValue(c.position[0], c.position[1], c.position[2]);
    moved += int(ticks[size_t(t)].changes.size());
    paused += (ticks[size_t(t)].flags & vrec::TICK_PAUSED) ? 1 : 0;
    // Comparing bytes is stricter than ==, which would accept -0.0 for 0.0. The first mismatch
    // ends the test, since later ticks build on the same array.
    ASSERT_EQ(std::memcmp(replayed.data(), applied[size_t(t)].data(),
                          sizeof(SbVec3f) * size_t(kParticles)),
              0);
    EXPECT_EQ(ticks[size_t(t)].lessonTime, times[size_t(t)]);
  }
  // Guards against an empty success: if nothing moved, the comparisons above would hold trivially.
  EXPECT_GT(moved, kParticles * 10) << "hardly anything flew";
  EXPECT_GT(paused, 0);

  // The table: its columns, a row per particle and changed position, and a
  // speed that is the step over the lesson time between the samples.
  std::ostringstream table;
  const long rows = lesson::writeCsv(header, ticks, table);
  EXPECT_EQ(rows, moved);
  std::istringstream lines(table.str());
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "time_s,computer,particle,x,y,z,speed_u_per_s,radius_u,kinetic_energy");
  struct Row {
    double time;
    int computer, particle;
    double p[3], speed, radius, energy;
    bool hasSpeed;
  };
  std::vector<Row> parsed;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::stringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    // getline yields no cell after a final comma, so a row whose last column is blank, such as
    // "a,b,", gives two cells. The empty one is added back to keep the count at nine.
    if (!line.empty() && line.back() == ',') fields.push_back("");
    ASSERT_EQ(fields.size(), 9u) << line;
    Row r{};
    r.time = std::stod(fields[0]);
    r.computer = std::stoi(fields[1]);
    r.particle = std::stoi(fields[2]);
    for (int c = 0; c < 3; ++c) r.p[c] = std::stod(fields[size_t(3 + c)]);
    r.hasSpeed = !fields[6].empty();
    if (r.hasSpeed) {
      r.speed = std::stod(fields[6]);
      r.energy = std::stod(fields[8]);
      EXPECT_NEAR(r.energy, 0.5 * lesson::particleMass * r.speed * r.speed, 1e-4 * r.energy + 1e-9);
    }
    r.radius = std::stod(fields[7]);
    // The radius is measured from the y axis, leaving y out: x = 3, z = 4 gives 5 at any height.
    EXPECT_NEAR(r.radius, std::hypot(r.p[0], r.p[2]), 1e-5);
    EXPECT_EQ(r.computer, 1);
    parsed.push_back(r);
  }
  ASSERT_EQ(long(parsed.size()), rows);
  // Two samples of one particle in flight: the speed is their step over
  // their time apart, the energy half the mass times its square.
  bool checked = false;
  // Walks back from the last row; testing before the decrement lets the unsigned index stop at 0
  // without wrapping. The inner loop finds the nearest earlier row of the same particle, and one
  // such pair is enough. A step of 0.01 over 0.05 s, for example, must read as speed 0.2.
  for (size_t i = parsed.size(); i-- > 0 && !checked;) {
    const Row &b = parsed[i];
    if (!b.hasSpeed) continue;
    for (size_t j = i; j-- > 0;) {
      const Row &a = parsed[j];
      if (a.particle != b.particle) continue;
      const double d = std::sqrt((b.p[0] - a.p[0]) * (b.p[0] - a.p[0]) +
                                 (b.p[1] - a.p[1]) * (b.p[1] - a.p[1]) +
                                 (b.p[2] - a.p[2]) * (b.p[2] - a.p[2]));
      EXPECT_NEAR(b.speed, d / (b.time - a.time), 1e-3 * b.speed + 1e-6);
      checked = true;
      break;
    }
  }
  EXPECT_TRUE(checked) << "no particle with two samples in flight";
  std::remove(path.c_str());
}

}  // namespace
