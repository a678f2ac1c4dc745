// One page's control clicks paced into steps (the rule is in ControlPacer.h).
#include "ControlPacer.h"

#include <algorithm>
#include <cmath>

namespace vweb {

namespace {

// Paces steps with a token bucket shared by three parameters. click() adds to a net count, next()
// trades one count for one slot, and nextSlot() turns the missing part of a slot into a time. Each
// first calls refill(), which credits the time passed since the last call. The order here is also
// the index order of pending and turn.
const char *const PARAMETERS[3] = {"B", "E", "Ratio"};

// The parameter of label (0 to 2) and its direction; false for any other
// text.
bool parse(const std::string &label, int &parameter, int &direction) {
  for (int i = 0; i < 3; ++i) {
    const std::string name = PARAMETERS[i];
    if (label == name + "++" || label == name + "--") {
      parameter = i;
      direction = label[label.size() - 1] == '+' ? 1 : -1;
      return true;
    }
  }
  return false;
}

}  // namespace

// The floor on rate keeps the division in nextSlot() finite; slots starts full, so a first burst
// goes out at once.
ControlPacer::ControlPacer(double rate, int burst, int backlog)
    : rate(std::max(rate, 0.001)), burst(std::max(burst, 1)),
      backlog(std::max(backlog, 1)), slots(std::max(burst, 1)) {}

bool ControlPacer::click(const std::string &label, Clock::time_point now) {
  int parameter = 0, direction = 0;
  if (!parse(label, parameter, direction)) return false;
  refill(now);
  // With backlog 5 and a count of -5, a down click gives 5 and is dropped, while an up click gives
  // -5 and passes.
  int &count = pending[parameter];
  // A click against the waiting direction always counts: it cancels one.
  if (count * direction >= backlog) return false;
  count += direction;
  return true;
}

bool ControlPacer::next(std::string &label, Clock::time_point now) {
  refill(now);
  if (slots < 1 || !waiting()) return false;
  for (int k = 0; k < 3; ++k) {
    // The search starts after the parameter served last: after E, Ratio is tried first, then B.
    const int i = (turn + k) % 3;
    if (pending[i] == 0) continue;
    const int direction = pending[i] > 0 ? 1 : -1;
    label = std::string(PARAMETERS[i]) + (direction > 0 ? "++" : "--");
    pending[i] -= direction;
    slots -= 1;
    turn = (i + 1) % 3;
    return true;
  }
  return false;
}

bool ControlPacer::waiting() const {
  return pending[0] != 0 || pending[1] != 0 || pending[2] != 0;
}

ControlPacer::Clock::time_point ControlPacer::nextSlot(Clock::time_point now) {
  refill(now);
  if (slots >= 1) return now;
  // At rate 4 with 0.25 of a slot left, the wait is 0.75 / 4 = 0.1875 s.
  const double seconds = (1 - slots) / rate;
  return now + std::chrono::duration_cast<Clock::duration>(
                   std::chrono::duration<double>(seconds));
}

void ControlPacer::refill(Clock::time_point now) {
  if (!started) {
    started = true;
    refilled = now;
    return;
  }
  if (now <= refilled) return;
  const double seconds = std::chrono::duration<double>(now - refilled).count();
  // Fractions are kept between calls, so frequent calls lose no credit.
  slots = std::min(burst, slots + seconds * rate);
  refilled = now;
}

}  // namespace vweb
