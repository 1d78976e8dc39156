// The diagnostics and remote shell message sets, read from their JSON values.
#include <gtest/gtest.h>

#include "relay_wire/diag.hpp"
#include "relay_wire/shell.hpp"

namespace qm::relay {
namespace {

// Runs a body through three stages, parse, read and validate, and returns the text of the first
// one that fails. Only syntax faults get the "json: " prefix, so a case in the table also shows
// which stage refused it.
std::string diag_outcome(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return "json: " + doc.error().text();
  auto msg = parse_diag_message(doc->root());
  if (!msg) return msg.error();
  // Content rules come last, so a body that lacks a required field is reported for that, even if
  // its request_id is blank as well.
  if (auto r = validate_diag_message(*msg); !r) return r.error().text();
  return "ok";
}

// Reads text as T and reports "ok" or the fault. Only the reading stage is reported, so callers
// pass well-formed JSON and vary just its shape and values.
template <class T>
std::string read_outcome(std::string_view text) {
  // Not used by name again, so its whole effect lies in its lifetime, which spans the parse, the
  // read and the making of the fault text. It has to stay a named local: an unnamed temporary
  // would be gone at the semicolon.
  json::UnquotedStrings quiet;
  auto doc = json::parse(text);
  auto r = json::read<T>(doc->root());
  return r ? "ok" : r.error().text();
}

// Builds a process_list body with n equal entries, to reach the list limit without a huge literal.
// The id is pasted in raw, so it must not contain anything that JSON would need escaped.
std::string processes(std::size_t n, std::string_view id = "r1") {
  std::string s = R"({"op":"process_list","request_id":")" + std::string(id) + R"(","processes":[)";
  // The comma goes before each entry but the first, so n = 0 gives [] and n = 2 gives one comma
  // between two objects. The std::string wrapper is needed because two C strings cannot be added.
  for (std::size_t i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"({"pid":1,"name":"n","cpu_percent":1,"memory_bytes":1})";
  return s + "]}";
}

std::string services(std::size_t n) {
  std::string s = R"({"op":"service_list","request_id":"r","services":[)";
  // Entries use the array form, where place decides the member. The null has to be written out:
  // leaving it away would move "running" into the second place.
  for (std::size_t i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"(["svc",null,"running"])";
  return s + "]}";
}

// Reading and validating are tested in one table because their order matters. A request_id of two
// blanks with 5000 processes is reported for the request_id, so that check runs before the list
// size; a blank request_id also wins over an empty service_id. Some odd values pass both stages,
// such as pid 0 in kill_process and a blank mount_point.
TEST(DiagMessages, ReadAndValidate) {
  // Null is accepted for parent_pid and user but not for truncated or an error's request_id,
  // although both of these may be left out. In array form the tag is not counted: ["query","r1"]
  // has length 1 of the 2 expected. A query message holds a "query" member that has a "query" tag
  // of its own, so "missing field `query`" can mean the inner one. Blank means Unicode white
  // space: U+3000 counts, the zero-width U+200B does not.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"op":"error","code":"E1"})", "ok"},
      {R"({"op":"error","code":"E1","request_id":null})", "invalid type: null, expected a string"},
      {R"({"op":"error","code":" ","request_id":"r"})", "diagnostics error code is empty"},
      {R"(["error","r1","E1"])", "ok"},
      {R"(["query","r1"])", "invalid length 1, expected struct variant QelDiagMessage::Query with 2 elements"},
      {R"({"op":"process_list","request_id":"r1","processes":[]})", "ok"},
      {R"({"op":"process_list","request_id":"r1","processes":[],"truncated":null})", "invalid type: null, expected a boolean"},
      {R"({"op":"snapshot","request_id":"r1"})", "missing field `snapshot`"},
      {R"({"op":"snapshot","request_id":"r1","snapshot":{"cpu_percent":7,"cpu_count":1,"total_memory_bytes":1,"used_memory_bytes":1,"total_swap_bytes":0,"used_swap_bytes":0,"uptime_secs":1,"disks":[]}})", "ok"},
      {R"({"op":"snapshot","request_id":"r1","snapshot":{"cpu_percent":"7","cpu_count":1,"total_memory_bytes":1,"used_memory_bytes":1,"total_swap_bytes":0,"used_swap_bytes":0,"uptime_secs":1,"disks":[]}})", "invalid type: string of 1 bytes, expected f32"},
      {R"({"op":"snapshot","request_id":"r1","snapshot":{"cpu_percent":1,"cpu_count":1,"total_memory_bytes":1,"used_memory_bytes":1,"total_swap_bytes":0,"used_swap_bytes":0}})", "missing field `uptime_secs`"},
      {R"({"op":"snapshot","request_id":"r1","snapshot":{"cpu_percent":1,"cpu_count":1,"total_memory_bytes":1,"used_memory_bytes":1,"total_swap_bytes":0,"used_swap_bytes":0,"uptime_secs":1,"disks":[{"mount_point":" ","total_bytes":1,"available_bytes":0}]}})", "ok"},
      {R"({"op":"process_list","request_id":"r","processes":[{"pid":4294967296,"name":"n","cpu_percent":1,"memory_bytes":1}]})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"op":"process_list","request_id":"r","processes":[{"pid":12.0,"name":"n","cpu_percent":1,"memory_bytes":1}]})", "invalid type: floating point `12.0`, expected u32"},
      {R"({"op":"process_list","request_id":"r","processes":[{"pid":1,"parent_pid":null,"user":null,"x":[1],"name":"n","cpu_percent":1,"memory_bytes":1}]})", "ok"},
      {R"({"op":"service_list","request_id":"r","services":[{"service_id":"s","state":"Running"}]})", "unknown variant `Running`, expected one of `running`, `stopped`, `unknown`"},
      {R"({"op":"Query","request_id":"r"})", "unknown variant `Query`, expected one of `query`, `action`, `snapshot`, `process_list`, `service_list`, `action_result`, `error`"},
      {R"({"op":0,"request_id":"r"})", "invalid type: integer `0`, expected variant identifier"},
      {R"({"request_id":"r"})", "missing field `op`"},
      {R"("query")", "invalid type: string of 5 bytes, expected internally tagged enum QelDiagMessage"},
      {R"({"op":"query","request_id":"r","query":{"query":"metrics","name_filter":"svc"}})", "ok"},
      {R"({"op":"query","request_id":"r","query":{"query":"processes","name_filter":null}})", "ok"},
      {R"({"op":"query","request_id":"r","query":{"query":"Processes"}})", "unknown variant `Processes`, expected one of `metrics`, `processes`, `services`"},
      {R"({"op":"query","request_id":"r","query":{"name_filter":"svc"}})", "missing field `query`"},
      {R"({"op":"action","request_id":"r","action":{"action":"kill_process","pid":0}})", "ok"},
      {R"({"op":"action","request_id":"r","action":{"action":"kill_process","force":true}})", "missing field `pid`"},
      {R"({"op":"action","request_id":"r","action":{"action":"kill_process","pid":1,"force":1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"op":"action","request_id":"r","action":{"action":"restart_service","service_id":""}})", "diagnostics restart_service service_id is empty"},
      {R"({"op":"action","request_id":" ","action":{"action":"restart_service","service_id":""}})", "diagnostics message request_id is empty"},
      {R"({"op":"action_result","request_id":"r","result":{"action":"kill_process","target":"4242","success":false}})", "ok"},
      {R"({"op":"action_result","request_id":"r","result":{"action":"kill_process","target":"4242"}})", "missing field `success`"},
      {R"({"op":"query","request_id":"\t\n","query":{"query":"metrics"}})", "diagnostics message request_id is empty"},
      {R"({"op":"query","request_id":"\u3000","query":{"query":"metrics"}})", "diagnostics message request_id is empty"},
      {R"({"op":"query","request_id":"\u200b","query":{"query":"metrics"}})", "ok"},
      {processes(4096), "ok"},
      {processes(4097), "diagnostics list too large: 4097 > 4096"},
      {processes(5000, "  "), "diagnostics message request_id is empty"},
      {services(2048), "ok"},
      {services(2049), "diagnostics list too large: 2049 > 2048"},
  };
  // The body is cut to 200 characters for the failure message, since the 4097-entry list alone
  // runs to more than 200,000.
  for (const auto& [body, expected] : cases) EXPECT_EQ(diag_outcome(body), expected) << body.substr(0, 200);
}

// Pins what the descriptions in shell.hpp accept. No validation step follows the read here, so
// "ok" says only that shape and ranges fit; an empty shell_id in an input message passes.
TEST(ShellMessages, ReadRules) {
  // Members may come in any order and unknown ones such as "ts" are skipped, but a repeated known
  // member is refused, even when both values agree, as with the doubled "op". Integers must be
  // written as integers: 80.0 is refused for cols. An array may stop early only where the rest is
  // optional: ["stop","s1"] reads, ["input","s1",1] lacks data and does not. With two names the
  // fault says "expected a or b", with more it says "one of".
  const std::pair<std::string, std::string> msgs[] = {
      {R"({"op":"start","shell_id":"s1","shell_kind":"power_shell","elevated":false,"command":null})", "ok"},
      {R"({"op":"start","shell_id":"s1","shell_kind":"powershell","elevated":false})", "unknown variant `powershell`, expected `power_shell` or `cmd`"},
      {R"({"op":"start","shell_id":"s1","shell_kind":"cmd","elevated":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"op":"resize","shell_id":"s1","cols":65535,"rows":0})", "ok"},
      {R"({"op":"resize","shell_id":"s1","cols":65536,"rows":0})", "invalid value: integer `65536`, expected u16"},
      {R"({"op":"resize","shell_id":"s1","cols":80.0,"rows":0})", "invalid type: floating point `80.0`, expected u16"},
      {R"({"op":"input","shell_id":"","seq":18446744073709551615,"data":""})", "ok"},
      {R"({"op":"input","shell_id":"s","seq":1,"data":[1,2]})", "invalid type: sequence, expected a string"},
      {R"({"shell_id":"s1","ts":5,"op":"stop"})", "ok"},
      {R"({"op":"Start","shell_id":"s1"})", "unknown variant `Start`, expected one of `start`, `input`, `resize`, `stop`"},
      {R"({"op":"stop","shell_id":"s1","shell_id":"s2"})", "duplicate field `shell_id`"},
      {R"({"op":"stop","op":"stop","shell_id":"s1"})", "duplicate field `op`"},
      {R"(["resize","s1",120,40])", "ok"},
      {R"(["stop","s1"])", "ok"},
      {R"(["input","s1",1])", "invalid length 2, expected struct variant QelShellMsg::Input with 3 elements"},
  };
  for (const auto& [text, expected] : msgs) EXPECT_EQ(read_outcome<QelShellMsg>(text), expected) << text;
  // Events are tagged by "ev", so in the output event that carries "op" this member is merely
  // unknown and the fault is the missing "ev". The limits sit at the type's edges: pid takes
  // 4294967295 but not -1, exit_code takes -1 but not 2147483648. An exit_code may be null or
  // absent from the array form, while an error's reason may not be left out.
  const std::pair<std::string, std::string> events[] = {
      {R"({"ev":"started","shell_id":"s1","pid":4294967295,"context":"system"})", "ok"},
      {R"({"ev":"started","shell_id":"s1","pid":-1,"context":"system"})", "invalid value: integer `-1`, expected u32"},
      {R"({"ev":"started","shell_id":"s1","pid":1,"context":"admin"})", "unknown variant `admin`, expected one of `user`, `elevated`, `system`"},
      {R"({"ev":"exited","shell_id":"s1","exit_code":null})", "ok"},
      {R"({"ev":"exited","shell_id":"s1","exit_code":-1})", "ok"},
      {R"({"ev":"exited","shell_id":"s1","exit_code":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"ev":"error","shell_id":"s1"})", "missing field `reason`"},
      {R"({"ev":"output","shell_id":"s1","seq":0,"data":""})", "ok"},
      {R"({"ev":"output","shell_id":"s1","seq":0,"seq":1,"data":""})", "duplicate field `seq`"},
      {R"({"op":"output","shell_id":"s1","seq":0,"data":""})", "missing field `ev`"},
      {R"(["exited","s1"])", "ok"},
      {R"(["error","s1"])", "invalid length 1, expected struct variant QelShellEvent::Error with 2 elements"},
  };
  // The type argument selects the tag key and the set of alternatives; the same text read as
  // QelShellMsg would be searched for "op" instead.
  for (const auto& [text, expected] : events) EXPECT_EQ(read_outcome<QelShellEvent>(text), expected) << text;
}

}  // namespace
}  // namespace qm::relay
