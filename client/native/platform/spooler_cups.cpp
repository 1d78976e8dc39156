#include "client/native/platform/spooler_cups.hpp"

#include <cups/cups.h>

namespace qm::native {

namespace {

// Whether the scheduler this thread uses answers a connection at all.
bool scheduler_reachable() {
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 5000, nullptr);
  if (http == nullptr) return false;
  httpClose(http);
  return true;
}

// What libcups says when it cannot reach the scheduler is the errno its connection left
// behind ("Bad file descriptor", "No such file or directory"): this says what happened.
constexpr std::string_view kUnreachable = "the print service (CUPS) is not running or cannot be reached";

// Likewise for a printer the scheduler does not know, which libcups reports as an
// internal error with the errno "No such file or directory".
constexpr std::string_view kNoSuchPrinter = "the print service has no printer of that name";

struct CupsFailure {
  bool unreachable = false;
  bool no_such_printer = false;
  ipp_status_t status = IPP_STATUS_OK;
  std::string text;  // "{call} failed with CUPS error {status}: {text}"
};

// The calling thread's last error, after a call that failed; `printer`, when the call
// named one.
CupsFailure cups_failure(std::string_view call, const char* printer = nullptr) {
  CupsFailure f;
  f.status = cupsLastError();
  const char* said = cupsLastErrorString();
  const std::string cups_text = said != nullptr ? said : "";
  f.unreachable = !scheduler_reachable();
  if (!f.unreachable && printer != nullptr) {
    cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, printer, nullptr);
    f.no_such_printer = dest == nullptr;
    if (dest != nullptr) cupsFreeDests(1, dest);
  }
  f.text = std::string(call) + " failed with CUPS error " + ippErrorString(f.status);
  if (f.unreachable) {
    f.text += ": ";
    f.text += kUnreachable;
  } else if (f.no_such_printer) {
    f.text += ": ";
    f.text += kNoSuchPrinter;
  } else if (!cups_text.empty()) {
    f.text += ": " + cups_text;
  }
  return f;
}

SpoolerError::Kind refusal_kind(const CupsFailure& f) {
  if (f.unreachable) return SpoolerError::Kind::Unreachable;
  if (f.no_such_printer) return SpoolerError::Kind::NoSuchPrinter;
  switch (f.status) {
    case IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS: return SpoolerError::Kind::NotAccepting;
    case IPP_STATUS_ERROR_NOT_FOUND: return SpoolerError::Kind::NoSuchPrinter;
    default: return SpoolerError::Kind::Other;
  }
}

}  // namespace

Result<std::vector<SpoolerPrinter>, std::string> CupsSpooler::list_printers() {
  cups_dest_t* dests = nullptr;
  const int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  // No destination at all is not a failure; an unreachable scheduler is.
  if (n == 0 && cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) {
    return Err{cups_failure("cupsGetDests2").text};
  }
  std::vector<SpoolerPrinter> out;
  for (int i = 0; i < n; ++i) {
    if (dests[i].instance != nullptr) continue;  // instances are option sets of a printer listed anyway
    out.push_back({dests[i].name, dests[i].is_default != 0});
  }
  cupsFreeDests(n, dests);
  return out;
}

bool CupsSpooler::duplex_capable(const std::string& printer) {
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, printer.c_str(), nullptr);
  if (dest == nullptr) return false;
  bool duplex = false;
  if (cups_dinfo_t* info = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest)) {
    duplex = cupsCheckDestSupported(CUPS_HTTP_DEFAULT, dest, info, CUPS_SIDES, CUPS_SIDES_TWO_SIDED_PORTRAIT) != 0;
    cupsFreeDestInfo(info);
  }
  cupsFreeDests(1, dest);
  return duplex;
}

Result<void, SpoolerError> CupsSpooler::print_file(const std::string& printer, const std::filesystem::path& file,
                                                   const SpoolerJobOptions& options) {
  cups_option_t* opts = nullptr;
  int n = 0;
  n = cupsAddOption(CUPS_SIDES, options.two_sided ? CUPS_SIDES_TWO_SIDED_PORTRAIT : CUPS_SIDES_ONE_SIDED, n, &opts);
  if (!options.media.empty()) n = cupsAddOption(CUPS_MEDIA, options.media.c_str(), n, &opts);
  n = cupsAddOption(CUPS_COPIES, "1", n, &opts);
  const int job = cupsPrintFile2(CUPS_HTTP_DEFAULT, printer.c_str(), file.c_str(), options.title.c_str(), n, opts);
  cupsFreeOptions(n, opts);
  if (job == 0) {
    CupsFailure f = cups_failure("cupsPrintFile2", printer.c_str());
    return Err{SpoolerError{refusal_kind(f), std::move(f.text)}};
  }
  return {};
}

std::shared_ptr<Spooler> system_spooler() {
  static const std::shared_ptr<Spooler> spooler = std::make_shared<CupsSpooler>();
  return spooler;
}

}  // namespace qm::native
