#pragma once
// The platform facilities file transfer runs with: the Linux ones by default, fakes in
// tests. Holders take a copy (shared pointers), so a replacement never pulls a facility
// from under a running picker or upload.

#include <memory>

#include "client/native/platform/archiver.hpp"
#include "client/native/platform/opener.hpp"
#include "client/native/platform/pickers.hpp"

namespace qm::native {

struct FileFacilities {
  std::shared_ptr<Archiver> archiver;
  std::shared_ptr<Pickers> pickers;
  std::shared_ptr<Opener> opener;
};

FileFacilities file_facilities();
void set_file_facilities(FileFacilities facilities);

}  // namespace qm::native
