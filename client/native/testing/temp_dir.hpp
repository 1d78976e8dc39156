#pragma once
// A private temporary folder for one test, removed with everything in it afterwards.

#include <filesystem>
#include <fstream>
#include <string>

namespace qm::native::test {

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "qm-test-XXXXXX").string();
    path_ = ::mkdtemp(templ.data()) ? templ : std::string();
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // A test may have taken the folder's write permission away.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` (a file or folder, or a path of them) inside the folder.
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

  // Writes `content` to `name` inside the folder; its path.
  std::string write(const std::string& name, const std::string& content) const {
    std::ofstream(sub(name), std::ios::binary) << content;
    return sub(name);
  }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qm::native::test
