/*
 * Lets the user choose paths by running zenity or kdialog and reading what it prints. pick_paths
 * finds the tool, builds its arguments, waits for it to end and turns its output into paths; the
 * two tools differ in their arguments and in how several choices are separated, so each has its
 * own builder and parser.
 */
#include "client/native/platform/pickers_linux.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "client/core/base/utf8.hpp"
#include "client/core/files/file_names.hpp"
#include "client/native/platform/process.hpp"

namespace qm::native {

std::vector<std::string> build_zenity_picker(PickMode mode, std::string_view title) {
  if (mode == PickMode::Files) {
    // zenity joins several choices with "|" by default; a newline lets split_picker_output take
    // them apart.
    return {"--file-selection", "--multiple", "--separator=\n", "--title", std::string(title)};
  }
  return {"--file-selection", "--directory", "--title", std::string(title)};
}

std::vector<std::string> build_kdialog_picker(PickMode mode, std::string_view title, const std::string& start_dir) {
  if (mode == PickMode::Files) {
    return {"--getopenfilename", start_dir, "*|All files", "--multiple", "--title", std::string(title)};
  }
  return {"--getexistingdirectory", start_dir, "--title", std::string(title)};
}

std::vector<std::string> split_picker_output(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // With no line break left, j becomes text.size() and the next i lies beyond it, which ends the
  // loop.
  while (i <= text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string t(utf8::trim(line));
    if (!t.empty()) out.push_back(std::move(t));
    i = j + 1;
  }
  return out;
}

std::vector<std::string> parse_kdialog_output(std::string_view text) {
  std::vector<std::string> lines = split_picker_output(text);
  if (lines.size() != 1 || lines[0].find(' ') == std::string::npos) return lines;
  struct stat st {};
  // "/a/my notes.txt" exists as a whole and stays one path; "/a/x.txt /a/y.txt" names nothing and
  // is split in two.
  if (::stat(lines[0].c_str(), &st) == 0) return lines;
  // Split at runs of Unicode white space (tabs, no-break and ideographic spaces...).
  std::vector<std::string> parts;
  std::string_view rest = lines[0];
  std::size_t start = 0;
  for (std::size_t i = 0; i < rest.size();) {
    const utf8::Decoded d = utf8::decode(rest.substr(i));
    if (d.valid && utf8::is_white_space(d.cp)) {
      // Several blanks in a row leave i equal to start, so no empty part is added.
      if (i > start) parts.emplace_back(rest.substr(start, i - start));
      start = i + d.size;
    }
    i += d.size;
  }
  if (rest.size() > start) parts.emplace_back(rest.substr(start));
  return parts;
}

std::string default_downloads_dir() {
  const char* home = std::getenv("HOME");
  // A HOME that changes in the lossy conversion is not valid UTF-8 and is not used.
  if (home == nullptr || lossy_utf8(home) != home) return ".";
  std::string downloads = std::string(home) + "/Downloads";
  struct stat st {};
  if (::stat(downloads.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return downloads;
  return home;
}

std::vector<std::filesystem::path> LinuxPickers::pick_paths(PickMode mode, std::string_view title) {
  struct Row {
    std::string_view tool;
    bool kdialog;
  };
  static constexpr Row kRows[] = {{"zenity", false}, {"kdialog", true}};
  for (const Row& row : kRows) {
    auto tool = resolve_on_path(row.tool);
    if (!tool) continue;
    std::vector<std::string> argv{tool->string()};
    auto args = row.kdialog ? build_kdialog_picker(mode, title, default_downloads_dir()) : build_zenity_picker(mode, title);
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = run_capture(argv);
    std::vector<std::filesystem::path> out;
    // The first tool found has the last word: cancelling zenity returns an empty list here and
    // does not bring up kdialog as a second dialog.
    if (!run.result || !run.result->success()) return out;
    const std::string text = lossy_utf8(run.result->out);
    for (auto& p : row.kdialog ? parse_kdialog_output(text) : split_picker_output(text)) out.emplace_back(p);
    return out;
  }
  return {};
}

}  // namespace qm::native
