// POSIX signals through a self-pipe: the handler only sets a flag and writes
// one byte; a Qt socket notifier on the pipe ends the main loop.
#include "Signals.h"

#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <Inventor/Qt/SoQt.h>

namespace {

volatile sig_atomic_t requested = 0;
int wakeupPipe[2] = {-1, -1};

void onShutdownSignal(int) {
  requested = 1;
  if (wakeupPipe[1] >= 0) {
    const char byte = 1;
    ssize_t ignored = write(wakeupPipe[1], &byte, 1);
    (void)ignored;
  }
}

}  // namespace

void installShutdownSignals() {
  if (wakeupPipe[0] < 0 && pipe(wakeupPipe) == 0) {
    for (int fd : wakeupPipe) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  struct sigaction action = {};
  action.sa_handler = onShutdownSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool shutdownRequested() { return requested != 0; }

void watchShutdownDuringMainLoop() {
  if (wakeupPipe[0] < 0) return;
  // Owned by the Qt application object; lives until the program ends.
  QSocketNotifier *notifier = new QSocketNotifier(
      wakeupPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, [] {
    char buffer[16];
    while (read(wakeupPipe[0], buffer, sizeof buffer) > 0) {
    }
    SoQt::exitMainLoop();
  });
  // A request that came before the loop runs is seen once the loop polls.
  if (requested) onShutdownSignal(SIGTERM);
}
