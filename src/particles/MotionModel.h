// The constants of the particles' motion and the substep count, shared by
// Ball::step and the side-by-side stepping of many balls (Motion.h), which
// must compute the same paths to the bit.
#pragma once

namespace motion {

// Charge and mass of the particles, as the single-precision values the
// motion has always used.
inline constexpr double charge = 1.602f;
inline constexpr double mass = 1.673f;
// charge / mass rounded to float; scales the impulse at the gap.
inline constexpr double impulseFactor = 0.95756125f;

inline constexpr double substepRate = 2000.0;
inline constexpr int fewestSubsteps = 50;
inline constexpr int mostSubsteps = 500;

inline constexpr double extractionDepth = -6.0;
inline constexpr double beamExit = -15.0;
inline constexpr double outerRadiusPositive = 7.0;  // electrode on the x > 0 side
inline constexpr double outerRadiusNegative = 6.0;  // electrode on the x <= 0 side
inline constexpr double halfHeight = 1.5;

// 2000 substeps per simulated second at the current speed, at least 50 and
// at most 500.
int substepCount(double t);

}  // namespace motion
