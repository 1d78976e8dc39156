#include "client/native/platform/spooler_cups.hpp"

#include <cups/cups.h>

namespace qm::native {

namespace {

// "{call} failed with CUPS error {status}: {text}" from the calling thread's last error.
std::string cups_failure(std::string_view call) {
  std::string s(call);
  s += " failed with CUPS error ";
  s += ippErrorString(cupsLastError());
  const char* text = cupsLastErrorString();
  if (text != nullptr && *text != '\0') {
    s += ": ";
    s += text;
  }
  return s;
}

}  // namespace

Result<std::vector<SpoolerPrinter>, std::string> CupsSpooler::list_printers() {
  cups_dest_t* dests = nullptr;
  const int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  // No destination at all is not a failure; an unreachable scheduler is.
  if (n == 0 && cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) {
    return Err{cups_failure("cupsGetDests2")};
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

Result<void, std::string> CupsSpooler::print_file(const std::string& printer, const std::filesystem::path& file,
                                                  const SpoolerJobOptions& options) {
  cups_option_t* opts = nullptr;
  int n = 0;
  n = cupsAddOption(CUPS_SIDES, options.two_sided ? CUPS_SIDES_TWO_SIDED_PORTRAIT : CUPS_SIDES_ONE_SIDED, n, &opts);
  if (!options.media.empty()) n = cupsAddOption(CUPS_MEDIA, options.media.c_str(), n, &opts);
  n = cupsAddOption(CUPS_COPIES, "1", n, &opts);
  const int job = cupsPrintFile2(CUPS_HTTP_DEFAULT, printer.c_str(), file.c_str(), options.title.c_str(), n, opts);
  cupsFreeOptions(n, opts);
  if (job == 0) return Err{cups_failure("cupsPrintFile2")};
  return {};
}

std::shared_ptr<Spooler> system_spooler() {
  static const std::shared_ptr<Spooler> spooler = std::make_shared<CupsSpooler>();
  return spooler;
}

}  // namespace qm::native
