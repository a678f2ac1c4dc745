// Ctrl+C and SIGTERM end the run in order: they ask the program to shut down
// instead of killing it, so the other computers of the group are told that
// this one leaves.
#pragma once

// Installs the handlers for SIGINT and SIGTERM.
void installShutdownSignals();

// True once SIGINT or SIGTERM arrived.
bool shutdownRequested();

// While the viewer's main loop runs, a request ends the loop
// (SoQt::exitMainLoop) from the event loop's own thread.
void watchShutdownDuringMainLoop();
