// The layer's network thread: it owns the io_context and with it every
// socket, timer and the group's network side (GroupCore). It never touches
// Coin. The application's thread reaches it only through post() and call()
// and the bounded queues of Handover.h.
//
// What runs on it later (a posted function, a timer's or a socket's
// completion) may find the object it was meant for gone: a group's core is
// destroyed inside a call while its own work still waits in the queue
// behind that call. Such work is tied to its object's Lifeline (below) and
// is dropped unrun once the object has ended.
#pragma once

#include <asio.hpp>

#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace vnet {

class NetworkThread {
public:
  NetworkThread();
  ~NetworkThread();  // stops and joins

  asio::io_context &io() { return context; }
  bool onThread() const { return std::this_thread::get_id() == thread.get_id(); }
  // Runs fn on the network thread, later.
  void post(std::function<void()> fn);
  // Runs fn on the network thread, later, if the object whose Lifeline gave
  // owner still lives then (Lifeline::ticket).
  void post(std::weak_ptr<const void> owner, std::function<void()> fn);
  // Runs fn on the network thread and waits for it (at once when called
  // on the network thread). An exception fn throws is thrown here, in the
  // caller, and the network thread goes on.
  void call(const std::function<void()> &fn);
  // Waits until everything posted before it has run, the completions of
  // the timers and sockets a teardown has just cancelled among them.
  void drain();
  void stop();

private:
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
};

// Ties the work an object leaves on the network thread to the object's
// life. The object keeps a Lifeline as a member and sends what it posts
// through post(), and wraps the handlers of its timers and sockets with
// guard(): either runs only while the object lives and is dropped unrun
// once it has been destroyed. The object is destroyed on the network thread,
// the thread that runs the work, so its end never falls between the check
// and the run. Another thread posts for the object with its ticket().
class Lifeline {
public:
  explicit Lifeline(NetworkThread &thread)
      : thread(thread), token(std::make_shared<char>()) {}
  Lifeline(const Lifeline &) = delete;
  Lifeline &operator=(const Lifeline &) = delete;

  std::weak_ptr<const void> ticket() const { return token; }
  void post(std::function<void()> fn) const { thread.post(ticket(), std::move(fn)); }
  // A completion handler that calls handler only while the owner lives.
  template <class Handler>
  auto guard(Handler handler) const {
    return [alive = ticket(), handler = std::move(handler)](auto &&...args) mutable {
      if (!alive.expired()) handler(std::forward<decltype(args)>(args)...);
    };
  }

private:
  NetworkThread &thread;
  std::shared_ptr<char> token;
};

}  // namespace vnet
