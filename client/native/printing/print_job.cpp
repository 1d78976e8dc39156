/*
 * Turns an accepted submission into spooler jobs and reports the outcome. start_print_thread
 * copies the submission into a detached thread, whose body runs print_job and then calls
 * finish_print_success or finish_print_failure. print_job checks the printer id and the PDF
 * signature before it touches the disk, writes the document once and submits that same file for
 * each copy. Failures travel back as PrintFailure values, and exceptions derived from
 * std::exception become one too.
 */
#include "client/native/printing/print_job.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "client/core/base/log.hpp"

namespace qm::native {

namespace {

constexpr std::string_view kTarget = "quillmarsh::print_cups";
constexpr std::string_view kPdfMagic = "%PDF-";

// A private folder for one document, removed with everything in it when it goes.
class PrivateFolder {
 public:
  static Result<PrivateFolder, std::string> create() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    // mkdtemp replaces the six X characters in place, so the template must be a writable string;
    // afterwards it holds the real folder name.
    std::string templ = (base / "quillmarsh-print-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return Err{std::string(std::strerror(errno))};  // mode 0700
    return PrivateFolder(templ);
  }
  // Empties the source path, which its destructor takes as nothing to remove. Otherwise moving the
  // folder into the Result that create() returns would delete it at once.
  PrivateFolder(PrivateFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  ~PrivateFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateFolder(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// Writes the whole document into a new file (0600, no link followed); errors carry the
// system's text only, never the path.
std::optional<std::string> write_document(const std::filesystem::path& file, const std::vector<std::uint8_t>& data) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return "temp create: " + std::string(std::strerror(errno));
  std::size_t done = 0;
  std::optional<std::string> failure;
  // One write may take only part of the data: if 4096 of 10000 bytes are accepted, done becomes
  // 4096 and the next call offers the remaining 5904.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = "temp write: " + std::string(std::strerror(errno));
      break;
    }
    if (n == 0) {
      failure = "temp write: failed to write whole buffer";
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a write error that came late, so its result counts too, but an earlier
  // failure keeps its text.
  if (::close(fd) != 0 && !failure) failure = "temp write: " + std::string(std::strerror(errno));
  return failure;
}

PrintFailureKind failure_kind(SpoolerError::Kind kind) {
  switch (kind) {
    case SpoolerError::Kind::Unreachable: return PrintFailureKind::SpoolerDown;
    case SpoolerError::Kind::NoSuchPrinter: return PrintFailureKind::PrinterMissing;
    case SpoolerError::Kind::NotAccepting: return PrintFailureKind::NotAccepting;
    case SpoolerError::Kind::Refused: return PrintFailureKind::Refused;
    case SpoolerError::Kind::Failed: return PrintFailureKind::SpoolerFailed;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind is not mapped.
  return PrintFailureKind::SpoolerFailed;
}

}  // namespace

std::optional<PrintFailure> print_job(const PrintSubmission& s, Spooler& spooler) {
  // The printer's id comes from the spooler's own list: an empty one is no printer.
  if (s.printer.id.empty()) return PrintFailure{PrintFailureKind::PrinterMissing, "printer id is empty", {}};
  // A submission without data is treated as an empty document, which the signature check below
  // refuses.
  static const std::vector<std::uint8_t> kEmpty;
  const std::vector<std::uint8_t>& data = s.data ? *s.data : kEmpty;
  // Only a PDF goes to the printer: anything else could be taken for another format.
  if (data.size() < kPdfMagic.size() || std::memcmp(data.data(), kPdfMagic.data(), kPdfMagic.size()) != 0) {
    return PrintFailure{PrintFailureKind::NotPdf, "document is not a PDF (it does not start with %PDF-)", {}};
  }
  // Lives until print_job returns, so the file exists during every print_file call and is removed
  // on success, failure or exception.
  auto folder = PrivateFolder::create();
  if (!folder) return PrintFailure{PrintFailureKind::LocalFile, "temp create: " + folder.error(), {}};
  const std::filesystem::path file = folder->path() / "document.pdf";
  if (auto failed = write_document(file, data)) return PrintFailure{PrintFailureKind::LocalFile, *failed, {}};

  const std::uint32_t copies = s.copies == 0 ? 1 : s.copies;
  SpoolerJobOptions options{s.two_sided, s.media, s.title};
  // Stops at the first copy that fails. If the second of 3 fails, the text starts with "copy 2/3:
  // " and the failure carries 1 copy already submitted out of 3.
  for (std::uint32_t n = 1; n <= copies; ++n) {
    auto printed = spooler.print_file(s.printer.id, file, options);
    if (!printed) {
      return PrintFailure{failure_kind(printed.error().kind),
                          "copy " + std::to_string(n) + "/" + std::to_string(copies) + ": " + printed.error().text,
                          {},
                          n - 1,
                          copies};
    }
  }
  return std::nullopt;
}

void print_thread_body(PrintSubmission submission, std::shared_ptr<Spooler> spooler) {
  std::optional<PrintFailure> failure;
  // An exception that left the body of a detached thread would end the whole process, so it
  // becomes a failure that is reported like the others.
  try {
    failure = print_job(submission, *spooler);
  } catch (const std::exception& e) {
    failure = PrintFailure{PrintFailureKind::NotStarted, std::string("print failed: ") + e.what(), {}};
  }
  if (!failure) {
    log::info(kTarget, "Quillmarsh print submitted", {{"job_id", submission.job_id}, {"printer", submission.printer.id}});
    finish_print_success(submission);
  } else {
    log::warn(kTarget, "Quillmarsh print failed", {{"job_id", submission.job_id}, {"error", failure->reply}});
    finish_print_failure(submission, *failure);
  }
}

void start_print_thread(PrintSubmission submission, std::shared_ptr<Spooler> spooler) {
  try {
    // The lambda takes copies, because the catch block still needs the submission if the thread
    // cannot start. It is mutable so that the thread can move its own copies onward.
    std::thread([s = submission, sp = spooler]() mutable { print_thread_body(std::move(s), std::move(sp)); }).detach();
  } catch (const std::system_error&) {
    const PrintFailure failure{PrintFailureKind::NotStarted, "failed to spawn thread", {}};
    log::warn(kTarget, "Quillmarsh print failed", {{"job_id", submission.job_id}, {"error", failure.reply}});
    finish_print_failure(submission, failure);
  }
}

}  // namespace qm::native
