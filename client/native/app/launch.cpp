/*
 * Turns the command line into the first screen of a start. first_screen asks read_launch_options
 * for a support launch: without one it returns a fresh sign-in, and with one it passes the bearer
 * file's path to consume_bearer_file and packs the token with the parsed options into a
 * ConnectRequest. A rejection at either step becomes an Ended screen with its reason. The options
 * are checked in full before the file is touched, because consuming it also unlinks it.
 * help_requested and usage_text serve the help option apart from that path.
 */
#include "client/native/app/launch.hpp"

#include <unistd.h>

#include "client/core/base/env.hpp"
#include "client/core/base/error.hpp"
#include "client/core/base/log.hpp"
#include "client/core/base/small_file.hpp"
#include "client/core/base/utf8.hpp"
#include "client/native/app/version.hpp"

namespace qm::native {

namespace {

constexpr std::string_view kTarget = "quillmarsh";

// The value after the first occurrence of `option` that has a following argument.
std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view option) {
  // Comparing i + 1 keeps the bound right for an empty vector, where size() - 1 would wrap round;
  // an option that comes last has no value and is not matched.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == option) return args[i + 1];
  }
  return std::nullopt;
}

// Expects a trimmed, lower-case word: read_launch_options turns " ALL " into "all" first. An empty
// word counts as this screen; an unknown one gives nothing, which the caller rejects.
std::optional<ScreenMode> screen_mode_word(std::string_view word) {
  if (word == "all" || word == "all-monitors" || word == "multi-monitor") return ScreenMode::AllScreens;
  if (word == "current" || word == "fullscreen" || word == "this-screen" || word == "current-monitor" || word.empty()) {
    return ScreenMode::ThisScreen;
  }
  return std::nullopt;
}

std::string read_error(const std::string& detail) { return "read Qel launch bearer: " + detail; }

}  // namespace

std::string lossy_utf8(std::string_view s) { return utf8::lossy(s); }

std::vector<std::string> process_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  // A null entry becomes an empty string, since a std::string cannot be built from null, and later
  // arguments keep their positions.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return args;
}

std::optional<Result<QelLaunchConfig, std::string>> read_launch_options(const std::vector<std::string>& args,
                                                                        std::string_view default_support_broker_url) {
  bool present = false;
  // Presence is tested apart from the value, so an --qel-endpoint-id that comes last is rejected
  // below instead of opening the sign-in screen.
  for (const auto& a : args) present |= a == "--qel-endpoint-id";
  if (!present) return std::nullopt;

  QelLaunchConfig cfg;
  auto broker = option_value(args, "--broker-url");
  cfg.broker_url = broker ? lossy_utf8(*broker) : std::string(default_support_broker_url);

  auto endpoint = option_value(args, "--qel-endpoint-id");
  // Trimming serves only the emptiness test: " 42 " passes and is stored with its spaces, while a
  // value of blanks is rejected.
  if (!endpoint || utf8::trim(lossy_utf8(*endpoint)).empty()) {
    return Result<QelLaunchConfig, std::string>(Err{std::string("--qel-endpoint-id requires a value")});
  }
  cfg.endpoint_id = lossy_utf8(*endpoint);

  auto bearer = option_value(args, "--qel-bearer-file");
  if (!bearer || utf8::trim(lossy_utf8(*bearer)).empty()) {
    return Result<QelLaunchConfig, std::string>(Err{std::string("--qel-bearer-file requires a value")});
  }
  // Kept raw because a replaced byte would name another file.
  cfg.bearer_file = *bearer;

  // A missing option, or one with no argument after it, leaves the default ThisScreen.
  if (auto mode = option_value(args, "--qel-screen-mode")) {
    std::string word = ascii_lower(utf8::trim(lossy_utf8(*mode)));
    auto m = screen_mode_word(word);
    if (!m) return Result<QelLaunchConfig, std::string>(Err{"unsupported --qel-screen-mode value: " + word});
    cfg.screen_mode = *m;
  }
  return Result<QelLaunchConfig, std::string>(std::move(cfg));
}

bool help_requested(const std::vector<std::string>& args) {
  bool help = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Returns at once, whatever came before: --help --qel-endpoint-id 7 gives false.
    if (args[i] == "--qel-endpoint-id") return false;
    help |= args[i] == "--help" || args[i] == "-h";
  }
  return help;
}

// The version, default broker and built-in log filter are inserted from their definitions, so the
// text follows them when they change; the other defaults are typed in here.
std::string usage_text(std::string_view log_folder) {
  const std::string product = std::string(kProductTitle) + " " + std::string(kClientVersion);
  return "Usage: quillmarsh-client [--help]\n"
         "       quillmarsh-client --qel-endpoint-id ID --qel-bearer-file FILE [--qel-screen-mode MODE]"
         " [--broker-url URL]\n\n" +
         product + R"(: sign in to your workspace and work in its remote desktop.

Options:
  -h, --help                print this text and exit
Support mode (started by the support console; without --qel-endpoint-id the others are ignored):
  --qel-endpoint-id ID      watch and drive the managed endpoint ID
  --qel-bearer-file FILE    the file holding the launch token; read once, then deleted
  --qel-screen-mode MODE    this-screen (the default) or all (every monitor)
  --broker-url URL          the support broker (default )" +
         std::string(kDefaultSupportBrokerUrl) + R"()

Log:
  Each start writes quillmarsh-client-startup-<unix seconds>.log to
    )" + std::string(log_folder) + R"(
  (QUILLMARSH_CLIENT_LOG_DIR when set, else $XDG_STATE_HOME/Quillmarsh/logs,
  else ~/.local/state/Quillmarsh/logs).
  SPDLOG_LEVEL sets what is written: a level (trace, debug, info, warn, error, off) and
  target=level directives, comma-separated. For example:
    SPDLOG_LEVEL=debug quillmarsh-client
    SPDLOG_LEVEL=info,quillmarsh_client_core::rfb_session=trace quillmarsh-client
  Without it, or when it does not parse: )" +
         std::string(log::Filter::builtin_text()) + R"(

Environment:
  QUILLMARSH_DISABLE_LOCAL_PRINTING=1   do not offer this computer's printers to sessions
  QUILLMARSH_AUDIO_DISABLE=1            do not play the session's audio
  QUILLMARSH_RFB_MAX_INFLIGHT=N         desktop updates requested ahead (1 to 8, default 2)
  QUILLMARSH_RENDERER=opengl|cpu        draw the window with OpenGL, or on the CPU (default:
                                        OpenGL where graphics hardware renders it)
)";
}

Result<std::string, std::string> consume_bearer_file(const std::string& path) {
  auto read = read_small_file(path, SmallFileLimits{kMaxBearerFileBytes, /*refuse_links=*/true});
  if (!read) {
    switch (read.error().kind) {
      case SmallFileError::Kind::Link: return Err{read_error("not a regular file (a symbolic link)")};
      case SmallFileError::Kind::NotRegular: return Err{read_error("not a regular file")};
      // The size in this text is typed to match kMaxBearerFileBytes, 64 * 1024 bytes; change both
      // together.
      case SmallFileError::Kind::TooLarge: return Err{read_error("file is larger than 64 KiB")};
      case SmallFileError::Kind::Io: break;
    }
    return Err{read_error(read.error().io.message())};
  }
  const std::string& text = *read;
  // A file that fails this check stays on disk. One that passes is unlinked before its token is
  // looked at, so a file of blanks is still rejected after its removal.
  if (!is_valid_utf8(text)) return Err{read_error("stream did not contain valid UTF-8")};
  ::unlink(path.c_str());  // a failed deletion is ignored
  // Drops a line end after the token: "abc\n" gives "abc".
  std::string token(utf8::trim(text));
  if (token.empty()) return Err{std::string("Qel launch bearer file was empty")};
  return token;
}

UiState first_screen(const std::vector<std::string>& args, std::string_view default_broker_url,
                     std::string_view default_support_broker_url) {
  auto launch = read_launch_options(args, default_support_broker_url);
  if (!launch) return UiState(fresh_login(std::string(default_broker_url)));

  auto rejected = [](std::string reason) {
    // Logged first, because the move below takes the reason's text.
    log::warn(kTarget, "qel-support: launch rejected", {{"reason", log::display(reason)}});
    return UiState(Ended{std::move(reason)});
  };
  if (!launch->ok()) return rejected(launch->error());
  const QelLaunchConfig& cfg = launch->value();
  log::info(kTarget, "qel-support: launch configuration received",
            {{"endpoint_id", log::display(cfg.endpoint_id)},
             {"broker_url", log::display(cfg.broker_url)},
             {"bearer_file", log::display(lossy_utf8(cfg.bearer_file))}});

  auto token = consume_bearer_file(cfg.bearer_file);
  if (!token.ok()) return rejected(token.error());
  // The token itself stays out of the log.
  log::info(kTarget, "qel-support: bearer file consumed", {{"endpoint_id", log::display(cfg.endpoint_id)}});

  ConnectRequest req;
  req.server = cfg.broker_url;
  req.username = "support-launch";
  req.bearer = std::move(token).value();
  req.endpoint_id = cfg.endpoint_id;
  req.all_screens = cfg.screen_mode == ScreenMode::AllScreens;
  return UiState(std::move(req));
}

}  // namespace qm::native
