#include "client/native/app/launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "client/core/base/env.hpp"
#include "client/core/base/error.hpp"
#include "client/core/base/log.hpp"

namespace qm::native {

namespace {

constexpr std::string_view kTarget = "quillmarsh";

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
std::size_t utf8_len(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  std::size_t n;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The value after the first occurrence of `option` that has a following argument.
std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view option) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == option) return args[i + 1];
  }
  return std::nullopt;
}

std::optional<ScreenMode> screen_mode_word(std::string_view word) {
  if (word == "all" || word == "all-monitors" || word == "multi-monitor") return ScreenMode::AllScreens;
  if (word == "current" || word == "fullscreen" || word == "this-screen" || word == "current-monitor" || word.empty()) {
    return ScreenMode::ThisScreen;
  }
  return std::nullopt;
}

std::string read_error(const std::string& detail) { return "read Qel launch bearer: " + detail; }

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    std::size_t n = utf8_len(s, start, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    char32_t cp;
    std::size_t n = utf8_len(s, k, cp);
    if (n == 0 || k + n != end || !is_unicode_space(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t n = utf8_len(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::vector<std::string> process_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return args;
}

std::optional<Result<QelLaunchConfig, std::string>> read_launch_options(const std::vector<std::string>& args,
                                                                        std::string_view default_support_broker_url) {
  bool present = false;
  for (const auto& a : args) present |= a == "--qel-endpoint-id";
  if (!present) return std::nullopt;

  QelLaunchConfig cfg;
  auto broker = option_value(args, "--broker-url");
  cfg.broker_url = broker ? lossy_utf8(*broker) : std::string(default_support_broker_url);

  auto endpoint = option_value(args, "--qel-endpoint-id");
  if (!endpoint || trim_unicode(lossy_utf8(*endpoint)).empty()) {
    return Result<QelLaunchConfig, std::string>(Err{std::string("--qel-endpoint-id requires a value")});
  }
  cfg.endpoint_id = lossy_utf8(*endpoint);

  auto bearer = option_value(args, "--qel-bearer-file");
  if (!bearer || trim_unicode(lossy_utf8(*bearer)).empty()) {
    return Result<QelLaunchConfig, std::string>(Err{std::string("--qel-bearer-file requires a value")});
  }
  cfg.bearer_file = *bearer;

  if (auto mode = option_value(args, "--qel-screen-mode")) {
    std::string word = ascii_lower(trim_unicode(lossy_utf8(*mode)));
    auto m = screen_mode_word(word);
    if (!m) return Result<QelLaunchConfig, std::string>(Err{"unsupported --qel-screen-mode value: " + word});
    cfg.screen_mode = *m;
  }
  return Result<QelLaunchConfig, std::string>(std::move(cfg));
}

Result<std::string, std::string> consume_bearer_file(const std::string& path) {
  // O_NOFOLLOW: a link is refused rather than followed to whatever it names; O_NONBLOCK:
  // a FIFO cannot hang the start.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return Err{read_error("not a regular file (a symbolic link)")};
    return Err{read_error(IoError::from_errno(err).message())};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Err{read_error(IoError::from_errno(err).message())};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err{read_error("not a regular file")};
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxBearerFileBytes) {
    ::close(fd);
    return Err{read_error("file is larger than 64 KiB")};
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Err{read_error(IoError::from_errno(err).message())};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxBearerFileBytes) {
      ::close(fd);
      return Err{read_error("file is larger than 64 KiB")};
    }
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return Err{read_error("stream did not contain valid UTF-8")};
  ::unlink(path.c_str());  // a failed deletion is ignored
  std::string token(trim_unicode(text));
  if (token.empty()) return Err{std::string("Qel launch bearer file was empty")};
  return token;
}

UiState first_screen(const std::vector<std::string>& args, std::string_view default_broker_url,
                     std::string_view default_support_broker_url) {
  auto launch = read_launch_options(args, default_support_broker_url);
  if (!launch) return UiState(fresh_login(std::string(default_broker_url)));

  auto rejected = [](std::string reason) {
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
