#include "client/core/json/json_sorted.hpp"

#include <gtest/gtest.h>

namespace qm::json {
namespace {

std::string sorted(std::string_view text) {
  auto doc = parse(text);
  EXPECT_TRUE(doc) << text;
  std::string out;
  Writer w(out);
  write_sorted(w, doc->root());
  return out;
}

TEST(JsonSorted, OrdersKeysByBytesAtEveryDepthAndKeepsArrays) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      // Upper case before lower case, a prefix before its extensions, non-ASCII last.
      {R"({"\u00e9":1,"ab":2,"a":3,"B":4,"z":5})", R"({"B":4,"a":3,"ab":2,"z":5,"é":1})"},
      {R"([{"y":[{"d":1,"c":2}],"x":null},3,"s"])", R"([{"x":null,"y":[{"c":2,"d":1}]},3,"s"])"},
      {R"({"k":1,"a":0,"k":2})", R"({"a":0,"k":1,"k":2})"},  // equal keys keep their order
      {R"({"e":"a\"b","d":-1.5})", R"({"d":-1.5,"e":"a\"b"})"},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(sorted(in), want) << in;
}

}  // namespace
}  // namespace qm::json
