// A ball's screen size from one projection a frame.
#include "BallScreenSize.h"

#include <algorithm>
#include <cmath>

namespace {

// Unit roundoff of float.
constexpr double kRoundoff = 1.0 / (1 << 24);
// Error bounds of Coin's float chain. Each element of a product of two 4 x 4
// matrices is off by at most 4 roundings of the sum of its terms' magnitudes;
// the product of three, then a corner times it, by 12 of the product of the
// absolute matrices (first order). The bound doubles that. The division,
// the difference and the scaling to pixels add a few roundings of the result.
constexpr double kTermError = 24 * kRoundoff;
constexpr double kResultError = 8 * kRoundoff;
// Beyond this, in normalised device coordinates, Coin clamps the extent;
// such boxes are left to it.
constexpr double kFarOut = 2.0;

void multiply(const double a[4][4], const double b[4][4], double out[4][4]) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double sum = 0;
      for (int k = 0; k < 4; ++k) sum += a[i][k] * b[k][j];
      out[i][j] = sum;
    }
}

void toDouble(const SbMatrix &m, bool absolute, double out[4][4]) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[i][j] = absolute ? std::fabs(double(m[i][j])) : double(m[i][j]);
}

}  // namespace

void BallScreenSize::setUp(const SbMatrix &model, const SbMatrix &viewing,
                           const SbMatrix &projection, const SbVec2s &viewportPixels) {
  double m[4][4], v[4][4], p[4][4], mv[4][4];
  for (int absolute = 0; absolute < 2; ++absolute) {
    toDouble(model, absolute != 0, m);
    toDouble(viewing, absolute != 0, v);
    toDouble(projection, absolute != 0, p);
    multiply(m, v, mv);
    multiply(mv, p, absolute ? magnitude : matrix);
  }
  halfViewport[0] = 0.5 * viewportPixels[0];
  halfViewport[1] = 0.5 * viewportPixels[1];
}

bool BallScreenSize::get(const SbVec3f &position, float radius, SbVec2s &size) const {
  // An inverted box is Coin's to size.
  if (!(radius >= 0.0f)) return false;
  const SbVec3f half(radius, radius, radius);
  const SbVec3f low = position - half, high = position + half;
  // Each coordinate's share of x, y and w (columns 0, 1 and 3) for the low
  // and the high corner, and a bound of the terms any corner sums.
  double share[3][3][2];
  double bound[3] = {magnitude[3][0], magnitude[3][1], magnitude[3][3]};
  const int columns[3] = {0, 1, 3};
  for (int axis = 0; axis < 3; ++axis) {
    const double c[2] = {low[axis], high[axis]};
    const double reach = std::max(std::fabs(c[0]), std::fabs(c[1]));
    for (int k = 0; k < 3; ++k) {
      share[k][axis][0] = c[0] * matrix[axis][columns[k]];
      share[k][axis][1] = c[1] * matrix[axis][columns[k]];
      bound[k] += reach * magnitude[axis][columns[k]];
    }
  }
  // The eight corners side by side.
  double h[3][8];
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 8; ++i)
      h[k][i] = share[k][0][i & 1] + share[k][1][(i >> 1) & 1] + share[k][2][(i >> 2) & 1] +
                matrix[3][columns[k]];
  double nearest = h[2][0];
  for (int i = 1; i < 8; ++i) nearest = std::min(nearest, h[2][i]);
  // In front of the eye beyond doubt, so no division changes its sign.
  const double wError = kTermError * bound[2];
  if (!(nearest > 4 * wError)) return false;
  double inverse[8];
  for (int i = 0; i < 8; ++i) inverse[i] = 1.0 / h[2][i];
  for (int k = 0; k < 2; ++k) {
    double least = h[k][0] * inverse[0], most = least;
    for (int i = 1; i < 8; ++i) {
      const double x = h[k][i] * inverse[i];
      least = std::min(least, x);
      most = std::max(most, x);
    }
    if (!(least >= -kFarOut && most <= kFarOut)) return false;
    // A projected coordinate's error, first order in the errors of its
    // numerator and denominator; the factor two covers the second-order
    // rest, as wError <= w / 4.
    const double farthest = std::max(-least, most);
    const double xError = 2 * (kTermError * bound[k] + farthest * wError) / nearest;
    const double pixels = (most - least) * halfViewport[k];
    const double pixelError = 2 * xError * halfViewport[k] + kResultError * (pixels + 1);
    const double whole = std::floor(pixels);
    if (pixels - whole <= pixelError || whole + 1 - pixels <= pixelError) return false;
    size[k] = short(whole);
  }
  return true;
}
