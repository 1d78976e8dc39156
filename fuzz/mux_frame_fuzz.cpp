// The multiplex frame reader on hostile bytes. The first input byte picks how the
// stream is cut into reads; the rest is the stream. The coroutine reader (over a stream
// that returns short reads) and the pure incremental reader must agree frame for frame,
// every frame must re-encode to exactly the bytes it was read from, and nothing may be
// read past the frame in hand.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "server/vnc-multiplex/mux_frame.hpp"
#include "server/vnc-multiplex/mux_frame_async.hpp"

namespace {

namespace asio = boost::asio;
using qm::mux::MuxFrame;
using qm::mux::MuxFrameReader;

#define CHECK(cond) \
  do {              \
    if (!(cond)) std::abort(); \
  } while (0)

// Hands out `data` in reads of at most `chunk` bytes, then end of file.
class ChunkedStream {
 public:
  using executor_type = asio::any_io_executor;
  ChunkedStream(executor_type ex, std::span<const std::uint8_t> data, std::size_t chunk)
      : ex_(std::move(ex)), data_(data), chunk_(chunk) {}
  executor_type get_executor() const { return ex_; }
  std::size_t consumed() const { return pos_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    asio::mutable_buffer buf = *asio::buffer_sequence_begin(buffers);
    boost::system::error_code ec;
    std::size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    if (n == 0 && buf.size() > 0) ec = asio::error::eof;
    if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::system::error_code e, std::size_t m) {
          asio::post(ex_, asio::append(std::move(handler), e, m));
        },
        token, ec, n);
  }

 private:
  executor_type ex_;
  std::span<const std::uint8_t> data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

struct Outcome {
  std::vector<MuxFrame> frames;
  bool ended = false;  // clean end between frames
  std::optional<std::string> error;
  bool operator==(const Outcome&) const = default;
};

Outcome read_all_async(std::span<const std::uint8_t> data, std::size_t chunk, std::size_t& consumed) {
  asio::io_context io;
  ChunkedStream s(io.get_executor(), data, chunk);
  Outcome out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto r = co_await qm::mux::read_mux_frame(s);
          if (!r) {
            out.error = r.error().to_string();
            co_return;
          }
          if (!r.value()) {
            out.ended = true;
            co_return;
          }
          out.frames.push_back(std::move(*r.value()));
        }
      },
      [](std::exception_ptr e) { CHECK(!e); });
  io.run();
  consumed = s.consumed();
  return out;
}

Outcome read_all_sync(std::span<const std::uint8_t> data) {
  Outcome out;
  MuxFrameReader reader;
  for (;;) {
    auto st = reader.feed(data);
    if (st == MuxFrameReader::Status::NeedMore) st = reader.end_of_stream();
    switch (st) {
      case MuxFrameReader::Status::Frame: out.frames.push_back(reader.take_frame()); continue;
      case MuxFrameReader::Status::End: out.ended = true; return out;
      case MuxFrameReader::Status::Error: out.error = reader.error().to_string(); return out;
      case MuxFrameReader::Status::NeedMore: CHECK(false);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::size_t kChunks[] = {1, 2, 3, 5, 6, 7, 64, 4096, SIZE_MAX};
  const std::size_t chunk = kChunks[data[0] % std::size(kChunks)];
  std::span<const std::uint8_t> stream(data + 1, size - 1);

  std::size_t consumed = 0;
  const Outcome async_out = read_all_async(stream, chunk, consumed);
  const Outcome sync_out = read_all_sync(stream);
  CHECK(async_out == sync_out);
  CHECK(async_out.ended != async_out.error.has_value());

  // Frames re-encode to exactly the bytes they came from, in order.
  std::size_t pos = 0;
  for (const auto& f : async_out.frames) {
    CHECK(f.version == qm::mux::kMuxVersion);
    CHECK(f.payload.size() <= qm::mux::kMaxMuxPayload);
    const auto h = qm::mux::encode_mux_header(f.version, f.channel, static_cast<std::uint32_t>(f.payload.size()));
    CHECK(pos + h.size() + f.payload.size() <= stream.size());
    CHECK(std::memcmp(stream.data() + pos, h.data(), h.size()) == 0);
    pos += h.size();
    CHECK(f.payload.empty() || std::memcmp(stream.data() + pos, f.payload.data(), f.payload.size()) == 0);
    pos += f.payload.size();
  }
  // A clean end consumed everything; a header error stops right after the header.
  if (async_out.ended) CHECK(consumed == stream.size());
  if (async_out.error && async_out.error->rfind("frame: ", 0) == 0) CHECK(consumed == pos + qm::mux::kMuxHeaderLen);
  return 0;
}
