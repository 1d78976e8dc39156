// What a workspace that floods the session writes into the client's log: the client's
// session start-up, chat receiver and audio playback loop against the stand-in in this
// process, the stand-in sending chat messages, audio frames and invalid audio frames as
// fast as the link takes them, the log written to a real, bounded log file at the user's
// level (SPDLOG_LEVEL, else the built-in info).
//
// Reference: the goal of at most 2 MB of log for a 180 s flood (an unbounded log took
// about 90 MB). Printed: the bytes written, their ratio to the goal (at most 1 meets it)
// and what the flood sent.
//
// QM_LOG_FLOOD_SECONDS sets the flood's length in seconds of the log's clock (default
// 180); QM_LOG_FLOOD_SPEED runs the log's clock that many times faster than real time
// (default 1: real time). Rate limits count in the log's clock, so a sped-up run gives
// the flooded events the same number of windows; only lines driven by real timers (the
// link's round-trip line every 2 s) come fewer, and the output says so.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/core/base/log.hpp"
#include "client/core/runtime/runtime.hpp"
#include "client/native/app/connected_session.hpp"
#include "client/native/app/session_startup.hpp"
#include "client/native/app/startup_log.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_audio.hpp"
#include "server/workspace-sim/sim_chat.hpp"
#include "bench/bench_session.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm;
using Clock = std::chrono::steady_clock;

constexpr double kGoalBytes = 2'000'000.0;

double env_number(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  const double d = std::strtod(v, nullptr);
  return d > 0 ? d : fallback;
}

const double kSpeed = env_number("QM_LOG_FLOOD_SPEED", 1.0);
const Clock::time_point kStart = Clock::now();

// The log's clock: real time from the start, times the speed.
std::uint64_t log_clock() {
  const auto real = std::chrono::duration<double, std::micro>(Clock::now() - kStart).count();
  return 1'000'000 + static_cast<std::uint64_t>(real * kSpeed);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const double log_seconds = env_number("QM_LOG_FLOOD_SECONDS", 180.0);
  const double real_seconds = log_seconds / kSpeed;
  const fs::path dir = fs::temp_directory_path() / ("qm-log-flood-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "logs");

  // An audio player that takes everything.
  const fs::path player = dir / "bin" / "paplay";
  std::ofstream(player) << "#!/bin/sh\nexec /bin/cat > /dev/null\n";
  fs::permissions(player, fs::perms::owner_all);
  ::setenv("PATH", ((dir / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  ::unsetenv("QUILLMARSH_AUDIO_DISABLE");

  // The log as a start opens it.
  auto opened = native::open_startup_log({(dir / "logs").string(), false}, 1);
  if (!opened) {
    std::fprintf(stderr, "no log file\n");
    return 1;
  }
  log::set_log_file({opened->fd, opened->dirfd, opened->name});
  native::install_log_filter();
  log::set_limit_clock(log_clock);

  sim::MuxServerOptions o;
  o.welcome = sim::welcome_json({"audio", "chat"});
  simtest::SimSession workspace = simtest::start_sim_session(std::move(o));
  sim::MuxServer* mux = workspace.mux;
  const broker::SessionResponseBody& answer = workspace.answer;

  std::optional<rt::Runtime> runtime{std::in_place};
  native::SessionConsumers c = native::default_session_consumers();
  c.start_refresh_nudges = [](auto&&...) {};
  c.start_cap_refresh = [](auto&&...) {};
  c.persisted_downloads_dir = [] { return std::optional<std::string>(); };
  auto started = bench::start_bench_session(runtime->handle(), answer, std::move(c));
  if (!started) {
    std::fprintf(stderr, "session did not start\n");
    return 1;
  }
  auto& [links, ui] = *started;
  std::shared_ptr<mux::MuxStats> stats;
  {
    std::lock_guard<std::mutex> lock(ui->mutex);
    if (auto* connected = std::get_if<native::ConnectedSession>(&ui->value)) stats = connected->mux_stats;
  }
  if (!stats) {
    std::fprintf(stderr, "no session published\n");
    return 1;
  }

  const std::string chat = sim::chat_message_from("Flood", "again and again");
  const std::string audio = sim::audio_frames(sim::tone_pcm(440.0, 20, 8000))[0];
  const std::string invalid = "not json";
  const std::uint64_t before = log::written_bytes();
  std::uint64_t rounds = 0;
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(real_seconds));
  while (Clock::now() < until) {
    // A few hundred rounds ahead of what the client has read: the link stays full without
    // the stand-in's queue growing.
    if (rounds * 2 > stats->audio_frames.load() + 400) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    if (!mux->send_frame(9, chat) || !mux->send_frame(8, audio) || !mux->send_frame(8, invalid)) {
      std::fprintf(stderr, "the link ended\n");
      return 1;
    }
    ++rounds;
  }
  const double took = std::chrono::duration<double>(Clock::now() - kStart).count();
  links->user_disconnected->store(true);
  runtime.reset();
  (void)log::flush(std::chrono::seconds(10));
  const std::uint64_t written = log::written_bytes() - before;

  if (kSpeed == 1.0) {
    std::printf("flood: %.0f s in real time\n", log_seconds);
  } else {
    std::printf("flood: %.0f s of the log's clock in %.1f s of real time (the log's clock ran %.0fx: rate limits, "
                "which count in the log's clock, saw %.0f s; the 2 s round-trip line comes %.0fx fewer than in real time)\n",
                log_seconds, took, kSpeed, log_seconds, kSpeed);
  }
  std::printf("sent: %llu chat messages, %llu audio frames, %llu invalid audio frames (%.0f frames/s)\n",
              static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(rounds),
              static_cast<unsigned long long>(rounds), 3.0 * static_cast<double>(rounds) / real_seconds);
  std::printf("log bytes written: %llu (filter \"%s\")\n", static_cast<unsigned long long>(written),
              std::getenv("SPDLOG_LEVEL") ? std::getenv("SPDLOG_LEVEL") : "built-in");
  std::printf("log lines dropped for want of room in the writer's buffer: %llu\n",
              static_cast<unsigned long long>(log::dropped_lines()));
  std::printf("ratio to the 2 MB goal: %.3f (at most 1 meets it)\n", static_cast<double>(written) / kGoalBytes);
  if (std::getenv("QM_LOG_FLOOD_KEEP") != nullptr) {
    std::printf("log kept in %s\n", (dir / "logs").c_str());
  } else {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return 0;
}
