#include "client/core/testing/test_anchor.hpp"

#include <mutex>

namespace qm::testing {
namespace {
std::mutex g_mutex;
std::string g_pem;
}  // namespace

void set_test_anchor_pem(std::string pem) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_pem = std::move(pem);
}

}  // namespace qm::testing

namespace qm::tls::detail {
// Strong definition of the weak hook that the trust-anchor code looks up.
std::string test_anchor_pem() {
  std::lock_guard<std::mutex> lock(qm::testing::g_mutex);
  return qm::testing::g_pem;
}
}  // namespace qm::tls::detail
