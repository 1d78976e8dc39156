#pragma once
// The value-or-error type lives with the frame codec, the lowest layer, which returns it
// too; every layer above includes it from here.

#include "server/vnc-multiplex/result.hpp"
