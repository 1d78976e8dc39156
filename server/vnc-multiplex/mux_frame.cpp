/*
 * Encodes and decodes multiplex frames without doing any I/O, and renders the link's errors as
 * text. The reader is a state machine: bytes placed in next_buffer() are reported to commit(),
 * which moves from header to payload to Frame, and feed() drives the same two calls from bytes
 * already in memory. Once the status leaves NeedMore, no more bytes are accepted. Only
 * take_frame() makes the reader ready again; End and Error are final.
 */
#include "server/vnc-multiplex/mux_frame.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace qm::mux {

namespace {
// Merges the lambdas into one overload set, so that std::visit picks the one for the alternative
// held. An alternative without a matching lambda does not compile.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;
}  // namespace

std::string MuxFrameError::to_string() const {
  return std::visit(Overloaded{
                        [](const Io& e) { return "I/O: " + e.error.message(); },
                        [](const PayloadTooLarge& e) {
                          return "payload too large: " + std::to_string(e.length) + " > " + std::to_string(kMaxMuxPayload);
                        },
                        [](const UnsupportedVersion& e) {
                          return "unsupported protocol version: " + std::to_string(static_cast<unsigned>(e.version));
                        },
                    },
                    v_);
}

std::string ChannelError::to_string() const {
  return std::visit(Overloaded{
                        [](const Io& e) { return "I/O: " + e.error.message(); },
                        [](const Frame& e) { return "frame: " + e.error.to_string(); },
                        [](const ControlJson& e) { return "control JSON: " + e.text; },
                        [](const Auth& e) { return "auth: " + e.text; },
                        [](const Protocol& e) { return "protocol: " + e.text; },
                    },
                    v_);
}

IoError eof_in_header() { return IoError(IoErrorKind::UnexpectedEof, "EOF in header"); }
IoError early_eof() { return IoError(IoErrorKind::UnexpectedEof, "early eof"); }
IoError write_zero() { return IoError(IoErrorKind::WriteZero, "write zero"); }

std::array<std::uint8_t, kMuxHeaderLen> encode_mux_header(std::uint8_t version, std::uint8_t channel,
                                                          std::uint32_t length) {
  // Big-endian: each cast keeps the low byte of the shifted value, so a length of 70,000
  // (0x00011170) is written as 00 01 11 70.
  return {version,
          channel,
          static_cast<std::uint8_t>(length >> 24),
          static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length)};
}

Result<void, ChannelError> check_mux_payload(std::size_t length) {
  // Exactly 16 MiB still passes. The length is compared as size_t, before write_mux_frame narrows
  // it to the 32 bits of the header.
  if (length > kMaxMuxPayload) {
    return Err{ChannelError(ChannelError::Frame{MuxFrameError::PayloadTooLarge{length}})};
  }
  return {};
}

// Call this again after each commit(): growing the payload can move it and leave an earlier span
// dangling.
std::span<std::uint8_t> MuxFrameReader::next_buffer() {
  if (status_ != Status::NeedMore) return {};
  if (!in_payload_) return std::span<std::uint8_t>(header_).subspan(header_filled_);
  // The payload grows as its bytes arrive, one step at a time: a header alone (which
  // any peer can send) costs no more than one step, whatever length it declares.
  std::vector<std::uint8_t>& p = frame_.payload;
  // Grow only when the last step is full; after a short read the unfilled rest of that step is
  // offered again.
  if (p.size() == payload_filled_) {
    const std::size_t step = std::min(kMuxReadStep, payload_length_ - payload_filled_);
    // For a declared 200,000 bytes the reservations are 65,536, then 131,072, then 200,000, where
    // doubling would have given 262,144.
    if (p.capacity() < payload_filled_ + step) {
      // Doubling keeps the copies linear; never past the declared length.
      p.reserve(std::min(payload_length_, std::max(payload_filled_ + step, 2 * p.capacity())));
    }
    p.resize(payload_filled_ + step);
  }
  return std::span<std::uint8_t>(p).subspan(payload_filled_);
}

MuxFrameReader::Status MuxFrameReader::header_complete() {
  // The version is judged before the length, and neither failure reads further.
  if (header_[0] != kMuxVersion) {
    error_.emplace(ChannelError::Frame{MuxFrameError::UnsupportedVersion{header_[0]}});
    return status_ = Status::Error;
  }
  // Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would be
  // shifted into the sign bit.
  const std::uint32_t length = (std::uint32_t{header_[2]} << 24) | (std::uint32_t{header_[3]} << 16) |
                               (std::uint32_t{header_[4]} << 8) | std::uint32_t{header_[5]};
  if (length > kMaxMuxPayload) {
    error_.emplace(ChannelError::Frame{MuxFrameError::PayloadTooLarge{length}});
    return status_ = Status::Error;
  }
  frame_.version = header_[0];
  frame_.channel = header_[1];
  frame_.payload.clear();
  payload_length_ = length;
  payload_filled_ = 0;
  in_payload_ = true;
  // An empty payload completes here. Left at NeedMore, next_buffer() would be empty and feed()
  // would loop without progress.
  if (length == 0) return status_ = Status::Frame;
  return status_ = Status::NeedMore;
}

MuxFrameReader::Status MuxFrameReader::commit(std::size_t n) {
  // Zero bytes is not taken as the end of the stream; the caller reports that through
  // end_of_stream().
  if (status_ != Status::NeedMore || n == 0) return status_;
  if (!in_payload_) {
    assert(n <= kMuxHeaderLen - header_filled_);
    header_filled_ += n;
    if (header_filled_ == kMuxHeaderLen) return header_complete();
    return status_;
  }
  assert(n <= frame_.payload.size() - payload_filled_);
  payload_filled_ += n;
  // Compared with the declared length, not the buffer size, since the buffer may hold only the
  // steps so far.
  if (payload_filled_ == payload_length_) status_ = Status::Frame;
  return status_;
}

MuxFrameReader::Status MuxFrameReader::end_of_stream() {
  if (status_ != Status::NeedMore) return status_;
  // Only an end before the first header byte is a clean one. After 1 to 5 header bytes it is "EOF
  // in header", and inside the payload "early eof".
  if (!in_payload_ && header_filled_ == 0) return status_ = Status::End;
  error_.emplace(ChannelError::Io{in_payload_ ? early_eof() : eof_in_header()});
  frame_.payload = {};  // a partly filled payload is dropped
  return status_ = Status::Error;
}

// Stops at the end of one frame. Given a header declaring 3 bytes and 5 bytes after it, the loop
// copies 6, then 3, and leaves 2 in `in` for the call after take_frame().
MuxFrameReader::Status MuxFrameReader::feed(std::span<const std::uint8_t>& in) {
  while (status_ == Status::NeedMore && !in.empty()) {
    auto dst = next_buffer();
    const std::size_t n = std::min(dst.size(), in.size());
    std::memcpy(dst.data(), in.data(), n);
    in = in.subspan(n);
    commit(n);
  }
  return status_;
}

MuxFrame MuxFrameReader::take_frame() {
  assert(status_ == Status::Frame);
  MuxFrame out = std::move(frame_);
  // A moved-from frame has no dependable payload content, so a fresh one replaces it before the
  // next header is read.
  frame_ = MuxFrame{};
  header_filled_ = 0;
  payload_filled_ = 0;
  payload_length_ = 0;
  in_payload_ = false;
  status_ = Status::NeedMore;
  return out;
}

}  // namespace qm::mux
