// The connect-request watcher starts exactly one connect task per entry into
// ConnectRequest, and the GUI-thread-only texture hand-off.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/native/app/connect_watcher.hpp"
#include "client/core/runtime/runtime.hpp"
#include "client/core/base/log.hpp"
#include "client/native/session/gui_texture.hpp"
#include "client/native/app/panic.hpp"
#include "client/core/testing/eventually.hpp"

namespace qm::native {
namespace {

using qm::testing::eventually;

// Drives the watcher in two ways: by hand, with scripted steps and a recording callback, and on
// its own thread against a real runtime, where a poll counter shows how far it has got. Both
// change the screen through replace_ui_state on a shared handle, and what matters is what the next
// poll finds, not the writes between polls. The later tests follow a texture id from a drop on
// another thread into the deletion queue, and an exception from a detached thread into the
// captured log.
ConnectRequest request(std::string user) {
  ConnectRequest r;
  r.server = "https://broker.test";
  r.username = std::move(user);
  r.password = "pw";
  return r;
}

// A step either replaces UiState or lets the watcher poll once.
using Step = std::function<std::optional<UiState>()>;  // nothing: poll
Step poll() { return [] { return std::optional<UiState>(); }; }
template <typename T>
Step set(T value) {
  // UiState is built when the step runs, so only T has to be copyable for the lambda to fit in a
  // std::function.
  return [value] { return std::optional<UiState>(UiState(value)); };
}

TEST(ConnectRequestWatcher, OneTaskPerEntryIntoConnectRequest) {
  struct Case {
    const char* name;
    std::function<std::vector<Step>()> steps;
    std::vector<std::string> started_for;  // usernames, in order
  };
  // In the second case the poll after "a" starts a task, then Login and "b" are both stored before
  // the next poll. That poll finds a request just as the last one did, so "b" starts nothing. The
  // third case polls while Login is up, so "b" counts as a new entry.
  const std::vector<Case> cases = {
      {"a request that stays in place starts one task",
       [] { return std::vector<Step>{set(request("a")), poll(), poll(), poll(), poll()}; }, {"a"}},
      {"left and re-entered between two polls: no second task",
       [] { return std::vector<Step>{set(request("a")), poll(), set(Login{}), set(request("b")), poll(), poll()}; },
       {"a"}},
      {"a poll that sees another screen re-arms it",
       [] { return std::vector<Step>{set(request("a")), poll(), set(Login{}), poll(), set(request("b")), poll()}; },
       {"a", "b"}},
      {"no request, no task", [] { return std::vector<Step>{poll(), set(Ended{"x"}), poll()}; }, {}},
      {"a request stored as the first screen is acted on at the first poll",
       [] { return std::vector<Step>{set(request("launch")), poll()}; }, {"launch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ui = make_ui_state(UiState(Login{}));
    std::vector<std::string> started;
    // The callback ignores the runtime, so an empty handle will do. It must run inside poll_once,
    // as started is compared without waiting.
    ConnectRequestWatcher w(rt::RuntimeHandle{}, ui,
                            [&](ConnectRequest r, UiStateHandle h, const rt::RuntimeHandle&) {
                              EXPECT_EQ(h, ui) << "the task gets the shared handle";
                              started.push_back(r.username);
                            });
    for (auto& step : c.steps()) {
      if (auto next = step()) {
        replace_ui_state(ui, std::move(*next));
      } else {
        w.poll_once();
      }
    }
    EXPECT_EQ(started, c.started_for);
  }
}

TEST(ConnectRequestWatcher, OnItsOwnThreadWithTheRuntime) {
  rt::Runtime runtime;
  auto ui = make_ui_state(UiState(request("first")));
  auto started = std::make_shared<std::atomic<int>>(0);
  auto polls = std::make_shared<std::atomic<int>>(0);  // the detached thread outlives the test
  start_connect_request_watcher(
      runtime.handle(), ui,
      [started](ConnectRequest, UiStateHandle, const rt::RuntimeHandle& h) {
        // Counting inside the task rather than in the callback means only tasks that really ran
        // are counted, which the check after shutdown depends on.
        rt::spawn(h, [started]() -> rt::Task<void> {
          started->fetch_add(1);
          co_return;
        });
      },
      [polls] { polls->fetch_add(1); });
  // A look that began after this call has ended: the watcher has seen the state as it is now.
  auto seen_now = [&] {
    const int from = polls->load();
    // One more poll is not enough: with from at 5, the step to 6 may belong to a look already
    // under way. By 7 a whole look has fitted in.
    return eventually([&] { return polls->load() >= from + 2; });
  };
  ASSERT_TRUE(eventually([&] { return started->load() == 1; }));
  ASSERT_TRUE(seen_now());
  ASSERT_TRUE(seen_now());
  EXPECT_EQ(started->load(), 1) << "the request stayed in place: still one task";

  replace_ui_state(ui, UiState(Login{}));
  // Without this wait "second" could overwrite Login before any poll saw it, and the count would
  // stay at 1.
  ASSERT_TRUE(seen_now());
  replace_ui_state(ui, UiState(request("second")));
  EXPECT_TRUE(eventually([&] { return started->load() == 2; }));

  // After shutdown the watcher thread keeps polling harmlessly: spawning does nothing.
  runtime.shutdown();
  replace_ui_state(ui, UiState(Login{}));
  // The watcher has to see Login here too, so that "third" is a new entry and a count still at 2
  // is down to the shutdown.
  ASSERT_TRUE(seen_now());
  replace_ui_state(ui, UiState(request("third")));
  ASSERT_TRUE(seen_now());
  EXPECT_EQ(started->load(), 2);
}

TEST(GuiTexture, DroppedAnywhereDeletedOnlyWhereTheQueueIsDrained) {
  auto queue = std::make_shared<TextureDeletionQueue>();
  {
    GuiTexture a(7, 4, 4, queue);
    GuiTexture b = std::move(a);
    EXPECT_FALSE(a) << "moved from";
    // The join makes sure the drop has happened before the queue is read. The moved-from a, b and
    // t must add nothing, or 7 would be queued more than once.
    std::thread([t = std::move(b)]() mutable { GuiTexture gone = std::move(t); }).join();
  }
  EXPECT_EQ(queue->take(), std::vector<std::uint32_t>{7}) << "queued once, by the other thread";
  EXPECT_TRUE(queue->take().empty());
  {
    auto ui = make_ui_state(UiState(QelEndpoint{}));
    std::get<QelEndpoint>(ui->value).frame_texture.emplace(9, 1, 1, queue);
    // Replacing the state destroys the old QelEndpoint, and its texture with it, on this thread.
    std::thread([ui] { replace_ui_state(ui, UiState(Ended{"x"})); }).join();
  }
  EXPECT_EQ(queue->take(), std::vector<std::uint32_t>{9}) << "a task replacing UiState hands the texture over";
}

TEST(Panic, AnExceptionEscapingAThreadIsLoggedAndEndsOnlyThatThread) {
  // Capture starts before the thread does, so its line cannot be missed.
  log::capture_to_memory(true);
  auto done = std::make_shared<std::atomic<bool>>(false);
  spawn_detached("test worker", [done] {
    done->store(true);
    throw std::runtime_error("boom");
  });
  std::vector<std::string> lines;
  // The thread is detached and cannot be joined, so the log line is the sign that the exception
  // was handled. The assignment keeps the lines for the checks below.
  EXPECT_TRUE(eventually([&] { return !(lines = log::captured_lines()).empty(); }));
  // Switched off before the ASSERT, which returns from the test on failure and would leave capture
  // on for later tests.
  log::capture_to_memory(false);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR quillmarsh: client panic during startup/session runtime panic=panicked at test worker:\nboom"),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(done->load());
}

}  // namespace
}  // namespace qm::native
