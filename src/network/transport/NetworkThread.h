// The layer's network thread: it owns the io_context and with it every
// socket, timer and the group's network side (GroupCore). It never touches
// Coin. The application's thread reaches it only through post() and call()
// and the bounded queues of Handover.h.
#pragma once

#include <asio.hpp>

#include <functional>
#include <thread>

namespace vnet {

class NetworkThread {
public:
  NetworkThread();
  ~NetworkThread();  // stops and joins

  asio::io_context &io() { return context; }
  bool onThread() const { return std::this_thread::get_id() == thread.get_id(); }
  // Runs fn on the network thread, later.
  void post(std::function<void()> fn);
  // Runs fn on the network thread and waits for it (at once when called
  // on the network thread).
  void call(const std::function<void()> &fn);
  void stop();

private:
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
};

}  // namespace vnet
