/*
 * Posts to the quit route over HTTP and then looks at what it left behind in the shared state: the
 * capture stop flag, the viewer share, the held clips and the one-time quit signal. The tests keep
 * the receiving ends of the channels and a second reference to the stop flag, so the effects stay
 * visible after the route has let go of its own. A refused request must leave those things as they
 * were, and the share's close function is also called directly.
 */
#include "server/quit_route.h"

#include <atomic>
#include <variant>

#include "local_api_fixture.h"
#include "viewer/viewer_session.h"

namespace corvana::testing {
namespace {

class QuitRoute : public LocalApiTest {
 protected:
  void SetUp() override { serve(); }

  // Firing the signal takes the sender out of its slot, so a slot that still holds one means that
  // no quit has been signalled.
  bool quit_pending() {
    auto q = await_now(state().quit_tx.lock());
    return q->has_value();
  }
};

TEST_F(QuitRoute, QuitWhileIdleFiresTheQuitSignalOnce) {
  auto r = post("/api/quit", auth());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_FALSE(quit_pending());
  auto fired = await_now(ts_->quit_rx.wait());
  EXPECT_TRUE(fired.has_value());

  // A second quit finds everything gone and only answers.
  auto again = post("/api/quit", auth());
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"ok":true})");
}

TEST_F(QuitRoute, QuitDuringARunWithAShareStopsCaptureClosesTheShareAndDropsHeldClips) {
  // The flag is shared with the live state, so its value can still be read after the route has
  // cleared live's pointer to it.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const auto started = std::chrono::steady_clock::now();
  {
    // The guard lives in its own block because the server runs the route while the test waits for
    // the reply. A lock still held here would leave both waiting.
    auto live = await_now(state().live.lock());
    live->capture_stop = stop;
    live->running = true;
    live->started_at = started;
    live->elapsed_ms = 1234;
  }
  auto [shutdown_tx, shutdown_rx] = rt::make_oneshot<std::monostate>();
  auto [closed_tx, closed_rx] = rt::make_watch<bool>(false);
  {
    auto viewer = await_now(share_slot().lock());
    *viewer = std::make_shared<viewer::ViewerSession>(std::move(shutdown_tx), std::move(closed_tx));
  }
  {
    auto backlog = await_now(state().backlog.lock());
    backlog->resize(5);
  }
  // Subscribed before the quit, so an event published by the route would be queued ahead of the
  // "after" text sent at the end.
  auto events = state().events_tx.subscribe();

  auto r = post("/api/quit", auth() + "Origin: http://127.0.0.1:8776\r\n", "ignored body");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");

  EXPECT_TRUE(stop->load());
  {
    auto live = await_now(state().live.lock());
    EXPECT_EQ(live->capture_stop, nullptr);
    EXPECT_TRUE(live->running);  // the run's own state is the stop route's business
    EXPECT_EQ(live->started_at, started);
    EXPECT_EQ(live->elapsed_ms, 1234u);
  }
  {
    auto viewer = await_now(share_slot().lock());
    EXPECT_EQ(*viewer, nullptr);
  }
  // The two receivers show that the share was really closed, not merely removed from its slot.
  EXPECT_TRUE(closed_rx.get());
  EXPECT_TRUE(await_now(shutdown_rx.wait()).has_value());
  {
    auto backlog = await_now(state().backlog.lock());
    EXPECT_TRUE(backlog->empty());
  }
  EXPECT_TRUE(await_now(ts_->quit_rx.wait()).has_value());

  // Nothing was published on the bus: the first text seen is one sent now.
  state().events_tx.send("after");
  auto got = await_now(events.recv());
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_EQ(std::get<std::string>(got), "after");
}

TEST_F(QuitRoute, ARefusedQuitStopsNothing) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    auto live = await_now(state().live.lock());
    live->capture_stop = stop;
  }
  {
    auto backlog = await_now(state().backlog.lock());
    backlog->resize(2);
  }
  struct Case {
    std::string headers;
    const char* body;
  };
  // Each row fails a different check: no token, a wrong port in Host, and an origin with a
  // trailing slash, which does not count as the page's own origin.
  const Case cases[] = {
      {host_and(""), "Invalid session token"},
      {"Host: 127.0.0.1:8777\r\nX-Corvana-Token: " + state().session_token + "\r\n", "Invalid host"},
      {auth() + "Origin: http://127.0.0.1:8776/\r\n", "Invalid origin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = post("/api/quit", c.headers);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_FALSE(stop->load());
  // The sender is still in place, so a later accepted quit can fire.
  EXPECT_TRUE(quit_pending());
  auto backlog = await_now(state().backlog.lock());
  EXPECT_EQ(backlog->size(), 2u);
}

TEST(CloseViewerSession, ClosesSocketsAndStopsTheServerWithOrWithoutListeners) {
  auto [shutdown_tx, shutdown_rx] = rt::make_oneshot<std::monostate>();
  auto [closed_tx, closed_rx] = rt::make_watch<bool>(false);
  viewer::ViewerSession share(std::move(shutdown_tx), std::move(closed_tx));
  viewer::close_viewer_session(share);
  // The sender is used up by the first close, and its empty slot is what the second close meets.
  EXPECT_FALSE(share.shutdown_tx.has_value());
  EXPECT_TRUE(closed_rx.get());
  EXPECT_TRUE(await_now(shutdown_rx.wait()).has_value());
  viewer::close_viewer_session(share);  // a second close changes nothing

  auto [lone_tx, lone_rx] = rt::make_watch<bool>(false);
  { auto drop = std::move(lone_rx); }
  // Here the watch has lost its receiver and there is no shutdown sender at all. The call has to
  // return normally with nobody to notify.
  viewer::ViewerSession unheard(std::nullopt, std::move(lone_tx));
  viewer::close_viewer_session(unheard);
}

}  // namespace
}  // namespace corvana::testing
