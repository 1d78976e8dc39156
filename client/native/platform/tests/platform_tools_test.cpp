// The pickers, the opener and the archiver on Linux, with stub tools first on a private
// PATH: which tool runs, with which arguments, how its output is read, and what the
// archive holds.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "client/native/platform/archiver_linux.hpp"
#include "client/native/platform/opener_linux.hpp"
#include "client/native/platform/pickers_linux.hpp"
#include "client/native/platform/process.hpp"
#include "client/native/testing/temp_dir.hpp"
#include "client/core/testing/eventually.hpp"

namespace qm::native {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A scratch folder with a bin/ that stands alone on PATH while the fixture lives.
struct StubTools : ::testing::Test {
  native::test::TempDir tmp;
  fs::path root{tmp.path()};
  fs::path bin;
  std::string old_path;
  void SetUp() override {
    bin = root / "bin";
    fs::create_directories(bin);
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // An empty and a relative entry first: neither may ever be searched.
    setenv("PATH", (":.:" + bin.string()).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", old_path.c_str(), 1); }
  // A tool that records its arguments (one per line) to {name}.args and runs `body`.
  void stub(const std::string& name, const std::string& body) {
    const fs::path p = bin / name;
    std::ofstream s(p);
    s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (root / (name + ".args")).string()
      << "'\n" << body << "\n";
    s.close();
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string args_of(const std::string& name) { return slurp(root / (name + ".args")); }
};

TEST_F(StubTools, ZenityIsTriedFirstAndOnlyTheFirstToolRuns) {
  stub("zenity", "printf '/a b/one\\r\\n/two\\r\\n\\n'");
  stub("kdialog", "echo /never");
  LinuxPickers p;
  auto paths = p.pick_paths(PickMode::Files, "Choose files to upload to your Quillmarsh session");
  EXPECT_EQ(paths, (std::vector<fs::path>{"/a b/one", "/two"}));
  EXPECT_EQ(args_of("zenity"),
            "--file-selection\n--multiple\n--separator=\n\n--title\nChoose files to upload to your Quillmarsh session\n");
  EXPECT_FALSE(fs::exists(root / "kdialog.args"));

  // A cancelled dialog: nothing, and kdialog is still not tried.
  stub("zenity", "exit 1");
  EXPECT_TRUE(p.pick_paths(PickMode::Folder, "t").empty());
  EXPECT_EQ(args_of("zenity"), "--file-selection\n--directory\n--title\nt\n");
  EXPECT_FALSE(fs::exists(root / "kdialog.args"));
}

TEST_F(StubTools, KdialogWhenZenityIsAbsentSplitsItsOneLine) {
  const fs::path a = root / "a.txt";
  const fs::path b = root / "b.txt";
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";
  stub("kdialog", "echo '" + a.string() + " " + b.string() + "'");
  setenv("HOME", root.c_str(), 1);
  LinuxPickers p;
  EXPECT_EQ(p.pick_paths(PickMode::Files, "T"), (std::vector<fs::path>{a, b}));
  EXPECT_EQ(args_of("kdialog"), "--getopenfilename\n" + root.string() + "\n*|All files\n--multiple\n--title\nT\n");
  // One existing file whose name holds a blank stays whole.
  const fs::path spaced = root / "with blank.txt";
  std::ofstream(spaced) << "x";
  EXPECT_EQ(parse_kdialog_output(spaced.string() + "\n"), std::vector<std::string>{spaced.string()});
  // Runs of any white space separate the paths of a line that names nothing; a line
  // without a blank (U+0020) is one path, whatever other white space it holds.
  struct Case {
    std::string out;
    std::vector<std::string> paths;
  };
  for (const auto& c : {Case{"/n/a /n/b\t/n/c\u00A0\u3000/n/d\u2003/n/\u00e9\u2029/n/f\u000B/n/g\n",
                             {"/n/a", "/n/b", "/n/c", "/n/d", "/n/\u00e9", "/n/f", "/n/g"}},
                        Case{"/n/a\u200B /n/b", {"/n/a\u200B", "/n/b"}},  // a zero-width space is no white space
                        Case{"/n/a\u00A0/n/b", {"/n/a\u00A0/n/b"}}}) {
    EXPECT_EQ(parse_kdialog_output(c.out), c.paths) << c.out;
  }
}

TEST_F(StubTools, NoToolOnThePathGivesNothing) {
  // A zenity in the current folder is not found through the empty or "." entries.
  const fs::path cwd = fs::current_path();
  fs::current_path(root);
  std::ofstream(root / "zenity") << "#!/bin/sh\necho /evil\n";
  fs::permissions(root / "zenity", fs::perms::owner_all);
  LinuxPickers p;
  EXPECT_TRUE(p.pick_paths(PickMode::Files, "T").empty());
  fs::current_path(cwd);
  // A folder named like a tool does not count; a file with ".exe" does.
  fs::create_directories(bin / "powershell.exe");
  EXPECT_FALSE(find_on_path("powershell"));
  std::ofstream(bin / "tool.exe") << "";
  EXPECT_TRUE(find_on_path("tool"));
}

TEST(PickerOutput, Lines) {
  EXPECT_EQ(split_picker_output("a\r\nb\r\n\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(split_picker_output(" \n\t\n").empty());
}

TEST_F(StubTools, OpenerPassesOneAbsolutePathAndRefusesPrograms) {
  stub("xdg-open", "");
  LinuxOpener o;
  const fs::path doc = root / "-rf $(touch pwned) 'q\".pdf";
  std::ofstream(doc) << "%PDF";
  const fs::path cwd = fs::current_path();
  fs::current_path(root);
  EXPECT_EQ(o.open_with_default_app(doc.filename()), std::nullopt);
  fs::current_path(cwd);
  ASSERT_TRUE(qm::testing::eventually([&] { return fs::exists(root / "xdg-open.args"); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(args_of("xdg-open"), doc.string() + "\n");
  EXPECT_FALSE(fs::exists(root / "pwned"));

  const fs::path prog = root / "run.sh";
  std::ofstream(prog) << "#!/bin/sh\n";
  fs::permissions(prog, fs::perms::owner_all);
  const fs::path launcher = root / "app.desktop";
  std::ofstream(launcher) << "[Desktop Entry]\n";
  fs::remove(root / "xdg-open.args");
  EXPECT_NE(o.open_with_default_app(prog), std::nullopt);
  EXPECT_NE(o.open_with_default_app(launcher), std::nullopt);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(root / "xdg-open.args"));
}

TEST_F(StubTools, ExitStatusTexts) {
  stub("fails", "echo oops >&2; exit 3");
  auto r = run_capture({(bin / "fails").string()});
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(format_exit_status(*r.result), "exit code: 3");
  EXPECT_EQ(r.result->err, "oops\n");
  CaptureResult sig;
  sig.signal = 9;
  EXPECT_EQ(format_exit_status(sig), "signal: 9");
  CaptureResult high;
  high.exit_code = static_cast<int>(0xC0000005U);
  EXPECT_EQ(format_exit_status(high), "exit code: 0xc0000005");
  EXPECT_FALSE(run_capture({(root / "missing").string()}).spawn_error.empty());
}

TEST_F(StubTools, ArchiveHoldsTheTreeUnderTheFolderNameAndNoLinks) {
  const fs::path src = root / "My Folder";
  fs::create_directories(src / "sub" / "empty");
  std::ofstream(src / "a.txt") << "alpha";
  std::ofstream(src / "sub" / "b.bin") << std::string(100000, 'b');
  fs::create_symlink("/etc/passwd", src / "link");
  LinuxArchiver z;
  const fs::path zip = root / "out.zip";
  ASSERT_EQ(z.pack(src, zip), std::nullopt);
  const fs::path out = root / "x";
  fs::create_directories(out);
  ASSERT_EQ(std::system(("cd '" + out.string() + "' && /usr/bin/unzip -q '" + zip.string() + "'").c_str()), 0);
  EXPECT_EQ(slurp(out / "My Folder" / "a.txt"), "alpha");
  EXPECT_EQ(slurp(out / "My Folder" / "sub" / "b.bin"), std::string(100000, 'b'));
  EXPECT_TRUE(fs::is_directory(out / "My Folder" / "sub" / "empty"));
  EXPECT_FALSE(fs::exists(out / "My Folder" / "link"));
  // An existing file at the archive's name is never written through.
  EXPECT_NE(z.pack(src, zip), std::nullopt);
  // An empty folder still gives a valid archive.
  fs::create_directories(root / "bare");
  ASSERT_EQ(z.pack(root / "bare", root / "bare.zip"), std::nullopt);
  EXPECT_EQ(std::system(("/usr/bin/unzip -tq '" + (root / "bare.zip").string() + "' >/dev/null").c_str()), 0);
}

}  // namespace
}  // namespace qm::native
