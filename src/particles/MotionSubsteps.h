// The substeps of many balls at once, in vector lanes: the loop of
// Ball::step over a structure of arrays, with the same operations in the
// same order, so every lane ends with the bits Ball::step would give.
#pragma once

#include <cstddef>

// Vectors of balls stepped together, and the padding that every vector
// width (1 to 8 doubles) times that count divides; callers pad to it.
inline constexpr int substepInterleave = 4;
inline constexpr size_t substepPadding = 64;

// One array per quantity, count entries each, count a multiple of
// substepPadding. On return the arrays hold the state after the substeps;
// left is 1 for a ball that left the machine inside them (its state is that
// of the substep where it left) and 0 otherwise. Lanes given left = 1 are
// not stepped, which is how padding is marked.
struct SubstepLanes {
  float *px, *py, *pz;
  float *vx, *vy, *vz;
  float *gapSide;
  float *inField;
  float *left;
  size_t count;
};

// B the magnetic field, t the step's simulated seconds, substeps their
// count, kick the impulse of a crossing (already rounded to float).
void runSubsteps(const SubstepLanes &lanes, double B, float t, int substeps,
                 float kick);
