#pragma once
// The product's fixed names and the deployment settings compiled in (CMake cache
// variables QM_DEFAULT_BROKER_URL and QM_DEFAULT_SUPPORT_BROKER_URL).

#include <string_view>

#ifndef QM_DEFAULT_BROKER_URL
#error "QM_DEFAULT_BROKER_URL must be defined by the build"
#endif
#ifndef QM_DEFAULT_SUPPORT_BROKER_URL
#error "QM_DEFAULT_SUPPORT_BROKER_URL must be defined by the build"
#endif

namespace qm::native {

inline constexpr std::string_view kProductTitle = "Quillmarsh Client";
inline constexpr std::string_view kClientVersion = "1.0.2";

// The workspace broker the sign-in screen starts with.
inline constexpr std::string_view kDefaultBrokerUrl = QM_DEFAULT_BROKER_URL;
// The support broker a support-mode launch uses without --broker-url.
inline constexpr std::string_view kDefaultSupportBrokerUrl = QM_DEFAULT_SUPPORT_BROKER_URL;

}  // namespace qm::native
