// The clipboard messages the relay carries: read in the relay's format and checked with
// its path rule.
#include <gtest/gtest.h>

#include "relay_test_util.hpp"

namespace qm::relay {
namespace {

// "ok", or the read's or the check's fault.
std::string check(std::string_view native) {
  // The outer byte_len stays 0 whatever the clipboard message holds, and messages that carry data
  // still come back as ok, so the byte_len faults in these tests come from the items inside.
  const std::string out = testing::outcome(R"({"type":"clipboard_native","byte_len":0,"native":)" + std::string(native) + "}");
  if (out == "event ClipboardNative") return "ok";
  // Dropping the common prefix keeps the expected texts in the table short. Text without the
  // prefix is returned whole, so a payload that decodes to another event kind comes back as, say,
  // "event CaptureFrame" and fails the comparison.
  return out.starts_with(testing::kBad) ? out.substr(testing::kBad.size()) : out;
}

// Both strings are pasted into the JSON as they are, so callers pass them already escaped for
// JSON, on top of the C++ escaping: four backslashes in the literal are two in the JSON and one in
// the path that is checked, C:\x. The rest of the offer is valid, so the name or the path alone
// decides the outcome.
std::string offer_with_entry(std::string_view name, std::string_view path) {
  return R"({"kind":"offer","clipboard_id":"c","sequence":1,"items":[{"format":"file-list","mime":"x","byte_len":0}],"files":[{"name":")" +
         std::string(name) + R"(","relative_path":")" + std::string(path) + R"(","is_dir":false,"size":1}]})";
}

TEST(ClipboardMsg, ReadAndValidate) {
  // 2,097,153 zeros are one byte more than 2 MiB. The case that uses them declares the same number
  // as byte_len, so it is the size limit that fails and not the byte_len comparison.
  std::string inline_max = "[";
  for (int i = 0; i < 2'097'153; ++i) inline_max += i ? ",0" : "0";
  inline_max += "]";
  // The file-contents-request cases pin flags and range together: flags 1 and 2 pass, 0 and 3 are
  // refused, and requested is capped at 4,194,304 with flags 2 but not with flags 1, where
  // 4,294,967,295 passes. A format may be a bare string or a one-key object holding null, and an
  // item may be an array of its values in member order. A blank mime counts as missing, while an
  // ack passes with an empty clipboard_id. The kind may come last but not twice.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"kind":"offer","clipboard_id":"c","sequence":1,"items":[{"format":"text-plain","mime":"text/plain","byte_len":2,"data":[104,105]}]})", "ok"},
      {R"({"kind":"offer","clipboard_id":"c","sequence":1,"items":[]})", "clipboard offer has no formats"},
      {R"({"kind":"offer","clipboard_id":"c","sequence":1,"items":[{"format":{"image-png":null},"mime":" ","byte_len":0}]})", "clipboard item missing mime"},
      {R"({"kind":"offer","clipboard_id":"c","sequence":1,"items":[{"format":"text-plain","mime":"t","byte_len":3,"data":[1]}]})", "clipboard item byte_len mismatch"},
      {R"({"kind":"offer","clipboard_id":"c","sequence":1,"items":[{"format":"TEXT-PLAIN","mime":"t","byte_len":3}]})", "unknown variant `TEXT-PLAIN`, expected one of `text-plain`, `text-html`, `text-rtf`, `image-png`, `image-svg`, `file-list`, `custom`"},
      {R"({"kind":"offer","clipboard_id":"c","sequence":1,"items":[{"format":"custom","mime":"t","byte_len":2097153,"data":)" + inline_max + "}]}", "clipboard item inline payload too large"},
      {offer_with_entry("a.txt", "dir/a.txt"), "ok"},
      {offer_with_entry("a.txt", "../a.txt"), "clipboard file entry path rejected"},
      {offer_with_entry("a.txt", "/etc/passwd"), "clipboard file entry path rejected"},
      {offer_with_entry("a.txt", "C:\\\\x"), "clipboard file entry path rejected"},
      {offer_with_entry("a.txt", "dir\\\\..\\\\x"), "clipboard file entry path rejected"},
      {offer_with_entry("a/b", "a"), "clipboard file entry path rejected"},
      {offer_with_entry("a", "a\\u0001"), "clipboard file entry path rejected"},
      {R"({"kind":"request-data","clipboard_id":"c","mime":""})", "clipboard data request missing mime"},
      {R"({"kind":"data","clipboard_id":"c","item":["text-plain","",0]})", "clipboard item missing mime"},
      {R"({"kind":"ack","clipboard_id":"","accepted":false,"reason":null})", "ok"},
      {R"({"kind":"format-list","clipboard_id":" ","sequence":1,"files":[]})", "clipboard format list missing clipboard id"},
      {R"({"kind":"format-list","clipboard_id":"c","sequence":1,"files":[]})", "clipboard format list has no file entries"},
      {R"({"kind":"format-list-response","clipboard_id":"","accepted":true})", "clipboard format list response missing clipboard id"},
      {R"({"kind":"file-contents-request","clipboard_id":"","stream_id":1,"list_index":0,"flags":1,"offset":0,"requested":0})", "clipboard file contents request missing clipboard id"},
      {R"({"kind":"file-contents-request","clipboard_id":"c","stream_id":1,"list_index":0,"flags":3,"offset":0,"requested":0})", "clipboard file contents request flags invalid"},
      {R"({"kind":"file-contents-request","clipboard_id":"c","stream_id":1,"list_index":0,"flags":0,"offset":0,"requested":0})", "clipboard file contents request flags invalid"},
      {R"({"kind":"file-contents-request","clipboard_id":"c","stream_id":1,"list_index":0,"flags":2,"offset":0,"requested":4194305})", "clipboard file contents request range too large"},
      {R"({"kind":"file-contents-request","clipboard_id":"c","stream_id":1,"list_index":0,"flags":2,"offset":0,"requested":4194304})", "ok"},
      {R"({"kind":"file-contents-request","clipboard_id":"c","stream_id":1,"list_index":0,"flags":1,"offset":0,"requested":4294967295})", "ok"},
      {R"({"kind":"file-contents-response","clipboard_id":"","stream_id":1,"success":true})", "clipboard file contents response missing clipboard id"},
      {R"({"clipboard_id":"c","stream_id":1,"success":true,"kind":"file-contents-response"})", "ok"},
      {R"({"kind":"ack","kind":"ack","clipboard_id":"","accepted":false})", "duplicate field `kind`"},
  };
  // A failure prints only the first 200 characters, because the oversized case is more than 4
  // million characters long.
  for (const auto& [text, expected] : cases) EXPECT_EQ(check(text), expected) << text.substr(0, 200);
}

TEST(ClipboardMsg, FileListAndContentsLimits) {
  auto entries = [](std::size_t n) {
    std::string s;
    // Entries are written as arrays of name, relative_path, is_dir and size. They are all
    // identical, so the accepted list also shows that repeated paths are allowed.
    for (std::size_t i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"(["f","f",false,1])";
    return s;
  };
  // 4096 entries is the longest list accepted and 4097 the shortest refused; testing both sides
  // catches a limit that is off by one.
  EXPECT_EQ(check(R"({"kind":"format-list","clipboard_id":"c","sequence":1,"files":[)" + entries(4096) + "]}"), "ok");
  EXPECT_EQ(check(R"({"kind":"format-list","clipboard_id":"c","sequence":1,"files":[)" + entries(4097) + "]}"), "clipboard file list too large");
  // One zero plus 4,194,304 more makes 4,194,305 bytes, one over 4 MiB.
  std::string data = "[0";
  for (int i = 0; i < 4'194'304; ++i) data += ",0";
  EXPECT_EQ(check(R"({"kind":"file-contents-response","clipboard_id":"c","stream_id":1,"success":true,"data":)" + data + "]}"),
            "clipboard file contents response too large");
}

}  // namespace
}  // namespace qm::relay
