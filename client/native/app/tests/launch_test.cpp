// The support-mode launch: options read from the command line, the bearer file consumed,
// and the first screen with its log lines.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "client/core/base/log.hpp"
#include "client/core/base/utf8.hpp"
#include "client/native/app/launch.hpp"
#include "client/native/app/version.hpp"
#include "client/native/testing/temp_dir.hpp"

namespace qm::native {
namespace {

using Args = std::vector<std::string>;

// Only the scheme and the end of the path are pinned, so the host in between can change without
// touching this test.
TEST(LaunchOptions, TheBuiltInSupportBrokerServesTheSupportPath) {
  EXPECT_TRUE(kDefaultSupportBrokerUrl.ends_with("/qel-broker")) << kDefaultSupportBrokerUrl;
  EXPECT_TRUE(kDefaultSupportBrokerUrl.starts_with("https://")) << kDefaultSupportBrokerUrl;
}

// Handed in as the fallback broker URL, so the expected configurations below do not depend on the
// built-in constant.
constexpr std::string_view kSupport = "https://support.example.test/qel-broker";

// One row of the table. When launch is false, neither reason nor want is looked at; when reason is
// set, want is not compared, which is why those rows leave it as {}.
struct OptionsCase {
  const char* name;
  Args args;
  bool launch;  // a support-mode launch at all
  std::string reason;  // empty: accepted
  QelLaunchConfig want;
};

// The rows also fix the order of the checks. In the last one the screen mode is bogus and the
// endpoint id has no value, and the endpoint id is what gets reported, so it must be checked
// before the screen mode. In the row where options are looked up on their own, one argument plays
// two parts: "--qel-bearer-file" is the endpoint id's value and still introduces "/tok".
TEST(LaunchOptions, ReadAsTheCommandLineGivesThem) {
  const std::vector<OptionsCase> cases = {
      {"without the endpoint option every other option is ignored",
       {"client", "--qel-bearer-file", "/x", "--qel-screen-mode", "all", "--broker-url", "https://b"}, false, "", {}},
      {"the endpoint option as the last argument has no value", {"client", "--qel-bearer-file", "/x", "--qel-endpoint-id"},
       true, "--qel-endpoint-id requires a value", {}},
      {"a blank endpoint id", {"client", "--qel-endpoint-id", " \t", "--qel-bearer-file", "/x"}, true,
       "--qel-endpoint-id requires a value", {}},
      {"an endpoint id keeps its blanks", {"client", "--qel-endpoint-id", "  ep-1 ", "--qel-bearer-file", "/x"}, true, "",
       {std::string(kSupport), "  ep-1 ", "/x", ScreenMode::ThisScreen}},
      {"each option is looked up on its own", {"client", "--qel-endpoint-id", "--qel-bearer-file", "/tok"}, true, "",
       {std::string(kSupport), "--qel-bearer-file", "/tok", ScreenMode::ThisScreen}},
      {"the first occurrence with a value wins",
       {"client", "--qel-endpoint-id", "a", "--qel-endpoint-id", "b", "--qel-bearer-file", "/x"}, true, "",
       {std::string(kSupport), "a", "/x", ScreenMode::ThisScreen}},
      {"a missing bearer file option", {"client", "--qel-endpoint-id", "ep"}, true, "--qel-bearer-file requires a value",
       {}},
      {"screen mode words are trimmed and lower-cased",
       {"client", "--qel-endpoint-id", "ep", "--qel-bearer-file", "/x", "--qel-screen-mode", " All-Monitors "}, true, "",
       {std::string(kSupport), "ep", "/x", ScreenMode::AllScreens}},
      {"an empty screen mode is this screen",
       {"client", "--qel-endpoint-id", "ep", "--qel-bearer-file", "/x", "--qel-screen-mode", ""}, true, "",
       {std::string(kSupport), "ep", "/x", ScreenMode::ThisScreen}},
      {"an unknown screen mode word is rejected lower-cased",
       {"client", "--qel-endpoint-id", "ep", "--qel-bearer-file", "/x", "--qel-screen-mode", "Both"}, true,
       "unsupported --qel-screen-mode value: both", {}},
      {"an empty broker URL is taken as it is",
       {"client", "--broker-url", "", "--qel-endpoint-id", "ep", "--qel-bearer-file", "/x"}, true, "",
       {"", "ep", "/x", ScreenMode::ThisScreen}},
      {"the first rejection ends the reading",
       {"client", "--qel-screen-mode", "bogus", "--qel-bearer-file", "/x", "--qel-endpoint-id"}, true,
       "--qel-endpoint-id requires a value", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two layers: an empty optional means this is no support launch, while a filled one holds
    // either the configuration or the reason for the rejection.
    auto got = read_launch_options(c.args, kSupport);
    ASSERT_EQ(got.has_value(), c.launch);
    // Nothing further to compare, and the empty optional must not be dereferenced below.
    if (!got) continue;
    if (c.reason.empty()) {
      ASSERT_TRUE(got->ok()) << got->error();
      EXPECT_EQ(got->value(), c.want);
    } else {
      ASSERT_FALSE(got->ok());
      EXPECT_EQ(got->error(), c.reason);
    }
  }
}

TEST(LaunchOptions, TrimIsUnicodeAware) {
  // C2 A0 is the no-break space U+00A0 and E3 80 80 the ideographic space U+3000; a trim that knew
  // only ASCII blanks would leave both in the result.
  EXPECT_EQ(utf8::trim("\xC2\xA0 tok\xE3\x80\x80\n"), "tok");
  EXPECT_EQ(utf8::trim("\xE2\x80\x83"), "");
  // The byte FF never occurs in UTF-8, so it becomes U+FFFD, written EF BF BD. The literals are
  // split because a hex escape takes every hex digit that follows, and "b" is one.
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

// Each row creates its own path, hands it to consume_bearer_file and then checks both the result
// and whether the path is gone. The two size rows sit on either side of the limit: 65536 bytes are
// accepted, 65537 are refused and the file stays.
TEST(BearerFile, ConsumedOnlyWhenItIsASmallRegularTextFile) {
  test::TempDir dir;
  struct Case {
    const char* name;
    // Runs inside the loop, just before the path is read. The lambdas hold dir by reference, so
    // dir has to outlive the table.
    std::function<std::string()> make;  // returns the path handed over
    std::string want_token;
    // Empty means the token is expected; otherwise the error only has to begin with this text.
    std::string want_reason_prefix;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"a token between blanks", [&] { return dir.write("a", "  tok-123 \r\n"); }, "tok-123", "", true},
      {"only a line break: deleted, then rejected", [&] { return dir.write("b", "\n"); }, "",
       "Qel launch bearer file was empty", true},
      {"a missing file", [&] { return dir.sub("missing"); }, "",
       "read Qel launch bearer: No such file or directory (os error 2)", false},
      {"a symbolic link is not followed",
       [&] {
         // The target holds readable text, so following the link would yield a token and fail the
         // row.
         dir.write("target", "secret");
         ::symlink(dir.sub("target").c_str(), dir.sub("link").c_str());
         return dir.sub("link");
       },
       "", "read Qel launch bearer: not a regular file", false},
      {"a folder", [&] {
         std::filesystem::create_directory(dir.sub("folder"));
         return dir.sub("folder");
       }, "", "read Qel launch bearer: not a regular file", false},
      {"a FIFO does not hang the start", [&] {
         ::mkfifo(dir.sub("fifo").c_str(), 0600);
         // Opening a FIFO for reading normally blocks until a writer appears, and none ever does
         // here.
         return dir.sub("fifo");
       }, "", "read Qel launch bearer: not a regular file", false},
      {"a file over 64 KiB", [&] { return dir.write("big", std::string(64 * 1024 + 1, 'x')); }, "",
       "read Qel launch bearer: file is larger than 64 KiB", false},
      {"exactly 64 KiB is fine", [&] { return dir.write("edge", std::string(64 * 1024, 'y')); },
       std::string(64 * 1024, 'y'), "", true},
      {"not UTF-8", [&] { return dir.write("bin", "tok\xFF"); }, "",
       "read Qel launch bearer: stream did not contain valid UTF-8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.make();
    auto got = consume_bearer_file(path);
    if (c.want_reason_prefix.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got.value(), c.want_token);
    } else {
      ASSERT_FALSE(got.ok());
      // rfind with position 0 can match only at the very start, so this is a prefix test.
      EXPECT_EQ(got.error().rfind(c.want_reason_prefix, 0), 0u) << got.error();
    }
    // lstat looks at the path itself, so the symbolic link row asks about the link and not about
    // its target.
    struct stat st {};
    bool exists = ::lstat(path.c_str(), &st) == 0;
    // This path never existed, so "gone" would be true although nothing was deleted; the row is
    // left out of the check.
    if (std::string(c.name) != "a missing file") {
      EXPECT_EQ(!exists, c.deleted);
    }
  }
  EXPECT_EQ(test::read_file(dir.sub("target")), "secret") << "the link's target is untouched";
}

TEST(FirstScreen, EachKindOfStartWithItsLogLines) {
  test::TempDir dir;
  // Switched on before the first start, so that the plain start can be shown to log nothing.
  log::capture_to_memory(true);
  UiState plain = first_screen({"client", "--qel-bearer-file", dir.write("t0", "x")}, "https://broker.test", kSupport);
  ASSERT_EQ(plain.screen(), UiScreen::Login);
  EXPECT_EQ(std::get<Login>(plain).server, "https://broker.test");
  EXPECT_EQ(test::read_file(dir.sub("t0")), "x") << "without a launch the named file is not touched";
  EXPECT_TRUE(log::captured_lines().empty());

  UiState launch = first_screen({"client", "--qel-endpoint-id", "ep-9", "--qel-bearer-file", dir.write("t1", " tok-secret-77\n"),
                                 "--qel-screen-mode", "all"},
                                "https://broker.test", kSupport);
  ASSERT_EQ(launch.screen(), UiScreen::ConnectRequest);
  const auto& req = std::get<ConnectRequest>(launch);
  // The token arrives without its leading blank and line break, and with no --broker-url given the
  // request carries the fallback URL.
  EXPECT_EQ(req, (ConnectRequest{std::string(kSupport), "support-launch", "", std::string("tok-secret-77"), std::string("ep-9"),
                                 false, true, false}));

  // Depends on the launch above having deleted t1; the order of these two starts matters.
  UiState again = first_screen({"client", "--qel-endpoint-id", "ep-9", "--qel-bearer-file", dir.sub("t1")},
                               "https://broker.test", kSupport);
  ASSERT_EQ(again.screen(), UiScreen::Ended) << "the same command line a second time finds no file";
  EXPECT_EQ(std::get<Ended>(again).message.rfind("read Qel launch bearer: ", 0), 0u);

  auto lines = log::captured_lines();
  log::capture_to_memory(false);
  // An assertion, not an expectation, because the checks below index up to lines[3].
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find(" INFO quillmarsh: qel-support: launch configuration received endpoint_id=ep-9 broker_url=" +
                          std::string(kSupport) + " bearer_file=" + dir.sub("t1")),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" INFO quillmarsh: qel-support: bearer file consumed endpoint_id=ep-9"), std::string::npos);
  EXPECT_NE(lines[3].find(" WARN quillmarsh: qel-support: launch rejected reason=read Qel launch bearer: No such file"),
            std::string::npos)
      << lines[3];
  // Goes over all four lines, including lines[2], which no other check reads.
  for (const auto& l : lines) EXPECT_EQ(l.find("tok-secret-77"), std::string::npos) << "the token is never logged: " << l;
}

TEST(Usage, AskedForOutsideASupportLaunchOnly) {
  // The last two rows show that --qel-endpoint-id turns the help off whether --help comes after it
  // or before it.
  const std::vector<std::pair<Args, bool>> cases = {
      {{"client", "--help"}, true},
      {{"client", "-h"}, true},
      {{"client", "--broker-url", "https://b", "--help"}, true},
      {{"client"}, false},
      {{"--help"}, false},  // the program path is not an option
      {{"client", "--helpme"}, false},
      // A launch reads its options as before: here the endpoint id is "--help".
      {{"client", "--qel-endpoint-id", "--help", "--qel-bearer-file", "/x"}, false},
      {{"client", "--help", "--qel-endpoint-id", "ep", "--qel-bearer-file", "/x"}, false},
  };
  for (const auto& [args, help] : cases) {
    // Joined only to name the failing row.
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_EQ(help_requested(args), help) << line;
  }
}

TEST(Usage, SaysWhereTheLogIsAndHowToRaiseItsLevel) {
  // The folder passed in must match the one searched for below, where the surrounding line breaks
  // and four blanks demand that it stands on a line of its own.
  const std::string text = usage_text("/home/u/.local/state/Quillmarsh/logs");
  for (const char* want : {"--help", "--qel-endpoint-id ID", "--qel-bearer-file FILE", "--qel-screen-mode MODE",
                           "--broker-url URL", "quillmarsh-client-startup-<unix seconds>.log",
                           "\n    /home/u/.local/state/Quillmarsh/logs\n", "$XDG_STATE_HOME/Quillmarsh/logs",
                           "~/.local/state/Quillmarsh/logs", "QUILLMARSH_CLIENT_LOG_DIR", "SPDLOG_LEVEL=debug",
                           "trace, debug, info, warn, error, off"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // Taken from the filter class, so a changed default that the usage text does not follow fails
  // here.
  EXPECT_NE(text.find(std::string(log::Filter::builtin_text())), std::string::npos) << "the default filter";
  // Every example the text gives is a filter the client accepts.
  for (std::size_t at = text.find("SPDLOG_LEVEL="); at != std::string::npos; at = text.find("SPDLOG_LEVEL=", at + 1)) {
    // 13 is the length of "SPDLOG_LEVEL=". With a match at 100 and "debug " after it, start is
    // 113, end 118, and the example is the five characters between. Only a blank ends an example:
    // one followed directly by a line break would drag in the text after it, and one with no later
    // blank runs to the end of the text.
    const std::size_t start = at + 13, end = text.find(' ', start);
    const std::string example = text.substr(start, end - start);
    EXPECT_TRUE(log::Filter::parse(example).has_value()) << example;
  }
}

}  // namespace
}  // namespace qm::native
