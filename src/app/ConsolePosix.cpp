// POSIX console: termios for key reading without echo, poll for a
// non-blocking look at standard input, nanosleep and sched_yield for pauses.
#include "Console.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <initializer_list>

#include <poll.h>
#include <sched.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct termios savedSettings;
volatile sig_atomic_t settingsSaved = 0;
bool inputChecked = false;
bool inputIsTerminal = false;
bool inputEnded = false;

// Whether job control lets this process use the terminal on standard input.
// A process outside the terminal's foreground group (a job started with &)
// is stopped by SIGTTOU when it changes the terminal's modes and by SIGTTIN
// when it reads, so it leaves the terminal alone. A terminal that is not
// this process's controlling terminal has no foreground group for it.
// Async-signal-safe.
bool terminalIsOurs() {
  const pid_t foreground = tcgetpgrp(STDIN_FILENO);
  if (foreground == -1) return errno == ENOTTY;
  return foreground == getpgrp();
}

void restoreOnSignal(int signalNumber) {
  restoreConsole();
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

// Switches the terminal to non-canonical, no-echo mode, saving its first
// settings for restoreConsole. Runs on every poll in the foreground, so a
// job sent to the background and back (whose shell set the terminal to its
// own modes meanwhile) reads keys again.
void prepareTerminal() {
  struct termios current;
  if (tcgetattr(STDIN_FILENO, &current) != 0) return;
  if (!(current.c_lflag & (ICANON | ECHO))) return;

  if (!settingsSaved) {
    savedSettings = current;
    settingsSaved = 1;
    static bool handlersInstalled = false;
    if (!handlersInstalled) {
      handlersInstalled = true;
      std::atexit(restoreConsole);
      for (int fatal : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGHUP}) {
        std::signal(fatal, restoreOnSignal);
      }
    }
  }
  struct termios raw = current;
  raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
}

}  // namespace

void restoreConsole() {
  const int savedErrno = errno;
  // In the background the shell has already put its own settings back.
  if (settingsSaved && terminalIsOurs()) {
    tcsetattr(STDIN_FILENO, TCSANOW, &savedSettings);
    settingsSaved = 0;
  }
  errno = savedErrno;
}

int pollKey() {
  if (!inputChecked) {
    inputChecked = true;
    inputIsTerminal = isatty(STDIN_FILENO);
  }
  if (inputEnded) return -1;
  if (inputIsTerminal) {
    // A background job has no key, as with a pipe that has ended; it can
    // still be started by another computer of the group.
    if (!terminalIsOurs()) return -1;
    prepareTerminal();
  }

  struct pollfd input = {STDIN_FILENO, POLLIN, 0};
  if (poll(&input, 1, 0) <= 0) return -1;
  if (input.revents & (POLLIN | POLLHUP)) {
    unsigned char key = 0;
    const ssize_t n = read(STDIN_FILENO, &key, 1);
    if (n == 1) return key;
    if (n == 0 && !inputIsTerminal) inputEnded = true;
    return -1;
  }
  if (input.revents & (POLLERR | POLLNVAL)) inputEnded = true;
  return -1;
}

void Sleep(int ms) {
  if (ms <= 0) {
    sched_yield();
    return;
  }
  struct timespec pause;
  pause.tv_sec = ms / 1000;
  pause.tv_nsec = long(ms % 1000) * 1000000L;
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}
