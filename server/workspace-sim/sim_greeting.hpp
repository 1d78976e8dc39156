#pragma once
// What the demo's stand-in does for a new session so a user sees and hears the session's
// channels work: a greeting from the support desk in the chat, a short tone on channel 8,
// and an answer to every chat message the user sends.

#include "server/workspace-sim/mux_server.hpp"

namespace qm::sim {

inline constexpr const char* kGreetingText = "Welcome to your Quillmarsh workspace. Write here if you need help.";

// Adds the greeting, the tone and the chat answers to a multiplex listener as one of its
// channel services.
void add_greeting(MuxServerOptions& options);

}  // namespace qm::sim
