// What the benches of a running group share: member processes on loopback
// that tick like the program (each pass publishes every position of their
// own block of particles, one transaction each, and steps B now and then),
// each forked from the bench and telling it, a line on a pipe, each tick's
// time and how many positions it published.
#pragma once

#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoText2.h>
#include <Inventor/nodes/SoTranslation.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "SoNetwork.h"

namespace ticking {

using Clock = std::chrono::steady_clock;

inline int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             Clock::now().time_since_epoch())
      .count();
}

// The pipe to the bench, in a forked child.
inline int toParent = -1;

inline void say(const std::string &line) {
  std::string text = line + "\n";
  if (write(toParent, text.data(), text.size()) < 0) _exit(1);
}

// Listens on a free port (said to the bench as "port N"), joins the group
// at joinPort on loopback unless this is the first member (0), and waits
// until the group holds members computers.
inline void listenAndJoin(SoDistributionGroup *group, uint16_t joinPort, int members) {
  if (!group->startListening(0)) _exit(1);
  say("port " + std::to_string(group->getListeningAddress().getPort()));
  if (joinPort) {
    SbInetAddr address;
    address.setString("127.0.0.1");
    address.setPort(joinPort);
    if (!group->connect(address)) _exit(1);
  }
  while (group->computer.getLength() < members) {
    group->process();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The program's particle root: one separator per particle holding a body
// separator with the translation (path [i 0 0]); an overlay with a label.
struct Scene {
  SoSeparator *ballRoot = nullptr;
  SoSeparator *overlayRoot = nullptr;
  std::vector<SoTranslation *> translations;
  SoText2 *label = nullptr;
};

inline Scene buildScene(SoDistributionGroup *group, int particles) {
  Scene s;
  s.ballRoot = new SoSeparator;
  s.ballRoot->ref();
  for (int i = 0; i < particles; ++i) {
    auto *graph = new SoSeparator;
    auto *body = new SoSeparator;
    body->renderCaching = SoSeparator::OFF;
    auto *t = new SoTranslation;
    body->addChild(t);
    graph->addChild(body);
    s.ballRoot->addChild(graph);
    s.translations.push_back(t);
  }
  s.overlayRoot = new SoSeparator;
  s.overlayRoot->ref();
  s.label = new SoText2;
  s.label->string.setValue("B=5");
  s.overlayRoot->addChild(s.label);
  group->appendToDict(s.ballRoot);
  group->appendToDict(s.overlayRoot);
  group->setBatchedNotify(s.ballRoot, TRUE);
  return s;
}

// One tick of a member whose block starts at first: a new position for each
// of its particles, as the program publishes them (a computer whose
// positions cannot leave fast enough skips publishing for the rest of the
// tick), and a click on B every 50 ticks. Returns the positions published.
inline int publishTick(Scene &s, int first, int particles, uint64_t tick, uint32_t &seed) {
  int published = 0;
  for (int i = first; i < first + particles; ++i) {
    seed = seed * 1664525u + 1013904223u;
    SbVec3f p(float(seed % 1000) / 100.0f, float(tick % 100) / 10.0f,
              float(seed % 777) / 100.0f);
    SbTransaction *t = new SbTransaction();
    SbIntList path;
    path.append(i);
    path.append(0);
    path.append(0);
    transactionRead(s.translations[size_t(i)]->translation, -2, t, s.ballRoot, path, 1);
    transactionWrite(s.translations[size_t(i)]->translation, p, t, s.ballRoot, path);
    const int answer = t->schedule();
    if (answer != SbTransaction::NOT_SCHEDULED) ++published;
    if (answer != SbTransaction::SCHEDULED) break;
  }
  if (tick % 50 == 0) {
    SbString text(("B=" + std::to_string(5 + tick % 10)).c_str());
    SbTransaction *t = new SbTransaction();
    SbIntList path;
    path.append(0);
    transactionWrite(s.label->string, 0, 1, &text, t, s.overlayRoot, path);
    t->schedule();
  }
  return published;
}

// A child process running run(the pipe's end), with the pipe it talks on.
template <typename Child, typename F> Child spawn(F &&run) {
  int p[2];
  if (pipe(p) != 0) std::abort();
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    close(p[0]);
    run(p[1]);
  }
  close(p[1]);
  c.from = p[0];
  return c;
}

// Ticks per second of a member (its ticks' times) within [from, to).
template <typename Child> double rate(const Child &c, int64_t from, int64_t to) {
  size_t n = 0;
  for (int64_t t : c.ticks)
    if (t >= from && t < to) ++n;
  return double(n) / (double(to - from) / 1e9);
}

// Positions a member published per second within [from, to).
template <typename Child> double writes(const Child &c, int64_t from, int64_t to) {
  double n = 0;
  for (size_t i = 0; i < c.ticks.size(); ++i)
    if (c.ticks[i] >= from && c.ticks[i] < to) n += c.published[i];
  return n / (double(to - from) / 1e9);
}

// What a child says, a line at a time: a tick ("t TIME PUBLISHED"), a line
// its own bench reads (other(child, line) true), "failed ..." (the run
// fails), or any other line, kept in said for a later wait.
// Reads what the children said until deadline, or until child watch (-1:
// none) has said a line that starts with prefix (found: that line).
template <typename Child, typename Other>
bool pump(std::vector<Child> &children, Clock::time_point deadline, int watch,
          std::string *found, const char *prefix, Other &&other) {
  for (;;) {
    for (size_t k = 0; k < children.size(); ++k) {
      Child &c = children[k];
      size_t end;
      while ((end = c.buffered.find('\n')) != std::string::npos) {
        std::string line = c.buffered.substr(0, end);
        c.buffered.erase(0, end + 1);
        if (line.rfind("t ", 0) == 0) {
          char *rest = nullptr;
          c.ticks.push_back(std::strtoll(line.c_str() + 2, &rest, 10));
          c.published.push_back(int(std::strtol(rest, nullptr, 10)));
        } else if (other(c, line)) {
        } else if (line.rfind("failed", 0) == 0) {
          std::printf("child %zu: %s\n", k, line.c_str());
          return false;
        } else {
          c.said.push_back(line);
        }
      }
    }
    if (watch >= 0) {
      std::vector<std::string> &said = children[size_t(watch)].said;
      for (size_t i = 0; i < said.size(); ++i)
        if (said[i].rfind(prefix, 0) == 0) {
          if (found) *found = said[i];
          said.erase(said.begin() + long(i));
          return true;
        }
    }
    int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                     .count());
    if (ms <= 0) return watch < 0;
    std::vector<pollfd> fds;
    for (Child &c : children) fds.push_back({c.from, POLLIN, 0});
    if (poll(fds.data(), fds.size(), std::min(ms, 100)) <= 0) continue;
    for (size_t k = 0; k < children.size(); ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP))) continue;
      char chunk[4096];
      ssize_t n = read(children[k].from, chunk, sizeof chunk);
      if (n > 0) children[k].buffered.append(chunk, size_t(n));
    }
  }
}

// Starts count members, the first alone and each other one joining it
// (spawnMember(joinPort) forks one; joinPort 0 for the first), reading
// their lines as pump() does with other, until every one has said "ready".
// Returns the first member's port, or 0 after saying what failed; the
// caller ends the children it holds either way.
template <typename Child, typename SpawnMember, typename Other>
uint16_t startMembers(std::vector<Child> &children, int count, SpawnMember &&spawnMember,
                      Other &&other) {
  children.push_back(spawnMember(uint16_t(0)));
  std::string line;
  pump(children, Clock::now() + std::chrono::seconds(10), 0, &line, "port ", other);
  const uint16_t port = line.size() > 5 ? uint16_t(std::atoi(line.c_str() + 5)) : 0;
  if (!port) {
    std::printf("the first member did not start\n");
    return 0;
  }
  for (int i = 1; i < count; ++i) {
    children.push_back(spawnMember(port));
    pump(children, Clock::now() + std::chrono::seconds(10), i, nullptr, "port ", other);
  }
  for (int i = 0; i < count; ++i)
    if (!pump(children, Clock::now() + std::chrono::seconds(30), i, nullptr, "ready", other)) {
      std::printf("the group did not form\n");
      return 0;
    }
  return port;
}

}  // namespace ticking
