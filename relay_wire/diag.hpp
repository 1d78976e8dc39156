/*
 * Defines the diagnostics messages as plain structs, with constexpr descriptions beside them that
 * map members to JSON names. The json::For<T> argument makes lookup search T's own namespace, so a
 * description has to stay in the namespace of its type. Messages nest: QelDiagMessage picks the
 * message, a query or an action holds a second union, and the answers hold records and lists. A
 * body goes through parse_diag_message and then validate_diag_message, whose rules the structs
 * alone do not show.
 */
#pragma once
// The remote diagnostics message set (QelDiagMessage, tagged by "op"), carried as the free
// JSON "body" of the relay payload "diagnostics": its queries, actions, answers, the
// reader and the validation. This client reads and checks these messages and acts on none.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/core/json/json.hpp"
#include "client/core/base/result.hpp"

namespace qm::relay {

enum class ServiceState : std::uint8_t { Running, Stopped, Unknown };
// The names are matched to the enumerators by position, so a new state needs its name at the same
// place in this list.
constexpr auto json_enum(json::For<ServiceState>) {
  return json::enumeration<ServiceState>("running", "stopped", "unknown");
}

// Validation does not compare the two counts. They are unsigned, so a used amount taken as total
// minus available needs a test first, or it wraps around to a huge number.
struct DiskUsage {
  std::string mount_point;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  friend bool operator==(const DiskUsage&, const DiskUsage&) = default;
};
constexpr auto json_record(json::For<DiskUsage>) {
  return json::record<DiskUsage>("DiskUsage", json::field<&DiskUsage::mount_point>("mount_point"),
                                 json::field<&DiskUsage::total_bytes>("total_bytes"),
                                 json::field<&DiskUsage::available_bytes>("available_bytes"));
}

// Validation looks at the request id of a snapshot and not at these figures. A total, such as
// total_swap_bytes, can be 0, so a ratio must test it before dividing.
struct SystemSnapshot {
  float cpu_percent = 0;
  std::uint64_t cpu_count = 0;
  std::uint64_t total_memory_bytes = 0;
  std::uint64_t used_memory_bytes = 0;
  std::uint64_t total_swap_bytes = 0;
  std::uint64_t used_swap_bytes = 0;
  std::uint64_t uptime_secs = 0;
  std::vector<DiskUsage> disks;
  friend bool operator==(const SystemSnapshot&, const SystemSnapshot&) = default;
};
constexpr auto json_record(json::For<SystemSnapshot>) {
  return json::record<SystemSnapshot>(
      "SystemSnapshot", json::field<&SystemSnapshot::cpu_percent>("cpu_percent"),
      json::field<&SystemSnapshot::cpu_count>("cpu_count"),
      json::field<&SystemSnapshot::total_memory_bytes>("total_memory_bytes"),
      json::field<&SystemSnapshot::used_memory_bytes>("used_memory_bytes"),
      json::field<&SystemSnapshot::total_swap_bytes>("total_swap_bytes"),
      json::field<&SystemSnapshot::used_swap_bytes>("used_swap_bytes"),
      json::field<&SystemSnapshot::uptime_secs>("uptime_secs"), json::field<&SystemSnapshot::disks>("disks"));
}

// parent_pid and user are optional so that "not reported" stays distinct from a pid of 0 or an
// empty name.
struct ProcessInfo {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent_pid;
  std::string name;
  float cpu_percent = 0;
  std::uint64_t memory_bytes = 0;
  std::optional<std::string> user;
  friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};
constexpr auto json_record(json::For<ProcessInfo>) {
  return json::record<ProcessInfo>("ProcessInfo", json::field<&ProcessInfo::pid>("pid"),
                                   json::field<&ProcessInfo::parent_pid>("parent_pid"),
                                   json::field<&ProcessInfo::name>("name"),
                                   json::field<&ProcessInfo::cpu_percent>("cpu_percent"),
                                   json::field<&ProcessInfo::memory_bytes>("memory_bytes"),
                                   json::field<&ProcessInfo::user>("user"));
}

// service_id is the handle a restart_service action names. display_name may be missing, so a view
// needs service_id to fall back on.
struct ServiceInfo {
  std::string service_id;
  std::optional<std::string> display_name;
  ServiceState state = ServiceState::Unknown;
  friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};
constexpr auto json_record(json::For<ServiceInfo>) {
  return json::record<ServiceInfo>("ServiceInfo", json::field<&ServiceInfo::service_id>("service_id"),
                                   json::field<&ServiceInfo::display_name>("display_name"),
                                   json::field<&ServiceInfo::state>("state"));
}

namespace diag_query {
// Has no members: choosing this alternative is the whole request. The operator== is still needed,
// because comparing two variants asks it of every alternative, and the defaulted comparison of
// diag::Query rests on that.
struct Metrics {
  friend bool operator==(const Metrics&, const Metrics&) = default;
};
// A missing name_filter and an empty one are different values here.
struct Processes {
  std::optional<std::string> name_filter;
  friend bool operator==(const Processes&, const Processes&) = default;
};
struct Services {
  friend bool operator==(const Services&, const Services&) = default;
};
constexpr auto json_record(json::For<Metrics>) { return json::record<Metrics>("Metrics"); }
constexpr auto json_record(json::For<Processes>) {
  return json::record<Processes>("Processes", json::field<&Processes::name_filter>("name_filter"));
}
constexpr auto json_record(json::For<Services>) { return json::record<Services>("Services"); }
}  // namespace diag_query

// Derives from std::variant instead of naming an alias, which makes it a type of its own with its
// own json_union overload. The inherited constructors let an alternative convert to it directly.
struct QelDiagQuery : std::variant<diag_query::Metrics, diag_query::Processes, diag_query::Services> {
  using variant::variant;
};
// "query" is the key that holds the tag, and the names after it go with the alternatives by
// position: "processes" selects the second, diag_query::Processes. Reordering one list without the
// other would read messages as the wrong type.
constexpr auto json_union(json::For<QelDiagQuery>) {
  return json::tagged_union<QelDiagQuery>("QelDiagQuery", "query", "metrics", "processes", "services");
}

namespace diag_action {
// Validation sets no rule for pid beyond its type, so a pid of 0 reaches the consumer as an
// ordinary value.
struct KillProcess {
  std::uint32_t pid = 0;
  bool force = false;
  friend bool operator==(const KillProcess&, const KillProcess&) = default;
};
struct RestartService {
  std::string service_id;
  friend bool operator==(const RestartService&, const RestartService&) = default;
};
// or_default() goes with the member's initial value: a kill that leaves out force is not a forced
// one. pid has no such mark.
constexpr auto json_record(json::For<KillProcess>) {
  return json::record<KillProcess>("KillProcess", json::field<&KillProcess::pid>("pid"),
                                   json::field<&KillProcess::force>("force").or_default());
}
constexpr auto json_record(json::For<RestartService>) {
  return json::record<RestartService>("RestartService", json::field<&RestartService::service_id>("service_id"));
}
}  // namespace diag_action

struct QelDiagAction : std::variant<diag_action::KillProcess, diag_action::RestartService> {
  using variant::variant;
};
// The tag sits under "action" here, with the names in the order of the alternatives as in
// QelDiagQuery.
constexpr auto json_union(json::For<QelDiagAction>) {
  return json::tagged_union<QelDiagAction>("QelDiagAction", "action", "kill_process", "restart_service");
}

// action and target are free text, not a QelDiagAction, so an answer may name an action that the
// union above does not know. Compare the strings and expect unknown ones.
struct DiagActionResult {
  std::string action;
  std::string target;
  bool success = false;
  std::optional<std::string> detail;
  friend bool operator==(const DiagActionResult&, const DiagActionResult&) = default;
};
constexpr auto json_record(json::For<DiagActionResult>) {
  return json::record<DiagActionResult>(
      "DiagActionResult", json::field<&DiagActionResult::action>("action"),
      json::field<&DiagActionResult::target>("target"), json::field<&DiagActionResult::success>("success"),
      json::field<&DiagActionResult::detail>("detail"));
}

namespace diag {
// The word "query" occurs at three depths on the wire: as the message's "op", as the key of this
// member, and as the tag key inside it.
struct Query {
  std::string request_id;
  QelDiagQuery query;
  friend bool operator==(const Query&, const Query&) = default;
};
// request_id must not be blank. A restart_service action must also name its service, which
// validate_diag_message checks after the id.
struct Action {
  std::string request_id;
  QelDiagAction action;
  friend bool operator==(const Action&, const Action&) = default;
};
struct Snapshot {
  std::string request_id;
  SystemSnapshot snapshot;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
// truncated is the sender's own statement. It is not tied to kDiagMaxProcesses: a list over that
// limit is refused whether the flag is set or not.
struct ProcessList {
  std::string request_id;
  std::vector<ProcessInfo> processes;
  bool truncated = false;
  friend bool operator==(const ProcessList&, const ProcessList&) = default;
};
struct ServiceList {
  std::string request_id;
  std::vector<ServiceInfo> services;
  bool truncated = false;
  friend bool operator==(const ServiceList&, const ServiceList&) = default;
};
struct ActionResult {
  std::string request_id;
  DiagActionResult result;
  friend bool operator==(const ActionResult&, const ActionResult&) = default;
};
// The one message whose request_id may be empty; code is the field that must not be blank. message
// is optional, so code has to be enough to act on.
struct Error {
  std::string request_id;
  std::string code;
  std::optional<std::string> message;
  friend bool operator==(const Error&, const Error&) = default;
};
constexpr auto json_record(json::For<Query>) {
  return json::record<Query>("Query", json::field<&Query::request_id>("request_id"),
                             json::field<&Query::query>("query"));
}
constexpr auto json_record(json::For<Action>) {
  return json::record<Action>("Action", json::field<&Action::request_id>("request_id"),
                              json::field<&Action::action>("action"));
}
constexpr auto json_record(json::For<Snapshot>) {
  return json::record<Snapshot>("Snapshot", json::field<&Snapshot::request_id>("request_id"),
                                json::field<&Snapshot::snapshot>("snapshot"));
}
// The list itself has to be given, while a missing truncated reads as false, that is, as a
// complete list.
constexpr auto json_record(json::For<ProcessList>) {
  return json::record<ProcessList>("ProcessList", json::field<&ProcessList::request_id>("request_id"),
                                   json::field<&ProcessList::processes>("processes"),
                                   json::field<&ProcessList::truncated>("truncated").or_default());
}
constexpr auto json_record(json::For<ServiceList>) {
  return json::record<ServiceList>("ServiceList", json::field<&ServiceList::request_id>("request_id"),
                                   json::field<&ServiceList::services>("services"),
                                   json::field<&ServiceList::truncated>("truncated").or_default());
}
constexpr auto json_record(json::For<ActionResult>) {
  return json::record<ActionResult>("ActionResult", json::field<&ActionResult::request_id>("request_id"),
                                    json::field<&ActionResult::result>("result"));
}
// Only here is request_id marked or_default(). In the other messages a blank id is a fault.
constexpr auto json_record(json::For<Error>) {
  return json::record<Error>("Error", json::field<&Error::request_id>("request_id").or_default(),
                             json::field<&Error::code>("code"), json::field<&Error::message>("message"));
}
}  // namespace diag

// The order of the alternatives is part of the mapping below: the tag names go by position, so a
// new message goes into both lists at the same place.
struct QelDiagMessage : std::variant<diag::Query, diag::Action, diag::Snapshot, diag::ProcessList, diag::ServiceList,
                                     diag::ActionResult, diag::Error> {
  using variant::variant;
};
constexpr auto json_union(json::For<QelDiagMessage>) {
  return json::tagged_union<QelDiagMessage>("QelDiagMessage", "op", "query", "action", "snapshot", "process_list",
                                            "service_list", "action_result", "error");
}

// Limits of the answer lists, in entries.
inline constexpr std::uint64_t kDiagMaxProcesses = 4096;
// Applies to the entries of one ServiceList message, not to a sum over several.
inline constexpr std::uint64_t kDiagMaxServices = 2048;

namespace diag_error {
// The first three faults carry no data, as their type says everything. The comparison operators
// let a test or caller compare a whole DiagValidationError.
struct EmptyRequestId {
  friend bool operator==(const EmptyRequestId&, const EmptyRequestId&) = default;
};
struct EmptyServiceId {
  friend bool operator==(const EmptyServiceId&, const EmptyServiceId&) = default;
};
struct EmptyErrorCode {
  friend bool operator==(const EmptyErrorCode&, const EmptyErrorCode&) = default;
};
// Used for processes and services alike. It does not tell which list was too long, except through
// the limit it carries.
struct ListTooLarge {
  std::uint64_t length = 0;
  std::uint64_t limit = 0;
  friend bool operator==(const ListTooLarge&, const ListTooLarge&) = default;
};
}  // namespace diag_error

// text() switches on the index, with 0 to 2 for the empty fields and the last alternative as the
// default. Another alternative needs its own case there: falling into the default, it would make
// std::get throw std::bad_variant_access.
struct DiagValidationError : std::variant<diag_error::EmptyRequestId, diag_error::EmptyServiceId,
                                          diag_error::EmptyErrorCode, diag_error::ListTooLarge> {
  using variant::variant;
  std::string text() const;
};

// Reads a diagnostics body. The fault text is the JSON reader's, which names no string
// value the body holds.
Result<QelDiagMessage, std::string> parse_diag_message(const json::Value& body);

// Stops at the first broken rule, and in messages that need a request id that rule comes first. It
// changes nothing in msg, so the caller can move the message on once it has passed.
Result<void, DiagValidationError> validate_diag_message(const QelDiagMessage& msg);

}  // namespace qm::relay
