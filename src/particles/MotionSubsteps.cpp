// Vector form of Ball::step's substep loop, compiled for every instruction
// set Highway targets and chosen at run time. Each lane evaluates the
// formulas of Ball::step in double precision, one rounded operation at a
// time, and rounds to float where Ball::step stores a float; IEEE division,
// square root and conversions round alike in a lane and in a scalar
// register, and the library is built without contraction into fused
// multiply-adds.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "MotionSubsteps.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include "MotionModel.h"
#include "MotionSubsteps.h"

HWY_BEFORE_NAMESPACE();
namespace velotrix_motion {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void RunSubsteps(const SubstepLanes &lanes, double B, float t, int substeps,
                 float kick) {
  const hn::ScalableTag<double> d;
  const hn::Rebind<float, decltype(d)> df;
  using V = hn::Vec<decltype(d)>;
  using M = hn::Mask<decltype(d)>;
  const size_t N = hn::Lanes(d);

  const auto load = [&](const float *p) { return hn::PromoteTo(d, hn::LoadU(df, p)); };
  const auto store = [&](V v, float *p) { hn::StoreU(hn::DemoteTo(df, v), df, p); };
  // A double rounded to float and back, as a float variable holds it.
  const auto toFloat = [&](V v) { return hn::PromoteTo(d, hn::DemoteTo(df, v)); };

  const V zero = hn::Zero(d);
  const V one = hn::Set(d, 1.0);
  const V vB = hn::Set(d, B);
  const V vCharge = hn::Set(d, motion::charge);
  const V vMass = hn::Set(d, motion::mass);
  const V vT = hn::Set(d, double(t));
  const V vN = hn::Set(d, double(substeps));
  const V vKick = hn::Set(d, double(kick));
  // dy * t / n in Ball::step, dy being 0: the same value every substep.
  const V vYTerm = hn::Set(d, 0.0f * double(t) / substeps);
  const V vDepth = hn::Set(d, motion::extractionDepth);
  const V vExit = hn::Set(d, motion::beamExit);
  const V vRadius = hn::Set(d, motion::outerRadiusPositive);
  // Below this squared radius the square root is below 6.93, so it cannot
  // round to 7 or more; the root is taken only when a lane comes near.
  const V vNearRadiusSquared = hn::Set(d, 48.0);

  // Several vectors of balls at a time: one vector's substep is a chain of
  // dependent divisions, and the others fill the divider while it waits.
  constexpr int K = substepInterleave;
  for (size_t base = 0; base < lanes.count; base += K * N) {
    V px[K], py[K], pz[K], vx[K], vz[K], gapSide[K], inField[K];
    M done[K], left[K], crossed[K];
    // vy changes at most once: the field's first substep stores vy + 0,
    // which turns -0 into +0 and leaves every other value as it is. Both
    // values and their drift t * vy / n are taken once, not every substep;
    // yStored marks the lanes that hold the second.
    V vyFirst[K], vyStored[K], driftYFirst[K], driftYStored[K];
    M yStored[K];
#pragma GCC unroll 4
    for (int k = 0; k < K; ++k) {
      const size_t at = base + size_t(k) * N;
      px[k] = load(lanes.px + at);
      py[k] = load(lanes.py + at);
      pz[k] = load(lanes.pz + at);
      vx[k] = load(lanes.vx + at);
      vyFirst[k] = load(lanes.vy + at);
      vz[k] = load(lanes.vz + at);
      gapSide[k] = load(lanes.gapSide + at);
      inField[k] = load(lanes.inField + at);
      done[k] = hn::Eq(load(lanes.left + at), one);
      left[k] = hn::MaskFromVec(zero);
      crossed[k] = hn::MaskFromVec(zero);
      vyStored[k] = toFloat(hn::Add(vyFirst[k], zero));
      driftYFirst[k] = hn::Div(hn::Mul(vT, vyFirst[k]), vN);
      driftYStored[k] = hn::Div(hn::Mul(vT, vyStored[k]), vN);
      yStored[k] = hn::MaskFromVec(zero);
    }

    for (int i = 0; i < substeps; ++i) {
      bool allDone = true;
#pragma GCC unroll 4
      for (int k = 0; k < K; ++k) allDone = allDone && hn::AllTrue(d, done[k]);
      if (allDone) break;
#pragma GCC unroll 4
      for (int k = 0; k < K; ++k) {
        const M crossing = hn::AndNot(hn::Or(crossed[k], done[k]),
                                      hn::Not(hn::Gt(hn::Mul(px[k], gapSide[k]), zero)));
        gapSide[k] = hn::IfThenElse(crossing, hn::Neg(gapSide[k]), gapSide[k]);
        crossed[k] = hn::Or(crossed[k], crossing);
        // +0 without a crossing, as Ball::step adds a kick of 0.
        const V kickNow = hn::IfThenElseZero(crossing, vKick);

        const V dx = toFloat(hn::Add(
            hn::Div(hn::Mul(hn::Div(hn::Mul(hn::Mul(vz[k], vB), vCharge), vMass), vT), vN),
            kickNow));
        const V dz = toFloat(hn::Neg(
            hn::Div(hn::Mul(hn::Div(hn::Mul(hn::Mul(vx[k], vB), vCharge), vMass), vT), vN)));

        const M extracted =
            hn::AndNot(done[k], hn::And(hn::Lt(pz[k], vDepth), crossed[k]));
        inField[k] = hn::IfThenElseZero(hn::Not(extracted), inField[k]);
        const M fieldActs = hn::AndNot(done[k], hn::Eq(inField[k], one));
        const M freeFlight = hn::AndNot(done[k], hn::Not(hn::Eq(inField[k], one)));

        const V driftX = hn::Div(hn::Mul(vT, vx[k]), vN);
        const V driftY = hn::IfThenElse(yStored[k], driftYStored[k], driftYFirst[k]);
        const V driftZ = hn::Div(hn::Mul(vT, vz[k]), vN);

        const V fieldX =
            toFloat(hn::Add(hn::Add(hn::Div(hn::Mul(dx, vT), vN), px[k]), driftX));
        const V fieldY = toFloat(hn::Add(hn::Add(vYTerm, py[k]), driftY));
        const V fieldZ =
            toFloat(hn::Add(hn::Add(hn::Div(hn::Mul(dz, vT), vN), pz[k]), driftZ));
        px[k] = hn::IfThenElse(
            fieldActs, fieldX,
            hn::IfThenElse(freeFlight, toFloat(hn::Add(driftX, px[k])), px[k]));
        py[k] = hn::IfThenElse(
            fieldActs, fieldY,
            hn::IfThenElse(freeFlight, toFloat(hn::Add(driftY, py[k])), py[k]));
        pz[k] = hn::IfThenElse(
            fieldActs, fieldZ,
            hn::IfThenElse(freeFlight, toFloat(hn::Add(driftZ, pz[k])), pz[k]));
        vx[k] = hn::IfThenElse(fieldActs, toFloat(hn::Add(vx[k], dx)), vx[k]);
        yStored[k] = hn::Or(yStored[k], fieldActs);
        vz[k] = hn::IfThenElse(fieldActs, toFloat(hn::Add(vz[k], dz)), vz[k]);

        const V radiusSquared = hn::Add(hn::Mul(px[k], px[k]), hn::Mul(pz[k], pz[k]));
        const M outside = hn::Gt(px[k], zero);
        M leaving = hn::Lt(px[k], vExit);
        const M near = hn::And(outside, hn::Ge(radiusSquared, vNearRadiusSquared));
        if (!hn::AllFalse(d, near)) {
          leaving = hn::Or(
              leaving, hn::And(outside, hn::Ge(hn::Sqrt(radiusSquared), vRadius)));
        }
        leaving = hn::AndNot(done[k], leaving);
        left[k] = hn::Or(left[k], leaving);
        done[k] = hn::Or(done[k], leaving);
      }
    }

#pragma GCC unroll 4
    for (int k = 0; k < K; ++k) {
      const size_t at = base + size_t(k) * N;
      store(px[k], lanes.px + at);
      store(py[k], lanes.py + at);
      store(pz[k], lanes.pz + at);
      store(vx[k], lanes.vx + at);
      store(hn::IfThenElse(yStored[k], vyStored[k], vyFirst[k]), lanes.vy + at);
      store(vz[k], lanes.vz + at);
      store(gapSide[k], lanes.gapSide + at);
      store(inField[k], lanes.inField + at);
      store(hn::IfThenElseZero(left[k], one), lanes.left + at);
    }
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace velotrix_motion
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace velotrix_motion {
HWY_EXPORT(RunSubsteps);
}  // namespace velotrix_motion

void runSubsteps(const SubstepLanes &lanes, double B, float t, int substeps,
                 float kick) {
  HWY_DYNAMIC_DISPATCH(velotrix_motion::RunSubsteps)(lanes, B, t, substeps, kick);
}
#endif  // HWY_ONCE
