#include "client/core/files/file_msg.hpp"

#include <array>

namespace qm {

std::string file_msg_text(const FileMsg& msg) { return json::to_text(msg); }

std::vector<std::uint8_t> serialize_file_msg(const FileMsg& msg) {
  const std::string text = file_msg_text(msg);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

Result<FileMsg, json::Error> deserialize_file_msg(std::span<const std::uint8_t> payload) {
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  json::ParseOptions options;
  options.pack_byte_arrays = true;  // chunk bytes: one byte per item, not one tree node
  return json::read_text<FileMsg>(text, options);
}

Result<std::size_t, std::string> identify_file_msg_kind(std::string_view kind) {
  static constexpr std::array<std::string_view, 7> kKinds = {"offer-upload", "offer-download", "accept", "reject",
                                                             "chunk",        "ack",            "complete"};
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i] == kind) return i;
  }
  std::string text = "unknown variant `" + std::string(kind) + "`, expected one of ";
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (i != 0) text += ", ";
    text += "`" + std::string(kKinds[i]) + "`";
  }
  return Err{std::move(text)};
}

std::string redacted_reader_error(std::string_view error) {
  const std::size_t cut = error.find_first_of("\"`");
  std::string out(error.substr(0, cut));
  if (cut != std::string_view::npos) out += "... (redacted, " + std::to_string(error.size()) + " chars)";
  return out;
}

}  // namespace qm
