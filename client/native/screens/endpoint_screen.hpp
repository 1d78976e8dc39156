#pragma once
// The support mode's endpoint screen: the managed endpoint's latest frame, scaled to fit
// and centred, with an overlay of the session's ids and the relay's status, and the
// operator's pointer buttons sent back to the endpoint. Drawn inside the central panel.

#include <imgui.h>

#include "client/native/support/qel_endpoint.hpp"
#include "client/native/ui/frame_context.hpp"

namespace qm::native {

void endpoint_view(FrameContext& frame, QelEndpoint& endpoint);

}  // namespace qm::native
