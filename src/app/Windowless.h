// Running without a window (--no-window): Coin without the viewer binding,
// and a main loop of the program's own that runs Coin's sensor queues (the
// tick among them) until the group ends or Ctrl+C or SIGTERM arrives.
#pragma once

// Initialises Coin's database, node kits and interaction classes, as the
// viewer binding's init does, without touching any window system.
void initWithoutWindow();

// Runs the timer and delay queues until the tick ends the loop (the group
// ended) or a shutdown is requested. With waitForNews (an observer, which
// simulates nothing of its own), a turn waits until the group brings
// something, a browser asks (SoNetwork::wakeUp) or a timer sensor is due,
// instead of ticking again at once.
void runMainLoopWithoutWindow(bool waitForNews);
