#pragma once
// The control messages of channel 0: one ControlMsg per frame payload, as one compact
// JSON object tagged by "type" ("hello", "welcome", "ping", "pong", "disconnect").
//
// The client writes Hello once after connecting and a Ping every 2 seconds; the server
// answers with Welcome (or Disconnect) and with one Pong per Ping.
//
//   auto bytes = session_control_serializer(ControlMsg::Ping{.n = 7, .ts_us = 5});
//   // {"type":"ping","n":7,"ts_us":5}
//   auto msg = parse_control_msg(payload);
//   if (!msg) return fail("welcome JSON: " + msg.error().text());
//   if (auto* w = std::get_if<ControlMsg::Welcome>(&*msg)) ...

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/core/link/abilities.hpp"
#include "client/core/json/json_record.hpp"
#include "client/core/base/result.hpp"

namespace qm {

enum class EncoderPreference : std::uint8_t { Zrle, H264, Av1 };
enum class HeaderMode : std::uint8_t { Visible, Compact, Hidden };
enum class CredentialType : std::uint8_t { Password, Oauth };

// How the client's screens present the session.
struct ClientPreferences {
  HeaderMode header_mode = HeaderMode::Visible;
  bool transfer_drawer_auto_open = true;
  std::uint64_t transfer_drawer_auto_close_ms = 1200;
  bool popout_first = false;
  std::string client_instruction;

  friend bool operator==(const ClientPreferences&, const ClientPreferences&) = default;
};

// One ICE server entry of a Welcome. The client reads and then drops these.
struct WebRtcIceServerConfig {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  CredentialType credential_type = CredentialType::Password;
  std::optional<std::uint64_t> expires_at_unix;  // a Unix time; never interpreted here

  friend bool operator==(const WebRtcIceServerConfig&, const WebRtcIceServerConfig&) = default;
};

namespace control_msg {

struct Hello {
  std::string sid;
  std::string cap;
  std::uint8_t ver = 1;
  EncoderPreference encoder_preference = EncoderPreference::Zrle;
  ClientPreferences client_preferences;
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct Welcome {
  std::pair<std::uint32_t, std::uint32_t> geometry{};  // width, height
  std::vector<std::uint8_t> channels;
  Abilities abilities;
  EncoderPreference encoder_preference = EncoderPreference::Zrle;
  ClientPreferences client_preferences;
  std::vector<WebRtcIceServerConfig> ice_servers;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};

struct Ping {
  std::uint64_t n = 0;
  std::uint64_t ts_us = 0;  // wall clock, microseconds since the Unix epoch
  friend bool operator==(const Ping&, const Ping&) = default;
};

struct Pong {
  std::uint64_t n = 0;
  std::uint64_t ts_us = 0;
  friend bool operator==(const Pong&, const Pong&) = default;
};

struct Disconnect {
  std::string reason;
  friend bool operator==(const Disconnect&, const Disconnect&) = default;
};

}  // namespace control_msg

struct ControlMsg : std::variant<control_msg::Hello, control_msg::Welcome, control_msg::Ping, control_msg::Pong,
                                 control_msg::Disconnect> {
  using variant::variant;
  using Hello = control_msg::Hello;
  using Welcome = control_msg::Welcome;
  using Ping = control_msg::Ping;
  using Pong = control_msg::Pong;
  using Disconnect = control_msg::Disconnect;
};

// The JSON text of `msg`: one compact object, "type" first, fields in declared order. The
// result type keeps a failure branch for callers, but no message produces one.
Result<std::vector<std::uint8_t>, json::Error> session_control_serializer(const ControlMsg& msg);

// Reads one channel-0 payload. Faults found while scanning the text or its tag end with
// " at line {} column {}"; faults in the fields carry no position.
Result<ControlMsg, json::Error> parse_control_msg(std::span<const std::uint8_t> payload);
Result<ControlMsg, json::Error> parse_control_msg(std::string_view payload);

// ---- JSON tables ------------------------------------------------------------------

constexpr auto json_enum(json::For<EncoderPreference>) { return json::enumeration<EncoderPreference>("zrle", "h264", "av1"); }
constexpr auto json_enum(json::For<HeaderMode>) { return json::enumeration<HeaderMode>("visible", "compact", "hidden"); }
constexpr auto json_enum(json::For<CredentialType>) { return json::enumeration<CredentialType>("password", "oauth"); }

constexpr auto json_record(json::For<ClientPreferences>) {
  using P = ClientPreferences;
  return json::record<P>("ClientPreferences", json::field<&P::header_mode>("header_mode").or_default(),
                         json::field<&P::transfer_drawer_auto_open>("transfer_drawer_auto_open").or_default(),
                         json::field<&P::transfer_drawer_auto_close_ms>("transfer_drawer_auto_close_ms").or_default(),
                         json::field<&P::popout_first>("popout_first").or_default(),
                         json::field<&P::client_instruction>("client_instruction").or_default());
}

// Written sparsely: only what differs from an empty entry.
constexpr auto json_record(json::For<WebRtcIceServerConfig>) {
  using I = WebRtcIceServerConfig;
  return json::record<I>(
      "WebRtcIceServerConfig", json::field<&I::urls>("urls").or_default().omit_default(),
      json::field<&I::username>("username").omit_default(), json::field<&I::credential>("credential").omit_default(),
      json::field<&I::credential_type>("credential_type").alias("credentialType").or_default().omit_default(),
      json::field<&I::expires_at_unix>("expires_at_unix").alias("expiresAtUnix").omit_default());
}

namespace control_msg {

constexpr auto json_record(json::For<Hello>) {
  return json::record<Hello>("Hello", json::field<&Hello::sid>("sid"), json::field<&Hello::cap>("cap"),
                             json::field<&Hello::ver>("ver"),
                             json::field<&Hello::encoder_preference>("encoder_preference").or_default(),
                             json::field<&Hello::client_preferences>("client_preferences").or_default());
}

constexpr auto json_record(json::For<Welcome>) {
  using W = Welcome;
  return json::record<W>("Welcome", json::field<&W::geometry>("geometry"), json::field<&W::channels>("channels"),
                         json::field<&W::abilities>("abilities").or_default(),
                         json::field<&W::encoder_preference>("encoder_preference").or_default(),
                         json::field<&W::client_preferences>("client_preferences").or_default(),
                         json::field<&W::ice_servers>("ice_servers").or_default().omit_default());
}

constexpr auto json_record(json::For<Ping>) {
  return json::record<Ping>("Ping", json::field<&Ping::n>("n"), json::field<&Ping::ts_us>("ts_us"));
}
constexpr auto json_record(json::For<Pong>) {
  return json::record<Pong>("Pong", json::field<&Pong::n>("n"), json::field<&Pong::ts_us>("ts_us"));
}
constexpr auto json_record(json::For<Disconnect>) {
  return json::record<Disconnect>("Disconnect", json::field<&Disconnect::reason>("reason"));
}

}  // namespace control_msg

constexpr auto json_union(json::For<ControlMsg>) {
  return json::tagged_union<ControlMsg>("ControlMsg", "type", "hello", "welcome", "ping", "pong", "disconnect");
}

}  // namespace qm
