/*
 * Packs a folder tree into a new ZIP through libzip, giving nullopt on success and an error text
 * otherwise. The archive name is claimed on disk first, then the tree is walked, each directory
 * and regular file is registered, and the closing call writes the result. File contents are read
 * only during that close, so the source files must stay in place until pack returns.
 */
#include "client/native/platform/archiver_linux.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "client/core/files/file_names.hpp"

namespace qm::native {

namespace {

namespace fs = std::filesystem;

std::string zip_error_text(zip_t* z) { return zip_error_strerror(zip_get_error(z)); }

std::string os_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

}  // namespace

std::optional<std::string> LinuxArchiver::pack(const fs::path& folder, const fs::path& zip) {
  const std::string root = local_file_name(folder).value_or("folder");
  // Created exclusively first, so a planted file or link at the name is never written through.
  const int fd = ::open(zip.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_text(errno);
  ::close(fd);
  int zerr = 0;
  zip_t* z = zip_open(zip.c_str(), ZIP_TRUNCATE, &zerr);
  if (z == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return text;
  }
  // The text is copied out of z's error state before this runs, since zip_discard frees z and
  // drops the entries added so far.
  auto fail = [&](std::string text) -> std::optional<std::string> {
    zip_discard(z);
    return text;
  };
  if (zip_dir_add(z, root.c_str(), ZIP_FL_ENC_UTF_8) < 0) return fail(zip_error_text(z));
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) return fail(ec.message());
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(ec.message());
    const fs::directory_entry& entry = *it;
    // Looks at the entry itself, not at a link's target, so a link matches neither branch below.
    const fs::file_status st = entry.symlink_status(ec);
    if (ec) return fail(ec.message());
    const std::string rel = fs::relative(entry.path(), folder, ec).generic_string();
    if (ec) return fail(ec.message());
    // Root "docs" and relative path "sub/a.txt" give the entry "docs/sub/a.txt".
    const std::string name = root + "/" + rel;
    if (fs::is_directory(st)) {
      if (zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8) < 0) return fail(zip_error_text(z));
    } else if (fs::is_regular_file(st)) {
      zip_source_t* src = zip_source_file(z, entry.path().c_str(), 0, -1);
      if (src == nullptr) return fail(zip_error_text(z));
      // On success the archive owns src; after a failure it is still ours to free.
      if (zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
        zip_source_free(src);
        return fail(zip_error_text(z));
      }
    }
    // Links and special files are left out; directory links are not descended into.
  }
  // A failed zip_close leaves z open, so it still has to be discarded.
  if (zip_close(z) < 0) {
    std::string text = zip_error_text(z);
    zip_discard(z);
    return text;
  }
  return std::nullopt;
}

}  // namespace qm::native
