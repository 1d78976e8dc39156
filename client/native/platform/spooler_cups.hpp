#pragma once
// The spooler through libcups: printers from the CUPS destinations (the scheduler the
// CUPS_SERVER variable or the client configuration names), two-sided support from the
// destination's "sides" values, and each copy as its own job with "sides" and "media"
// job options.

#include "client/native/platform/spooler.hpp"

namespace qm::native {

class CupsSpooler final : public Spooler {
 public:
  Result<std::vector<SpoolerPrinter>, std::string> list_printers() override;
  bool duplex_capable(const std::string& printer) override;
  Result<void, SpoolerError> print_file(const std::string& printer, const std::filesystem::path& file,
                                       const SpoolerJobOptions& options) override;
};

}  // namespace qm::native
