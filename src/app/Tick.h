// The simulation tick: one pass of the delay queue measures the interval,
// feeds the graphs, refreshes the density volume while it is shown, reads
// the shared parameters back from their labels, launches and steps the
// local particles, lets the group process its traffic and re-arms itself.
#pragma once

#include <cstdint>
#include <vector>

#include <Inventor/SbTime.h>
#include <Inventor/lists/SbList.h>

class SoComputer;
class SoSensor;

// State kept between ticks; written only by the tick.
extern SbTime lastTickTime;
extern int64_t lastCounterSum;
extern float gapField;

// The sensor callback. data is unused; sensor is scheduled again at the end.
void simulationTick(void *data, SoSensor *sensor);

// The group's computers when the particles were built, in group order: the
// k-th owns block k of allBalls (particlesPerComputer balls). Called by the
// world scene.
void rememberStartingComputers(const SbList<SoComputer *> &computers,
                               int particlesPerComputer);
// The same by the computers' ids (an observer learns them from the group:
// the members where the start closed its admission).
void rememberStartingComputerIds(const std::vector<uint64_t> &ids,
                                 int particlesPerComputer);
// The ids rememberStartingComputers* stored: the k-th owns block k.
const std::vector<uint64_t> &rememberedStartingComputers();
// Hides under ballRoot, for good, the particles of every starting computer
// that computers (the group's list now) no longer holds: a computer that
// left or was lost stops being drawn instead of staying frozen. Every
// ball's index under ballRoot stays. Called by the tick after process().
void hideParticlesOfLeftComputers(const SbList<SoComputer *> &computers);

// What the tick calls when the group has ended: the viewer's
// SoQt::exitMainLoop unless the program runs without a window.
void setMainLoopExit(void (*exitLoop)());

// The clock the tick reads; the time of day unless a test replaces it.
void setTickClock(SbTime (*clock)());

// The value a parameter label gives: the number after the label's prefix,
// read with strtod (0 when there is none), rounded to float.
float parseLabelNumber(const char *text, int prefixLength);
