// The numbers a lesson is about, for one particle: where it is from the
// axis, how fast it goes, its kinetic energy, how often it circles, and how
// often the gap field turns round. Units are the simulation's own (docs/
// lesson-data.md): lengths in scene units (the machine's outer electrode has
// a radius of 7), times in simulated seconds, the particle's mass 1.673 and
// charge 1.602 (a proton's, in 1e-27 kg and 1e-19 C), so energies are in
// mass units x (scene units / s)^2.
#pragma once

#include <Inventor/SbVec3f.h>

namespace lesson {

// The particles' mass and charge, as the motion uses them.
constexpr double particleMass = 1.673f;
constexpr double particleCharge = 1.602f;

// Distance from the machine's axis (B runs along y): sqrt(x^2 + z^2).
float orbitRadius(const SbVec3f &position);
// 1/2 m v^2.
float kineticEnergy(float speed);
// The frequency at which a particle circles in the field B, whatever its
// speed: q B / (2 pi m), in turns per simulated second (negative for a
// field that points down: the particles turn the other way).
float cyclotronFrequency(float magneticField);
// The gap field's frequency: Ratio times the cyclotron frequency.
float gapFieldFrequency(float magneticField, float ratio);
// Turns per simulated second of a particle whose direction of motion (seen
// along the axis) turned from `from` to `to` in seconds, the shorter way
// round: its own circling, wherever the circle's centre lies. Positive the
// way a positive B turns the particles, as the cyclotron frequency; 0 for
// no time or no direction.
float turnFrequency(const SbVec3f &from, const SbVec3f &to, double seconds);

// One sample of one particle.
struct Readout {
  double time = 0;            // lesson time, simulated seconds
  SbVec3f position;           // scene units
  float radius = 0;           // scene units
  float speed = 0;            // scene units per simulated second
  float kineticEnergy = 0;    // mass units x (scene units / s)^2
  float orbitFrequency = 0;   // measured (turnFrequency), turns per simulated second
  float gapFrequency = 0;     // the gap field's, turns per simulated second
};

// Follows one particle from sample to sample. Its speed and direction come
// from the simulation where this computer simulates it (velocity given),
// otherwise from the positions applied: the step since the last position
// that differed, over the time since then.
class ReadoutTracker {
public:
  // Starts again with the given particle (no history).
  void follow(int ball);
  int followed() const { return ball; }
  // A sample at lesson time `time`; velocity null where this computer does
  // not simulate the particle. Returns false (and no readout) until there
  // is a speed to tell.
  bool sample(double time, const SbVec3f &position, const float *velocity,
              float magneticField, float ratio, Readout &out);

private:
  int ball = -1;
  bool hasLast = false;
  SbVec3f lastPosition;
  double lastTime = 0;
  float lastSpeed = 0;
  float lastFrequency = 0;
  bool hasDirection = false;
  SbVec3f lastDirection;
  double lastDirectionTime = 0;

  void turn(const SbVec3f &direction, double time);
};

}  // namespace lesson
