/*
 * Carries out the type-erased half of the table-driven JSON mapping: the templates in the header
 * build descriptor tables, and the functions here walk them, reaching typed members through the
 * function pointers in each table. Reading a nested value recurses: read_record calls a field's
 * converter, which can come back into read_record, read_enum or read_union. A union reader settles
 * the tag first, then hands the remaining members to the chosen alternative's record reader. Rules
 * that a field imposes on everything beneath it travel through one thread-local rather than
 * through parameters. Readers return false with `fault` set at the first problem.
 */
#include "client/core/json/json_record.hpp"

namespace qm::json::detail {

namespace {

// Members mostly come in declared order, so the search starts at the field after the
// last one found and wraps around.
int find_field(const RecordDesc& r, std::string_view key, std::size_t start) {
  // `start` must be below r.count, so that one subtraction is enough to wrap. With 3 fields and
  // start 2, the order tried is 2, 0, 1. An alias match returns the same index as the primary key.
  for (std::size_t n = 0; n < r.count; ++n) {
    std::size_t i = start + n < r.count ? start + n : start + n - r.count;
    const FieldDesc& f = r.fields[i];
    for (std::size_t k = 0; k < f.key_count; ++k) {
      if (f.keys[k] == key) return static_cast<int>(i);
    }
  }
  return -1;
}

std::string record_expectation(const RecordDesc& r, std::string_view union_name) {
  std::string s = union_name.empty() ? "struct " : "struct variant ";
  if (!union_name.empty()) {
    s += union_name;
    s += "::";
  }
  s += r.name;
  return s;
}

// The rules a field asks for what its member holds (names_only, every_member), in force on
// this thread while that member is read or written. Never inlined: a thread-local must
// not be reached from a coroutine's own body.
struct MemberRules {
  bool names_only = false;
  bool every_member = false;
};
[[gnu::noinline]] MemberRules& member_rules() {
  thread_local MemberRules rules;
  return rules;
}

// Puts a field's rules in force for its member, and the ones before back afterwards.
class MemberRulesScope {
 public:
  // The old rules are copied before the body changes them. Because the flags are OR-ed in, a
  // nested field can add a rule but cannot lift one set by an enclosing field.
  explicit MemberRulesScope(const FieldDesc& f) : before_(member_rules()) {
    member_rules().names_only |= f.names_only;
    member_rules().every_member |= f.every_member;
  }
  ~MemberRulesScope() { member_rules() = before_; }
  MemberRulesScope(const MemberRulesScope&) = delete;
  MemberRulesScope& operator=(const MemberRulesScope&) = delete;

 private:
  MemberRules before_;
};

// Only names_only matters to readers, so a field that sets just every_member needs no scope here;
// write_fields opens one for that rule.
bool read_field(const FieldDesc& f, const Value& v, void* record, std::string& fault) {
  if (!f.names_only) return f.read(v, record, fault);
  MemberRulesScope scope(f);
  return f.read(v, record, fault);
}

bool try_read_field(const FieldDesc& f, const Value& v, void* record) {
  if (!f.names_only) return f.try_read(v, record);
  MemberRulesScope scope(f);
  return f.try_read(v, record);
}

std::string integer_text(const Value& v) {
  return v.kind() == Kind::PosInt ? "integer `" + std::to_string(v.as_uint()) + "`"
                                  : "integer `" + std::to_string(v.as_negint()) + "`";
}

// An integer outside the range is the wrong value; anything else is the wrong type.
bool integer_out_of_range(const Value& v, std::string_view name, std::string& fault) {
  fault = v.is_integer() ? invalid_value(integer_text(v), name) : invalid_type(v, name);
  return false;
}

}  // namespace

// Fields are stored as they are met, so after a failure `out` may be partly filled; the entry
// points in the header then return the error instead of the record.
bool read_record(const Value& v, const RecordDesc& r, void* out, std::string_view union_name,
                 std::string_view skip_key, std::string& fault) {
  if (v.is_object()) {
    // One bit per field index. The table builder limits records to 64 fields, which keeps the
    // shifts below the width of this integer.
    std::uint64_t seen = 0;
    std::size_t next = 0;
    for (const Member& m : v.members()) {
      if (!skip_key.empty() && m.key == skip_key) continue;
      int i = find_field(r, m.key, next);
      if (i < 0) continue;
      // Wraps to 0 after the last field, which keeps the start index within what find_field
      // requires.
      next = static_cast<std::size_t>(i) + 1 < r.count ? static_cast<std::size_t>(i) + 1 : 0;
      std::uint64_t bit = std::uint64_t{1} << i;
      const FieldDesc& f = r.fields[i];
      if ((seen & bit) != 0) {
        // A key and its alias share one bit, so giving both is a duplicate too, and the fault
        // names the primary key whichever spelling came second.
        fault = duplicate_field(f.keys[0]);
        return false;
      }
      seen |= bit;
      if (!read_field(f, m.value, out, fault)) return false;
    }
    for (std::size_t i = 0; i < r.count; ++i) {
      if (r.fields[i].required && (seen & (std::uint64_t{1} << i)) == 0) {
        fault = missing_field(r.fields[i].keys[0]);
        return false;
      }
    }
    return true;
  }
  if (v.is_array()) {
    auto items = v.items();
    // Walks the fields rather than the items, so absent trailing fields are still checked for
    // being required. With 3 required fields and 1 item, the second field fails with length 1 and
    // "with 3 elements".
    for (std::size_t i = 0; i < r.count; ++i) {
      if (i < items.size()) {
        if (!read_field(r.fields[i], items[i], out, fault)) return false;
      } else if (r.fields[i].required) {
        fault = invalid_length(items.size(), record_expectation(r, union_name) + " with " + std::to_string(r.count) +
                                                 (r.count == 1 ? " element" : " elements"));
        return false;
      }
    }
    // Checked last, so a fault inside an element is reported ahead of a surplus.
    if (items.size() > r.count) {
      fault = invalid_length(items.size(), elements_in_sequence(r.count));
      return false;
    }
    return true;
  }
  fault = invalid_type(v, record_expectation(r, union_name));
  return false;
}

bool read_record_tolerant(const Value& v, const RecordDesc& r, void* out, std::string& fault) {
  for (std::size_t i = 0; i < r.count; ++i) {
    const FieldDesc& f = r.fields[i];
    bool filled = false;
    // A failed try_read leaves the member untouched, so the next key starts from the default
    // value. Null converts for an optional member, so a null under the primary key counts as
    // filled and the aliases are not tried.
    for (std::size_t k = 0; k < f.key_count && !filled; ++k) {
      const Value* value = v.find(f.keys[k]);
      filled = value != nullptr && try_read_field(f, *value, out);
    }
    if (!filled && f.required) {
      fault = missing_field(f.keys[0]);
      return false;
    }
  }
  return true;
}

// Writes members only; the caller opens and closes the object, which lets the union writer put its
// tag first.
void write_fields(Writer& w, const RecordDesc& r, const void* record) {
  for (std::size_t i = 0; i < r.count; ++i) {
    const FieldDesc& f = r.fields[i];
    // is_default is set only together with omit_default, so omit_default has to be tested before
    // the call.
    if (f.omit_default && f.is_default(record) && !member_rules().every_member) continue;
    w.key(f.keys[0]);
    // The scope opens after the omission test above, so every_member governs the records inside
    // this member, not whether the member itself is written.
    if (f.every_member) {
      MemberRulesScope scope(f);
      f.write(w, record);
    } else {
      f.write(w, record);
    }
  }
}

bool read_enum(const Value& v, const EnumDesc& e, std::size_t& index, std::string& fault) {
  auto lookup = [&](std::string_view name) {
    for (std::size_t i = 0; i < e.names.size(); ++i) {
      if (e.names[i] == name) {
        index = i;
        return true;
      }
    }
    fault = unknown_variant(name, e.names);
    return false;
  };
  if (v.is_string()) return lookup(v.as_string());
  if (v.is_object()) {
    if (v.size() != 1) {
      fault = invalid_value("map", "map with a single key");
      return false;
    }
    const Member& m = v.members()[0];
    // The name is checked before its value, so an unknown name is reported even when the value is
    // not a unit either.
    if (!lookup(m.key)) return false;
    if (m.value.is_null() || (m.value.is_object() && m.value.size() == 0)) return true;
    fault = invalid_type(m.value, "unit");
    return false;
  }
  // Under names_only an integer falls through to the type fault below, just as it does for a table
  // without with_index().
  if (e.accept_index && v.kind() == Kind::PosInt && !member_rules().names_only) {
    // With 3 names, 2 selects the last one and 3 fails with "variant index 0 <= i < 3".
    if (v.as_uint() < e.names.size()) {
      index = static_cast<std::size_t>(v.as_uint());
      return true;
    }
    fault = invalid_value(integer_text(v), "variant index 0 <= i < " + std::to_string(e.names.size()));
    return false;
  }
  fault = invalid_type(v, "string or map");
  return false;
}

bool read_union(const Value& v, const UnionDesc& u, void* out, std::string& fault) {
  std::size_t index = 0;
  // A field that holds the union in a names-only format refuses the position here.
  TagTable tag = u.tag;
  if (tag.accept_index && member_rules().names_only) tag.accept_index = false;
  if (v.is_object()) {
    bool found = false;
    // The loop runs on after the tag is found in order to catch a second one. A bad first tag
    // value is reported before any duplicate.
    for (const Member& m : v.members()) {
      if (m.key != u.tag.key) continue;
      if (found) {
        fault = duplicate_field(u.tag.key);
        return false;
      }
      if (!match_tag(m.value, tag, index, fault)) return false;
      found = true;
    }
    if (!found) {
      fault = missing_field(u.tag.key);
      return false;
    }
    // The whole object is passed on, tag included; the key given here makes read_record skip it.
    // The array form below drops the tag element instead and needs no key.
    return u.read_alt[index](v, u.tag.key, out, fault);
  }
  if (v.is_array()) {
    auto items = v.items();
    if (items.empty()) {
      fault = missing_field(u.tag.key);
      return false;
    }
    if (!match_tag(items[0], tag, index, fault)) return false;
    return u.read_alt[index](v.tail(1), {}, out, fault);
  }
  fault = invalid_type(v, tagged_expectation(u.tag.union_name));
  return false;
}

bool read_unsigned(const Value& v, std::uint64_t max, std::string_view name, std::uint64_t& out,
                   std::string& fault) {
  if (v.kind() == Kind::PosInt && v.as_uint() <= max) {
    out = v.as_uint();
    return true;
  }
  return integer_out_of_range(v, name, fault);
}

bool read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name, std::int64_t& out,
                 std::string& fault) {
  // Comparing as unsigned before the cast refuses values above the signed range, such as 2^63 for
  // i64, which would otherwise turn negative. It relies on `max` not being negative.
  if (v.kind() == Kind::PosInt && v.as_uint() <= static_cast<std::uint64_t>(max)) {
    out = static_cast<std::int64_t>(v.as_uint());
    return true;
  }
  if (v.kind() == Kind::NegInt && v.as_negint() >= min) {
    out = v.as_negint();
    return true;
  }
  return integer_out_of_range(v, name, fault);
}

// Integers are accepted as well as doubles; narrowing to a float is left to the caller.
bool read_number(const Value& v, std::string_view name, double& out, std::string& fault) {
  if (!v.is_number()) {
    fault = invalid_type(v, name);
    return false;
  }
  out = v.to_double();
  return true;
}

bool tuple_is_array(const Value& v, std::size_t n, std::string& fault) {
  if (v.is_array()) return true;
  fault = invalid_type(v, "a tuple of size " + std::to_string(n));
  return false;
}

// Returns false so that a converter can report the fault and fail in one return statement.
bool tuple_too_short(std::size_t have, std::size_t n, std::string& fault) {
  fault = invalid_length(have, "a tuple of size " + std::to_string(n));
  return false;
}

// Meant to be called after the elements have been read, to keep element faults ahead of length
// faults. Three items for a pair give length 3.
bool tuple_no_surplus(const Value& v, std::size_t n, std::string& fault) {
  if (v.size() <= n) return true;
  fault = invalid_length(v.size(), elements_in_sequence(n));
  return false;
}

}  // namespace qm::json::detail
