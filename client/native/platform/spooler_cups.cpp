#include "client/native/platform/spooler_cups.hpp"

#include <cups/cups.h>

#include <cstring>
#include <memory>

#include "client/core/base/utf8.hpp"

namespace qm::native {

namespace {

constexpr int kConnectTimeoutMs = 5000;

struct HttpClose {
  void operator()(http_t* http) const { httpClose(http); }
};
using Connection = std::unique_ptr<http_t, HttpClose>;

// Ends a wait that reached the silence bound (libcups would wait on), and says so.
int give_up(http_t*, void* silent) {
  *static_cast<bool*>(silent) = true;
  return 0;
}

// A connection of its own to the scheduler this thread uses, on which every wait for the
// scheduler ends after kSchedulerSilence, setting `*silent`; none when it cannot be
// reached. `*silent` must outlive the connection.
Connection connect_scheduler(bool* silent) {
  Connection http(
      httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kConnectTimeoutMs, nullptr));
  if (http) httpSetTimeout(http.get(), static_cast<double>(kSchedulerSilence.count()), give_up, silent);
  return http;
}

// Whether the scheduler this thread uses answers a connection at all.
bool scheduler_reachable() {
  bool silent = false;
  return connect_scheduler(&silent) != nullptr;
}

// What libcups says when it cannot reach the scheduler is the errno its connection left
// behind ("Bad file descriptor", "No such file or directory"): this says what happened.
constexpr std::string_view kUnreachable = "the print service (CUPS) is not running or cannot be reached";

// Likewise for a printer the scheduler does not know.
constexpr std::string_view kNoSuchPrinter = "the print service has no printer of that name";

struct CupsFailure {
  bool silent = false;
  bool unreachable = false;
  ipp_status_t status = IPP_STATUS_OK;
  std::string text;  // "{call} failed with CUPS error {status}: {text}"
};

// A call that failed with `status` and the scheduler's (or libcups') words `said`;
// `silent`, when the scheduler stopped answering.
CupsFailure cups_failure(std::string_view call, ipp_status_t status, std::string_view said, bool silent = false) {
  CupsFailure f;
  f.status = status;
  f.silent = silent;
  // The scheduler's own answers say it is there; libcups' failures (internal errors,
  // service-unavailable) may mean it went away.
  if (!silent && (status == IPP_STATUS_ERROR_INTERNAL || status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE)) {
    f.unreachable = !scheduler_reachable();
  }
  f.text = std::string(call) + " failed with CUPS error " + ippErrorString(f.status);
  if (f.silent) {
    f.text += ": the print service did not answer for " + std::to_string(kSchedulerSilence.count()) + " s";
  } else if (f.unreachable) {
    f.text += ": ";
    f.text += kUnreachable;
  } else if (status == IPP_STATUS_ERROR_NOT_FOUND) {
    f.text += ": ";
    f.text += kNoSuchPrinter;
  } else if (!said.empty()) {
    f.text += ": ";
    f.text += said;
  }
  return f;
}

// The printer is blamed only when the scheduler answered that it will not take the job.
// libcups reports its own failures (a request it could not send, a connection that broke)
// as internal errors, which are the print service's, not the printer's.
SpoolerError::Kind failure_kind(const CupsFailure& f) {
  if (f.silent) return SpoolerError::Kind::Failed;
  if (f.unreachable) return SpoolerError::Kind::Unreachable;
  switch (f.status) {
    case IPP_STATUS_ERROR_NOT_FOUND: return SpoolerError::Kind::NoSuchPrinter;
    case IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS:
    case IPP_STATUS_ERROR_PRINTER_IS_DEACTIVATED: return SpoolerError::Kind::NotAccepting;
    case IPP_STATUS_ERROR_DEVICE:
    case IPP_STATUS_ERROR_TEMPORARY:
    case IPP_STATUS_ERROR_BUSY:
    case IPP_STATUS_ERROR_JOB_CANCELED:
    case IPP_STATUS_ERROR_MULTIPLE_JOBS_NOT_SUPPORTED:
    case IPP_STATUS_ERROR_TOO_MANY_JOBS:
    case IPP_STATUS_ERROR_TOO_MANY_DOCUMENTS: return SpoolerError::Kind::Refused;
    default: break;
  }
  // The client-error class: the scheduler read the request and refused it as made.
  if (f.status >= IPP_STATUS_ERROR_BAD_REQUEST && f.status < IPP_STATUS_ERROR_INTERNAL) {
    return SpoolerError::Kind::Refused;
  }
  return SpoolerError::Kind::Failed;
}

Err<SpoolerError> print_failure(const CupsFailure& f) { return Err{SpoolerError{failure_kind(f), f.text}}; }

}  // namespace

std::string_view cups_job_name(std::string_view title) {
  return title.substr(0, utf8::boundary_at_or_below(title, kMaxJobNameBytes));
}

Result<std::vector<SpoolerPrinter>, std::string> CupsSpooler::list_printers() {
  cups_dest_t* dests = nullptr;
  const int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  // No destination at all is not a failure; an unreachable scheduler is.
  if (n == 0 && cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) {
    const char* said = cupsLastErrorString();
    return Err{cups_failure("cupsGetDests2", cupsLastError(), said != nullptr ? said : "").text};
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

// One Print-Job request with the document, on a connection of this submission's own.
// cupsPrintFile2 would first look the destination up and query its details, each on
// connections libcups opens itself and waits on for a minute per answer, with no way to
// bound them; the scheduler finds the queue (or class) from the printer's URI just as
// well. Failures read "Print-Job failed with CUPS error {status}: {text}".
Result<void, SpoolerError> CupsSpooler::print_file(const std::string& printer, const std::filesystem::path& file,
                                                   const SpoolerJobOptions& options) {
  constexpr std::string_view kCall = "Print-Job";
  bool silent = false;
  Connection http = connect_scheduler(&silent);
  if (!http) return print_failure(cups_failure(kCall, IPP_STATUS_ERROR_SERVICE_UNAVAILABLE, ""));

  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                   printer.c_str());
  ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  const std::string name(cups_job_name(options.title));
  if (!name.empty()) ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, name.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");
  cups_option_t* opts = nullptr;
  int n = 0;
  n = cupsAddOption(CUPS_SIDES, options.two_sided ? CUPS_SIDES_TWO_SIDED_PORTRAIT : CUPS_SIDES_ONE_SIDED, n, &opts);
  if (!options.media.empty()) n = cupsAddOption(CUPS_MEDIA, options.media.c_str(), n, &opts);
  n = cupsAddOption(CUPS_COPIES, "1", n, &opts);
  cupsEncodeOptions2(request, n, opts, IPP_TAG_JOB);
  cupsFreeOptions(n, opts);

  const std::string resource = std::string(std::strchr(uri + 6, '/'));  // after "ipp://localhost:port"
  ippDelete(cupsDoFileRequest(http.get(), request, resource.c_str(), file.c_str()));  // takes the request
  const ipp_status_t status = cupsLastError();
  if (status <= IPP_STATUS_OK_EVENTS_COMPLETE) return {};
  const char* said = cupsLastErrorString();
  const std::string words = said != nullptr ? said : "";
  http.reset();  // a request given up half-way leaves the connection unfit for another
  return print_failure(cups_failure(kCall, status, words, silent));
}

std::shared_ptr<Spooler> system_spooler() {
  static const std::shared_ptr<Spooler> spooler = std::make_shared<CupsSpooler>();
  return spooler;
}

}  // namespace qm::native
