#pragma once
// The client's JSON module. Its error texts and positions are part of what peers and
// logs see, so every message set in the client reads and writes through it.
//
//   json_parse.hpp   scanner: text -> Document (value tree), syntax faults with positions
//   json_value.hpp   Value / Member / Document: the read-only tree, document order kept
//   json_writer.hpp  Writer: compact output, caller's key order
//   json_record.hpp  tables: records, unit enumerations, tagged unions -> read / write
//   json_error.hpp   Error and the shared fault texts
//
// A message set is declared once, beside its types:
//
//   struct Ping {
//     std::uint64_t n = 0;
//     std::uint64_t ts_us = 0;
//   };
//   struct Bye {
//     std::string reason;
//     std::optional<std::string> detail;     // null or absent: nothing
//   };
//   enum class Mode : std::uint8_t { Visible, Compact };
//   struct Msg : std::variant<Ping, Bye> {
//     using variant::variant;
//   };
//
//   constexpr auto json_record(json::For<Ping>) {
//     return json::record<Ping>("Ping", json::field<&Ping::n>("n"), json::field<&Ping::ts_us>("ts_us"));
//   }
//   constexpr auto json_record(json::For<Bye>) {
//     return json::record<Bye>("Bye",
//         json::field<&Bye::reason>("reason").alias("why"),
//         json::field<&Bye::detail>("detail").omit_default());
//   }
//   constexpr auto json_enum(json::For<Mode>) { return json::enumeration<Mode>("visible", "compact"); }
//   constexpr auto json_union(json::For<Msg>) { return json::tagged_union<Msg>("Msg", "type", "ping", "bye"); }
//
// and then:
//
//   auto msg = json::read_text<Msg>(R"({"n":4,"type":"ping","ts_us":9})");   // Result<Msg, json::Error>
//   if (!msg) log(msg.error().text());        // "missing field `ts_us`", "trailing characters at line 1 column 9"
//   std::string text = json::to_text(Msg{Ping{7, 5}});                         // {"type":"ping","n":7,"ts_us":5}
//
// For trees: json::parse(text) gives a Document (it borrows `text`), doc.root().find("key")
// looks members up, json::read<T>(value) maps a part of it, json::read_tolerant<T>(value)
// reads a record leniently (see json_record.hpp).

#include "client/core/json/json_error.hpp"
#include "client/core/json/json_parse.hpp"
#include "client/core/json/json_record.hpp"
#include "client/core/json/json_value.hpp"
#include "client/core/json/json_writer.hpp"
