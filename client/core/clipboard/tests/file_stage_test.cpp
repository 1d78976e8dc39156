/*
 * Exercises two clipboard helpers: staging a list of file candidates for an offer, and turning
 * local paths into a URI list and back. The staging tests build candidates in memory and pass them
 * with the two offer caps, expecting one error for the whole list or the staged entries in order.
 * The URI test checks which lines are dropped, then a round trip.
 */
#include "client/core/clipboard/file_stage.hpp"

#include <gtest/gtest.h>

namespace qm::clipboard {
namespace {

// Passes staging as it stands with a plain name, so each case below spoils just what it is about.
ClipboardFileCandidate file(std::string name, std::uint64_t size = 5) {
  ClipboardFileCandidate c;
  c.name = std::move(name);
  c.size = size;
  c.is_file = true;
  c.readable = true;
  return c;
}

TEST(ClipboardFileStage, RefusesTheListAsAWhole) {
  using E = ClipboardStageError;
  ClipboardFileCandidate dir = file("d");
  dir.is_dir = true;
  dir.is_file = false;
  ClipboardFileCandidate link = file("l");
  link.is_symlink = true;
  link.is_file = false;
  // Only the name is set, so its case relies on the default flags counting as unreadable.
  ClipboardFileCandidate gone;
  gone.name = "g";
  // Each file (62914560 bytes) fits the 104857600-byte file cap; two make 125829120 and must fail
  // on the total.
  const std::uint64_t mib60 = 60ull << 20;
  struct Case {
    const char* what;
    std::vector<ClipboardFileCandidate> list;
    std::optional<E> expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, E::Empty},
      {"five", {file("a"), file("b"), file("c"), file("d"), file("e")}, E::TooManyEntries},
      {"four", {file("a"), file("b"), file("c"), file("d")}, std::nullopt},
      {"folder", {file("a"), dir}, E::NotRegularFile},
      {"symlink", {link}, E::Symlink},
      {"unreadable before symlink", {gone, link}, E::Unreadable},
      {"trimmed duplicate", {file(" a"), file("a")}, E::DuplicateName},
      {"case differs", {file("A"), file("a")}, std::nullopt},
      {"60+60 MiB", {file("a", mib60), file("b", mib60)}, E::TotalTooLarge},
      {"exactly the cap", {file("a", 104857600)}, std::nullopt},
      {"over the cap", {file("a", 104857601)}, E::FileTooLarge},
      {"two dots", {file("..")}, E::UnsafeName},
      {"slash", {file("a/b")}, E::UnsafeName},
      {"backslash", {file("a\\b")}, E::UnsafeName},
      {"dots inside", {file("a..b")}, E::UnsafeName},
      {"tab inside", {file("a\tb")}, E::UnsafeName},
      {"C1 control", {file("a\u0085b")}, E::UnsafeName},
      {"255 bytes", {file(std::string(255, 'n'))}, std::nullopt},
      {"256 bytes", {file(std::string(256, 'n'))}, E::UnsafeName},
  };
  for (const Case& c : cases) {
    auto r = stage_clipboard_files(c.list, kOfferFileCap, kOfferTotalCap);
    if (c.expected) {
      // The assertion leaves the test on an unexpected success, so error() is read only from a
      // failed result.
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), *c.expected) << c.what;
    } else {
      EXPECT_TRUE(r.ok()) << c.what;
    }
  }
  EXPECT_EQ(stage_error_text(E::TooManyEntries), "clipboard file list has too many entries for stage D1");
}

TEST(ClipboardFileStage, EntriesKeepTheUntrimmedNameAndOrder) {
  auto r = stage_clipboard_files({file(" b ", 3), file("a", 4)}, kOfferFileCap, kOfferTotalCap);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  // Duplicates are compared trimmed, but the entry keeps its spaces.
  EXPECT_EQ((*r)[0], (ClipboardFileEntry{" b ", " b ", false, 3, std::nullopt, std::nullopt}));
  EXPECT_EQ((*r)[1].name, "a");
}

TEST(ClipboardUriList, LocalPathsOnlyPercentDecoded) {
  auto paths = parse_uri_list(
      "# comment\r\nfile:///tmp/a%20b.txt\r\nfile://localhost/tmp/c\r\nhttp://x/y\r\nfile://other/z\r\n"
      "file:///bad%2\r\nfile:///nul%00x\nfile:///last");
  EXPECT_EQ(paths, (std::vector<std::string>{"/tmp/a b.txt", "/tmp/c", "/last"}));
  // The literal % must be escaped when written, or "%c." would read back as a malformed escape.
  const std::vector<std::string> round = {"/tmp/a b%c.txt", "/tmp/é"};
  EXPECT_EQ(parse_uri_list(make_uri_list(round)), round);
}

}  // namespace
}  // namespace qm::clipboard
