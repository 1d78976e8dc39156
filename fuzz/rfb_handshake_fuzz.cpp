// Runs the handshake parsers over arbitrary server bytes in the order the start-up
// does. Every parser must either finish, fail, or ask for more than it was given, and
// a cut of a message it accepted must never be accepted.

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "client/core/rfb/rfb.hpp"

namespace {

template <typename T, typename Parse>
bool step(Parse parse, std::span<const std::uint8_t>& data) {
  auto r = parse(data);
  if (auto* need = std::get_if<qm::rfb::NeedMore>(&r)) {
    if (need->needed <= data.size()) __builtin_trap();
    (void)qm::rfb::eof_error(*need).display();
    return false;
  }
  if (auto* err = std::get_if<qm::rfb::RfbSessionError>(&r)) {
    (void)err->display();
    return false;
  }
  const auto& parsed = std::get<qm::rfb::Parsed<T>>(r);
  if (parsed.consumed == 0 || parsed.consumed > data.size()) __builtin_trap();
  for (std::size_t cut = 0; cut < parsed.consumed; ++cut) {
    auto shorter = parse(data.first(cut));
    if (std::holds_alternative<qm::rfb::Parsed<T>>(shorter)) __builtin_trap();
  }
  data = data.subspan(parsed.consumed);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  std::span<const std::uint8_t> in(data, size);
  using namespace qm::rfb;  // NOLINT
  if (!step<std::monostate>(parse_protocol_version, in)) return 0;
  if (!step<std::vector<std::uint8_t>>(parse_security_types, in)) return 0;
  if (!step<std::monostate>(parse_security_result, in)) return 0;
  (void)step<ServerInit>(parse_server_init, in);
  return 0;
}
