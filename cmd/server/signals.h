#pragma once

// The signals both programs answer: SIGHUP re-reads the configuration,
// SIGUSR1 schedules the shutdown, an interrupt (SIGINT) stops. Other
// signals keep their default effect.

#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

namespace signaling::cmd {

class ProgramSignals {
 public:
  struct Handlers {
    std::function<void()> interrupt;
    std::function<void()> reload;
    std::function<void()> shutdown;
  };

  // Catches the signals from now on; they are answered once Start was
  // called.
  explicit ProgramSignals(boost::asio::io_context& io);
  // Start answers the signals with the handlers, on io, one signal after
  // the other, for as long as this object lives.
  void Start(Handlers handlers);

 private:
  void wait();

  boost::asio::signal_set signals_;
  Handlers handlers_;
};

}  // namespace signaling::cmd
