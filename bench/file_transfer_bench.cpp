// File transfer through the real session link on loopback: the client's start-up, inbound
// file handler and upload threads against the stand-in's channel-4 side, both in this
// process. 256 MiB each way, as four 64 MiB files (the per-file limit is 100 MiB);
// QM_FILE_BENCH_MIB sets another total, QM_FILE_BENCH_FILE_MIB smaller files.
//
// Reference (the floor), measured in the same run on the same data: SHA-256 plus writing
// and reading every 64 KiB chunk as the channel's JSON message with its number array,
// i.e. the work one side of the channel cannot avoid. Printed: MB/s of each direction,
// its ratio to the floor (goal: at least 0.60), and the process's peak RSS (client and
// stand-in together; the stand-in holds the file it is offering until its last chunk is
// sent, and the floor's 64 MiB sample is part of the peak too).
//
// Downloads run twice: paced by acks (the stand-in keeps 8 chunks in flight) and streamed
// (every chunk follows the offer at once, as fast as the link takes them). Each is
// printed with the client's CPU seconds per GB moved (the runtime's threads only, not
// the stand-in's) and against the second reference: the same bytes copied through a
// plain loopback TCP socket in this run (what `cat | nc` does), with its own CPU seconds
// per GB (writer and reader together).

#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <sstream>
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
// QM_FILE_BENCH_FILE_MIB caps each file (default 64), e.g. 3 for many small files.
const std::size_t kFileMiB = std::clamp<std::size_t>(
    std::getenv("QM_FILE_BENCH_FILE_MIB") ? std::strtoul(std::getenv("QM_FILE_BENCH_FILE_MIB"), nullptr, 10) : 64u, 1,
    64);
const std::size_t kFiles = (kTotalMiB + kFileMiB - 1) / kFileMiB;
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

double cpu_seconds(const rusage& u) {
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds each of the client runtime's threads ("qm-rt-...") has used so far, by
// thread id; the stand-in's and this program's threads are left out.
std::map<long, double> client_thread_cpu() {
  std::map<long, double> out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return out;
  while (const dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.compare(open + 1, 5, "qm-rt") != 0) continue;
    // Fields after the name: state is the 3rd field of the line, utime the 14th.
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
    }
    out[std::strtol(e->d_name, nullptr, 10)] = ticks / tick;
  }
  ::closedir(tasks);
  return out;
}

// The client's CPU seconds since `before` was taken (threads started since count whole).
double client_cpu_since(const std::map<long, double>& before) {
  double total = 0;
  for (const auto& [tid, secs] : client_thread_cpu()) {
    auto it = before.find(tid);
    total += secs - (it == before.end() ? 0.0 : it->second);
  }
  return total;
}

struct Rate {
  double mb_per_s = 0;
  double cpu_s_per_gb = 0;
};

double gb(std::size_t bytes) { return bytes / 1e9; }

// The second reference: `bytes` written in 64 KiB pieces into a loopback TCP socket by one
// thread and read out by another, as `cat | nc` would move them.
Rate socket_copy(std::size_t bytes) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("socket copy");
    std::exit(1);
  }
  const std::vector<std::uint8_t> block = content(7);
  double writer_cpu = 0;
  const auto t = Clock::now();
  std::thread writer([&] {
    rusage u0{}, u1{};
    getrusage(RUSAGE_THREAD, &u0);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::exit(1);
    for (std::size_t done = 0; done < bytes;) {
      const std::size_t off = done % block.size();
      const std::size_t n = std::min({kFileChunkBytes, block.size() - off, bytes - done});
      const ssize_t w = ::send(s, block.data() + off, n, 0);
      if (w <= 0) std::exit(1);
      done += static_cast<std::size_t>(w);
    }
    ::close(s);
    getrusage(RUSAGE_THREAD, &u1);
    writer_cpu = cpu_seconds(u1) - cpu_seconds(u0);
  });
  rusage u0{}, u1{};
  getrusage(RUSAGE_THREAD, &u0);
  const int in = ::accept(listener, nullptr, nullptr);
  std::vector<std::uint8_t> buf(kFileChunkBytes);
  std::size_t got = 0;
  for (ssize_t r; (r = ::recv(in, buf.data(), buf.size(), 0)) > 0;) got += static_cast<std::size_t>(r);
  getrusage(RUSAGE_THREAD, &u1);
  writer.join();
  const double secs = seconds_since(t);
  ::close(in);
  ::close(listener);
  if (got != bytes) std::exit(1);
  return {bytes / kMiB / secs, (cpu_seconds(u1) - cpu_seconds(u0) + writer_cpu) / gb(bytes)};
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
  // Finished transfers of one direction; a failed one ends the run unless `failures` is
  // given, which then counts them.
  auto finished = [&](TransferDirection dir_wanted, std::size_t* failures = nullptr) {
    std::lock_guard<std::mutex> lock(ctx.board->mutex);
    std::size_t n = 0, failed = 0;
    for (const auto& r : ctx.board->board.transfers) {
      if (r.direction == dir_wanted && !r.status.live()) {
        if (r.status.state == TransferState::Failed) {
          if (failures == nullptr) {
            std::fprintf(stderr, "transfer failed: %s\n", r.status.failure.c_str());
            std::exit(1);
          }
          ++failed;
        }
        ++n;
      }
    }
    if (failures != nullptr) *failures = failed;
    return n;
  };

  // Downloads, one after another as a user would see them offered; `streamed`: the
  // stand-in sends every chunk at once instead of waiting for acks. The stand-in makes
  // each offer ready (its content, digest and, streamed, every chunk message) while the
  // one before is still moving, as a workspace streaming a folder would: what is timed is
  // the link and the client, not the stand-in writing JSON with the link idle.
  std::size_t offered = 0;
  auto download_all = [&](bool streamed, std::size_t* failures) {
    auto prepare = [streamed](std::size_t n, unsigned seed) {
      return std::async(std::launch::async, [=] {
        sim::SimDownload d;
        d.transfer_id = "bench-" + std::to_string(n);
        d.filename = "bench-" + std::to_string(n) + ".bin";
        d.content = content(seed);
        d.wait_for_accept = !streamed;
        return sim::SimFiles::prepare_download(std::move(d));
      });
    };
    // Made ready a few files ahead, each on its own thread: making one is slower than
    // the client takes it. At most 128 MiB of content waits.
    const std::size_t ahead = std::clamp<std::size_t>(128 / kFileMiB, 1, 3);
    std::deque<std::future<std::shared_ptr<sim::SimFiles::Prepared>>> ready;
    std::size_t made = 0;
    auto make_more = [&] {
      while (made < kFiles && ready.size() < ahead) {
        ready.push_back(prepare(offered + ready.size(), static_cast<unsigned>(made + 1)));
        ++made;
      }
    };
    make_more();
    for (auto& f : ready) f.wait();
    const auto cpu_before = client_thread_cpu();
    const auto t = Clock::now();
    for (std::size_t i = 0; i < kFiles; ++i) {
      auto next = ready.front().get();
      ready.pop_front();
      sim_files->offer_download(std::move(next));
      ++offered;
      make_more();
      while (finished(TransferDirection::Download, failures) < offered) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    const double secs = seconds_since(t);
    return Rate{kFiles * kFileBytes / kMiB / secs, client_cpu_since(cpu_before) / gb(kFiles * kFileBytes)};
  };
  const Rate down = download_all(false, nullptr);

  // Uploads of the files just saved, at most four at once (the live-transfer cap).
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < kFiles; ++i) paths.push_back(dir / "downloads" / ("bench-" + std::to_string(i) + ".bin"));
  auto t = Clock::now();
  for (std::size_t from = 0; from < kFiles; from += kLiveTransferCap) {
    const std::size_t to = std::min(kFiles, from + kLiveTransferCap);
    native::upload_local_paths(ctx, std::vector<fs::path>(paths.begin() + from, paths.begin() + to));
    while (finished(TransferDirection::Upload) < to) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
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

  const long peak_kib = peak_rss_kib();  // before the streamed round, whose stand-in queues whole files

  std::size_t streamed_failures = 0;
  const Rate streamed = download_all(true, &streamed_failures);
  const Rate wire = socket_copy(kFiles * kFileBytes);

  const double each = kFileBytes / kMiB;
  std::printf("download: %.1f MB/s  ratio to floor %.2f  (%zu x %.0f MiB)\n", down.mb_per_s, down.mb_per_s / floor,
              kFiles, each);
  std::printf("upload:   %.1f MB/s  ratio to floor %.2f  (%zu x %.0f MiB)\n", up, up / floor, kFiles, each);
  std::printf("peak RSS: %.1f MiB (client and stand-in in one process; the stand-in holds the file it offers)\n",
              peak_kib / 1024.0);
  std::printf("socket copy (loopback TCP, 64 KiB writes): %.1f MB/s  %.2f CPU s/GB\n", wire.mb_per_s,
              wire.cpu_s_per_gb);
  auto against_wire = [&](const char* what, const Rate& r) {
    std::printf("download %s: %.1f MB/s  %.2f client CPU s/GB  ratio to socket copy %.3f (CPU %.1fx)\n", what,
                r.mb_per_s, r.cpu_s_per_gb, r.mb_per_s / wire.mb_per_s, r.cpu_s_per_gb / wire.cpu_s_per_gb);
  };
  against_wire("paced by acks", down);
  if (streamed_failures == 0) {
    against_wire("streamed     ", streamed);
  } else {
    std::printf("download streamed     : not measured, %zu of %zu downloads failed\n", streamed_failures, kFiles);
  }
  links->user_disconnected->store(true);
  runtime.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
