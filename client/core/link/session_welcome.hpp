#pragma once
// What a published session keeps of the server's Welcome. A header of its own, so the
// screens can hold it without the dial's sockets and TLS.

#include <cstdint>
#include <utility>
#include <vector>

#include "client/core/link/abilities.hpp"
#include "client/core/link/control_msg.hpp"

namespace qm::mux {

// The part of the server's Welcome the session keeps (its ICE server list is dropped).
struct SessionWelcome {
  std::vector<std::uint8_t> channels;
  ClientPreferences client_preferences;
  std::pair<std::uint32_t, std::uint32_t> geometry{};  // width, height
  Abilities abilities;
  EncoderPreference encoder_preference = EncoderPreference::Zrle;

  static SessionWelcome from(const ControlMsg::Welcome& w);
  friend bool operator==(const SessionWelcome&, const SessionWelcome&) = default;
};

}  // namespace qm::mux
