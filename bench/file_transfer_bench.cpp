// File transfer through the real session link on loopback: the client's start-up, inbound
// file handler and upload threads against the stand-in's channel-4 side, both in this
// process. 256 MiB each way, as four 64 MiB files (the per-file limit is 100 MiB);
// QM_FILE_BENCH_MIB sets another total.
//
// Reference (the floor), measured in the same run on the same data: SHA-256 plus writing
// and reading every 64 KiB chunk as the channel's JSON message with its number array,
// i.e. the work one side of the channel cannot avoid. Printed: MB/s of each direction,
// its ratio to the floor (goal: at least 0.60), and the process's peak RSS (client and
// stand-in together; the stand-in holds the file it is offering until its last chunk is
// sent, and the floor's 64 MiB sample is part of the peak too).

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "client/core/files/file_msg.hpp"
#include "client/core/files/sha256.hpp"
#include "client/core/runtime/runtime.hpp"
#include "client/native/files/uploads.hpp"
#include "client/native/app/session_startup.hpp"
#include "bench/bench_session.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_files.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace qm;
using Clock = std::chrono::steady_clock;

// QM_FILE_BENCH_MIB sets the MiB moved each way (default 256; a small number for a quick
// run), split into equal files of at most 64 MiB, each a whole number of chunks.
const std::size_t kTotalMiB = std::max<std::size_t>(
    1, std::getenv("QM_FILE_BENCH_MIB") ? std::strtoul(std::getenv("QM_FILE_BENCH_MIB"), nullptr, 10) : 256u);
const std::size_t kFiles = (kTotalMiB + 63) / 64;
const std::size_t kFileBytes = std::max<std::size_t>(1, (kTotalMiB << 20) / kFiles / kFileChunkBytes) * kFileChunkBytes;
constexpr double kMiB = 1024.0 * 1024.0;

std::vector<std::uint8_t> content(unsigned seed) {
  std::vector<std::uint8_t> out(kFileBytes);
  std::mt19937_64 gen(seed);
  for (std::size_t i = 0; i < out.size(); i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}


// SHA-256 plus one write and one read of every chunk message.
double floor_mb_per_s(const std::vector<std::uint8_t>& data) {
  const auto t = Clock::now();
  std::size_t total = 0;
  for (std::size_t round = 0; round < kFiles; ++round) {
    Sha256 h;
    for (std::size_t off = 0; off < data.size(); off += kFileChunkBytes) {
      Chunk c{"bench", static_cast<std::uint32_t>(off / kFileChunkBytes),
              std::vector<std::uint8_t>(data.begin() + off, data.begin() + off + kFileChunkBytes)};
      const auto bytes = serialize_file_msg(c);
      auto back = deserialize_file_msg(bytes);
      if (!back) std::abort();
      h.update(std::get<Chunk>(*back).data);
      total += kFileChunkBytes;
    }
    (void)h.finish();
  }
  return total / kMiB / seconds_since(t);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const fs::path dir = fs::temp_directory_path() / ("qm-file-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "downloads");
  const double floor = floor_mb_per_s(content(1));
  std::printf("floor (SHA-256 + JSON chunk write and read): %.1f MB/s\n", floor);

  sim::SimFileRules rules;
  rules.keep_bytes = false;
  auto sim_files = std::make_shared<sim::SimFiles>(rules);
  sim::MuxServerOptions o;
  o.welcome = sim::welcome_json({"file_upload", "file_download"});
  o.answer_pings = true;
  sim_files->attach(o);
  auto stand_in = simtest::start_sim_session(std::move(o));
  sim::MuxServer* mux = stand_in.mux;
  const broker::SessionResponseBody answer = stand_in.answer;

  std::optional<rt::Runtime> runtime{std::in_place};
  native::SessionConsumers c = native::default_session_consumers();
  c.start_clipboard_sync = [](auto&&...) {};
  c.start_refresh_nudges = [](auto&&...) {};
  c.start_cap_refresh = [](auto&&...) {};
  c.persisted_downloads_dir = [d = (dir / "downloads").string()] { return std::optional<std::string>(d); };
  auto started = bench::start_bench_session(runtime->handle(), answer, std::move(c));
  if (!started) {
    std::fprintf(stderr, "session did not start\n");
    return 1;
  }
  auto& [links, ui] = *started;
  sim_files->wait_until([&] { return mux->welcomed() > 0; }, std::chrono::seconds(10));
  const UploadContext ctx = *links->upload.copy();
  auto finished = [&](TransferDirection dir_wanted) {
    std::lock_guard<std::mutex> lock(ctx.board->mutex);
    std::size_t n = 0;
    for (const auto& r : ctx.board->board.transfers) {
      if (r.direction == dir_wanted && !r.status.live()) {
        if (r.status.state == TransferState::Failed) {
          std::fprintf(stderr, "transfer failed: %s\n", r.status.failure.c_str());
          std::exit(1);
        }
        ++n;
      }
    }
    return n;
  };

  // Downloads, one after another as a user would see them offered.
  auto t = Clock::now();
  for (std::size_t i = 0; i < kFiles; ++i) {
    sim::SimDownload d;
    d.transfer_id = "bench-" + std::to_string(i);
    d.filename = "bench-" + std::to_string(i) + ".bin";
    d.content = content(static_cast<unsigned>(i + 1));
    sim_files->offer_download(std::move(d));
    while (finished(TransferDirection::Download) < i + 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double down = kFiles * kFileBytes / kMiB / seconds_since(t);

  // Uploads of the files just saved, at most four at once (the live-transfer cap).
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < kFiles; ++i) paths.push_back(dir / "downloads" / ("bench-" + std::to_string(i) + ".bin"));
  t = Clock::now();
  native::upload_local_paths(ctx, paths);
  while (finished(TransferDirection::Upload) < kFiles) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  sim_files->wait_until(
      [&] {
        auto ups = sim_files->uploads();
        return ups.size() == kFiles &&
               std::all_of(ups.begin(), ups.end(), [](const sim::SimUpload& u) { return !u.verdict.empty(); });
      },
      std::chrono::seconds(120));
  const double up = kFiles * kFileBytes / kMiB / seconds_since(t);
  for (const auto& u : sim_files->uploads()) {
    if (u.verdict != "ok") std::fprintf(stderr, "upload %s: %s\n", u.filename.c_str(), u.verdict.c_str());
  }

  const double each = kFileBytes / kMiB;
  std::printf("download: %.1f MB/s  ratio to floor %.2f  (%zu x %.0f MiB)\n", down, down / floor, kFiles, each);
  std::printf("upload:   %.1f MB/s  ratio to floor %.2f  (%zu x %.0f MiB)\n", up, up / floor, kFiles, each);
  std::printf("peak RSS: %.1f MiB (client and stand-in in one process; the stand-in holds the file it offers)\n",
              peak_rss_kib() / 1024.0);
  links->user_disconnected->store(true);
  runtime.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
