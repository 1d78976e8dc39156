/*
 * Checks the file name helpers on fixed inputs: the name a received file is saved under, the split
 * and numbering of names, folder archive names and the last component of local paths. The inputs
 * lean on edge cases such as separators of both kinds, empty results and broken UTF-8.
 */
#include "client/core/files/file_names.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(FileNames, ReceivedNamesStayInsideTheFolder) {
  // The name with a NUL is built with its length, 9, because a plain literal would end at the NUL.
  // A bare share or drive has no file part and gives "download".
  const std::pair<std::string, std::string_view> cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../a.txt", "a.txt"},
      {"C:\\d\\a.txt", "a.txt"},
      {"\\\\server\\share\\a.txt", "a.txt"},
      {"\\\\server\\share", "download"},
      {"C:", "download"},
      {"", "download"},
      {"..", "download"},
      {"a/..", "download"},
      {"dir/./", "dir"},
      {"/etc/passwd", "passwd"},
      {".profile", ".profile"},
      {std::string("evil\0.txt", 9), "evil_.txt"},
      {"tab\there\x7f", "tab_here_"},
      {"\xe2\x80\xae" "cod.exe", "\xe2\x80\xae" "cod.exe"},
  };
  for (const auto& [offered, want] : cases) EXPECT_EQ(safe_download_name(offered), want) << offered;
  // 304 bytes come in; 196 of the stem and the 4 of ".txt" stay.
  const std::string long_name = std::string(300, 'x') + ".txt";
  const std::string cut = safe_download_name(long_name);
  EXPECT_EQ(cut.size(), 200u);
  EXPECT_TRUE(cut.ends_with(".txt"));
}

TEST(FileNames, StemAndExtensionNumbering) {
  EXPECT_EQ(numbered_name("archive.tar", ".gz", 1), "archive.tar (1).gz");
  auto [s1, e1] = split_stem_ext("archive.tar.gz");
  EXPECT_EQ(s1, "archive.tar");
  EXPECT_EQ(e1, ".gz");
  // A leading dot starts no extension, so the number goes after the whole name.
  auto [s2, e2] = split_stem_ext(".profile");
  EXPECT_EQ(s2, ".profile");
  EXPECT_EQ(e2, "");
  EXPECT_EQ(numbered_name(s2, e2, 1), ".profile (1)");
  auto [s3, e3] = split_stem_ext("download");
  EXPECT_EQ(numbered_name(s3, e3, 3), "download (3)");
}

TEST(FileNames, FolderArchiveNames) {
  // The blank and the "(" each become a dash, hence the double one, while the dash from ")" is
  // trimmed from the end.
  EXPECT_EQ(clean_folder_name("Q3 report (final)"), "Q3-report--final");
  EXPECT_EQ(clean_folder_name("\xc3\xa9\xc3\xa9"), "folder");
  EXPECT_EQ(clean_folder_name("---"), "folder");
  EXPECT_EQ(clean_folder_name(std::string(100, 'a')), std::string(80, 'a'));
  // Each broken byte stands for one character: a cut-short sequence gives two dashes.
  EXPECT_EQ(clean_folder_name("a\xE2\x82z\xC0\xAFy"), "a--z--y");
}

TEST(FileNames, LocalLastComponent) {
  EXPECT_EQ(local_file_name("/tmp/a.txt"), "a.txt");
  EXPECT_EQ(local_file_name("/tmp/dir/"), "dir");
  EXPECT_EQ(local_file_name("/tmp/dir/."), "dir");
  EXPECT_EQ(local_file_name("/"), std::nullopt);
  EXPECT_EQ(local_file_name("/tmp/.."), std::nullopt);
  // The literal is split so that the "a" is not read as part of the hexadecimal escape.
  EXPECT_EQ(local_file_name("/tmp/\xff" "a"), "\xef\xbf\xbd" "a");
  // A broken lead byte takes the continuation bytes after it along into one U+FFFD.
  EXPECT_EQ(lossy_utf8("a\xE2\x82" "b\x80\x80\x80" "c\xC0\xAF\xE2\x82\xAC"),
            "a\xef\xbf\xbd" "b\xef\xbf\xbd" "c\xef\xbf\xbd\xE2\x82\xAC");
}

}  // namespace
}  // namespace qm
