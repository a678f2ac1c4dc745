// Console keys and pauses for the waiting loop.
#pragma once

// The code of a key waiting in standard input, read without echo, or -1 when
// none is waiting. Never blocks. On a terminal, the first call switches it to
// non-canonical, no-echo mode; the settings are restored when the program
// ends (normally, by exit, or by a fatal signal). A process in the
// background of its terminal neither reads it nor changes its modes, and so
// has no key. When standard input is not a terminal its bytes are read the
// same way; end of input means no key.
int pollKey();

// Restores the terminal settings that pollKey changed, if any, when this
// process is in the terminal's foreground. Safe to call more than once and
// from a signal handler.
void restoreConsole();

// Pauses for ms milliseconds; 0 gives up the rest of the time slice.
void Sleep(int ms);
