/*
 * Runs a table of method and path pairs through Router::Match and compares the handler, the
 * mismatch flag and the captured variable. The handlers are never called, so Noop serves for every
 * route.
 */
#include "internal/http/router.h"

#include <gtest/gtest.h>

namespace signaling::http {
namespace {

boost::asio::awaitable<void> Noop(Exchange&) { co_return; }

TEST(RouterTest, Matching) {
  Router router;
  router.Handle("/parlix", Noop, {Verb::get});
  router.Handle("/api/v1/room/{roomid}", Noop, {Verb::post});
  router.Handle("/api/v1/stats", Noop);
  router.HandlePrefix("/debug/pprof/", Noop);

  // A null roomid leaves vars unchecked. A wrong method on a known path expects found false with
  // mismatch true; a trailing slash, an empty variable or an extra segment expects both false,
  // because the path itself does not fit.
  struct Case {
    Verb method;
    const char* path;
    bool found;
    bool mismatch;
    const char* roomid;
  } cases[] = {
      {Verb::get, "/parlix", true, false, nullptr},
      {Verb::post, "/parlix", false, true, nullptr},
      {Verb::get, "/parlix/", false, false, nullptr},
      {Verb::post, "/api/v1/room/abc", true, false, "abc"},
      {Verb::get, "/api/v1/room/abc", false, true, nullptr},
      {Verb::post, "/api/v1/room/", false, false, nullptr},
      {Verb::post, "/api/v1/room/a/b", false, false, nullptr},
      {Verb::put, "/api/v1/stats", true, false, nullptr},
      {Verb::get, "/debug/pprof/heap", true, false, nullptr},
      {Verb::get, "/debug/pprof", false, false, nullptr},
      {Verb::get, "/", false, false, nullptr},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    bool mismatch = false;
    const Handler* h = router.Match(c.method, c.path, vars, mismatch);
    EXPECT_EQ(h != nullptr, c.found) << c.path;
    EXPECT_EQ(mismatch, c.mismatch) << c.path;
    if (c.roomid) {
      EXPECT_EQ(vars["roomid"], c.roomid);
    }
  }
}

}  // namespace
}  // namespace signaling::http
