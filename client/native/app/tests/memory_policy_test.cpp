// Large blocks freed go back to the system: sessions that each allocate and free a few
// desktop-sized blocks leave the resident set where it was.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "client/native/app/memory_policy.hpp"

namespace qm::native {
namespace {

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

TEST(MemoryPolicy, DesktopSizedBlocksFreedLeaveTheResidentSet) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's";
#endif
#endif
  release_large_blocks_when_freed();
  const std::size_t desktop = std::size_t{1920} * 1080 * 4;
  // Sessions one after another, each with its framebuffer and a texture's storage, and
  // something small allocated after them that outlives the session (a log line, a notice):
  // a freed block below it cannot fall back into the heap's free top.
  std::vector<void*> kept;
  const long before = resident_kib();
  for (int session = 0; session < 4; ++session) {
    void* framebuffer = std::malloc(desktop);
    void* texture = std::malloc(desktop);
    ASSERT_NE(framebuffer, nullptr);
    ASSERT_NE(texture, nullptr);
    std::memset(framebuffer, 1, desktop);
    std::memset(texture, 2, desktop);
    kept.push_back(std::malloc(64));
    std::free(texture);
    std::free(framebuffer);
    EXPECT_LT(resident_kib() - before, 2048) << "after session " << session;
  }
  for (void* p : kept) std::free(p);
}

}  // namespace
}  // namespace qm::native
