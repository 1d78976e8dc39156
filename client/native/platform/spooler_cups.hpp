#pragma once
// The spooler through libcups: printers from the CUPS destinations (the scheduler the
// CUPS_SERVER variable or the client configuration names), two-sided support from the
// destination's "sides" values, and each copy as its own job with "sides" and "media"
// job options.
//
// Each submission has a connection of its own, closed after it: a request libcups gave up
// on half-way leaves its connection in no state to carry another. The scheduler answers
// a local request at once; one that stays silent longer than kSchedulerSilence fails the
// submission rather than holding the print for libcups' minute per read.

#include <chrono>
#include <cstddef>
#include <string_view>

#include "client/native/platform/spooler.hpp"

namespace qm::native {

inline constexpr std::chrono::seconds kSchedulerSilence{10};

// IPP's name syntax holds at most 255 octets, and libcups cannot send a value over 32 KiB
// at all: a job's name goes to the scheduler in its first 255 bytes, cut between
// characters.
inline constexpr std::size_t kMaxJobNameBytes = 255;
std::string_view cups_job_name(std::string_view title);

class CupsSpooler final : public Spooler {
 public:
  Result<std::vector<SpoolerPrinter>, std::string> list_printers() override;
  bool duplex_capable(const std::string& printer) override;
  Result<void, SpoolerError> print_file(const std::string& printer, const std::filesystem::path& file,
                                       const SpoolerJobOptions& options) override;
};

}  // namespace qm::native
