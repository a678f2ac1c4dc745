// The numbers of one particle (Readouts.h).
#include "Readouts.h"

#include <cmath>

namespace lesson {

namespace {
constexpr double pi = 3.14159265358979323846;
}

float orbitRadius(const SbVec3f &p) {
  return float(std::sqrt(double(p[0]) * p[0] + double(p[2]) * p[2]));
}

float kineticEnergy(float speed) {
  return float(0.5 * particleMass * double(speed) * double(speed));
}

// With a field of 1 this gives 1.602 / (2 pi x 1.673), about 0.152 turns per simulated second. The
// sign of the field carries through to the result.
float cyclotronFrequency(float magneticField) {
  return float(particleCharge * double(magneticField) / (2.0 * pi * particleMass));
}

float gapFieldFrequency(float magneticField, float ratio) {
  return float(double(ratio) * cyclotronFrequency(magneticField));
}

float turnFrequency(const SbVec3f &from, const SbVec3f &to, double seconds) {
  // Written as a negation so that a NaN duration also ends here and never reaches the division.
  if (!(seconds > 0.0)) return 0.0f;
  // orbitRadius serves here as the length of a direction's x-z part: a direction along y, or of no
  // length, has no angle to compare.
  if (orbitRadius(from) == 0.0f || orbitRadius(to) == 0.0f) return 0.0f;
  // The difference of two atan2 angles can pass half a turn, so it is brought into (-pi, pi]. From
  // 170 to -170 degrees gives -340, which becomes 20; over one second the result is -20/360, about
  // -0.056.
  double turned = std::atan2(double(to[2]), double(to[0])) -
                  std::atan2(double(from[2]), double(from[0]));
  while (turned > pi) turned -= 2.0 * pi;
  while (turned <= -pi) turned += 2.0 * pi;
  // Seen from above (+y), a positive B turns the particles clockwise, which
  // is a falling angle atan2(z, x).
  return float(-turned / (2.0 * pi * seconds));
}

void ReadoutTracker::follow(int followedBall) {
  ball = followedBall;
  // The flags alone discard the history: the old position, direction and times stay in their
  // fields but are not read until replaced.
  hasLast = hasDirection = false;
  lastSpeed = lastFrequency = 0.0f;
}

// The first direction is only stored; a frequency needs a second one with a later time.
void ReadoutTracker::turn(const SbVec3f &direction, double time) {
  if (hasDirection && time > lastDirectionTime)
    lastFrequency = turnFrequency(lastDirection, direction, time - lastDirectionTime);
  if (!hasDirection || time > lastDirectionTime) {
    lastDirection = direction;
    lastDirectionTime = time;
    hasDirection = true;
  }
}

bool ReadoutTracker::sample(double time, const SbVec3f &position,
                            const float *velocity, float magneticField,
                            float ratio, Readout &out) {
  if (ball < 0) return false;
  bool known = false;
  // A move of 3 units in 0.5 s gives a speed of 6. If the position changed but time did not
  // advance, no speed is formed and the sample only becomes the new starting point.
  if (hasLast && position != lastPosition && time > lastTime) {
    const double dt = time - lastTime;
    const SbVec3f step = position - lastPosition;
    lastSpeed = float(step.length() / dt);
    // The step's direction is the motion's halfway through it.
    if (!velocity) turn(step, (time + lastTime) / 2.0);
    known = true;
  } else if (hasLast && position == lastPosition) {
    // No new position yet: the last numbers still hold.
    known = lastSpeed != 0.0f || position == SbVec3f(0, 0, 0);
  }
  // lastTime stays put while the position repeats, so the next step is divided by the whole time
  // since the last change.
  if (!hasLast || position != lastPosition) {
    lastPosition = position;
    lastTime = time;
    hasLast = true;
  }
  // A given velocity replaces the speed from the step and makes even the first sample a readout.
  if (velocity) {
    const SbVec3f v(velocity[0], velocity[1], velocity[2]);
    lastSpeed = float(std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] +
                                double(v[2]) * v[2]));
    turn(v, time);
    known = true;
  }
  if (!known) return false;
  out.time = time;
  out.position = position;
  out.radius = orbitRadius(position);
  out.speed = lastSpeed;
  out.kineticEnergy = kineticEnergy(lastSpeed);
  out.orbitFrequency = lastFrequency;
  out.gapFrequency = gapFieldFrequency(magneticField, ratio);
  return true;
}

}  // namespace lesson
