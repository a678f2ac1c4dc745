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
bool prepared = false;
bool inputEnded = false;

void restoreOnSignal(int signalNumber) {
  restoreConsole();
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

void prepareConsole() {
  prepared = true;
  if (!isatty(STDIN_FILENO)) return;
  if (tcgetattr(STDIN_FILENO, &savedSettings) != 0) return;

  struct termios raw = savedSettings;
  raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  settingsSaved = 1;
  std::atexit(restoreConsole);
  for (int fatal : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGHUP}) {
    std::signal(fatal, restoreOnSignal);
  }
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
}

}  // namespace

void restoreConsole() {
  if (settingsSaved) {
    tcsetattr(STDIN_FILENO, TCSANOW, &savedSettings);
    settingsSaved = 0;
  }
}

int pollKey() {
  if (!prepared) prepareConsole();
  if (inputEnded) return -1;

  struct pollfd input = {STDIN_FILENO, POLLIN, 0};
  if (poll(&input, 1, 0) <= 0) return -1;
  if (input.revents & (POLLIN | POLLHUP)) {
    unsigned char key = 0;
    const ssize_t n = read(STDIN_FILENO, &key, 1);
    if (n == 1) return key;
    if (n == 0 && !isatty(STDIN_FILENO)) inputEnded = true;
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
