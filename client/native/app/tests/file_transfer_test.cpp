// File transfer through the real session link on loopback: the client's start-up, its
// inbound file handler and uploads against the stand-in's channel-4 side. Downloads land
// byte-exact under safe, unique names; lying or hostile offers leave nothing behind and
// nothing outside the downloads folder; uploads (files and a folder as a ZIP) arrive
// byte-exact at the stand-in.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "client/core/base/log.hpp"
#include "client/core/chat/chat.hpp"
#include "client/core/files/file_msg.hpp"
#include "client/core/runtime/timers.hpp"
#include "client/native/app/connected_session.hpp"
#include "client/native/files/disk_lane.hpp"
#include "client/native/files/download_temp_name.hpp"
#include "client/native/files/file_facilities.hpp"
#include "client/native/files/picker_actions.hpp"
#include "client/native/files/uploads.hpp"
#include "client/native/platform/fake_spooler.hpp"
#include "client/native/platform/pickers_linux.hpp"
#include "client/native/printing/printer_task.hpp"
#include "client/native/app/session_startup.hpp"
#include "server/workspace-sim/tests/support/sim_coroutines.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_files.hpp"
#include "server/workspace-sim/sim_printing.hpp"
#include "server/workspace-sim/workspace_sim.hpp"
#include "client/native/testing/proc_status.hpp"
#include "client/native/testing/stalling_folder.hpp"
#include "client/native/testing/temp_dir.hpp"

namespace qm {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using simtest::eventually;

// Eight bytes a draw: the tests' own code is built without optimisation, and 100 MiB drawn
// a byte at a time would take longer than moving them.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return out;
}

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}


// A scratch folder: `root/downloads` for the client, `root` to check nothing lands beside it.
struct Scratch {
  native::test::TempDir tmp;
  fs::path root{tmp.path()};
  fs::path downloads = root / "downloads";
  Scratch() { fs::create_directories(downloads); }
};

struct FilesFixture {
  // `advertised_host`: the multiplex's host in the session's answer, instead of its address.
  explicit FilesFixture(std::vector<std::string> abilities = {"file_upload", "file_download"},
                        sim::SimFileRules rules = {}, std::string advertised_host = {})
      : files(std::make_shared<sim::SimFiles>(std::move(rules))) {
    sim::MuxServerOptions o;
    o.welcome = sim::welcome_json(abilities);
    o.advertised_host = std::move(advertised_host);
    files->attach(o);
    auto s = simtest::start_sim_session(std::move(o));
    sim_ = std::move(s.sim);
    mux = s.mux;
    answer = s.answer;
  }
  // The session ends from the workspace's side first, so the runtime's shutdown finds the
  // link already unwound.
  ~FilesFixture() {
    if (links) links->user_disconnected->store(true);
    if (mux != nullptr) {
      mux->drop_links();
      (void)eventually([&] { return mux->live_connections() == 0; }, 10s);
    }
    if (upload.file_outbound.valid()) {
      (void)eventually([&] { return upload.file_outbound.is_closed(); }, 10s);
    }
    sim_.reset();
    runtime.reset();
  }

  void start() {
    native::SessionConsumers c = native::default_session_consumers();
    c.run_rfb_session = simtest::stand_in_viewer;
    c.start_clipboard_sync = [](auto&&...) {};
    c.start_refresh_nudges = [](auto&&...) {};
    c.start_cap_refresh = [](auto&&...) {};
    c.persisted_downloads_dir = [d = scratch.downloads.string()] { return std::optional<std::string>(d); };
    if (silence_limit) c.silence_limit = *silence_limit;
    if (ping_interval_secs) c.ping_interval_secs = *ping_interval_secs;
    if (spooler) {
      c.start_printer_task = [sp = spooler](rt::RuntimeHandle r, rt::Receiver<PrinterFrame> in,
                                            rt::Sender<PrinterFrame> out, std::shared_ptr<PrintBoard> b) {
        native::start_printer_task(std::move(r), std::move(in), std::move(out), std::move(b), sp);
      };
    }
    links = make_session_links("http://127.0.0.1", "bearer", answer);
    const rt::RuntimeHandle on = on_runtime ? *on_runtime : runtime->handle();
    native::SessionStart s{on, answer, std::nullopt, std::nullopt, ui, links, false};
    auto started = rt::spawn(on, native::start_session(std::move(s), std::move(c)), "start_session")
                       .blocking_join_for(60s);
    ASSERT_TRUE(started.has_value()) << "the session start-up did not end";
    auto& r = *started;
    ASSERT_TRUE(r.finished());
    ASSERT_EQ(*r.value, std::nullopt);
    ASSERT_TRUE(files->wait_until([&] { return mux->welcomed() > 0; }, 10s));
    auto ctx = links->upload.copy();
    ASSERT_TRUE(ctx.has_value());
    upload = *ctx;
  }

  SharedTransferBoard& board() { return *upload.board; }

  std::shared_ptr<mux::MuxStats> mux_stats() {
    std::lock_guard<std::mutex> lock(ui->mutex);
    auto* s = std::get_if<native::ConnectedSession>(&ui->value);
    return s ? s->mux_stats : nullptr;
  }
  std::size_t chat_entries() {
    auto chat = links->chat_link.copy();
    if (!chat) return 0;
    std::lock_guard<std::mutex> lock(chat->chat->mutex);
    return chat->chat->state.entries.size();
  }

  std::optional<TransferRecord> record(const std::string& id) {
    std::lock_guard<std::mutex> lock(board().mutex);
    const TransferRecord* r = find_transfer(board().board.transfers, id);
    return r ? std::optional<TransferRecord>(*r) : std::nullopt;
  }
  bool ended(const std::string& id) {
    auto r = record(id);
    return r && (r->status.state == TransferState::Done || r->status.state == TransferState::Failed);
  }
  std::vector<std::string> notices() {
    std::lock_guard<std::mutex> lock(board().mutex);
    return board().board.notices;
  }
  void download_into(const fs::path& dir) {
    std::lock_guard<std::mutex> lock(board().mutex);
    board().board.downloads_dir = dir;
  }

  Scratch scratch;
  std::shared_ptr<sim::SimFiles> files;
  std::unique_ptr<sim::WorkspaceSim> sim_;
  sim::MuxServer* mux = nullptr;
  broker::SessionResponseBody answer;
  native::UiStateHandle ui = native::make_ui_state(native::UiState(native::ConnectRequest{"http://127.0.0.1", "demo"}));
  std::shared_ptr<SessionLinks> links;
  UploadContext upload;
  std::optional<std::chrono::milliseconds> silence_limit;  // set: the link's, instead of the client's own
  std::optional<std::uint64_t> ping_interval_secs;
  std::shared_ptr<native::Spooler> spooler;  // set: the session prints to it, instead of the system's
  std::optional<rt::Runtime> runtime{std::in_place};
  std::optional<rt::RuntimeHandle> on_runtime;  // set: the session runs there (another session's runtime)
};

sim::SimDownload offer(std::string id, std::string name, std::vector<std::uint8_t> content) {
  sim::SimDownload d;
  d.transfer_id = std::move(id);
  d.filename = std::move(name);
  d.content = std::move(content);
  return d;
}

TEST(FileTransfer, DownloadArrivesByteExactUnderAUniqueName) {
  FilesFixture f;
  f.start();
  const auto content = random_bytes(300'000, 1);
  ASSERT_TRUE(f.files->offer_download(offer("d1", "report.pdf", content)));
  ASSERT_TRUE(eventually([&] { return f.ended("d1"); }));
  auto r1 = f.record("d1");
  ASSERT_EQ(r1->status, TransferStatus::done()) << r1->status.failure;
  EXPECT_EQ(r1->bytes_done, content.size());
  EXPECT_EQ(r1->local_path, f.scratch.downloads / "report.pdf");
  EXPECT_EQ(read_file(f.scratch.downloads / "report.pdf"), content);

  const auto second = random_bytes(70'000, 2);
  ASSERT_TRUE(f.files->offer_download(offer("d2", "report.pdf", second)));
  ASSERT_TRUE(eventually([&] { return f.ended("d2"); }));
  EXPECT_EQ(f.record("d2")->local_path, f.scratch.downloads / "report (1).pdf");
  EXPECT_EQ(read_file(f.scratch.downloads / "report (1).pdf"), second);
  EXPECT_EQ(read_file(f.scratch.downloads / "report.pdf"), content);  // never overwritten
  EXPECT_EQ(names_in(f.scratch.downloads), (std::vector<std::string>{"report (1).pdf", "report.pdf"}));

  // The stand-in saw one accept and every chunk acked in order.
  auto outcome = f.files->downloads().at("d1");
  EXPECT_TRUE(outcome.accepted);
  EXPECT_EQ(outcome.acked, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(f.notices().back(), "downloaded report.pdf");
}

// The drawer redraws when the board wakes the window: every byte count it shows must
// come with a wake-up, or a still desktop leaves the bar where it was.
TEST(FileTransfer, ADownloadsBytesWakeTheWindowAsTheyArriveAndAgainWhenItResumes) {
  // What the board held of the download each time it woke the window (declared first:
  // the session's end still wakes it while the fixture goes).
  std::atomic<SharedTransferBoard*> board{nullptr};
  std::mutex seen_mutex;
  std::vector<std::uint64_t> seen;
  FilesFixture f;
  f.ui->wake_gui = [&] {
    SharedTransferBoard* b = board.load();
    if (b == nullptr) return;
    std::uint64_t bytes = 0;
    {
      std::lock_guard<std::mutex> lock(b->mutex);
      const TransferRecord* r = find_transfer(b->board.transfers, "slow");
      if (r == nullptr) return;
      bytes = r->bytes_done;
    }
    std::lock_guard<std::mutex> lock(seen_mutex);
    seen.push_back(bytes);
  };
  f.start();
  board = f.upload.board.get();
  auto last_seen = [&] {
    std::lock_guard<std::mutex> lock(seen_mutex);
    return seen.empty() ? std::optional<std::uint64_t>() : seen.back();
  };
  const auto content = random_bytes(8 * 65536, 4);
  auto d = offer("slow", "slow.bin", content);
  d.stall_after_chunks = 3;
  ASSERT_TRUE(f.files->offer_download(std::move(d)));
  // Stalled: the window was woken for the third chunk's bytes, the last to come.
  ASSERT_TRUE(f.files->wait_until([&] { return f.files->downloads()["slow"].acked.size() == 3; }, 20s));
  ASSERT_EQ(f.record("slow")->bytes_done, 3u * 65536);
  EXPECT_TRUE(eventually([&] { return last_seen() == 3u * 65536; }));
  std::size_t before_resume = 0;
  {
    std::lock_guard<std::mutex> lock(seen_mutex);
    before_resume = seen.size();
  }
  // Resumed: the bytes that follow wake it too, up to the whole file.
  ASSERT_TRUE(f.files->resume_download("slow"));
  ASSERT_TRUE(eventually([&] { return f.ended("slow"); }));
  EXPECT_EQ(f.record("slow")->status, TransferStatus::done());
  EXPECT_TRUE(eventually([&] { return last_seen() == content.size(); }));
  std::lock_guard<std::mutex> lock(seen_mutex);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GT(seen.size(), before_resume);
}

// A downloads folder whose writes hang (a FUSE filesystem here, as a hung network home):
// the download gives up within the link's silence limit with a cause the user can act
// on, the workspace hears of it, the link reader and the session go on (a download into
// another folder arrives while the write still hangs), and once the write returns nothing
// of it is left.
TEST(FileTransfer, ADownloadIntoAFolderThatStopsTakingDataFailsAndTheSessionGoesOn) {
  FilesFixture f;
  f.silence_limit = 3s;
  native::test::StallingFolder folder(f.scratch.downloads.string());
  ASSERT_TRUE(folder.mounted()) << folder.error();
  f.start();
  folder.stall_writes();
  const auto content = random_bytes(80 * 65536, 21);
  ASSERT_TRUE(f.files->offer_download(offer("hung", "hung.bin", content)));
  ASSERT_TRUE(folder.wait_until([](const auto& s) { return s.waiting == 1; }, 20s));
  ASSERT_TRUE(eventually([&] { return f.ended("hung"); }, 30s));
  const auto hung = f.record("hung");
  EXPECT_EQ(hung->status, TransferStatus::failed(std::string(native::kDownloadFolderStalled)));
  EXPECT_EQ(f.notices().back(), "Download failed for hung.bin: the download folder stopped taking data");
  ASSERT_TRUE(f.files->wait_until([&] { return f.files->downloads()["hung"].client_complete.has_value(); }, 20s));
  EXPECT_EQ(f.files->downloads()["hung"].client_complete, std::optional<std::string>("write-failed"));

  // The write still hangs; the session goes on.
  const fs::path elsewhere = f.scratch.root / "elsewhere";
  fs::create_directories(elsewhere);
  f.download_into(elsewhere);
  const auto later = random_bytes(200'000, 22);
  ASSERT_TRUE(f.files->offer_download(offer("later", "later.bin", later)));
  ASSERT_TRUE(eventually([&] { return f.ended("later"); }, 30s));
  EXPECT_EQ(f.record("later")->status, TransferStatus::done());
  EXPECT_EQ(read_file(elsewhere / "later.bin"), later);
  EXPECT_EQ(folder.writes_waiting(), 1u);
  EXPECT_EQ(folder.writes_stalled(), 1u);
  EXPECT_EQ(f.links->end_cause.copy(), std::nullopt);
  EXPECT_EQ(f.mux->live_connections(), 1u);

  // The folder answers again: the hung write returns and its partial file goes.
  folder.release_writes();
  EXPECT_TRUE(folder.wait_until([](const auto& s) { return s.files.empty(); }, 20s)) << folder.names().size();
  EXPECT_EQ(f.links->end_cause.copy(), std::nullopt);
}

using Clock = std::chrono::steady_clock;

double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double ms_since(Clock::time_point t) { return ms_of(Clock::now() - t); }

// The round trips the client logged from line `from` of the captured log on, in ms.
std::vector<double> logged_round_trips(std::size_t from) {
  const std::string key = "RTT rtt_us=";
  std::vector<double> out;
  const auto lines = log::captured_lines();
  for (std::size_t i = from; i < lines.size(); ++i) {
    const auto at = lines[i].find(key);
    if (at != std::string::npos) out.push_back(std::stod(lines[i].substr(at + key.size())) / 1000.0);
  }
  return out;
}

struct CapturedLog {
  CapturedLog() { log::capture_to_memory(true); }
  ~CapturedLog() { log::capture_to_memory(false); }
};

// While a download's writes hang, nothing else waits long for its folder. Paced by acks,
// the hung download holds nothing up: a desktop change, a chat message and the next offer
// (saved elsewhere) arrive at once, the pings keep their round trip, and it fails at the
// limit. Streamed past what it may hold in memory, the handler waits for the folder
// until it counts as stopped (about a second), then the download fails and the link goes
// on: what came behind it arrives after at most that. Either way a later download into
// the still hung folder is refused at once with the folder's text.
TEST(FileTransfer, AHungDownloadFolderHoldsUpNothingElseOfTheSession) {
  CapturedLog captured;
  constexpr auto kLimit = 4s;
  constexpr auto kHold = 1s;  // the handler's own, InboundFileOptions::stall_hold
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "paced");
    FilesFixture f({"file_upload", "file_download", "chat"});
    f.silence_limit = kLimit;
    f.ping_interval_secs = 1;
    native::test::StallingFolder folder(f.scratch.downloads.string());
    ASSERT_TRUE(folder.mounted()) << folder.error();
    f.start();
    const std::shared_ptr<mux::MuxStats> stats = f.mux_stats();
    ASSERT_NE(stats, nullptr);
    ASSERT_TRUE(f.links->chat_link.has_value());

    folder.stall_writes();
    // Streamed: 12 MiB sent at once, more than a download may hold in memory and the
    // inbound queue together, so the link itself waits.
    auto hung = offer("hung", "hung.bin", random_bytes((streamed ? 192 : 80) * 65536, 23));
    hung.wait_for_accept = !streamed;
    ASSERT_TRUE(f.files->offer_download(hung));
    ASSERT_TRUE(folder.wait_until([](const auto& s) { return s.waiting == 1; }, 20s));
    const auto hang_began = Clock::now();
    const std::size_t log_from = log::captured_lines().size();

    // All three go out behind the chunks of the hung download; the next download is
    // saved elsewhere.
    const fs::path elsewhere = f.scratch.root / "elsewhere";
    fs::create_directories(elsewhere);
    f.download_into(elsewhere);
    const auto next_content = random_bytes(200'000, 24);
    const std::uint64_t desktop_before = stats->mux_to_local_frames.load();
    const std::size_t chat_before = f.chat_entries();
    const auto sent = Clock::now();
    ASSERT_TRUE(f.mux->send_frame(1, std::string(1000, 'p')));
    ASSERT_TRUE(f.mux->send_frame(9, R"({"text":"still there?","from":"agent"})"));
    ASSERT_TRUE(f.files->offer_download(offer("next", "next.bin", next_content)));
    double desktop_ms = -1, chat_ms = -1, answer_ms = -1;
    ASSERT_TRUE(eventually([&] {
      if (desktop_ms < 0 && stats->mux_to_local_frames.load() > desktop_before) desktop_ms = ms_since(sent);
      if (chat_ms < 0 && f.chat_entries() > chat_before) chat_ms = ms_since(sent);
      if (answer_ms < 0 && f.files->downloads()["next"].accepted) answer_ms = ms_since(sent);
      return desktop_ms >= 0 && chat_ms >= 0 && answer_ms >= 0;
    }, 30s));

    ASSERT_TRUE(eventually([&] { return f.ended("hung"); }, 30s));
    const double failed_after_ms = ms_since(hang_began);
    EXPECT_EQ(f.record("hung")->status, TransferStatus::failed(std::string(native::kDownloadFolderStalled)));
    ASSERT_TRUE(f.files->wait_until([&] { return f.files->downloads()["hung"].client_complete.has_value(); }, 20s));
    EXPECT_EQ(f.files->downloads()["hung"].client_complete, std::optional<std::string>("write-failed"));
    ASSERT_TRUE(eventually([&] { return logged_round_trips(log_from).size() >= 2; }, 30s));
    const std::vector<double> round_trips = logged_round_trips(log_from);
    ASSERT_TRUE(eventually([&] { return f.ended("next"); }, 30s));
    EXPECT_EQ(f.record("next")->status, TransferStatus::done());
    EXPECT_EQ(read_file(elsewhere / "next.bin"), next_content);

    // Streamed, the link waits for the folder for about the hold, and no longer.
    const double held_at_most = streamed ? ms_of(kHold) + 1500 : 1000;
    EXPECT_LT(desktop_ms, held_at_most);
    EXPECT_LT(chat_ms, held_at_most);
    EXPECT_LT(answer_ms, held_at_most);
    for (double t : round_trips) EXPECT_LT(t, held_at_most);
    if (streamed) {
      EXPECT_LT(failed_after_ms, ms_of(kLimit));
    } else {
      EXPECT_GT(failed_after_ms, ms_of(kLimit) - 500);
      EXPECT_LT(failed_after_ms, ms_of(kLimit + 1s));
    }

    // The folder's write still hangs: a later download into it is refused at once, and
    // takes no thread.
    f.download_into(f.scratch.downloads);
    const auto later_sent = Clock::now();
    ASSERT_TRUE(f.files->offer_download(offer("later", "later.bin", random_bytes(10 * 65536, 25))));
    ASSERT_TRUE(f.files->wait_until([&] { return f.files->downloads()["later"].rejected.has_value(); }, 20s));
    const double later_ms = ms_since(later_sent);
    EXPECT_EQ(f.files->downloads()["later"].rejected, std::optional<std::string>("write-failed"));
    ASSERT_TRUE(eventually([&] { return f.ended("later"); }, 20s));
    EXPECT_EQ(f.record("later")->status, TransferStatus::failed(std::string(native::kDownloadFolderStalled)));
    EXPECT_LT(later_ms, 1000);
    EXPECT_EQ(folder.writes_waiting(), 1u);
    std::string trips;
    for (double t : round_trips) trips += std::to_string(t) + " ";
    std::printf("%s, while the folder hangs: desktop %.1f ms, chat %.1f ms, next offer answered %.1f ms, Pong round "
                "trips %sms; the hung download failed %.0f ms into the hang (limit %.0f ms); a later download into "
                "the hung folder was refused after %.1f ms\n",
                streamed ? "streamed" : "paced", desktop_ms, chat_ms, answer_ms, trips.c_str(), failed_after_ms,
                ms_of(kLimit), later_ms);
    EXPECT_EQ(f.links->end_cause.copy(), std::nullopt);

    folder.release_writes();
    EXPECT_TRUE(folder.wait_until([](const auto& s) { return s.files.empty(); }, 20s)) << folder.names().size();
  }
}

std::string file_digest(const fs::path& p) {
  return sim::SimFiles::sha256_hex(read_file(p));
}

struct DiskRow {
  const char* disk;
  std::chrono::milliseconds per_write;  // negative: the local disk
  bool streamed;
  std::size_t mib;
};
void PrintTo(const DiskRow& r, std::ostream* os) { *os << r.disk << (r.streamed ? ", streamed, " : ", paced, ") << r.mib << " MiB"; }

class DownloadsOnAnyDisk : public ::testing::TestWithParam<DiskRow> {};

TEST_P(DownloadsOnAnyDisk, AreSavedWholePacedOrStreamed) {
  const DiskRow& row = GetParam();
  const bool local = row.per_write < 0ms;
  FilesFixture f;
  const fs::path slow_dir = f.scratch.root / "slow";
  fs::create_directories(slow_dir);
  std::optional<native::test::StallingFolder> slow;
  if (!local) {
    slow.emplace(slow_dir.string());
    ASSERT_TRUE(slow->mounted()) << slow->error();
    slow->delay_writes(row.per_write);
  }
  f.start();
  f.download_into(local ? f.scratch.downloads : slow_dir);
  const unsigned seed = static_cast<unsigned>(30 + row.mib + (row.streamed ? 1000 : 0));
  auto d = offer("t", "t.bin", random_bytes(row.mib << 20, seed));
  d.wait_for_accept = !row.streamed;
  const std::string digest = sim::SimFiles::sha256_hex(d.content);
  const auto began = Clock::now();
  ASSERT_TRUE(f.files->offer_download(std::move(d)));
  ASSERT_TRUE(eventually([&] { return f.ended("t"); }, 400s));
  const double secs = ms_since(began) / 1000;
  const auto r = f.record("t");
  const bool saved = r->status == TransferStatus::done() && r->local_path && file_digest(*r->local_path) == digest;
  EXPECT_TRUE(saved) << r->status.failure;
  std::printf("%s, %s, %zu MiB: %s in %.1f s (%zu writes)\n", row.disk, row.streamed ? "streamed" : "paced by acks",
              row.mib, saved ? "saved" : "FAILED", secs, slow ? slow->writes_taken() : 0);
  EXPECT_EQ(f.links->end_cause.copy(), std::nullopt);
}

std::vector<DiskRow> disk_rows() {
  std::vector<DiskRow> rows;
  const std::pair<const char*, std::chrono::milliseconds> disks[] = {
      {"local disk", -1ms}, {"1 ms a write", 1ms}, {"50 ms a write", 50ms}};
  for (const auto& [disk, per_write] : disks) {
    for (const bool streamed : {false, true}) {
      for (const std::size_t mib : {3, 16, 100}) rows.push_back({disk, per_write, streamed, mib});
    }
  }
  return rows;
}

// Downloads are saved whole on any disk, whether the workspace waits for the acks or
// streams: into a folder that is slow the handler takes no more than it may hold, and the
// workspace is slowed by TCP to the folder's pace, never given up while the folder
// answers. Each row is its own case, so the large ones run beside the rest.
INSTANTIATE_TEST_SUITE_P(FileTransfer, DownloadsOnAnyDisk, ::testing::ValuesIn(disk_rows()),
                         [](const ::testing::TestParamInfo<DiskRow>& info) {
                           const DiskRow& r = info.param;
                           const std::string disk = r.per_write < 0ms ? "Local" : std::to_string(r.per_write.count()) + "msAWrite";
                           return disk + (r.streamed ? "Streamed" : "Paced") + std::to_string(r.mib) + "MiB";
                         });

// A folder that hangs holds a bounded number of the client's threads and nothing else
// waits for it. While 20 downloads into it hang: a print job reaches the print board with
// its printers, a new session to a multiplex given by host name is welcomed, a zero-byte
// download into the folder is refused at once with the folder's text, downloads into a
// healthy folder are saved at once, and the link goes on.
TEST(FileTransfer, TwentyDownloadsIntoAHungFolderHoldAFewThreadsAndHoldUpNothingElse) {
  FilesFixture f({"file_upload", "file_download", "chat", "print"});
  f.silence_limit = 30s;  // no hung step is given up while the test looks
  auto spooler = std::make_shared<native::FakeSpooler>();
  spooler->printers = {{"Hall", false}, {"Desk", true}};
  spooler->duplex = {{"Desk", true}};
  f.spooler = spooler;
  native::test::StallingFolder folder(f.scratch.downloads.string());
  ASSERT_TRUE(folder.mounted()) << folder.error();
  f.start();
  ASSERT_TRUE(eventually([&] { return !sim::printer_frames_received(*f.mux, "announce").empty(); }, 20s));
  const std::size_t threads_before = native::test::live_threads();
  folder.stall_writes();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(f.files->offer_download(offer("h" + std::to_string(i), "h.bin", random_bytes(256 << 10, 40 + i))));
  }
  ASSERT_TRUE(folder.wait_until([](const auto& s) { return s.waiting >= 1; }, 20s));
  // The downloads beyond the folder's threads do not wait behind them: they fail once the
  // folder counts as stopped.
  ASSERT_TRUE(eventually([&] {
    std::size_t failed = 0;
    for (int i = 0; i < 20; ++i) failed += f.ended("h" + std::to_string(i)) ? 1 : 0;
    return failed + folder.writes_waiting() == 20;
  }, 30s));
  const std::size_t held = folder.writes_waiting();
  const std::size_t lane_threads = native::DiskLane::shared().busy(f.scratch.downloads.string());
  const std::size_t threads_during = native::test::live_threads();
  EXPECT_LE(held, 4u);
  EXPECT_EQ(lane_threads, held);
  // Each answered within this of its request, on any machine.
  constexpr double kAnswered = 3000;

  sim::SimPrintJob job;
  job.job_id = "p1";
  job.document = sim::sim_test_pdf();
  const auto print_sent = Clock::now();
  ASSERT_TRUE(sim::send_print_job(*f.mux, job));
  auto print = f.links->print_link.copy();
  ASSERT_TRUE(print.has_value());
  auto posted = [&] {
    std::lock_guard<std::mutex> lock(print->board->mutex);
    return !print->board->jobs.empty();
  };
  ASSERT_TRUE(eventually(posted, 20s));
  const double print_ms = ms_since(print_sent);
  {
    std::lock_guard<std::mutex> lock(print->board->mutex);
    const PendingPrintJob& pending = print->board->jobs.front();
    EXPECT_EQ(pending.job_id, "p1");
    EXPECT_EQ(pending.printers,
              (std::vector<LocalPrinter>{{"Desk", "Desk", 0, true, true}, {"Hall", "Hall", 1, false, false}}));
    EXPECT_EQ(pending.printers_unavailable, std::nullopt);
  }
  // The acceptance crosses the link to the workspace while the job is posted.
  EXPECT_TRUE(eventually([&] { return sim::printer_frames_received(*f.mux, "job-accepted").size() == 1; }, 20s));

  // A sign-in meanwhile: its session runs on the same runtime, dialled by name.
  FilesFixture second({"file_upload", "file_download"}, {}, "localhost");
  ASSERT_EQ(second.answer.multiplex.rfind("localhost:", 0), 0u) << second.answer.multiplex;
  second.runtime.reset();
  second.on_runtime = f.runtime->handle();
  const auto dial_began = Clock::now();
  second.start();
  if (::testing::Test::HasFatalFailure()) return;
  const double welcome_ms = ms_since(dial_began);
  EXPECT_EQ(second.mux->welcomed(), 1u);

  const auto zero_sent = Clock::now();
  ASSERT_TRUE(f.files->offer_download(offer("zero", "zero.bin", {})));
  ASSERT_TRUE(f.files->wait_until([&] { return f.files->downloads()["zero"].rejected.has_value(); }, 20s));
  const double zero_ms = ms_since(zero_sent);
  EXPECT_EQ(f.files->downloads()["zero"].rejected, std::optional<std::string>("write-failed"));
  ASSERT_TRUE(eventually([&] { return f.ended("zero"); }, 20s));
  EXPECT_EQ(f.record("zero")->status, TransferStatus::failed(std::string(native::kDownloadFolderStalled)));

  const fs::path healthy = f.scratch.root / "healthy";
  fs::create_directories(healthy);
  f.download_into(healthy);
  const auto zero_ok_sent = Clock::now();
  ASSERT_TRUE(f.files->offer_download(offer("zero-ok", "zero.bin", {})));
  ASSERT_TRUE(eventually([&] { return f.ended("zero-ok"); }, 20s));
  const double zero_ok_ms = ms_since(zero_ok_sent);
  EXPECT_EQ(f.record("zero-ok")->status, TransferStatus::done());
  EXPECT_TRUE(fs::exists(healthy / "zero.bin"));
  const auto content = random_bytes(300'000, 60);
  const auto healthy_sent = Clock::now();
  ASSERT_TRUE(f.files->offer_download(offer("ok", "ok.bin", content)));
  ASSERT_TRUE(f.files->wait_until([&] { return f.files->downloads()["ok"].accepted; }, 20s));
  const double healthy_ms = ms_since(healthy_sent);
  ASSERT_TRUE(eventually([&] { return f.ended("ok"); }, 20s));
  const double healthy_saved_ms = ms_since(healthy_sent);
  EXPECT_EQ(f.record("ok")->status, TransferStatus::done());
  EXPECT_EQ(read_file(healthy / "ok.bin"), content);

  // The link itself goes on.
  const std::shared_ptr<mux::MuxStats> stats = f.mux_stats();
  ASSERT_NE(stats, nullptr);
  const std::uint64_t desktop_before = stats->mux_to_local_frames.load();
  const std::size_t chat_before = f.chat_entries();
  const auto sent = Clock::now();
  ASSERT_TRUE(f.mux->send_frame(1, std::string(1000, 'p')));
  ASSERT_TRUE(f.mux->send_frame(9, R"({"text":"still there?","from":"agent"})"));
  ASSERT_TRUE(eventually(
      [&] { return stats->mux_to_local_frames.load() > desktop_before && f.chat_entries() > chat_before; }, 20s));
  const double link_ms = ms_since(sent);

  EXPECT_LT(print_ms, kAnswered);
  EXPECT_LT(welcome_ms, kAnswered);
  EXPECT_LT(zero_ms, kAnswered);
  EXPECT_LT(zero_ok_ms, kAnswered);
  EXPECT_LT(healthy_ms, kAnswered);
  EXPECT_LT(link_ms, kAnswered);
  std::printf("20 downloads into a hung folder: %zu writes hang, holding %zu threads of the disk lane (the process "
              "has %zu threads, %zu before); meanwhile a print job reached the board with its printers after %.1f ms, "
              "a session by host name was welcomed after %.1f ms, a zero-byte download into the hung folder was "
              "refused after %.1f ms, one into a healthy folder saved after %.1f ms, a 300,000-byte one accepted "
              "after %.1f ms and saved after %.1f ms, a desktop frame and a chat message arrived after %.1f ms\n",
              held, lane_threads, threads_during, threads_before, print_ms, welcome_ms, zero_ms, zero_ok_ms, healthy_ms,
              healthy_saved_ms, link_ms);
  EXPECT_EQ(f.links->end_cause.copy(), std::nullopt);
  EXPECT_EQ(f.mux->live_connections(), 1u);
  // The folder answers again before the hung writes pass their limit: those downloads go
  // on and are saved; of the others nothing is left.
  folder.release_writes();
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < 20; ++i) {
      if (!f.ended("h" + std::to_string(i))) return false;
    }
    return true;
  }, 30s));
  std::size_t saved = 0;
  std::string failures;
  for (int i = 0; i < 20; ++i) {
    const auto r = f.record("h" + std::to_string(i));
    if (r->status == TransferStatus::done()) {
      ++saved;
    } else {
      failures += "h" + std::to_string(i) + ": " + r->status.failure + "; ";
    }
  }
  EXPECT_EQ(saved, held) << failures;
  EXPECT_TRUE(folder.wait_until(
      [&](const auto& s) {
        return s.files.size() == saved && std::none_of(s.files.begin(), s.files.end(), [](const auto& e) {
                 return native::is_download_temp_name(e.first);
               });
      },
      20s))
      << folder.names().size();
}

// A download given up while its last steps hang is never kept: once the step returns,
// nothing of it stands in the folder, and the drawer still says it failed.
TEST(FileTransfer, ADownloadGivenUpWhileItIsSavedLeavesNothingUnderItsName) {
  FilesFixture f;
  f.silence_limit = 3s;
  native::test::StallingFolder folder(f.scratch.downloads.string());
  ASSERT_TRUE(folder.mounted()) << folder.error();
  f.start();
  using Folder = native::test::StallingFolder;
  const std::vector<std::pair<std::string, Folder::Step>> cases = {{"rename", Folder::kRename},
                                                                   {"close", Folder::kClose}};
  for (const auto& [what, step] : cases) {
    folder.stall(step);
    const std::string id = "saved-" + what;
    ASSERT_TRUE(f.files->offer_download(offer(id, id + ".bin", random_bytes(100'000, 26)))) << what;
    ASSERT_TRUE(folder.wait_until([](const auto& s) { return s.waiting == 1; }, 20s)) << what;
    ASSERT_TRUE(eventually([&] { return f.ended(id); }, 30s)) << what;
    EXPECT_EQ(f.record(id)->status, TransferStatus::failed(std::string(native::kDownloadFolderStalled))) << what;
    EXPECT_EQ(f.notices().back(), "Download failed for " + id + ".bin: the download folder stopped taking data");
    folder.release(step);
    EXPECT_TRUE(folder.wait_until([](const auto& s) { return s.files.empty() && s.waiting == 0; }, 20s))
        << what << ": " << (folder.names().empty() ? "" : folder.names().front());
    // The folder counts as answering again once the step given up on has returned to the
    // client, a little after the folder let it go; until then a new download is refused.
    EXPECT_TRUE(eventually([&] { return native::DiskLane::shared().busy(f.scratch.downloads.string()) == 0; }, 20s))
        << what;
    EXPECT_EQ(f.record(id)->status, TransferStatus::failed(std::string(native::kDownloadFolderStalled))) << what;
  }
  // The folder answers: the next download is saved there.
  const auto content = random_bytes(100'000, 27);
  ASSERT_TRUE(f.files->offer_download(offer("after", "after.bin", content)));
  ASSERT_TRUE(eventually([&] { return f.ended("after"); }, 30s));
  EXPECT_EQ(f.record("after")->status, TransferStatus::done());
  EXPECT_EQ(read_file(f.scratch.downloads / "after.bin"), content);
}

TEST(FileTransfer, WrongDigestLeavesNoFileAndAFailedRecord) {
  FilesFixture f;
  f.start();
  auto d = offer("bad", "data.bin", random_bytes(100'000, 3));
  d.sha256 = std::string(64, 'a');
  ASSERT_TRUE(f.files->offer_download(std::move(d)));
  ASSERT_TRUE(eventually([&] { return f.ended("bad"); }));
  EXPECT_EQ(f.record("bad")->status, TransferStatus::failed("The file integrity check failed. Retry the transfer."));
  EXPECT_TRUE(names_in(f.scratch.downloads).empty());
  EXPECT_EQ(f.notices().back(), "Download failed for data.bin: The file integrity check failed. Retry the transfer.");
}

TEST(FileTransfer, HostileOffersEndCleanlyAndWriteNothingOutsideTheFolder) {
  FilesFixture f;
  f.start();
  // A dangling link planted in the downloads folder, pointing outside it.
  const fs::path outside = f.scratch.root / "planted-target.txt";
  fs::create_symlink(outside, f.scratch.downloads / "link.txt");

  struct Case {
    std::string what;
    sim::SimDownload d;
    std::optional<std::string> saved_as;  // else the record fails with `failure`
    std::string failure;
  };
  const auto body = random_bytes(150'000, 4);
  std::vector<Case> cases;
  cases.push_back({"parent steps", offer("h1", "../../escape.txt", body), "escape.txt", ""});
  cases.push_back({"NUL in the name", offer("h2", std::string("a\0b.txt", 7), body), "a_b.txt", ""});
  cases.push_back({"control characters", offer("h3", "x\x1b[31m\n.txt", body), "x_[31m_.txt", ""});
  cases.push_back({"dangling link", offer("h4", "link.txt", body), "link (1).txt", ""});
  cases.push_back({"absolute path", offer("h5", "/etc/cron.d/job", body), "job", ""});
  cases.push_back({"only dots", offer("h6", "..", body), "download", ""});
  {
    auto d = offer("h7", "big.bin", body);
    d.declared_size = 1000;  // chunks go past it
    cases.push_back({"over-declared size", d, std::nullopt, "The download exceeded the size Quillmarsh expected."});
  }
  {
    auto d = offer("h8", "short.bin", body);
    d.declared_size = body.size() + 5000;  // fewer bytes than declared, but the digest matches
    cases.push_back({"under-declared size", d, "short.bin", ""});
  }
  {
    auto d = offer("h9", "swapped.bin", body);
    d.swap_first_two_chunks = true;
    cases.push_back({"out-of-order seq", d, std::nullopt, "The file integrity check failed. Retry the transfer."});
  }
  {
    auto d = offer("h10", "aborted.bin", body);
    d.complete_success = false;
    cases.push_back({"workspace aborts", d, std::nullopt, "The server stopped the transfer before it completed."});
  }
  for (auto& c : cases) {
    const std::string id = c.d.transfer_id;
    ASSERT_TRUE(f.files->offer_download(c.d)) << c.what;
    ASSERT_TRUE(eventually([&] { return f.ended(id); })) << c.what;
    auto r = f.record(id);
    if (c.saved_as) {
      ASSERT_EQ(r->status, TransferStatus::done()) << c.what << ": " << r->status.failure;
      EXPECT_EQ(r->local_path, f.scratch.downloads / *c.saved_as) << c.what;
      EXPECT_EQ(read_file(f.scratch.downloads / *c.saved_as), body) << c.what;
    } else {
      EXPECT_EQ(r->status, TransferStatus::failed(c.failure)) << c.what;
    }
  }
  // The over-declared download was ended by the client with its reason.
  EXPECT_EQ(f.files->downloads().at("h7").client_complete, "over-declared-size");
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(names_in(f.scratch.root), std::vector<std::string>{"downloads"});
  EXPECT_EQ(names_in(f.scratch.downloads),
            (std::vector<std::string>{"a_b.txt", "download", "escape.txt", "job", "link (1).txt", "link.txt",
                                      "short.bin", "x_[31m_.txt"}));
}

TEST(FileTransfer, OffersBeyondTheOpenDownloadCapAreRefusedAndADroppedSessionLeavesNothing) {
  FilesFixture f;
  f.start();
  for (int i = 0; i < 1000; ++i) {
    auto d = offer("many-" + std::to_string(i), "many.bin", random_bytes(10, 5));
    d.send_complete = false;  // every accepted download stays open
    ASSERT_TRUE(f.files->offer_download(std::move(d)));
  }
  // Offers are handled in order, so once the last one's refusal is on the board, all were.
  ASSERT_TRUE(f.files->offer_download(offer("last", "last.bin", random_bytes(10, 5))));
  ASSERT_TRUE(eventually(
      [&] {
        auto n = f.notices();
        return !n.empty() && n.back() == "download last.bin rejected \u2014 too many downloads in progress";
      },
      120s));
  {
    std::lock_guard<std::mutex> lock(f.board().mutex);
    ASSERT_EQ(f.board().board.transfers.size(), 64u);
    for (const auto& r : f.board().board.transfers) {
      const int n = std::stoi(r.transfer_id.substr(5));
      EXPECT_LT(n, 64) << r.transfer_id;
    }
  }
  // Every offer of the burst is answered, once: the first 64 accepted, the rest refused.
  ASSERT_TRUE(f.files->wait_until(
      [&] {
        const auto all = f.files->downloads();
        return std::all_of(all.begin(), all.end(), [](const auto& e) { return e.second.accepted || e.second.rejected; });
      },
      60s));
  std::size_t accepted = 0, rejected = 0;
  for (const auto& [id, o] : f.files->downloads()) {
    if (id == "last") continue;
    const int n = std::stoi(id.substr(5));
    EXPECT_NE(o.accepted, o.rejected.has_value()) << id;
    if (o.accepted) {
      EXPECT_LT(n, 64) << id;
      ++accepted;
    }
    if (o.rejected) {
      EXPECT_EQ(*o.rejected, "too-many-active");
      EXPECT_GE(n, 64) << id;
      ++rejected;
    }
  }
  EXPECT_EQ(accepted, 64u);
  EXPECT_EQ(rejected, 1000u - 64u);
  // The open downloads hold private temporary files only; a dropped session removes them.
  EXPECT_TRUE(eventually([&] { return names_in(f.scratch.downloads).size() == 64u; })) << names_in(f.scratch.downloads).size();
  f.mux->drop_links();
  EXPECT_TRUE(eventually([&] { return names_in(f.scratch.downloads).empty(); }));
}

TEST(FileTransfer, UploadsArriveByteExactAndAFolderAsAZip) {
  sim::SimFileRules rules;
  rules.reject_suffixes = {".exe"};
  FilesFixture f({"file_upload", "file_download"}, rules);
  f.start();
  const fs::path src = f.scratch.root / "src";
  fs::create_directories(src / "tree" / "sub" / "empty");
  const auto a = random_bytes(65537, 6);  // two chunks: 65536 + 1
  const auto b = random_bytes(0, 7);
  write_file(src / "a.bin", a);
  write_file(src / "empty.txt", b);
  write_file(src / "blocked.exe", random_bytes(10, 8));
  write_file(src / "tree" / "one.txt", random_bytes(1000, 9));
  write_file(src / "tree" / "sub" / "two.bin", random_bytes(200'000, 10));
  fs::create_symlink("/etc/passwd", src / "tree" / "outside-link");

  native::upload_local_paths(f.upload, {src / "a.bin", src / "empty.txt", src / "blocked.exe", src / "tree"});
  auto done = [&](const std::string& name) {
    auto u = f.files->upload_named(name);
    return u && (u->completed || u->rejected);
  };
  ASSERT_TRUE(eventually([&] { return done("a.bin") && done("empty.txt") && done("blocked.exe"); }));
  ASSERT_TRUE(eventually([&] {
    for (const auto& u : f.files->uploads()) {
      if (u.filename.ends_with(".zip") && u.completed) return true;
    }
    return false;
  }));
  auto ua = f.files->upload_named("a.bin");
  EXPECT_EQ(ua->verdict, "ok");
  EXPECT_EQ(ua->bytes, a);
  EXPECT_EQ(ua->next_seq, 2u);
  EXPECT_TRUE(ua->transfer_id.starts_with("nx-"));
  EXPECT_EQ(f.files->upload_named("empty.txt")->verdict, "ok");
  EXPECT_EQ(f.files->upload_named("empty.txt")->next_seq, 0u);
  EXPECT_TRUE(f.files->upload_named("blocked.exe")->rejected);

  sim::SimUpload zip;
  for (const auto& u : f.files->uploads()) {
    if (u.filename.ends_with(".zip")) zip = u;
  }
  EXPECT_TRUE(zip.filename.starts_with("quillmarsh-upload-tree-")) << zip.filename;
  EXPECT_EQ(zip.verdict, "ok");
  // The ZIP unzips to the same tree (the link left out).
  const fs::path zip_path = f.scratch.root / "got.zip";
  write_file(zip_path, zip.bytes);
  const fs::path out = f.scratch.root / "unzipped";
  fs::create_directories(out);
  ASSERT_EQ(std::system(("unzip -q " + zip_path.string() + " -d " + out.string()).c_str()), 0);
  EXPECT_EQ(read_file(out / "tree" / "one.txt"), read_file(src / "tree" / "one.txt"));
  EXPECT_EQ(read_file(out / "tree" / "sub" / "two.bin"), read_file(src / "tree" / "sub" / "two.bin"));
  EXPECT_TRUE(fs::is_directory(out / "tree" / "sub" / "empty"));
  EXPECT_FALSE(fs::exists(out / "tree" / "outside-link"));

  // The board: three uploads done, the rejected one failed with its user text; the
  // archive's private folder is gone once its upload ended.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(f.board().mutex);
    std::size_t finished = 0;
    for (const auto& r : f.board().board.transfers) finished += r.status.live() ? 0 : 1;
    return finished == 4;
  }));
  std::vector<TransferRecord> records;
  {
    std::lock_guard<std::mutex> lock(f.board().mutex);
    records = f.board().board.transfers;
  }
  {
    for (const auto& r : records) {
      if (r.filename == "blocked.exe") {
        EXPECT_EQ(r.status, TransferStatus::failed("The filename was rejected. Rename the file and try again."));
      } else {
        EXPECT_EQ(r.status, TransferStatus::done()) << r.filename << ": " << r.status.failure;
      }
      if (r.filename.ends_with(".zip")) {
        EXPECT_EQ(r.source_folder, src / "tree");
        ASSERT_TRUE(r.local_path.has_value());
        EXPECT_TRUE(eventually([&] { return !fs::exists(r.local_path->parent_path()); }, 10s));
      }
    }
  }
}

TEST(FileTransfer, FilesChosenThroughAStubZenityAreUploaded) {
  FilesFixture f;
  f.start();
  const fs::path tools = f.scratch.root / "bin";
  fs::create_directories(tools);
  const fs::path one = f.scratch.root / "one file.txt";
  const fs::path two = f.scratch.root / "two.txt";
  write_file(one, random_bytes(5000, 11));
  write_file(two, random_bytes(7000, 12));
  {
    std::ofstream s(tools / "zenity");
    s << "#!/bin/sh\nprintf '%s\\r\\n%s\\r\\n\\n' '" << one.string() << "' '" << two.string() << "'\n";
  }
  fs::permissions(tools / "zenity", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (tools.string() + ":/usr/bin:/bin").c_str(), 1);
  native::set_file_facilities({nullptr, std::make_shared<native::LinuxPickers>(), nullptr});
  native::pick_files_to_upload(f.upload);
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(eventually([&] {
    auto a = f.files->upload_named("one file.txt");
    auto b = f.files->upload_named("two.txt");
    return a && b && a->completed && b->completed;
  }));
  EXPECT_EQ(f.files->upload_named("one file.txt")->bytes, read_file(one));
  EXPECT_EQ(f.files->upload_named("two.txt")->verdict, "ok");
  std::lock_guard<std::mutex> lock(f.board().mutex);
  const auto& audit = f.board().board.audit_lines;
  EXPECT_NE(std::find(audit.begin(), audit.end(), "ui-picker: queued 2 selected file(s)"), audit.end());
}

TEST(FileTransfer, WithoutTheDownloadAbilityOffersAreRefused) {
  FilesFixture f({"file_upload"});
  f.start();
  ASSERT_TRUE(f.files->offer_download(offer("x", "a.txt", random_bytes(10, 13))));
  ASSERT_TRUE(eventually([&] { return f.files->downloads().at("x").rejected.has_value(); }));
  EXPECT_EQ(*f.files->downloads().at("x").rejected, "no-ability");
  EXPECT_EQ(f.notices().back(), "download a.txt denied \u2014 no ability");
  EXPECT_TRUE(names_in(f.scratch.downloads).empty());
}

}  // namespace
}  // namespace qm
