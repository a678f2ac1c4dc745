// Every computer's paths in the classroom look, and the fading of ended ones.
//
// A computer steps only its own particles, and a particle's path grows as
// it is stepped (Ball::step), so a window would show its own computer's
// paths alone and an observer none. In the classroom look the tick also
// adds, after the group's positions were applied, each other particle's
// position to that particle's path (Ball::tracePosition): every window,
// an observer's included, draws every path, built from what the group
// already carries; nothing more travels.
//
// A path that ends (the particle left the machine and starts again) fades
// out over PATH_FADE_SECONDS in the classroom look instead of vanishing at
// once: its points are copied into a line of their own under fadingPaths,
// whose transparency grows each tick until it is removed. Outside the
// classroom look the paths behave as they always did: this computer's
// only, gone at once.
#pragma once

#include <Inventor/SbTime.h>

class SoSeparator;

// How long an ended path takes to fade out, in seconds.
constexpr double PATH_FADE_SECONDS = 3.0;
// At most this many ended paths fade at once; beyond it the oldest goes.
constexpr int MOST_FADING_PATHS = 48;

// The group of fading paths, hung into the world scene beside the
// particles on first use; null before. Written by this unit.
extern SoSeparator *fadingPaths;

// Installs the fading of ended paths (Ball::setPathEndCallback).
void startPaths();

// Called by the tick after the group's positions were applied, while
// ballRoot's notification is held back: traces the particles of the other
// computers in the classroom look (or forgets their paths outside it) and
// fades the ended paths at time now.
void followPaths(SbTime now);

// How many ended paths are fading now.
int fadingPathCount();
