/*
 * Checks a web address and hands it to xdg-open in a child process. XdgOpener::open calls
 * refuse_url first, so a refused address starts nothing. After a successful spawn, a detached
 * thread waits for the child, so it leaves no zombie and the caller does not block.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "client/native/platform/url_opener.hpp"

extern char** environ;

namespace qm::native {

std::optional<std::string> refuse_url(std::string_view url) {
  if (url.empty()) return std::string("no address given");
  constexpr std::string_view kHttps = "https://";
  if (url.size() <= kHttps.size() || url.substr(0, kHttps.size()) != kHttps) {
    return std::string("only https addresses are opened");
  }
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and count
  // as a control character.
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::string("the address holds blanks or control characters");
  }
  return std::nullopt;
}

namespace {

class XdgOpener final : public UrlOpener {
 public:
  std::optional<std::string> open(const std::string& url) override {
    if (auto refusal = refuse_url(url)) return refusal;
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    // posix_spawnp returns the error number itself, so the text comes from rc and not errno.
    if (rc != 0) return "xdg-open: " + std::string(std::strerror(rc));
    // Reaped off the GUI thread; the browser itself outlives xdg-open.
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return std::nullopt;
  }
};

}  // namespace

UrlOpener& system_url_opener() {
  static XdgOpener opener;
  return opener;
}

}  // namespace qm::native
