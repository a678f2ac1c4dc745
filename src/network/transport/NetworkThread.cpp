// The network thread: it owns the io_context and runs it until the layer
// stops; an exception that escapes a handler is printed and the loop goes on,
// and one that escapes a call() goes back to its caller.
#include "transport/NetworkThread.h"

#include <cstdio>
#include <future>

namespace vnet {

NetworkThread::NetworkThread()
    : work(asio::make_work_guard(context)), thread([this] {
        for (;;) {
          try {
            context.run();
            return;
          } catch (const std::exception &e) {
            std::printf("Network thread: %s.\n", e.what());
          }
        }
      }) {}

NetworkThread::~NetworkThread() { stop(); }

void NetworkThread::post(std::function<void()> fn) {
  asio::post(context, std::move(fn));
}

void NetworkThread::post(std::weak_ptr<const void> owner, std::function<void()> fn) {
  asio::post(context, [owner = std::move(owner), fn = std::move(fn)] {
    if (!owner.expired()) fn();
  });
}

void NetworkThread::call(const std::function<void()> &fn) {
  if (onThread() || !thread.joinable()) {
    fn();
    return;
  }
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  asio::post(context, [&] {
    try {
      fn();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  finished.get();
}

void NetworkThread::drain() {
  if (onThread() || !thread.joinable()) return;
  // What a handler cancels is queued only once that handler has returned,
  // and may then land behind a function posted meanwhile from here: the
  // first step posts the second from the network thread, behind it.
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  asio::post(context, [this, &done] {
    asio::post(context, [&done] { done.set_value(); });
  });
  finished.wait();
}

void NetworkThread::stop() {
  if (!thread.joinable()) return;
  work.reset();
  context.stop();
  if (onThread()) thread.detach();
  else thread.join();
}

}  // namespace vnet
