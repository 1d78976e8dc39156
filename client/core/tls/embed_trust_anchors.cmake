# Writes OUT: a C++ source holding every PEM certificate of IN_DIR as one string each.
file(GLOB certs ${IN_DIR}/*.crt)
list(SORT certs)
set(body "")
set(count 0)
foreach(cert ${certs})
  file(READ ${cert} pem)
  string(FIND "${pem}" "-----BEGIN CERTIFICATE-----" at)
  if(at EQUAL -1)
    continue()
  endif()
  get_filename_component(name ${cert} NAME)
  string(APPEND body "    // ${name}\n    R\"qmpem(${pem})qmpem\",\n")
  math(EXPR count "${count} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated at build time from the Mozilla CA set. Do not edit.
#include <cstddef>
#include <string_view>

namespace qm::tls::detail {
extern const std::string_view kEmbeddedAnchors[];
extern const std::size_t kEmbeddedAnchorCount;
const std::string_view kEmbeddedAnchors[] = {
${body}};
const std::size_t kEmbeddedAnchorCount = ${count};
}  // namespace qm::tls::detail
")
file(RENAME ${OUT}.tmp ${OUT})
