// Side-by-side stepping: every ball's step begins (position read, trajectory
// point), then the substeps of all run in vector lanes over a structure of
// arrays, then every ball's step finishes (leaving tests, reset, the
// transaction) in list order. Only the substeps are reordered, and they
// touch nothing but the ball's own numbers.
#include "Motion.h"

#include <vector>

#include "Ball.h"
#include "MotionModel.h"
#include "MotionSubsteps.h"
#include "Parameters.h"
#include "SoNetwork.h"

namespace {

// The arrays, kept between ticks so a tick allocates nothing.
struct Lanes {
  std::vector<Ball *> balls;
  std::vector<float> px, py, pz, vx, vy, vz, gapSide, inField, left;

  void resize(size_t count) {
    for (std::vector<float> *a : {&px, &py, &pz, &vx, &vy, &vz, &gapSide, &inField})
      a->assign(count, 0.0f);
    // Padding lanes are marked as already left, so they are not stepped.
    left.assign(count, 1.0f);
  }
};

}  // namespace

int stepBalls(const SbList<Ball *> &balls, SbTime dt, float gapField,
              bool publish) {
  static Lanes lanes;
  lanes.balls.clear();
  for (int i = 0; i < balls.getLength(); ++i)
    if (balls[i]->inFlight) lanes.balls.push_back(balls[i]);
  const size_t count = lanes.balls.size();
  if (count == 0) return SbTransaction::SCHEDULED;
  const size_t padded = (count + substepPadding - 1) / substepPadding * substepPadding;
  lanes.resize(padded);

  for (size_t i = 0; i < count; ++i) {
    Ball *ball = lanes.balls[i];
    const SbVec3f p = ball->beginStep();
    lanes.px[i] = p[0];
    lanes.py[i] = p[1];
    lanes.pz[i] = p[2];
    lanes.vx[i] = ball->velocity[0];
    lanes.vy[i] = ball->velocity[1];
    lanes.vz[i] = ball->velocity[2];
    lanes.gapSide[i] = ball->gapSide;
    lanes.inField[i] = ball->inField;
    lanes.left[i] = 0.0f;
  }

  const float t = static_cast<float>(dt.getValue());
  const SubstepLanes arrays{lanes.px.data(),      lanes.py.data(),      lanes.pz.data(),
                            lanes.vx.data(),      lanes.vy.data(),      lanes.vz.data(),
                            lanes.gapSide.data(), lanes.inField.data(), lanes.left.data(),
                            padded};
  runSubsteps(arrays, magneticField, t, motion::substepCount(t),
              static_cast<float>(motion::impulseFactor * gapField));

  int answer = SbTransaction::SCHEDULED;
  for (size_t i = 0; i < count; ++i) {
    Ball *ball = lanes.balls[i];
    ball->velocity[0] = lanes.vx[i];
    ball->velocity[1] = lanes.vy[i];
    ball->velocity[2] = lanes.vz[i];
    ball->gapSide = lanes.gapSide[i];
    ball->inField = lanes.inField[i];
    const int published = ball->finishStep(
        SbVec3f(lanes.px[i], lanes.py[i], lanes.pz[i]), lanes.left[i] != 0.0f, publish);
    if (answer == SbTransaction::SCHEDULED) answer = published;
  }
  return answer;
}
