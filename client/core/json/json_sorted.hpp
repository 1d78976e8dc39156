#pragma once
// Compact JSON with the members of every object in ascending byte order of their keys, at
// every depth, for peers that expect that one canonical form of what the client writes.
// Arrays keep their order; members with equal keys keep theirs.

#include <string>

#include "client/core/json/json_parse.hpp"
#include "client/core/json/json_record.hpp"
#include "client/core/json/json_value.hpp"
#include "client/core/json/json_writer.hpp"

namespace qm::json {

void write_sorted(Writer& w, const Value& v);

// The value written by its table, then reordered.
template <Mappable T>
std::string to_text_sorted(const T& value) {
  std::string declared = to_text(value);
  auto doc = parse(declared);
  if (!doc) return declared;  // our own writing always parses; keep it rather than lose it
  std::string out;
  Writer w(out);
  write_sorted(w, doc->root());
  return out;
}

}  // namespace qm::json
