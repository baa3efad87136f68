// The background home's thread.
#include "runtime/background.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <thread>

namespace quorvel::runtime {

namespace {

struct Background {
  Background() : io(std::make_shared<boost::asio::io_context>(1)), home{io.get(), io} {
    std::thread([io = io] {
      auto work = boost::asio::make_work_guard(*io);
      for (;;) {
        try {
          io->run();
          break;
        } catch (...) {
          // A housekeeping task that throws must not end housekeeping.
        }
      }
    }).detach();
  }
  std::shared_ptr<boost::asio::io_context> io;
  Home home;
};

Background& Instance() {
  static Background* background = new Background();  // never destroyed: its thread runs to the end
  return *background;
}

}  // namespace

const Home& BackgroundHome() { return Instance().home; }

void StartInBackground(Task<void> task) {
  const Home& home = BackgroundHome();
  auto shared = std::make_shared<Task<void>>(std::move(task));
  boost::asio::post(*home.io, [shared, home] { Start(home, std::move(*shared)); });
}

}  // namespace quorvel::runtime
