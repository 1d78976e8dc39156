#pragma once
// Starting a helper program from a test: everything the child needs (arguments, the whole
// environment, the program's path) is made before fork. A test process has threads, and
// after fork the child must not allocate: another thread may have held the allocator's
// lock at the fork (a sanitizer build shows it), and the child would wait for ever.

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace qm::native::test {

class ChildExec {
 public:
  // `env` overrides the test's own environment; a key "-NAME" with an empty value removes
  // NAME. The program is looked up on the PATH the child will have.
  ChildExec(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) : args_(argv) {
    std::map<std::string, std::string> all;
    for (char** e = environ; e && *e; ++e) {
      const std::string kv(*e);
      const auto eq = kv.find('=');
      if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
      if (v.empty() && k.rfind("-", 0) == 0) {
        all.erase(k.substr(1));
      } else {
        all[k] = v;
      }
    }
    for (const auto& [k, v] : all) envs_.push_back(k + "=" + v);
    for (auto& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (auto& e : envs_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
    path_ = args_.empty() ? std::string() : args_[0];
    if (!args_.empty() && args_[0].find('/') == std::string::npos) {
      const auto p = all.find("PATH");
      const std::string dirs = p == all.end() ? "/usr/local/bin:/usr/bin:/bin" : p->second;
      std::size_t start = 0;
      while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + args_[0];
        if (::access(candidate.c_str(), X_OK) == 0) {
          path_ = candidate;
          break;
        }
        start = end + 1;
      }
    }
  }

  // In the child only: allocates nothing. Never returns.
  [[noreturn]] void exec() const noexcept {
    if (!argv_.empty() && argv_[0] != nullptr) ::execve(path_.c_str(), argv_.data(), envp_.data());
    ::_exit(127);
  }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> envs_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
  std::string path_;
};

// In the child: `fd` writes to `path` (created, 0600). Allocates nothing.
inline void redirect_to(int fd, const char* path) noexcept {
  const int out = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out >= 0) {
    ::dup2(out, fd);
    ::close(out);
  }
}

}  // namespace qm::native::test
