/*
 * Plays the workspace's side of file transfers, which run as JSON messages on channel 4. Incoming
 * payloads reach handle() through on_frame(); it checks uploads chunk by chunk, records how the
 * client answers downloads, and hands its replies to the function it was given. Downloads are
 * planned before the lock is taken, then offered over the sender of the latest connection, and
 * pump() moves them on, paced by the client's acks where the transfer asks for that. One mutex
 * guards the uploads, hashers, outgoing transfers and outcomes, and waiting callers are woken
 * through a condition variable.
 */
#include "server/workspace-sim/sim_files.hpp"
#include "server/workspace-sim/sim_wait.hpp"

#include <openssl/evp.h>

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

namespace qm::sim {

namespace bjson = boost::json;

namespace {

// How many chunks may be unacknowledged at once in a download that waits for the client.
constexpr std::size_t kWindow = 8;

std::vector<std::uint8_t> to_bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> msg(const bjson::object& o) { return to_bytes(bjson::serialize(o)); }

// Writes the message by hand: id "a", seq 0 and the bytes 7 and 255 give
// {"kind":"chunk","transfer_id":"a","seq":0,"data":[7,255]}. The id still goes through the
// serializer, which quotes and escapes it.
std::vector<std::uint8_t> chunk_msg(const std::string& id, std::uint32_t seq, const std::uint8_t* data, std::size_t n) {
  const std::string head = R"({"kind":"chunk","transfer_id":)" + bjson::serialize(bjson::value(id)) + R"(,"seq":)" +
                           std::to_string(seq) + R"(,"data":[)";
  // Each byte's digits and a comma, from a table, into a buffer sized once: a string per
  // byte, or a branch per digit, made the stand-in's sending, not the client's
  // receiving, the pace of a download.
  struct Digits {
    char text[4];
    unsigned len;
  };
  static const std::array<Digits, 256> kDigits = [] {
    std::array<Digits, 256> t{};
    for (unsigned v = 0; v < 256; ++v) {
      // The padding makes each entry at least four characters: 7 is stored as "7,,," with length
      // 2, 255 as "255," with length 4.
      const std::string d = std::to_string(v) + ",,,";
      std::memcpy(t[v].text, d.data(), 4);
      t[v].len = static_cast<unsigned>(std::to_string(v).size()) + 1;
    }
    return t;
  }();
  // Four bytes per value is the most a number and its comma take; the extra four leave room for
  // the closing brackets, also when there is no data.
  std::vector<std::uint8_t> out(head.size() + n * 4 + 4);
  std::memcpy(out.data(), head.data(), head.size());
  std::uint8_t* o = out.data() + head.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Copies four bytes whatever the length and advances only by the used part, so the next entry
    // overwrites the surplus commas.
    std::memcpy(o, kDigits[data[i]].text, 4);
    o += kDigits[data[i]].len;
  }
  if (n != 0) --o;  // the last comma
  *o++ = ']';
  *o++ = '}';
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

// Reads one channel-4 payload. An upload chunk holds 64K numbers, and a fresh parse per
// frame made the stand-in grow a new value stack and array each time, on fresh pages:
// that, not the client, set the pace of uploads. So each thread keeps one parser (its
// stack stays grown) and builds the value in one buffer that the next frame reuses; the
// value must be gone before the same thread reads the next payload.
[[gnu::noinline]] bjson::value read_payload(const std::vector<std::uint8_t>& payload, boost::system::error_code& ec) {
  // 4 MiB for one parsed value. When a value needs more, the resource takes further blocks from
  // the heap, so this is no limit on the payload.
  constexpr std::size_t kArena = 4u << 20;
  thread_local std::unique_ptr<unsigned char[]> arena(new unsigned char[kArena]);
  thread_local bjson::monotonic_resource values(arena.get(), kArena);
  thread_local bjson::parser parser;
  // Frees the previous payload's value in one go, so it must come before the parser is pointed at
  // the same memory again.
  values.release();
  parser.reset(bjson::storage_ptr(&values));
  parser.write(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()), ec);
  if (ec) return nullptr;
  return parser.release();
}

// A chunk in the compact form the client writes, read without building a JSON value: the
// general reader took 2 ms for each 64 KiB chunk, which made the stand-in, not the
// client, the pace of an upload. Anything else (blanks, escapes, a number that is not a
// byte) goes to the general reader, which reads those the same way it always did.
struct PlainChunk {
  std::string transfer_id;
  std::uint32_t seq = 0;
  std::vector<std::uint8_t> data;
};

// Accepts only the exact text layout checked below, keys in this order and no blanks. An empty
// result changes no state, so the caller can hand the same payload to the general reader.
std::optional<PlainChunk> read_plain_chunk(const std::vector<std::uint8_t>& payload) {
  const char* p = reinterpret_cast<const char*>(payload.data());
  const char* const end = p + payload.size();
  // Moves the read position only on a full match; the length is compared first, so a short payload
  // is never read past its end.
  auto literal = [&](std::string_view lit) {
    if (static_cast<std::size_t>(end - p) < lit.size() || std::memcmp(p, lit.data(), lit.size()) != 0) return false;
    p += lit.size();
    return true;
  };
  PlainChunk c;
  if (!literal(R"({"kind":"chunk","transfer_id":")")) return std::nullopt;
  const char* const id = p;
  while (p != end && *p != '"') {
    // Printable ASCII without a backslash needs no unescaping, so the bytes between the quotes are
    // the id itself.
    if (*p < 0x20 || *p > 0x7e || *p == '\\') return std::nullopt;
    ++p;
  }
  c.transfer_id.assign(id, p);
  // Starts with the quote that ends the id, so an id cut off by the end of the payload fails here.
  if (!literal(R"(","seq":)")) return std::nullopt;
  const char* const digits = p;
  std::uint64_t seq = 0;
  while (p != end && *p >= '0' && *p <= '9' && p - digits < 11) seq = seq * 10 + static_cast<unsigned>(*p++ - '0');
  // The loop takes up to eleven digits so that a number that is too long shows as such, while 64
  // bits still hold it. 4294967295 passes, 4294967296 does not, and neither does "01", which is
  // not valid JSON.
  if (p == digits || p - digits > 10 || (*digits == '0' && p - digits > 1) || seq > 0xffffffffu) return std::nullopt;
  c.seq = static_cast<std::uint32_t>(seq);
  if (!literal(R"(,"data":[)")) return std::nullopt;
  // A value takes at least two characters, a digit and a separator, so half of what is left is
  // enough room and the vector does not grow in the loop.
  c.data.reserve(static_cast<std::size_t>(end - p) / 2);
  if (p != end && *p == ']') {
    ++p;
  } else {
    for (;;) {
      unsigned v = 0, n = 0;
      for (; p != end && *p >= '0' && *p <= '9' && n < 4; ++p, ++n) v = v * 10 + static_cast<unsigned>(*p - '0');
      // A fourth digit is read only to be refused here. 255 passes; 256, "07" and a missing
      // number, as after the comma in "[1,]", do not.
      if (n == 0 || n > 3 || v > 255 || (n > 1 && p[-static_cast<int>(n)] == '0')) return std::nullopt;
      c.data.push_back(static_cast<std::uint8_t>(v));
      if (p == end) return std::nullopt;
      if (*p++ == ']') break;
      if (p[-1] != ',') return std::nullopt;
    }
  }
  // Nothing may follow the closing brace, not even a blank.
  if (!literal("}") || p != end) return std::nullopt;
  return c;
}

// The result points into the object and is valid only as long as that is; null covers both a
// missing key and a value of another type.
const bjson::string* str(const bjson::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// No hasher means that no chunk was taken, so the digest is that of empty input, which lets a
// zero-byte upload match. Finishing uses the context up: it can take no more data afterwards.
std::string digest_of(std::shared_ptr<void>& h) {
  if (!h) return SimFiles::sha256_hex({});
  unsigned char d[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(h.get()), d, &n);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

}  // namespace

SimFiles::SimFiles(SimFileRules rules) : rules_(std::move(rules)) {}

std::string SimFiles::sha256_hex(const std::vector<std::uint8_t>& bytes) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

std::vector<std::uint8_t> SimFiles::demo_file() {
  return to_bytes("Welcome to your Quillmarsh workspace.\nThis file came from the workspace over the file channel.\n");
}

// shared_from_this() requires that this object is already owned by a shared_ptr; the options then
// share that ownership.
void SimFiles::attach(MuxServerOptions& options) { options.channel_services.push_back(shared_from_this()); }

bool SimFiles::recorded(std::uint8_t channel) const { return channel != 4; }

OutFrames SimFiles::on_frame(const MuxFrameRecord& frame) {
  OutFrames out;
  if (frame.channel != 4) return out;
  // Replies are collected and returned instead of being sent from here. That includes the download
  // chunks an accept or ack sets free, as pump() gets this same function.
  handle(frame.payload, [&out](std::uint8_t channel, std::vector<std::uint8_t> payload) {
    out.emplace_back(channel, std::move(payload));
  });
  return out;
}

void SimFiles::on_sender(std::uint64_t /*connection*/, const FrameSender& send) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The newest connection replaces the one before, so later offers go to it.
    last_sender_ = send;
  }
  notify();
  if (rules_.demo_download || rules_.stalled_download_bytes) {
    // The client starts its file service once the remote desktop is up; the offer waits
    // for that rather than filling the link's queue before anyone reads it.
    std::thread([weak = weak_from_this(), demo = rules_.demo_download, stalled = rules_.stalled_download_bytes] {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      auto s = weak.lock();
      if (!s) return;
      // Transfers are kept by id, so the clock value gives the offers of a new connection entries
      // of their own.
      const std::string stamp = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
      if (demo) {
        SimDownload d;
        d.transfer_id = "demo-" + stamp;
        d.filename = "welcome-to-quillmarsh.txt";
        d.content = demo_file();
        s->offer_download(std::move(d));
      }
      if (stalled) {
        SimDownload d;
        d.transfer_id = "stalled-" + stamp;
        d.filename = "stalled-download.bin";
        d.content.assign(*stalled, 0x5a);
        // Stops about halfway: content of exactly ten chunks gives (10 + 1) / 2 = 5, and a single
        // short chunk gives 0, so that only the offer goes out.
        d.stall_after_chunks = (d.content.size() / d.chunk_bytes + 1) / 2;
        s->offer_download(std::move(d));
      }
    }).detach();
  }
}

// Everything about a download that can be worked out without the lock, passed from
// prepare_download() to offer_download().
class SimFiles::Prepared {
 public:
  Outgoing o;
  std::string digest;
  std::uint64_t size = 0;
  std::vector<std::vector<std::uint8_t>> written;  // the chunk messages, when streamed
};

std::shared_ptr<SimFiles::Prepared> SimFiles::prepare_download(SimDownload d) {
  auto p = std::make_shared<Prepared>();
  Outgoing& o = p->o;
  o.d = std::move(d);
  // A given digest or size goes into the offer in place of the real one, so an offer can disagree
  // with its content.
  p->digest = o.d.sha256.value_or(sha256_hex(o.d.content));
  p->size = o.d.declared_size.value_or(o.d.content.size());
  // Pairs each sequence number with its offset: ten bytes in chunks of four give (0, 0), (1, 4)
  // and (2, 8). Empty content gives an empty plan. chunk_bytes must not be zero, or the offset
  // would never advance.
  for (std::size_t off = 0, seq = 0; off < o.d.content.size(); off += o.d.chunk_bytes, ++seq) {
    o.plan.emplace_back(static_cast<std::uint32_t>(seq), off);
  }
  // Each pair keeps its own number and offset, so chunk 1 goes out ahead of chunk 0 with its data
  // intact.
  if (o.d.swap_first_two_chunks && o.plan.size() >= 2) std::swap(o.plan[0], o.plan[1]);
  // A download that does not wait for the acks has its chunks written before the lock is
  // taken: while a large file is written, the stand-in goes on reading the client's
  // answers and its link goes on moving, as a real workspace's would.
  if (!o.d.wait_for_accept) {
    const std::size_t last = std::min(o.plan.size(), o.d.stall_after_chunks.value_or(o.plan.size()));
    p->written.reserve(last);
    for (std::size_t i = 0; i < last; ++i) {
      const auto [seq, off] = o.plan[i];
      p->written.push_back(chunk_msg(o.d.transfer_id, seq, o.d.content.data() + off,
                                     std::min(o.d.chunk_bytes, o.d.content.size() - off)));
    }
  }
  return p;
}

bool SimFiles::offer_download(SimDownload d) { return offer_download(prepare_download(std::move(d))); }

// Returns false when no connection has given a sender yet. The lock is held while sending, so the
// offer and the chunks written beforehand go out with no other download's messages between them.
bool SimFiles::offer_download(std::shared_ptr<Prepared> p) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!last_sender_) return false;
  const FrameSender& send = *last_sender_;
  Outgoing& o = p->o;
  bjson::object offer{{"kind", "offer-download"},
                      {"transfer_id", o.d.transfer_id},
                      {"filename", o.d.filename},
                      {"size", p->size},
                      {"sha256", p->digest}};
  send(4, msg(offer));
  // Copied because the transfer it belongs to is moved into the map just below.
  const std::string id = o.d.transfer_id;
  outcomes_[id] = SimDownloadOutcome{};
  // Offering an id again replaces the earlier transfer, and its outcome was reset above.
  auto& slot = outgoing_[id] = std::move(o);
  if (!slot.d.wait_for_accept) {
    for (auto& m : p->written) send(4, std::move(m));
    // Marks the prepared chunks as sent, so the call to pump() does not repeat them and only
    // closes the transfer, unless it is to stall. A transfer that waits gets no chunk here;
    // handle() starts it on the client's accept.
    slot.next_chunk = slot.in_flight = p->written.size();
    pump(slot, send);
  }
  return true;
}

// Lifts the stall and sends what is left, still within the window if the transfer waits for acks.
// A transfer that has already finished also returns true, but sends nothing.
bool SimFiles::resume_download(const std::string& transfer_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = outgoing_.find(transfer_id);
  if (!last_sender_ || it == outgoing_.end()) return false;
  it->second.d.stall_after_chunks.reset();
  pump(it->second, *last_sender_);
  return true;
}

// Call with the mutex held. Sends as far as the stall point and the window allow, and can be
// called again at any time, since next_chunk remembers the place.
void SimFiles::pump(Outgoing& o, const FrameSender& send) {
  const std::size_t last = std::min(o.plan.size(), o.d.stall_after_chunks.value_or(o.plan.size()));
  // With twenty chunks and a waiting client, 0 to 7 go out at once; each ack then makes room for
  // one more. Without waiting the window does not apply.
  while (o.next_chunk < last && (o.in_flight < kWindow || !o.d.wait_for_accept)) {
    const auto [seq, off] = o.plan[o.next_chunk++];
    const std::size_t n = std::min(o.d.chunk_bytes, o.d.content.size() - off);
    send(4, chunk_msg(o.d.transfer_id, seq, o.d.content.data() + off, n));
    ++o.in_flight;
  }
  // A stalled transfer stays short of the plan's end and so sends no complete. An empty file has
  // nothing to send and gets here on the first call.
  if (o.next_chunk == o.plan.size() && !o.finished) {
    o.finished = true;
    if (o.d.send_complete) {
      bjson::object c{{"kind", "complete"}, {"transfer_id", o.d.transfer_id}, {"success", o.d.complete_success}};
      if (o.d.complete_reason) c["reason"] = *o.d.complete_reason;
      send(4, msg(c));
    }
    // Everything is sent: the file's bytes need not stay (a benchmark offers 256 MiB).
    std::vector<std::uint8_t>().swap(o.d.content);
  }
}

// Call with the mutex held; both the quick reader and the general one end here, so an upload is
// judged the same way for either.
void SimFiles::on_upload_chunk(const std::string& id, std::uint32_t s, const std::vector<std::uint8_t>& piece,
                               const FrameSender& reply) {
  auto answer = [&](bjson::object m) { reply(4, msg(m)); };
  SimUpload* u = nullptr;
  // Searched from the newest, so that an id offered twice means the latest offer.
  for (auto it = uploads_.rbegin(); it != uploads_.rend() && u == nullptr; ++it) {
    if (it->transfer_id == id) u = &*it;
  }
  // Chunks for an unknown, refused or already judged upload are dropped without an answer, so a
  // failure is reported once and not for each chunk still on its way.
  if (u == nullptr || u->rejected || !u->verdict.empty()) return;
  // Chunks must come in order without gaps: after 0 and 1, a 3 or a second 1 ends the upload.
  if (s != u->next_seq) {
    u->verdict = "seq-gap";
    answer({{"kind", "complete"}, {"transfer_id", id}, {"success", false}, {"reason", "seq-gap"}});
    return;
  }
  ++u->next_seq;
  u->received += piece.size();
  // Checked before hashing and storing: with 8 of 10 bytes received, a piece of 4 makes 12 and is
  // refused, and none of it is kept.
  if (u->received > u->size) {
    u->verdict = "size-overflow";
    answer({{"kind", "complete"}, {"transfer_id", id}, {"success", false}, {"reason", "size-overflow"}});
    return;
  }
  // The first piece taken creates the hasher. Hashing as the data arrives means the digest can be
  // checked even when the bytes are not kept.
  auto& h = hashers_[id];
  if (!h) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    h = std::shared_ptr<void>(md, [](void* p) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(p)); });
  }
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(h.get()), piece.data(), piece.size());
  if (rules_.keep_bytes) u->bytes.insert(u->bytes.end(), piece.begin(), piece.end());
  // Sent only after the piece is counted and hashed, so an ack means that it was taken.
  answer({{"kind", "ack"}, {"transfer_id", id}, {"seq", s}});
}

void SimFiles::handle(const std::vector<std::uint8_t>& payload, const FrameSender& reply) {
  // Parsing happens before the lock is taken, so a large chunk does not hold up other threads.
  if (auto chunk = read_plain_chunk(payload)) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_upload_chunk(chunk->transfer_id, chunk->seq, chunk->data, reply);
    return;
  }
  boost::system::error_code ec;
  bjson::value v = read_payload(payload, ec);
  std::unique_lock<std::mutex> lock(mutex_);
  // A message needs at least a kind and an id, both strings; without them it is only counted as
  // unreadable.
  if (ec || !v.is_object() || !str(v.as_object(), "kind") || !str(v.as_object(), "transfer_id")) {
    ++unreadable_;
    lock.unlock();
    notify();
    return;
  }
  const bjson::object& o = v.as_object();
  const std::string kind(*str(o, "kind"));
  const std::string id(*str(o, "transfer_id"));
  auto find_upload = [&]() -> SimUpload* {
    for (auto it = uploads_.rbegin(); it != uploads_.rend(); ++it) {
      if (it->transfer_id == id) return &*it;
    }
    return nullptr;
  };
  auto answer = [&](bjson::object m) { reply(4, msg(m)); };

  if (kind == "offer-upload") {
    SimUpload u;
    u.transfer_id = id;
    if (auto* f = str(o, "filename")) u.filename = std::string(*f);
    if (const auto* s = o.if_contains("size"); s && s->is_number()) u.size = s->to_number<std::uint64_t>();
    if (auto* h = str(o, "sha256")) u.sha256 = std::string(*h);
    bool reject = rules_.reject_all_uploads;
    for (const auto& suffix : rules_.reject_suffixes) reject = reject || u.filename.ends_with(suffix);
    if (reject) {
      u.rejected = true;
      // The reason doubles as the verdict of a refused upload, which is recorded below like an
      // accepted one.
      u.verdict = rules_.reject_reason;
      answer({{"kind", "reject"}, {"transfer_id", id}, {"reason", rules_.reject_reason}});
    } else {
      answer({{"kind", "accept"}, {"transfer_id", id}});
    }
    uploads_.push_back(std::move(u));
  } else if (kind == "chunk") {
    const auto* seq = o.if_contains("seq");
    const auto* data = o.if_contains("data");
    SimUpload* u = find_upload();
    if (u != nullptr && !u->rejected && u->verdict.empty() && seq && seq->is_number() && data && data->is_array()) {
      const auto s = seq->to_number<std::uint32_t>();
      const auto& arr = data->as_array();
      // The items are read as numbers only where the chunk is taken.
      std::vector<std::uint8_t> piece(arr.size());
      // Made only when the chunk will be taken. Otherwise the piece stays all zeros at the right
      // length, which is enough for on_upload_chunk() to find the gap or the overflow.
      if (s == u->next_seq && u->received + arr.size() <= u->size) {
        for (std::size_t i = 0; i < arr.size(); ++i) piece[i] = static_cast<std::uint8_t>(arr[i].to_number<std::uint32_t>());
      }
      on_upload_chunk(id, s, piece, reply);
    }
  } else if (kind == "complete") {
    // The same kind closes transfers in both directions: an id among the uploads is judged here,
    // and otherwise one known as a download has the client's reason noted.
    if (SimUpload* u = find_upload()) {
      u->completed = true;
      const auto* succ = o.if_contains("success");
      u->client_success = succ && succ->is_bool() && succ->as_bool();
      if (auto* r = str(o, "reason")) u->client_reason = std::string(*r);
      // The content is judged only if the client claims success and no earlier verdict stands, so
      // a "seq-gap" is not overwritten.
      if (u->client_success && u->verdict.empty() && !u->rejected) {
        // The size is compared first, so an upload cut short is reported as that and not as a
        // wrong digest.
        if (u->received != u->size) {
          u->verdict = "size-mismatch";
        } else if (digest_of(hashers_[id]) != u->sha256) {
          u->verdict = "sha256-mismatch";
        } else {
          u->verdict = "ok";
        }
        // Success is only recorded; the client hears back just when the check failed.
        if (u->verdict != "ok") {
          answer({{"kind", "complete"}, {"transfer_id", id}, {"success", false}, {"reason", u->verdict}});
        }
      }
      // The context may be finished by now, so a later upload under the same id has to start with
      // a new one.
      hashers_.erase(id);
    } else if (outcomes_.count(id) != 0) {
      const auto* r = o.if_contains("reason");
      outcomes_[id].client_complete = r && r->is_string() ? std::string(r->as_string()) : std::string();
    }
  } else if (kind == "accept" || kind == "reject" || kind == "ack") {
    auto out = outcomes_.find(id);
    if (out != outcomes_.end()) {
      if (kind == "accept") out->second.accepted = true;
      if (kind == "reject") out->second.rejected = str(o, "reason") ? std::string(*str(o, "reason")) : std::string();
      if (kind == "ack") {
        const auto* s = o.if_contains("seq");
        if (s && s->is_number()) out->second.acked.push_back(s->to_number<std::uint32_t>());
      }
      auto og = outgoing_.find(id);
      // Only transfers that wait are driven by the client's answers; for the others these are just
      // recorded.
      if (og != outgoing_.end() && og->second.d.wait_for_accept) {
        if (kind == "accept") pump(og->second, reply);
        if (kind == "ack") {
          // The guard keeps an ack too many from wrapping the count below zero, which would shut
          // the window.
          if (og->second.in_flight > 0) --og->second.in_flight;
          pump(og->second, reply);
        }
        // Drops the transfer with its content; the recorded outcome stays for downloads() to
        // report.
        if (kind == "reject") outgoing_.erase(og);
      }
    }
  } else {
    ++unreadable_;
  }
  // Released before waking, so that a woken thread can take the mutex straight away.
  lock.unlock();
  notify();
}

std::vector<SimUpload> SimFiles::uploads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return uploads_;
}

// Takes the newest upload of that name and returns a copy, which later chunks do not change.
std::optional<SimUpload> SimFiles::upload_named(const std::string& filename) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = uploads_.rbegin(); it != uploads_.rend(); ++it) {
    if (it->filename == filename) return *it;
  }
  return std::nullopt;
}

std::map<std::string, SimDownloadOutcome> SimFiles::downloads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outcomes_;
}

std::size_t SimFiles::unreadable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unreadable_;
}

void SimFiles::notify() { changed_.notify_all(); }

bool SimFiles::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) const {
  return wait_for_change(mutex_, changed_, ready, timeout);
}

}  // namespace qm::sim
