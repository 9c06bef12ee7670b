#pragma once

// The tunnel core names the base library's signal and clock in its own namespace.
#include "base/signal.h"

namespace tunnelcore {

using base::Clock;
using base::DeadlineAfter;
using base::Signal;

}  // namespace tunnelcore
