// Fuzzes the reading of a channel-4 payload: a message that reads writes again and reads
// back equal, every refusal has a text, and the logged form of a refusal never carries a
// quoted part of the input. The one-pass reading and writing of chunks gives exactly what
// the general reader and writer give (the same message, or the same fault at the same
// place). The safe download name of any offered name stays one component.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "client/core/files/file_msg.hpp"
#include "client/core/files/file_names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> payload(data, size);
  auto msg = qm::deserialize_file_msg(payload);
  auto general = qm::detail::deserialize_file_msg_in_general(payload);
  if (msg.ok() != general.ok()) std::abort();
  if (msg.ok() ? !(*msg == *general) : !(msg.error() == general.error())) std::abort();
  if (!msg) {
    const std::string& text = msg.error().text();
    if (text.empty()) std::abort();
    const std::string logged = qm::redacted_reader_error(text);
    if (logged.find('"') != std::string::npos || logged.find('`') != std::string::npos) std::abort();
    return 0;
  }
  const auto bytes = qm::serialize_file_msg(*msg);
  const std::string text = qm::json::to_text(*msg);
  if (bytes != std::vector<std::uint8_t>(text.begin(), text.end())) std::abort();
  auto back = qm::deserialize_file_msg(bytes);
  if (!back || !(*back == *msg)) std::abort();
  if (const auto* offer = std::get_if<qm::OfferDownload>(&*msg)) {
    const std::string name = qm::safe_download_name(offer->filename);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos || name.size() > 200) {
      std::abort();
    }
  }
  return 0;
}
