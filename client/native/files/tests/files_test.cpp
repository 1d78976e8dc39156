// File transfer's local rules: the upload pre-check, the free-name search, an upload whose
// session has ended, dropped files, the picker bodies and the drawer's texts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "client/core/files/file_msg.hpp"
#include "client/native/files/disk_lane.hpp"
#include "client/native/files/drawer_model.hpp"
#include "client/native/files/file_facilities.hpp"
#include "client/native/files/inbound_file_handler.hpp"
#include "client/native/files/picker_actions.hpp"
#include "client/native/files/uploads.hpp"
#include "client/native/ui/bidi.hpp"
#include "client/native/platform/fake_opener.hpp"
#include "client/native/platform/fake_pickers.hpp"
#include "client/native/settings/settings.hpp"
#include "client/core/testing/eventually.hpp"
#include "client/native/testing/proc_status.hpp"
#include "client/native/testing/temp_dir.hpp"

namespace qm::native {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Scratch {
  // tmp has to stay declared before dir, since members are initialised in that order and dir is
  // built from tmp's path.
  test::TempDir tmp;
  fs::path dir{tmp.path()};
};

using qm::testing::eventually;
using test::live_threads;

// The context has no outbound queue yet; a test that sends sets file_outbound itself.
UploadContext context(bool upload = true) {
  UploadContext c;
  c.board = std::make_shared<SharedTransferBoard>();
  c.abilities.file_upload = upload;
  return c;
}

// Relies on a default-built record counting as live, which is what fills the in-flight limit in
// the upload check below.
TransferRecord live_record(std::string id) {
  TransferRecord r;
  r.transfer_id = std::move(id);
  return r;
}

// A caller hears a step's answer only once the lane counts its folder as answering, so
// the next step it hands the folder is taken even while the folder's other steps hang and
// the answered one took longer than the quiet. Once nothing has answered for the quiet,
// the folder is stalled again.
TEST(DiskLane, TheStepAfterAnAnswerIsTakenWhileTheFoldersOtherStepsHang) {
  DiskLane lane;
  static constexpr auto kQuiet = 100ms;
  std::promise<void> release;
  // The first step hangs until the promise is set, so the folder has a running step throughout.
  // The future is shared because a shared_future can be copied, and so can the lambda that holds
  // it.
  ASSERT_NE(lane.submit("f", DiskLane::Kind::Step, [held = release.get_future().share()] { held.wait(); }, kQuiet),
            nullptr);
  std::promise<bool> next_taken;
  // This step sleeps 300 ms, three times the quiet, so the folder has long gone without an answer
  // when it returns. Its completion callback submits the next step at once: a lane that ran the
  // callback before noting the answer would still see a stalled folder and give nullptr.
  ASSERT_NE(lane.submit(
                "f", DiskLane::Kind::Step, [] { std::this_thread::sleep_for(3 * kQuiet); }, kQuiet,
                [&] { next_taken.set_value(lane.submit("f", DiskLane::Kind::Step, [] {}, kQuiet) != nullptr); }),
            nullptr);
  auto taken = next_taken.get_future();
  // The wait is bounded, so a callback that never runs shows up as a failed assertion here.
  ASSERT_EQ(taken.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(taken.get());
  // The first step still hangs, so once 100 ms pass with no further answer the folder stalls again
  // and the next submit is refused.
  EXPECT_TRUE(eventually([&] { return lane.stalled("f", kQuiet); }, 30s));
  EXPECT_EQ(lane.submit("f", DiskLane::Kind::Step, [] {}, kQuiet), nullptr);
  // Lets the hung step return and waits for the folder to drain before the test's locals go.
  release.set_value();
  EXPECT_TRUE(eventually([&] { return lane.busy("f") == 0; }, 30s));
}

TEST(UploadCheck, RefusesInOrderAndAuditsWhatItChecked) {
  Scratch s;
  std::ofstream(s.dir / "cap.bin").close();
  // resize_file sets the length without the test writing 104857600 bytes.
  fs::resize_file(s.dir / "cap.bin", kTransferUiCap);
  std::ofstream(s.dir / "over.bin").close();
  fs::resize_file(s.dir / "over.bin", kTransferUiCap + 1);
  auto ctx = context();
  SharedTransferBoard& b = *ctx.board;

  // The cap is inclusive: a file of exactly 104857600 bytes passes, and one byte more is refused.
  EXPECT_EQ(check_upload_candidate(b, true, s.dir / "cap.bin").value(), kTransferUiCap);
  auto over = check_upload_candidate(b, true, s.dir / "over.bin");
  EXPECT_EQ(transfer_error_message(over.error()),
            "drop rejected \u2014 104857601 bytes is over the 104857600-byte UI cap");
  EXPECT_EQ(transfer_error_message(check_upload_candidate(b, true, s.dir).error()), "drop ignored \u2014 not a regular file");
  EXPECT_TRUE(transfer_error_message(check_upload_candidate(b, true, s.dir / "missing").error())
                  .starts_with("could not read file: No such file or directory"));
  // Without the ability the path is never looked at.
  EXPECT_EQ(transfer_error_message(check_upload_candidate(b, false, s.dir / "missing").error()),
            "upload denied \u2014 your session lacks the file_upload ability");
  // Three live transfers leave one slot, so the check passes; the fourth record closes it. The
  // same file is used both times, so only the count can change the answer.
  for (int i = 0; i < 3; ++i) insert_transfer(b, live_record(std::to_string(i)));
  EXPECT_TRUE(check_upload_candidate(b, true, s.dir / "cap.bin").ok());
  insert_transfer(b, live_record("4"));
  EXPECT_EQ(transfer_error_message(check_upload_candidate(b, true, s.dir / "cap.bin").error()),
            "too many transfers in flight (4 of 4); finish or cancel one first");
  // Seven checks leave five audit lines: the folder and the missing path are refused without one.
  // The order of the lines is the order of the calls.
  EXPECT_EQ(b.board.audit_lines,
            (std::vector<std::string>{"ui-picker: PASS accepted len=104857600", "ui-picker: FAIL over UI cap len=104857601",
                                      "ui-picker: FAIL no file_upload ability", "ui-picker: PASS accepted len=104857600",
                                      "ui-picker: FAIL too many concurrent live=4"}));
}

TEST(DownloadNames, FreeNameSearchNeverOverwrites) {
  Scratch s;
  std::ofstream(s.dir / "report.pdf") << "x";
  std::ofstream(s.dir / "report (1).pdf") << "x";
  // The plain name and (1) are taken, so the search stops at (2).
  EXPECT_EQ(claim_download_path(s.dir, "report.pdf").value(), s.dir / "report (2).pdf");
  // A claim creates the file, so claiming the same name again finds it taken. The number goes
  // before the last extension only, giving "archive.tar (1).gz".
  EXPECT_EQ(claim_download_path(s.dir, "archive.tar.gz").value(), s.dir / "archive.tar.gz");
  EXPECT_EQ(claim_download_path(s.dir, "archive.tar.gz").value(), s.dir / "archive.tar (1).gz");
  EXPECT_EQ(claim_download_path(s.dir, ".profile").value(), s.dir / ".profile");
  // A leading dot does not start an extension, so the number goes at the end of the name.
  EXPECT_EQ(claim_download_path(s.dir, ".profile").value(), s.dir / ".profile (1)");
  std::ofstream(s.dir / "a.txt") << "x";
  // With a.txt itself this takes all 1024 numbered candidates, which forces the fallback that
  // appends a time to the whole name.
  for (int i = 1; i <= 1023; ++i) std::ofstream(s.dir / ("a (" + std::to_string(i) + ").txt")) << "x";
  const std::string last = claim_download_path(s.dir, "a.txt").value().filename().string();
  EXPECT_TRUE(last.starts_with("a.txt.")) << last;
  // The one byte written above is still there, so the long search did not truncate the original.
  EXPECT_EQ(fs::file_size(s.dir / "a.txt"), 1u);
}

// The start-up's sweep takes this client's leftover temporary downloads and nothing
// else: not a file a running client holds, not a link (nor what it points at), not a
// folder or a FIFO of that name, not a near miss of the name, not another user's file.
TEST(DownloadSweep, RemovesOnlyOwnUnheldLeftovers) {
  Scratch s;
  // The link's target lives in a second folder, so its survival can be checked apart from the
  // swept one.
  Scratch outside;
  auto make = [&](const std::string& name) {
    std::ofstream(s.dir / name) << "partial";
    return s.dir / name;
  };
  make(".quillmarsh-download-AbC123");
  make(".quillmarsh-download-x9y8z7");
  const fs::path held = make(".quillmarsh-download-Zz9Yx8");
  // A flock lock belongs to the open file description, so this descriptor conflicts with a lock
  // tried through another open, even within the same process. That lets the test play the running
  // client.
  const int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  std::ofstream(outside.dir / "precious") << "keep me";
  fs::create_symlink(outside.dir / "precious", s.dir / ".quillmarsh-download-abcdef");
  // The folder's and the FIFO's names fit the temporary pattern, so only their file type can keep
  // them.
  fs::create_directory(s.dir / ".quillmarsh-download-dir123");
  ASSERT_EQ(::mkfifo((s.dir / ".quillmarsh-download-fifo12").c_str(), 0600), 0);
  // Each name misses the pattern in one way: too short, too long, a character that is not a letter
  // or digit, no leading dot, a suffix added, or a different name altogether.
  for (const char* near : {".quillmarsh-download-abc", ".quillmarsh-download-abcdefg", ".quillmarsh-download-ab_c12",
                           "quillmarsh-download-abcdef", ".quillmarsh-download-abc123.txt", "report.pdf"}) {
    make(near);
  }
  // Giving a file to another user needs root, so this case is added only then, and the count of
  // remaining entries below allows for it.
  const bool root = ::geteuid() == 0;
  if (root) ASSERT_EQ(::chown(make(".quillmarsh-download-others").c_str(), 65534, 65534), 0);

  EXPECT_EQ(sweep_download_leftovers(s.dir), 2u);
  EXPECT_FALSE(fs::exists(s.dir / ".quillmarsh-download-AbC123"));
  EXPECT_FALSE(fs::exists(s.dir / ".quillmarsh-download-x9y8z7"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(s.dir)) left.push_back(e.path().filename().string());
  // Ten stay: the held file, the link, the folder, the FIFO and six near misses; as root, the
  // other user's file makes eleven.
  EXPECT_EQ(left.size(), 10u + (root ? 1u : 0u)) << ::testing::PrintToString(left);
  EXPECT_TRUE(fs::is_symlink(s.dir / ".quillmarsh-download-abcdef"));
  std::ifstream precious(outside.dir / "precious");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(precious), {}), "keep me");
  ::close(holder);
  // Once its client has gone (a crash releases the lock), the held file is a leftover too.
  EXPECT_EQ(sweep_download_leftovers(s.dir), 1u);
  // A folder that does not exist counts as nothing removed, not as an error.
  EXPECT_EQ(sweep_download_leftovers(s.dir / "no such folder"), 0u);
}

TEST(Uploads, AClosedSessionFailsTheOfferCleanly) {
  Scratch s;
  std::ofstream(s.dir / "a.txt") << "hello";
  auto ctx = context();
  auto [tx, rx] = rt::make_channel<MuxPayload>(4);
  ctx.file_outbound = tx;
  { auto drop = std::move(rx); }
  // upload_task does its work on the calling thread, so the board can be read as soon as it
  // returns. The receiver is already gone, so the very first send, the offer, fails.
  upload_task(s.dir / "a.txt", "nx-7-1", ctx);
  // The failed upload keeps its record, so the person sees a failed row as well as the notice.
  ASSERT_EQ(ctx.board->board.transfers.size(), 1u);
  EXPECT_EQ(ctx.board->board.transfers[0].status.state, TransferState::Failed);
  EXPECT_EQ(ctx.board->board.notices.back(), "Upload failed for a.txt: offer send failed (connection closed)");
  EXPECT_EQ(ctx.board->board.audit_lines.back(), "channel4: FAIL offer send closed id=nx-7-1");
}

TEST(Uploads, ChunksOf64KiBAndAnEmptyFileHasNone) {
  Scratch s;
  // 65537 bytes is one full chunk and one byte, the smallest file that needs a second chunk.
  std::ofstream(s.dir / "b.bin") << std::string(65537, 'z');
  std::ofstream(s.dir / "empty").close();
  auto ctx = context();
  // Nothing reads until both uploads have returned, so the queue must have room for all their
  // messages; six are expected and 64 fit.
  auto [tx, rx] = rt::make_channel<MuxPayload>(64);
  ctx.file_outbound = tx;
  upload_task(s.dir / "b.bin", "u1", ctx);
  upload_task(s.dir / "empty", "u2", ctx);
  std::vector<std::string> kinds;
  std::vector<std::size_t> chunk_sizes;
  while (auto p = rx.try_recv()) {
    auto m = deserialize_file_msg(*p);
    ASSERT_TRUE(m.ok());
    if (auto* c = std::get_if<Chunk>(&*m)) chunk_sizes.push_back(c->data.size());
    // Despite its name, kinds collects transfer ids, one per message. The cast gives std::visit
    // the variant that FileMsg derives from.
    std::visit([&](const auto& v) { kinds.push_back(v.transfer_id); }, static_cast<const FileMsg::variant&>(*m));
    if (auto* o = std::get_if<OfferUpload>(&*m); o && o->transfer_id == "u2") {
      EXPECT_EQ(o->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    }
  }
  EXPECT_EQ(chunk_sizes, (std::vector<std::size_t>{65536, 1}));
  // The four u1 messages include its two chunks; the two u2 messages include none. One upload's
  // messages all come before the other's, as the calls ran one after the other.
  EXPECT_EQ(kinds, (std::vector<std::string>{"u1", "u1", "u1", "u1", "u2", "u2"}));
  // No answer was ever sent to these uploads, so Done here means sent in full, not confirmed by
  // the workspace.
  for (const auto& r : ctx.board->board.transfers) EXPECT_EQ(r.status, TransferStatus::done());
}

// The drawer redraws when the board wakes the window: each chunk sent wakes it with the
// bytes it brought.
TEST(Uploads, EveryChunkSentWakesTheWindowWithItsBytes) {
  Scratch s;
  // 131073 bytes make three chunks, with running totals of 65536, 131072 and 131073.
  std::ofstream(s.dir / "c.bin") << std::string(2 * 65536 + 1, 'c');
  auto ctx = context();
  auto [tx, rx] = rt::make_channel<MuxPayload>(64);
  ctx.file_outbound = tx;
  std::vector<std::uint64_t> seen;
  // The callback locks the board's mutex, which is not recursive, so the board must call on_change
  // with that mutex released or this would deadlock.
  ctx.board->on_change = [&] {
    std::lock_guard<std::mutex> lock(ctx.board->mutex);
    if (const TransferRecord* r = find_transfer(ctx.board->board.transfers, "u3")) seen.push_back(r->bytes_done);
  };
  upload_task(s.dir / "c.bin", "u3", ctx);
  for (const std::uint64_t bytes : {std::uint64_t{65536}, std::uint64_t{2 * 65536}, std::uint64_t{2 * 65536 + 1}}) {
    // The full total is seen twice: once for the last chunk, and once for a later change that
    // leaves the byte count as it is. The earlier totals appear once each.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), bytes), bytes == 2 * 65536 + 1 ? 2 : 1) << bytes;
  }
}

TEST(Drops, PolicyAndItemsWithoutPaths) {
  auto denied = context(false);
  // The refusal covers the whole drop: two files give one notice, and no outbound queue is needed
  // because nothing is sent.
  handle_dropped_files(denied, {std::string("/x"), std::string("/y")});
  EXPECT_EQ(denied.board->board.notices, std::vector<std::string>{"drop ignored - upload disabled by session policy"});

  Scratch s;
  std::ofstream(s.dir / "a") << "a";
  auto ctx = context();
  auto [tx, rx] = rt::make_channel<MuxPayload>(32);
  ctx.file_outbound = tx;
  // Counted before the drop, so the wait below can tell when the upload's threads are gone.
  const std::size_t threads_before = live_threads();
  // One item of each sort: a readable file, an item without a path, and a path that does not
  // exist.
  handle_dropped_files(ctx, {(s.dir / "a").string(), std::nullopt, (s.dir / "missing").string()});
  // The file goes up on threads of its own: the test ends (and its folder goes) once they
  // are gone, not only done, since a thread still ending at exit leaves OpenSSL's state of
  // that thread behind, which the leak check reports.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(ctx.board->mutex);
    const auto& t = ctx.board->board.transfers;
    return ctx.board->board.notices.size() == 2 && t.size() == 1 && t[0].status.state == TransferState::Done;
  }));
  EXPECT_TRUE(eventually([&] { return live_threads() == threads_before; }));
  std::lock_guard<std::mutex> lock(ctx.board->mutex);
  // This notice comes first because the items are sorted before the paths are handed to a thread,
  // where the missing file is found.
  EXPECT_EQ(ctx.board->board.notices[0], "drop ignored - no local file path");
  EXPECT_TRUE(ctx.board->board.notices[1].starts_with("upload ignored - could not read path: "));
  const auto& audit = ctx.board->board.audit_lines;
  // The count is of paths handed over, so the missing file is included. The line is searched for
  // anywhere, because the upload's own audit lines may land before or after it.
  EXPECT_NE(std::find(audit.begin(), audit.end(), "ui-drop: queued 2 file(s)"), audit.end());
}

TEST(Pickers, DownloadsFolderChoice) {
  Scratch s;
  // Points the settings at the scratch folder, so the save neither reads nor changes those of the
  // user running the test.
  setenv("XDG_CONFIG_HOME", (s.dir / "config").c_str(), 1);
  auto pickers = std::make_shared<FakePickers>();
  set_file_facilities({nullptr, pickers, nullptr});
  auto ctx = context();
  std::ofstream(s.dir / "file") << "x";
  pickers->queue_answer({s.dir / "file"});
  // Called directly rather than through start_picker_thread, so its effects can be checked
  // straight away.
  pick_downloads_dir(ctx);
  EXPECT_EQ(ctx.board->board.notices.back(), "not a directory; downloads dir unchanged");
  pickers->queue_answer({s.dir});
  pick_downloads_dir(ctx);
  EXPECT_EQ(ctx.board->board.downloads_dir, s.dir);
  EXPECT_EQ(ctx.board->board.notices.back(), "downloads \u2192 " + s.dir.string());
  // Reading the settings back shows that the choice was saved as well as set on the board.
  EXPECT_EQ(load_settings().downloads_dir, s.dir.string());
  EXPECT_EQ(pickers->asked().back().second, kPickDownloadsTitle);
  // The environment belongs to the whole process, so the variable is cleared for the tests that
  // follow.
  unsetenv("XDG_CONFIG_HOME");
}

TEST(Drawer, RowTextsAndSnapshot) {
  const auto now = std::chrono::steady_clock::now();
  TransferRecord r;
  r.filename = "big.iso";
  r.direction = TransferDirection::Download;
  r.status = TransferStatus::active();
  r.size = 400;
  r.bytes_done = 100;
  // 75 seconds reads as "1m 15s", and 100 of 400 bytes as 25%.
  r.started = now - 75s;
  r.sha256 = std::string(64, 'f');
  EXPECT_EQ(ui::visual_order(row_label(r, now)), "\u2193 big.iso (25% \u2022 1m 15s)");
  // The elapsed time gains its next second in 750 ms; a finished row changes no more.
  EXPECT_EQ(row_text_changes_in(r, now + 250ms), 750ms);
  // This asks about a moment one second before the start; the wait is still one full second.
  EXPECT_EQ(row_text_changes_in(r, now - 76s), 1000ms);
  // From an hour up, the text shows hours and minutes.
  EXPECT_EQ(elapsed_text(2h + 5min), "2h 5m");
  // The digest is cut to its first 16 characters, the unset id leaves its line blank, and a
  // download without a local path says it is pending.
  EXPECT_EQ(row_hover_text(r), "big.iso\nid: \n100 B / 400 B\nsha256: ffffffffffffffff...\npath: remote workspace path pending");
  TransferRecord empty;
  empty.filename = "e";
  // With a size of zero there is nothing to divide by, so the status decides: 0 until the transfer
  // is done, then 1.
  EXPECT_EQ(transfer_fraction(empty), 0.0f);
  empty.status = TransferStatus::done();
  EXPECT_EQ(transfer_fraction(empty), 1.0f);
  EXPECT_EQ(ui::visual_order(row_label(empty, now)), "\u2191 e (sent to workspace)");
  // A right-to-left name reads in its own direction between the arrow and the status,
  // which stay where the interface puts them.
  empty.filename = "\u05D0\u05D1.txt";
  EXPECT_EQ(ui::visual_order(row_label(empty, now)), "\u2191 txt.\u05D1\u05D0 (sent to workspace)");
  EXPECT_EQ(row_text_changes_in(empty, now), std::nullopt);

  SharedTransferBoard b;
  // Pushed straight onto the list, so the drop from 40 to 32 seen below comes from taking the
  // snapshot.
  for (int i = 0; i < 40; ++i) b.board.notices.push_back("n" + std::to_string(i));
  for (int i = 0; i < 11; ++i) insert_transfer(b, live_record(std::to_string(i)));
  for (int i = 0; i < 20; ++i) b.board.audit_lines.push_back("a" + std::to_string(i));
  auto snap = take_drawer_snapshot(b);
  EXPECT_EQ(b.board.notices.size(), 32u);
  EXPECT_EQ(snap.newest_notice, "n39");
  // Of 11 records the snapshot shows eight and counts the other three as hidden. The newest stands
  // first, so the front is "10".
  EXPECT_EQ(snap.transfers.size(), 8u);
  EXPECT_EQ(snap.hidden, 3u);
  EXPECT_EQ(snap.transfers.front().transfer_id, "10");
  // Twelve of the 20 audit lines are shown, also newest first.
  EXPECT_EQ(snap.audit.size(), 12u);
  EXPECT_EQ(snap.audit.front(), "a19");
  dismiss_newest_notice(b);
  // Only the newest notice went, so the one before it takes its place.
  EXPECT_EQ(take_drawer_snapshot(b).newest_notice, "n38");
}

TEST(Drawer, OpenActions) {
  Scratch s;
  FakeOpener opener;
  // A returned text is the failure to show; nullopt means the opener was asked and took it.
  EXPECT_EQ(open_downloaded_file(opener, s.dir / "gone.pdf"),
            "Open failed: path does not exist: " + (s.dir / "gone.pdf").string());
  std::ofstream(s.dir / "doc.pdf") << "%PDF";
  EXPECT_EQ(open_downloaded_file(opener, s.dir / "doc.pdf"), std::nullopt);
  EXPECT_EQ(open_download_folder(opener, s.dir / "doc.pdf"), std::nullopt);
  // Opening the folder is asked with the file's path and hands the opener its parent. The missing
  // file never reached the opener.
  EXPECT_EQ(opener.opened(), (std::vector<fs::path>{s.dir / "doc.pdf", s.dir}));
  // A desktop entry can start a program, and this one is refused although it exists.
  std::ofstream(s.dir / "x.desktop") << "[Desktop Entry]";
  EXPECT_TRUE(open_downloaded_file(opener, s.dir / "x.desktop")->starts_with("Open failed: "));
}

}  // namespace
}  // namespace qm::native
