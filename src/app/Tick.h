// The simulation tick: one pass of the delay queue measures the interval,
// feeds the graphs, refreshes the density volume while it is shown, reads
// the shared parameters back from their labels, launches and steps the
// local particles, lets the group process its traffic and re-arms itself.
#pragma once

#include <cstdint>

#include <Inventor/SbTime.h>

class SoSensor;

// State kept between ticks; written only by the tick.
extern SbTime lastTickTime;
extern int64_t lastCounterSum;
extern float gapField;

// The sensor callback. data is unused; sensor is scheduled again at the end.
void simulationTick(void *data, SoSensor *sensor);

// What the tick calls when the group has ended: the viewer's
// SoQt::exitMainLoop unless the program runs without a window.
void setMainLoopExit(void (*exitLoop)());

// The clock the tick reads; the time of day unless a test replaces it.
void setTickClock(SbTime (*clock)());

// The value a parameter label gives: the number after the label's prefix,
// read with strtod (0 when there is none), rounded to float.
float parseLabelNumber(const char *text, int prefixLength);
