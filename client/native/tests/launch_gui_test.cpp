// Support-mode launches of the real binary: for each command line, the first screen,
// what became of the bearer file, and the log lines.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "client/native/testing/x11_harness.hpp"

namespace qm::native::test {
namespace {

namespace fs = std::filesystem;

// Starts the real client under a virtual X display, once for each row of a table, and compares the
// outcome with what the row expects. A row's file is prepared before the launch. The first screen
// is then checked, next the file, then the log, and last the exit status. Rows share the display
// and the broker, but each has its own temporary folder, so no file or log line carries over. A
// second test covers a run that prints its usage and ends by itself.
enum class Bearer { Kept, Deleted, NotThere };

struct LaunchCase {
  const char* name;
  // Builds the arguments; `bearer` is the bearer file's path in the case's folder.
  std::function<std::vector<std::string>(const std::string& bearer)> args;
  // Runs before the client starts, and may leave the path empty, as the missing-file row does.
  std::function<void(const std::string& bearer)> prepare;
  ScreenKind screen;
  // Deleted and NotThere both expect an empty path afterwards; they differ only in whether the row
  // put a file there first.
  Bearer bearer_after;
  std::vector<std::string> log_has;
  // Plain substrings that must not occur anywhere in the log: token text that must stay out of it,
  // or a step the launch must not have reached.
  std::vector<std::string> log_lacks;
};

TEST(LaunchGui, SupportModeCommandLines) {
  XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  SilentBroker broker;
  // The inner lambda copies the text, because it runs long after the string passed in here is
  // gone.
  auto file = [](const std::string& text) { return [text](const std::string& p) { write_text(p, text); }; };
  const std::vector<LaunchCase> cases = {
      {"without --qel-endpoint-id the options are ignored and the file is not touched",
       [](const std::string& b) { return std::vector<std::string>{"--qel-bearer-file", b, "--qel-screen-mode", "all"}; },
       file("tok-unused"), ScreenKind::SignIn, Bearer::Kept, {}, {"qel-support"}},
      {"a valid launch goes straight to the connection, the file consumed",
       [&](const std::string& b) {
         // The mode's spaces and capitals are deliberate: the launch must still be accepted.
         return std::vector<std::string>{"--qel-endpoint-id", "ep-7",          "--qel-bearer-file", b,
                                         "--qel-screen-mode", " All-Monitors ", "--broker-url",      broker.url()};
       },
       file(" tok-launch-9\n"), ScreenKind::Connecting, Bearer::Deleted,
       {"INFO quillmarsh: qel-support: launch configuration received endpoint_id=ep-7 broker_url=" + broker.url() +
            " bearer_file=",
        "INFO quillmarsh: qel-support: bearer file consumed endpoint_id=ep-7",
        "client connect requested broker_url=\"" + broker.url() +
            "\" username=\"support-launch\" saved_login=false qel_endpoint=Some(\"ep-7\")"},
       {"tok-launch-9", "launch rejected"}},
      {"--qel-endpoint-id as the last argument",
       [](const std::string& b) { return std::vector<std::string>{"--qel-bearer-file", b, "--qel-endpoint-id"}; },
       file("tok"), ScreenKind::EndedDisconnected, Bearer::Kept,
       {"WARN quillmarsh: qel-support: launch rejected reason=--qel-endpoint-id requires a value"},
       {"client connect requested"}},
      {"an unknown screen mode word",
       [](const std::string& b) {
         // The expected reason quotes "both", so the word is lower-cased before it is judged. The
         // file must survive, so a bad mode has to be rejected before the bearer is consumed.
         return std::vector<std::string>{"--qel-endpoint-id", "ep", "--qel-bearer-file", b, "--qel-screen-mode", "Both"};
       },
       file("tok"), ScreenKind::EndedDisconnected, Bearer::Kept,
       {"qel-support: launch rejected reason=unsupported --qel-screen-mode value: both"}, {"bearer file consumed"}},
      {"a bearer file holding only a line break is deleted, then rejected",
       [](const std::string& b) { return std::vector<std::string>{"--qel-endpoint-id", "ep", "--qel-bearer-file", b}; },
       file("\n"), ScreenKind::EndedDisconnected, Bearer::Deleted,
       {"qel-support: launch rejected reason=Qel launch bearer file was empty"}, {"client connect requested"}},
      {"a missing bearer file",
       [](const std::string& b) { return std::vector<std::string>{"--qel-endpoint-id", "ep", "--qel-bearer-file", b}; },
       [](const std::string&) {}, ScreenKind::EndedDisconnected, Bearer::NotThere,
       {"qel-support: launch rejected reason=read Qel launch bearer: No such file or directory (os error 2)"}, {}},
      {"a bearer file that is a symbolic link is refused and left alone",
       [](const std::string& b) { return std::vector<std::string>{"--qel-endpoint-id", "ep", "--qel-bearer-file", b}; },
       [](const std::string& b) {
         // The target holds a readable token, so following the link would succeed; the row
         // therefore tells a refusal from a failed read.
         write_text(b + ".target", "tok-behind-link");
         fs::create_symlink(b + ".target", b);
       },
       ScreenKind::EndedDisconnected, Bearer::Kept,
       {"qel-support: launch rejected reason=read Qel launch bearer: not a regular file"}, {"tok-behind-link"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_v1_features_seen(dir.path());
    const std::string bearer = dir.sub("launch.bearer");
    c.prepare(bearer);
    // Declared after the folder, so it is destroyed first, even when an ASSERT leaves the test
    // early.
    ClientRun client(display, dir.path(), c.args(bearer));
    OpenedWindow opened = client.open_at(c.screen);
    // A missing window ends the whole test, later rows included; a failed EXPECT lets the
    // remaining checks and rows run.
    ASSERT_TRUE(opened.window.has_value()) << read_text(dir.sub("stderr.txt"));
    EXPECT_TRUE(opened.ok()) << opened.failure();
    EXPECT_TRUE(opened.look.header) << "the header shows on the first screen";

    std::error_code ec;
    // symlink_status looks at the link itself and not at its target. A path that cannot be
    // examined counts as absent.
    bool there = fs::exists(fs::symlink_status(bearer, ec));
    switch (c.bearer_after) {
      case Bearer::Kept: EXPECT_TRUE(there); break;
      case Bearer::Deleted:
      case Bearer::NotThere: EXPECT_FALSE(there); break;
    }
    // The screen can appear before the request is logged, so wait for that line before taking the
    // single log snapshot below.
    if (c.screen == ScreenKind::Connecting) {
      EXPECT_TRUE(client.wait_for_log("client connect requested"));
    }
    std::string log = client.log_text();
    for (const auto& want : c.log_has) EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
    for (const auto& lack : c.log_lacks) EXPECT_EQ(log.find(lack), std::string::npos) << lack << "\n" << log;
    // An empty optional is unequal to 0 too, so a client without an exit status fails here.
    EXPECT_EQ(client.close_and_wait(), std::optional<int>(0));
  }
}

TEST(LaunchGui, HelpPrintsTheUsageAndEndsWithoutAWindowOrALog) {
  XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  TempDir dir;
  ClientRun client(display, dir.path(), {"--help"});
  // The client has to end unprompted, so this comes before close_and_wait.
  ASSERT_TRUE(eventually([&] { return !client.running(); }, std::chrono::seconds(30))) << "the client kept running";
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0));
  const std::string out = read_text(dir.sub("stdout.txt"));
  EXPECT_NE(out.find("Usage: quillmarsh-client"), std::string::npos) << out;
  EXPECT_NE(out.find("SPDLOG_LEVEL"), std::string::npos) << out;
  // The line breaks and the four spaces make the folder match only as a whole line, not as the
  // start of a longer path.
  EXPECT_NE(out.find("\n    " + client.log_dir() + "\n"), std::string::npos) << "this environment's log folder\n" << out;
  // Checks the folder itself, so even creating it empty fails.
  EXPECT_FALSE(fs::exists(client.log_dir())) << "no log is written";
}

}  // namespace
}  // namespace qm::native::test
