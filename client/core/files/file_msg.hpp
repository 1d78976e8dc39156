#pragma once
// The one message type of multiplex channel 4: whole files move as an offer, a run of
// chunks and a completion, answered by accept/reject and one ack per chunk. Every
// channel-4 payload, either way, is exactly one FileMsg as compact JSON.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/core/json/json.hpp"
#include "client/core/base/result.hpp"

namespace qm {

struct OfferUpload {
  std::string transfer_id;
  std::string filename;
  std::uint64_t size = 0;
  std::string sha256;
  friend bool operator==(const OfferUpload&, const OfferUpload&) = default;
};

struct OfferDownload {
  std::string transfer_id;
  std::string filename;
  std::uint64_t size = 0;
  std::string sha256;
  friend bool operator==(const OfferDownload&, const OfferDownload&) = default;
};

struct Accept {
  std::string transfer_id;
  friend bool operator==(const Accept&, const Accept&) = default;
};

struct Reject {
  std::string transfer_id;
  std::string reason;
  friend bool operator==(const Reject&, const Reject&) = default;
};

struct Chunk {
  std::string transfer_id;
  std::uint32_t seq = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const Chunk&, const Chunk&) = default;
};

struct Ack {
  std::string transfer_id;
  std::uint32_t seq = 0;
  friend bool operator==(const Ack&, const Ack&) = default;
};

struct Complete {
  std::string transfer_id;
  bool success = false;
  std::optional<std::string> reason;  // absent and null read the same
  friend bool operator==(const Complete&, const Complete&) = default;
};

struct FileMsg : std::variant<OfferUpload, OfferDownload, Accept, Reject, Chunk, Ack, Complete> {
  using variant::variant;
  friend bool operator==(const FileMsg&, const FileMsg&) = default;
};

// The uploader's chunk size: every chunk of a file holds this many bytes but the last.
inline constexpr std::size_t kFileChunkBytes = 65536;

constexpr auto json_record(json::For<OfferUpload>) {
  return json::record<OfferUpload>("OfferUpload", json::field<&OfferUpload::transfer_id>("transfer_id"),
                                   json::field<&OfferUpload::filename>("filename"),
                                   json::field<&OfferUpload::size>("size"), json::field<&OfferUpload::sha256>("sha256"));
}
constexpr auto json_record(json::For<OfferDownload>) {
  return json::record<OfferDownload>("OfferDownload", json::field<&OfferDownload::transfer_id>("transfer_id"),
                                     json::field<&OfferDownload::filename>("filename"),
                                     json::field<&OfferDownload::size>("size"),
                                     json::field<&OfferDownload::sha256>("sha256"));
}
constexpr auto json_record(json::For<Accept>) {
  return json::record<Accept>("Accept", json::field<&Accept::transfer_id>("transfer_id"));
}
constexpr auto json_record(json::For<Reject>) {
  return json::record<Reject>("Reject", json::field<&Reject::transfer_id>("transfer_id"),
                              json::field<&Reject::reason>("reason"));
}
constexpr auto json_record(json::For<Chunk>) {
  return json::record<Chunk>("Chunk", json::field<&Chunk::transfer_id>("transfer_id"), json::field<&Chunk::seq>("seq"),
                             json::field<&Chunk::data>("data"));
}
constexpr auto json_record(json::For<Ack>) {
  return json::record<Ack>("Ack", json::field<&Ack::transfer_id>("transfer_id"), json::field<&Ack::seq>("seq"));
}
constexpr auto json_record(json::For<Complete>) {
  return json::record<Complete>("Complete", json::field<&Complete::transfer_id>("transfer_id"),
                                json::field<&Complete::success>("success"),
                                json::field<&Complete::reason>("reason").omit_default());
}
constexpr auto json_union(json::For<FileMsg>) {
  return json::tagged_union<FileMsg>("FileMsg", "kind", "offer-upload", "offer-download", "accept", "reject", "chunk",
                                     "ack", "complete");
}

// The compact JSON text of the message (kind first, fields in order, no whitespace).
std::vector<std::uint8_t> serialize_file_msg(const FileMsg& msg);
std::string file_msg_text(const FileMsg& msg);

// One channel-4 payload read strictly; the error is the JSON reader's text, which may
// quote the peer's strings, so it is only logged through redacted_reader_error().
Result<FileMsg, json::Error> deserialize_file_msg(std::span<const std::uint8_t> payload);

namespace detail {
// The same reading without the one-pass path for chunks: every payload through the
// general JSON reader. deserialize_file_msg gives exactly what this gives, faults too.
Result<FileMsg, json::Error> deserialize_file_msg_in_general(std::span<const std::uint8_t> payload);
}  // namespace detail

// The variant a `kind` text names (exact, case-sensitive), or an error naming the seven.
Result<std::size_t, std::string> identify_file_msg_kind(std::string_view kind);

// The reader's error without anything the peer wrote: the text up to the first quoted
// part, and the full length.
std::string redacted_reader_error(std::string_view error);

}  // namespace qm
