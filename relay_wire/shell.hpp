/*
 * Declares the shell messages as plain value structs and puts a constexpr description beside each,
 * which the json layer uses to turn JSON text into them. A read of QelShellMsg or QelShellEvent
 * starts at its json_union, picks one alternative by its tag and fills that struct through its
 * json_record; enum members go through json_enum. The descriptions sit in the namespace of the
 * type they describe, so that argument-dependent lookup on json::For finds them. Nothing here
 * holds state or checks meaning: an empty shell_id or a zero size reads without a fault.
 */
#pragma once
// The remote shell message sets carried by the relay payloads "shell" (QelShellMsg, tagged
// by "op") and "shell_event" (QelShellEvent, tagged by "ev"). This client reads them and
// acts on none.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "client/core/json/json.hpp"

namespace qm::relay {

// The order of the enumerators is tied to the list of names below: the first name belongs to
// PowerShell, the second to Cmd. Reordering one list alone would swap the shells without a compile
// error.
enum class ShellKind : std::uint8_t { PowerShell, Cmd };
constexpr auto json_enum(json::For<ShellKind>) { return json::enumeration<ShellKind>("power_shell", "cmd"); }

enum class ShellContext : std::uint8_t { User, Elevated, System };
// Names pair with enumerators by position, and the match is exact, so "admin" is refused instead
// of falling back to User.
constexpr auto json_enum(json::For<ShellContext>) {
  return json::enumeration<ShellContext>("user", "elevated", "system");
}

namespace shell_msg {
struct Start {
  std::string shell_id;
  ShellKind shell_kind = ShellKind::PowerShell;
  bool elevated = false;
  // Null on the wire leaves this empty, which stays distinct from a command that is present but an
  // empty string.
  std::optional<std::string> command;
  friend bool operator==(const Start&, const Start&) = default;
};
struct Input {
  std::string shell_id;
  // The full unsigned 64-bit range is accepted, up to 18446744073709551615; order and gaps are not
  // checked at this level.
  std::uint64_t seq = 0;
  std::string data;
  friend bool operator==(const Input&, const Input&) = default;
};
struct Resize {
  std::string shell_id;
  // Sixteen bits bound the wire value: 65535 reads, 65536 is refused, and 0 passes, so code that
  // sizes a terminal must deal with zero itself.
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const Resize&, const Resize&) = default;
};
struct Stop {
  std::string shell_id;
  std::optional<std::string> reason;
  friend bool operator==(const Stop&, const Stop&) = default;
};
// The field order is part of the wire format, because a message may also come as an array:
// ["resize","s1",120,40] fills shell_id, cols and rows in that order. Moving a field in a record
// changes how such arrays are read.
constexpr auto json_record(json::For<Start>) {
  return json::record<Start>("Start", json::field<&Start::shell_id>("shell_id"),
                             json::field<&Start::shell_kind>("shell_kind"), json::field<&Start::elevated>("elevated"),
                             json::field<&Start::command>("command"));
}
constexpr auto json_record(json::For<Input>) {
  return json::record<Input>("Input", json::field<&Input::shell_id>("shell_id"), json::field<&Input::seq>("seq"),
                             json::field<&Input::data>("data"));
}
constexpr auto json_record(json::For<Resize>) {
  return json::record<Resize>("Resize", json::field<&Resize::shell_id>("shell_id"),
                              json::field<&Resize::cols>("cols"), json::field<&Resize::rows>("rows"));
}
constexpr auto json_record(json::For<Stop>) {
  return json::record<Stop>("Stop", json::field<&Stop::shell_id>("shell_id"), json::field<&Stop::reason>("reason"));
}
}  // namespace shell_msg

// A type of its own, not an alias: an alias would leave only std and shell_msg for
// argument-dependent lookup, and json_union in this namespace would not be found.
struct QelShellMsg : std::variant<shell_msg::Start, shell_msg::Input, shell_msg::Resize, shell_msg::Stop> {
  using variant::variant;
};
// Tags follow the order of the variant's alternatives, "start" for index 0 up to "stop" for index
// 3, so both lists must change together.
constexpr auto json_union(json::For<QelShellMsg>) {
  return json::tagged_union<QelShellMsg>("QelShellMsg", "op", "start", "input", "resize", "stop");
}

namespace shell_event {
struct Started {
  std::string shell_id;
  std::uint32_t pid = 0;
  ShellContext context = ShellContext::User;
  friend bool operator==(const Started&, const Started&) = default;
};
struct Output {
  std::string shell_id;
  std::uint64_t seq = 0;
  std::string data;
  friend bool operator==(const Output&, const Output&) = default;
};
struct Exited {
  std::string shell_id;
  // Signed and optional: -1 and null both read, while 2147483648 is one past the range and is
  // refused.
  std::optional<std::int32_t> exit_code;
  friend bool operator==(const Exited&, const Exited&) = default;
};
struct Error {
  std::string shell_id;
  // Required, unlike the reason of Stop: an error event without it is refused as a missing field.
  std::string reason;
  friend bool operator==(const Error&, const Error&) = default;
};
constexpr auto json_record(json::For<Started>) {
  return json::record<Started>("Started", json::field<&Started::shell_id>("shell_id"),
                               json::field<&Started::pid>("pid"), json::field<&Started::context>("context"));
}
constexpr auto json_record(json::For<Output>) {
  return json::record<Output>("Output", json::field<&Output::shell_id>("shell_id"), json::field<&Output::seq>("seq"),
                              json::field<&Output::data>("data"));
}
constexpr auto json_record(json::For<Exited>) {
  return json::record<Exited>("Exited", json::field<&Exited::shell_id>("shell_id"),
                              json::field<&Exited::exit_code>("exit_code"));
}
constexpr auto json_record(json::For<Error>) {
  return json::record<Error>("Error", json::field<&Error::shell_id>("shell_id"), json::field<&Error::reason>("reason"));
}
}  // namespace shell_event

struct QelShellEvent
    : std::variant<shell_event::Started, shell_event::Output, shell_event::Exited, shell_event::Error> {
  using variant::variant;
};
constexpr auto json_union(json::For<QelShellEvent>) {
  return json::tagged_union<QelShellEvent>("QelShellEvent", "ev", "started", "output", "exited", "error");
}

}  // namespace qm::relay
