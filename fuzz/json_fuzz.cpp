// Fuzzes the JSON scanner, value tree, writer and table readers. Whatever parses must
// write out and parse back to the same tree, and the second writing must match the first.
// Packing byte arrays changes neither what parses, nor the tree, nor any fault or reading,
// and neither does decoding Base64 members while scanning.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "client/core/base/base64.hpp"
#include "client/core/json/json.hpp"

namespace fz {

using namespace qm;

// The json_enum, json_record and json_union functions stay in fz beside their types: json::For<T>
// brings in the namespace of its template argument, so an unqualified call from the JSON templates
// can find them there.
enum class Kind : std::uint8_t { A, B, C };
constexpr auto json_enum(json::For<Kind>) { return json::enumeration<Kind>("a", "b", "c").with_index(); }

// One member for each shape the table readers handle: narrow and signed integers, a double, an
// optional, a list, a pair, an enum and a free-form subtree. The round-trip checks rest on the
// defaulted equality, so a NaN in f would make a Leaf differ from itself and abort the run.
struct Leaf {
  std::uint8_t u8 = 0;
  std::int32_t i32 = 0;
  double f = 0;
  std::optional<std::string> s;
  std::vector<std::uint16_t> list;
  std::pair<std::uint32_t, bool> pair{};
  Kind kind = Kind::A;
  json::Document free;
  friend bool operator==(const Leaf&, const Leaf&) = default;
};
// Only u8 has neither a default nor an optional type. The key "s" is also the one the Base64 pass
// below picks out, so renaming it here means changing base64_key too.
constexpr auto json_record(json::For<Leaf>) {
  return json::record<Leaf>("Leaf", json::field<&Leaf::u8>("u8").alias("byte"), json::field<&Leaf::i32>("i32").or_default(),
                            json::field<&Leaf::f>("f").or_default(), json::field<&Leaf::s>("s"),
                            json::field<&Leaf::list>("list").or_default(), json::field<&Leaf::pair>("pair").or_default(),
                            json::field<&Leaf::kind>("kind").or_default(), json::field<&Leaf::free>("free").or_default());
}

struct Node {
  std::string name;
  std::vector<Leaf> leaves;
  friend bool operator==(const Node&, const Node&) = default;
};
constexpr auto json_record(json::For<Node>) {
  return json::record<Node>("Node", json::field<&Node::name>("name"), json::field<&Node::leaves>("leaves").or_default());
}
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
constexpr auto json_record(json::For<Empty>) { return json::record<Empty>("Empty"); }

// A struct rather than an alias, so that the union is a type of fz with its own json_union.
struct Msg : std::variant<Leaf, Node, Empty> {
  using variant::variant;
};
// The tags pair with the variant's alternatives by position, so both lists must keep the same
// order.
constexpr auto json_union(json::For<Msg>) { return json::tagged_union<Msg>("Msg", "op", "leaf", "node", "empty").with_index(); }

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "json_fuzz: %s\n", what);
  std::abort();
}

std::string write_tree(const json::Value& v) {
  std::string out;
  json::Writer(out).value(v);
  return out;
}

}  // namespace fz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // A failed parse does not end the run: doc stays the reference for the passes below, which must
  // fail with the same text.
  auto doc = json::parse(text);
  if (!doc) {
    if (doc.error().text().empty()) fz::fail("empty fault text");
  } else {
    std::string once = fz::write_tree(doc->root());
    auto again = json::parse(once);
    if (!again) fz::fail("written tree does not parse");
    if (!(again->root() == doc->root())) fz::fail("tree changed in a round trip");
    // Compared with the first writing, not with the input, whose spacing may differ.
    if (fz::write_tree(again->root()) != once) fz::fail("second writing differs");
    json::Document copy = json::Document::clone(doc->root());
    if (!(copy.root() == doc->root())) fz::fail("clone differs");

    // Table readers over the tree: whatever reads must write and read back equal.
    if (auto m = json::read<fz::Msg>(doc->root())) {
      auto back = json::read_text<fz::Msg>(json::to_text(*m));
      if (!back || !(*back == *m)) fz::fail("tagged union round trip");
    }
    if (auto leaf = json::read<fz::Leaf>(doc->root())) {
      auto back = json::read_text<fz::Leaf>(json::to_text(*leaf));
      if (!back || !(*back == *leaf)) fz::fail("record round trip");
    }
    (void)json::read_tolerant<fz::Node>(doc->root());
  }

  json::ParseOptions packing;
  packing.pack_byte_arrays = true;
  auto packed = json::parse(text, packing);
  // Past this check both parses succeeded or both failed, which is what makes doc.error() and
  // doc->root() valid in the branches below.
  if (packed.ok() != doc.ok()) fz::fail("packing changes whether a text parses");
  if (!packed) {
    if (packed.error().text() != doc.error().text()) fz::fail("packing changes a fault");
  } else {
    if (!(packed->root() == doc->root())) fz::fail("packing changes the tree");
    if (fz::write_tree(packed->root()) != fz::write_tree(doc->root())) fz::fail("packing changes the writing");
    if (!(json::Document::clone(packed->root()).root() == doc->root())) fz::fail("packed clone differs");
    auto a = json::read<fz::Msg>(doc->root());
    auto b = json::read<fz::Msg>(packed->root());
    if (a.ok() != b.ok() || (a && !(*a == *b)) || (!a && a.error().text() != b.error().text())) {
      fz::fail("packing changes a reading");
    }
    // Reads the whole root as bytes, so a text such as [1,2,255] gets through here although it is
    // no Msg.
    auto bytes_a = json::read<std::vector<std::uint8_t>>(doc->root());
    auto bytes_b = json::read<std::vector<std::uint8_t>>(packed->root());
    if (bytes_a.ok() != bytes_b.ok() || (bytes_a && *bytes_a != *bytes_b)) fz::fail("packing changes bytes read");
  }

  // Decoding the Base64 of members named "s" (the Leaf's string) while scanning changes
  // nothing the document says; the bytes it leaves are the strict decoding of the text.
  json::ParseOptions base64_opts;
  base64_opts.base64_key = "s";
  // The budget follows the input's length, from 0 to 63 bytes: an input of 130 bytes gets 2, so
  // decoding also meets limits smaller than its data.
  base64_opts.base64_max_bytes = size % 64;
  auto fused = json::parse(text, base64_opts);
  if (fused.ok() != doc.ok()) fz::fail("Base64 decoding changes whether a text parses");
  if (!fused) {
    if (fused.error().text() != doc.error().text()) fz::fail("Base64 decoding changes a fault");
  } else {
    if (!(fused->root() == doc->root())) fz::fail("Base64 decoding changes the tree");
    std::size_t total = 0;
    // Follows a single path down: next ends as the last object-valued member, so in
    // {"a":{},"b":{}} only the root and b are visited. Arrays are not entered.
    for (const json::Value* v = &fused->root(); v != nullptr && v->is_object();) {
      const json::Value* next = nullptr;
      for (const auto& m : v->members()) {
        std::vector<std::uint8_t> bytes;
        // A false result is no fault; the string is simply left out of the comparison and the
        // total.
        if (m.key == "s" && m.value.is_string() && json::detail::take_decoded_base64(m.value.as_string(), bytes)) {
          auto strict = base64::decode(m.value.as_string());
          if (!strict || *strict != bytes) fz::fail("Base64 decoded while scanning differs from the codec");
          total += bytes.size();
        }
        if (m.value.is_object()) next = &m.value;
      }
      v = next;
    }
    // The total covers only the strings visited, so it can show an overrun but not prove there was
    // none.
    if (total > base64_opts.base64_max_bytes) fz::fail("Base64 decoding went over its budget");
  }
  // The decoded bytes are kept outside the documents, so any left untaken are dropped before the
  // next reading and the next input.
  json::detail::clear_decoded_base64();

  // The tag-first scan of a whole text must agree with the tree reading about success.
  auto direct = json::read_text<fz::Msg>(text);
  // The && keeps doc from being dereferenced after a failed parse. Only success is compared, not
  // the messages or fault texts.
  if (direct.ok() != (doc.ok() && json::read<fz::Msg>(doc->root()).ok())) fz::fail("scan and tree readings disagree");
  return 0;
}
