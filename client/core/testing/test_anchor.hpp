#pragma once
// Tests only: makes the client trust one extra CA (the test CA that signs the stand-in
// service's certificates), on top of the built-in anchors. Release code has no such hook.

#include <string>

namespace qm::testing {

// PEM text of the extra anchor; an empty text removes it.
void set_test_anchor_pem(std::string pem);

}  // namespace qm::testing
