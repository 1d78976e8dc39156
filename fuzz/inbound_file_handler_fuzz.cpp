// Drives the inbound file handler with a run of channel-4 messages made from the input:
// offers (repeated ids among them), chunks that fit or do not, completions, unreadable
// payloads and answers about uploads, into a private folder, on a runtime of its own with
// its queues in memory. Whatever comes, the handler never crashes, every id it was
// offered hears an answer, it ends when its queue closes, and it leaves no temporary file
// behind.

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "client/core/files/file_msg.hpp"
#include "client/core/files/sha256.hpp"
#include "client/core/runtime/channel_ends.hpp"
#include "client/core/runtime/runtime.hpp"
#include "client/native/files/download_temp_name.hpp"
#include "client/native/files/inbound_file_handler.hpp"

namespace {

namespace fs = std::filesystem;

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t next() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

// What the fuzzer's workspace offered last under an id.
struct Offered {
  std::vector<std::uint8_t> content;
  std::size_t sent = 0;
  std::uint32_t seq = 0;
};

std::string digest_of(const std::vector<std::uint8_t>& bytes) {
  qm::Sha256 h;
  h.update(bytes);
  return qm::sha256_hex(h.finish());
}

qm::rt::Runtime& runtime() {
  static auto* r = new qm::rt::Runtime();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string templ = (fs::temp_directory_path() / "qm-fuzz-files-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return 0;
  const fs::path dir = templ;
  auto board = std::make_shared<qm::SharedTransferBoard>();
  board->board.downloads_dir = dir;
  auto [in_tx, in_rx] = qm::rt::make_channel<qm::MuxPayload>(32);
  auto [out_tx, out_rx] = qm::rt::make_channel<qm::MuxPayload>(32);
  Reader r{data, size};
  qm::Abilities abilities;
  abilities.file_download = (r.next() & 7) != 0;
  qm::native::InboundFileOptions options;
  options.max_open_downloads = 1 + r.next() % 8;
  qm::native::start_inbound_file_handler(runtime().handle(), board, std::move(out_tx), abilities, std::move(in_rx),
                                         options);

  std::map<std::string, Offered> offered;
  std::set<std::string> answered;
  auto collect = [&](const qm::MuxPayload& p) {
    auto m = qm::deserialize_file_msg(p);
    if (!m) std::abort();  // the handler writes only what reads back
    if (const auto* a = std::get_if<qm::Accept>(&*m)) answered.insert(a->transfer_id);
    if (const auto* j = std::get_if<qm::Reject>(&*m)) answered.insert(j->transfer_id);
    if (const auto* c = std::get_if<qm::Complete>(&*m)) answered.insert(c->transfer_id);
  };
  auto send = [&](const qm::FileMsg& m) {
    // The answers are read as they come, as the workspace would.
    while (auto early = out_rx.try_recv()) collect(*early);
    (void)in_tx.blocking_send(qm::serialize_file_msg(m));
  };
  for (int op = 0; op < 64 && r.n > 0; ++op) {
    const std::string id = "t" + std::to_string(r.next() % 4);
    switch (r.next() % 8) {
      case 0: {  // an offer, perhaps of an id already in progress
        Offered o;
        o.content.resize(r.next() * 37u);
        for (auto& b : o.content) b = static_cast<std::uint8_t>(b * 131u + o.content.size());
        const std::uint8_t lie = r.next();
        std::string digest = digest_of(o.content);
        if (lie % 5 == 0) digest[0] = digest[0] == 'a' ? 'b' : 'a';
        const std::uint64_t declared = lie % 7 == 0 ? o.content.size() / 2 : o.content.size();
        send(qm::OfferDownload{id, "f" + std::to_string(lie % 3) + ".bin", declared, digest});
        offered[id] = std::move(o);
        break;
      }
      case 1: {  // the next piece of what was offered
        auto it = offered.find(id);
        if (it == offered.end()) {
          send(qm::Chunk{id, 0, {}});
          break;
        }
        Offered& o = it->second;
        const std::size_t n = std::min<std::size_t>(1 + r.next() * 16u, o.content.size() - o.sent);
        std::vector<std::uint8_t> piece(o.content.begin() + static_cast<std::ptrdiff_t>(o.sent),
                                        o.content.begin() + static_cast<std::ptrdiff_t>(o.sent + n));
        o.sent += n;
        send(qm::Chunk{id, o.seq++, std::move(piece)});
        break;
      }
      case 2:  // bytes of no one's file
        send(qm::Chunk{id, r.next(), std::vector<std::uint8_t>(r.next(), r.next())});
        break;
      // A completion may end a download before it was answered: the workspace is told
      // nothing more of it.
      case 3:
        send(qm::Complete{id, true, std::nullopt});
        offered.erase(id);
        break;
      case 4:
        send(qm::Complete{id, false, r.next() % 2 ? std::optional<std::string>("write-failed") : std::nullopt});
        offered.erase(id);
        break;
      case 5: {  // not a message at all
        qm::MuxPayload junk(r.next() % 16);
        for (auto& b : junk) b = r.next();
        (void)in_tx.blocking_send(std::move(junk));
        break;
      }
      case 6:
        send(qm::Ack{id, r.next()});
        send(qm::Reject{id, "bad-filename"});
        break;
      default:
        send(qm::OfferUpload{id, "up.bin", r.next(), std::string(64, '0')});
        offered.erase(id);
        answered.erase(id);
        break;
    }
  }
  // Every offer still standing is answered while the session lasts.
  auto unanswered = [&] {
    for (const auto& [id, o] : offered) {
      if (answered.count(id) == 0) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (unanswered()) {
    auto p = out_rx.blocking_recv_for(std::chrono::milliseconds(100));
    if (p.ok()) collect(*p);
    if (std::chrono::steady_clock::now() > deadline) std::abort();  // an offer went unanswered
  }
  in_tx.reset();
  // The handler ends once its queue has closed and its downloads' files are gone; then it
  // drops its side of the outbound queue.
  for (;;) {
    auto p = out_rx.blocking_recv_for(std::chrono::seconds(30));
    if (p.ok()) {
      collect(*p);
      continue;
    }
    if (p.error() == qm::rt::RecvError::Timeout) std::abort();  // the handler never ended
    break;
  }
  for (const auto& e : fs::directory_iterator(dir)) {
    if (qm::native::is_download_temp_name(e.path().filename().string())) std::abort();  // a file stayed open
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
