/*
 * Runs one handler per caught signal on the io_context, then waits for the next. A signal whose
 * handler is empty is caught and has no effect.
 */
#include "cmd/server/signals.h"

#include <csignal>

namespace signaling::cmd {

ProgramSignals::ProgramSignals(boost::asio::io_context& io) : signals_(io, SIGHUP, SIGUSR1, SIGINT) {}

void ProgramSignals::Start(Handlers handlers) {
  handlers_ = std::move(handlers);
  wait();
}

void ProgramSignals::wait() {
  signals_.async_wait([this](const boost::system::error_code& ec, int signo) {
    if (ec) return;  // the set is gone
    const std::function<void()>* handler = nullptr;
    if (signo == SIGINT) {
      handler = &handlers_.interrupt;
    } else if (signo == SIGHUP) {
      handler = &handlers_.reload;
    } else if (signo == SIGUSR1) {
      handler = &handlers_.shutdown;
    }
    if (handler && *handler) (*handler)();
    // async_wait completes once per call, so it is armed again, after the handler has returned.
    wait();
  });
}

}  // namespace signaling::cmd
