#pragma once
// The stand-in's side of channel 4 (file transfer), read and written with Boost.JSON so
// that the client's message code is checked by a separate implementation.
//
// Downloads: offer_download() offers a file to the welcomed client; once the client
// accepts, the chunks go out as the acks come back (a window of 8 in flight), then the
// completion. An offer can lie (wrong digest, declared size too small or too large),
// carry a hostile name, number its chunks out of order, stall part way or never complete.
// Uploads: every offer is accepted or rejected by the rules; chunks are acked and checked
// for their seq, and the completion for size and SHA-256; what arrived is kept
// (bytes too, unless `keep_bytes` is off) so tests can compare.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/workspace-sim/mux_server.hpp"

namespace qm::sim {

struct SimFileRules {
  // Uploads whose file name ends with one of these are rejected with `reject_reason`.
  std::vector<std::string> reject_suffixes;
  std::string reject_reason = "bad-filename";
  bool reject_all_uploads = false;
  bool keep_bytes = true;  // false: a finished upload's bytes are dropped once checked
  // Offer one small text file to every client that signs in (the demo).
  bool demo_download = false;
  // Set: also offer a file of this many bytes that stops half way (a download in flight).
  std::optional<std::uint64_t> stalled_download_bytes;
};

struct SimDownload {
  std::string transfer_id;
  std::string filename;
  std::vector<std::uint8_t> content;
  std::optional<std::uint64_t> declared_size;  // default: the content's length
  std::optional<std::string> sha256;           // default: the content's digest
  std::size_t chunk_bytes = 65536;
  bool swap_first_two_chunks = false;  // seq 1 goes out before seq 0
  bool send_complete = true;
  bool complete_success = true;
  std::optional<std::string> complete_reason;
  bool wait_for_accept = true;  // false: chunks and completion follow the offer at once
  // Set: only this many chunks go out, then nothing more (a download left in flight).
  std::optional<std::size_t> stall_after_chunks;
};

struct SimUpload {
  std::string transfer_id;
  std::string filename;
  std::uint64_t size = 0;
  std::string sha256;
  std::vector<std::uint8_t> bytes;  // when kept
  std::uint64_t received = 0;
  std::uint32_t next_seq = 0;
  bool rejected = false;
  bool completed = false;       // the client's completion arrived
  bool client_success = false;  // what the client's completion said
  std::optional<std::string> client_reason;
  std::string verdict;  // "ok", or the reason the stand-in sent back
};

// What the client answered to one download.
struct SimDownloadOutcome {
  bool accepted = false;
  std::optional<std::string> rejected;          // the reason
  std::vector<std::uint32_t> acked;             // seq numbers, in order
  std::optional<std::string> client_complete;  // a failed completion from the client: its reason
};

class SimFiles : public ChannelService, public std::enable_shared_from_this<SimFiles> {
 public:
  explicit SimFiles(SimFileRules rules = {});

  // Plugs the service into a multiplex listener's options (one of its channel services).
  void attach(MuxServerOptions& options);

  OutFrames on_frame(const MuxFrameRecord& frame) override;
  void on_sender(std::uint64_t connection, const FrameSender& send) override;
  // Channel 4 is accounted for here, not in the listener's received().
  bool recorded(std::uint8_t channel) const override;

  // A download made ready to offer: its digest, and for one that does not wait for the
  // acks every chunk message, written ahead. Preparing needs no lock, so a benchmark
  // prepares the next offer while the link still moves the last.
  class Prepared;
  static std::shared_ptr<Prepared> prepare_download(SimDownload download);
  // Offers to the most recently welcomed connection; false when there is none.
  bool offer_download(SimDownload download);
  bool offer_download(std::shared_ptr<Prepared> prepared);
  // A download that stalled goes on to its end; false when there is no such download.
  bool resume_download(const std::string& transfer_id);

  std::vector<SimUpload> uploads() const;
  std::optional<SimUpload> upload_named(const std::string& filename) const;
  std::map<std::string, SimDownloadOutcome> downloads() const;
  // Payloads on channel 4 that were not a readable file message.
  std::size_t unreadable() const;

  bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) const;

  static std::string sha256_hex(const std::vector<std::uint8_t>& bytes);
  static std::vector<std::uint8_t> demo_file();

 private:
  struct Outgoing {
    SimDownload d;
    std::size_t next_chunk = 0;                    // index into the chunk plan
    std::size_t in_flight = 0;
    std::vector<std::pair<std::uint32_t, std::size_t>> plan;  // (seq, offset)
    bool finished = false;
  };

  void handle(const std::vector<std::uint8_t>& payload, const FrameSender& reply);
  // call with mutex_ held
  void on_upload_chunk(const std::string& id, std::uint32_t seq, const std::vector<std::uint8_t>& piece,
                       const FrameSender& reply);
  void pump(Outgoing& o, const FrameSender& send);  // call with mutex_ held
  void notify();

  SimFileRules rules_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<FrameSender> last_sender_;
  std::map<std::string, Outgoing> outgoing_;
  std::map<std::string, SimDownloadOutcome> outcomes_;
  std::vector<SimUpload> uploads_;
  std::map<std::string, std::shared_ptr<void>> hashers_;  // per upload id, fed as chunks arrive
  std::size_t unreadable_ = 0;
};

}  // namespace qm::sim
