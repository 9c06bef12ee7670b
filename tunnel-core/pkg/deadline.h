#pragma once

// The tunnel core names the base library's deadline helpers in its own namespace.
#include "base/clock.h"
#include "pkg/signal.h"

namespace tunnelcore {

using base::kNoDeadline;
using base::PollTimeout;

}  // namespace tunnelcore
