// The pace of one page's control clicks.
//
// Each click of B++, B--, E++, E--, Ratio++ or Ratio-- becomes one step of
// that parameter for the whole group (a transaction every computer orders
// and applies), so a page steps at most `rate` times a second, with a burst
// of `burst` steps after a pause. Clicks that come faster are not lost:
// they wait as a net count for each parameter (a B++ and a B-- cancel), and
// one step is released at each free slot, the parameters taking turns. A
// count beyond `backlog` steps in one direction is more than anyone clicks
// on purpose (a stuck key, a script); those clicks are dropped and counted.
//
// No clock of its own and no sockets: the server's thread gives it the time.
#pragma once

#include <chrono>
#include <string>

namespace vweb {

class ControlPacer {
public:
  using Clock = std::chrono::steady_clock;

  ControlPacer(double rate, int burst, int backlog);

  // A click on label, one of the six; false when it was dropped.
  bool click(const std::string &label, Clock::time_point now);
  // The step to apply now, when one waits and a slot is free; takes the
  // slot.
  bool next(std::string &label, Clock::time_point now);
  // Whether any step waits.
  bool waiting() const;
  // When the next slot is free (now or later); meaningful while a step waits.
  Clock::time_point nextSlot(Clock::time_point now);

private:
  void refill(Clock::time_point now);

  double rate;
  double burst;
  int backlog;
  double slots;
  Clock::time_point refilled;
  bool started = false;
  int pending[3] = {0, 0, 0};  // B, E, Ratio: net steps up (negative: down)
  int turn = 0;
};

}  // namespace vweb
