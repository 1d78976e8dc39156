// The inbound file handler driven message by message through its own queues, into a
// folder whose steps can be made to hang (FUSE): a transfer id offered again in every
// state of the download before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "client/core/files/file_msg.hpp"
#include "client/core/files/sha256.hpp"
#include "client/core/runtime/channel_ends.hpp"
#include "client/core/runtime/runtime.hpp"
#include "client/core/testing/eventually.hpp"
#include "client/native/files/download_temp_name.hpp"
#include "client/native/files/inbound_file_handler.hpp"
#include "client/native/testing/stalling_folder.hpp"
#include "client/native/testing/temp_dir.hpp"

namespace qm::native {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::testing::eventually;
using Folder = test::StallingFolder;

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

std::string digest_of(const std::vector<std::uint8_t>& bytes) {
  Sha256 h;
  h.update(bytes);
  return sha256_hex(h.finish());
}

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The handler on a runtime of its own, its queues in the test's hands, downloading into a
// FUSE folder. Limits are long: what is tested here is the order of events, not time.
struct HandlerRig {
  test::TempDir tmp;
  fs::path dir = fs::path(tmp.path()) / "downloads";
  std::unique_ptr<Folder> folder;
  std::shared_ptr<SharedTransferBoard> board = std::make_shared<SharedTransferBoard>();
  std::optional<rt::Runtime> runtime{std::in_place};
  rt::Sender<MuxPayload> in;
  std::thread reader;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<FileMsg> answers;

  std::optional<rt::Receiver<MuxPayload>> unread;  // the answers, when the workspace never reads them

  explicit HandlerRig(bool read_answers = true) {
    fs::create_directories(dir);
    folder = std::make_unique<Folder>(dir.string());
    board->board.downloads_dir = dir;
    auto [in_tx, in_rx] = rt::make_channel<MuxPayload>(32);
    auto [out_tx, out_rx] = rt::make_channel<MuxPayload>(32);
    in = std::move(in_tx);
    Abilities abilities;
    abilities.file_download = true;
    InboundFileOptions options;
    options.disk_limit = 60s;
    options.stall_hold = 60s;
    start_inbound_file_handler(runtime->handle(), board, std::move(out_tx), abilities, std::move(in_rx), options);
    if (!read_answers) {
      unread.emplace(std::move(out_rx));
      return;
    }
    reader = std::thread([this, rx = std::move(out_rx)] {
      while (auto p = rx.blocking_recv()) {
        auto m = deserialize_file_msg(*p);
        std::lock_guard<std::mutex> lock(mutex);
        if (m.ok()) answers.push_back(std::move(*m));
        changed.notify_all();
      }
    });
  }
  ~HandlerRig() {
    in.reset();  // the handler ends and drops its outbound queue
    if (folder) {
      for (auto step : {Folder::kCreate, Folder::kWrite, Folder::kClose, Folder::kRename}) folder->release(step);
    }
    unread.reset();
    if (reader.joinable()) reader.join();
    runtime.reset();
    folder.reset();
  }

  void send(const FileMsg& m) { ASSERT_TRUE(in.blocking_send(serialize_file_msg(m)).ok()); }
  void offer(const std::string& id, const std::vector<std::uint8_t>& content) {
    send(OfferDownload{id, "x.bin", content.size(), digest_of(content)});
  }
  void chunks(const std::string& id, const std::vector<std::uint8_t>& content, std::size_t from_seq = 0) {
    for (std::size_t off = from_seq * 65536, seq = from_seq; off < content.size(); off += 65536, ++seq) {
      const std::size_t n = std::min<std::size_t>(65536, content.size() - off);
      send(Chunk{id, static_cast<std::uint32_t>(seq), std::vector<std::uint8_t>(content.begin() + off, content.begin() + off + n)});
    }
  }
  std::size_t count(const std::function<bool(const FileMsg&)>& f) {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<std::size_t>(std::count_if(answers.begin(), answers.end(), f));
  }
  std::size_t accepts() {
    return count([](const FileMsg& m) { return std::holds_alternative<Accept>(m); });
  }
  std::size_t acks() {
    return count([](const FileMsg& m) { return std::holds_alternative<Ack>(m); });
  }
  // The records with the id, newest first.
  std::vector<TransferRecord> records(const std::string& id) {
    std::lock_guard<std::mutex> lock(board->mutex);
    std::vector<TransferRecord> out;
    for (const auto& r : board->board.transfers) {
      if (r.transfer_id == id) out.push_back(r);
    }
    return out;
  }
  bool settled(const std::string& id, std::size_t n) {
    auto rs = records(id);
    if (rs.size() != n) return false;
    return std::none_of(rs.begin(), rs.end(), [](const TransferRecord& r) { return r.status.live(); });
  }
};

// A download the workspace offers again under the same id: one still arriving is
// replaced (its bytes and file go, its own record says so); one the workspace already
// completed is saved all the same, into its own record, while the new one arrives.
TEST(InboundFileHandler, ATransferIdOfferedAgainReplacesTheDownloadOrLetsACompletedOneFinish) {
  enum class Old { Offered, Receiving, Completed, Saved };
  struct Case {
    std::string what;
    unsigned stall;  // Folder::Step bits held while the id is offered again
    Old old;
    bool old_kept;  // its file is saved and its record Done
  };
  const std::vector<Case> cases = {
      {"just offered, its file being created", Folder::kCreate, Old::Offered, false},
      {"just offered, accepted", 0, Old::Offered, false},
      {"receiving", 0, Old::Receiving, false},
      {"receiving, its write hung", Folder::kWrite, Old::Receiving, false},
      {"completed, its write still hung", Folder::kWrite, Old::Completed, true},
      {"completed, its file being closed", Folder::kClose, Old::Completed, true},
      {"completed, being moved into place", Folder::kRename, Old::Completed, true},
      {"completed and saved", 0, Old::Saved, true},
  };
  const std::string duplicate = "This transfer was already in progress. Try again.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HandlerRig rig;
    ASSERT_TRUE(rig.folder->mounted()) << rig.folder->error();
    const auto first = random_bytes(5 * 65536 + 7, 1);
    const auto second = random_bytes(3 * 65536 + 3, 2);
    if (c.stall != 0) rig.folder->stall(static_cast<Folder::Step>(c.stall));
    rig.offer("x", first);
    if (c.stall != Folder::kCreate) ASSERT_TRUE(eventually([&] { return rig.accepts() == 1; }, 30s));
    if (c.old == Old::Receiving) {
      rig.send(Chunk{"x", 0, std::vector<std::uint8_t>(first.begin(), first.begin() + 65536)});
      if (c.stall == 0) ASSERT_TRUE(eventually([&] { return rig.acks() == 1; }, 30s));
    } else if (c.old == Old::Completed || c.old == Old::Saved) {
      rig.chunks("x", first);
      rig.send(Complete{"x", true, std::nullopt});
      if (c.old == Old::Saved) ASSERT_TRUE(eventually([&] { return rig.settled("x", 1); }, 30s));
    }
    if (c.stall != 0) ASSERT_TRUE(rig.folder->wait_until([](const auto& s) { return s.waiting >= 1; }, 30s));

    rig.offer("x", second);
    const std::size_t accepted_before = c.stall == Folder::kCreate ? 0 : 1;
    if (c.stall != 0) {
      // The new offer's record stands at the front before the folder answers again.
      ASSERT_TRUE(eventually([&] { return rig.records("x").size() == 2; }, 30s));
      rig.folder->release(static_cast<Folder::Step>(c.stall));
    }
    ASSERT_TRUE(eventually([&] { return rig.accepts() == accepted_before + 1; }, 30s));
    rig.chunks("x", second);
    rig.send(Complete{"x", true, std::nullopt});
    ASSERT_TRUE(eventually([&] { return rig.settled("x", 2); }, 30s));

    const auto rs = rig.records("x");
    ASSERT_EQ(rs[0].status, TransferStatus::done()) << rs[0].status.failure;
    ASSERT_TRUE(rs[0].local_path.has_value());
    EXPECT_EQ(read_file(*rs[0].local_path), second);
    std::size_t files_expected = 1;
    if (c.old_kept) {
      ASSERT_EQ(rs[1].status, TransferStatus::done()) << rs[1].status.failure;
      ASSERT_TRUE(rs[1].local_path.has_value());
      EXPECT_EQ(read_file(*rs[1].local_path), first);
      EXPECT_EQ(rs[1].bytes_done, first.size());
      files_expected = 2;
    } else {
      EXPECT_EQ(rs[1].status, TransferStatus::failed(duplicate));
      EXPECT_FALSE(rs[1].local_path.has_value());
    }
    // Nothing else stays: no temporary file of the replaced download.
    EXPECT_TRUE(rig.folder->wait_until(
        [&](const auto& s) {
          return s.files.size() == files_expected &&
                 std::none_of(s.files.begin(), s.files.end(), [](const auto& f) { return is_download_temp_name(f.first); });
        },
        30s))
        << rig.folder->names().size();
    // Every offer the handler took on was accepted once.
    EXPECT_EQ(rig.accepts(), accepted_before + 1);
  }
}

// A workspace that offers and never reads the answers holds the handler (and, behind its
// queue, the link, whose own limits end a dead one), never the client's memory: once the
// answers' queue is full the handler takes no more, and when the link goes every open
// download's file goes with it.
TEST(InboundFileHandler, AWorkspaceThatNeverReadsTheAnswersHoldsTheHandlerNotMemory) {
  HandlerRig rig(false);
  ASSERT_TRUE(rig.folder->mounted()) << rig.folder->error();
  std::size_t taken = 0;
  auto full_for = [&](std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      const std::vector<std::uint8_t> content(10, 1);
      auto sent = rig.in.try_send(serialize_file_msg(OfferDownload{"o" + std::to_string(taken), "o.bin", 10, digest_of(content)}));
      if (sent.ok()) {
        ++taken;
        return false;
      }
      std::this_thread::sleep_for(1ms);
    }
    return true;
  };
  ASSERT_TRUE(eventually([&] { return full_for(500ms); }, 30s));
  // What it took waits in the answers' queue (32) and its own (32), as the accept each
  // open download waits to send (64 at most), read and waiting for the handler, and one
  // in the hand of each of the reader and the handler.
  EXPECT_LE(taken, 32u + 32u + kMaxOpenDownloads + kInboundReadAhead + 2);
  EXPECT_TRUE(full_for(500ms));
  // The link goes: the open downloads go, and their files.
  rig.unread.reset();
  rig.in.reset();
  EXPECT_TRUE(rig.folder->wait_until([](const auto& s) { return s.files.empty(); }, 30s)) << rig.folder->names().size();
}

}  // namespace
}  // namespace qm::native
