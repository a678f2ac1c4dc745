// Stepping this computer's balls together. Balls are independent, so the
// substeps of many run side by side in vector lanes instead of one ball
// waiting for the divisions of its previous substep.
#pragma once

#include <Inventor/SbTime.h>
#include <Inventor/lists/SbList.h>

class Ball;

// Steps every ball of balls that is in flight, as calling Ball::step on each
// in list order would: the same positions, velocities, crossings,
// extractions, trajectories and resets to the bit, rand() drawn in the same
// order, one transaction per ball scheduled in list order. Without publish,
// every new position is held back instead (Ball::holdPosition). Returns
// SbTransaction::SCHEDULED when the layer gave that answer to every
// position published (or none was), otherwise the first other answer.
int stepBalls(const SbList<Ball *> &balls, SbTime dt, float gapField,
              bool publish = true);
