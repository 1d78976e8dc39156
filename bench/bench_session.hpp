#pragma once
// A benchmark's client session on the stand-in: the client's real session start-up on the
// stand-in's answer, with the stand-in's viewer in place of a remote desktop.

#include <memory>
#include <optional>

#include "client/core/link/session_links.hpp"
#include "client/core/runtime/runtime.hpp"
#include "client/native/app/session_startup.hpp"
#include "client/native/app/ui_state.hpp"
#include "server/workspace-sim/tests/support/sim_coroutines.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"

namespace qm::bench {

struct BenchSession {
  std::shared_ptr<SessionLinks> links;
  native::UiStateHandle ui;
};

// Starts the session with `consumers` (its viewer replaced by the stand-in's); nothing
// when the start-up failed.
inline std::optional<BenchSession> start_bench_session(rt::RuntimeHandle runtime,
                                                       const broker::SessionResponseBody& answer,
                                                       native::SessionConsumers consumers) {
  consumers.run_rfb_session = simtest::stand_in_viewer;
  BenchSession b{make_session_links("http://127.0.0.1", "bearer", answer),
                 native::make_ui_state(native::UiState(native::ConnectRequest{"http://127.0.0.1", "demo"}))};
  native::SessionStart s{runtime, answer, std::nullopt, std::nullopt, b.ui, b.links, false};
  auto started = rt::spawn(runtime, native::start_session(std::move(s), std::move(consumers))).blocking_join();
  if (!started.finished() || *started.value) return std::nullopt;
  return b;
}

}  // namespace qm::bench
