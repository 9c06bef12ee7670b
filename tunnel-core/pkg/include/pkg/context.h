#pragma once

// The tunnel core names the base library's contexts in its own namespace.
#include "base/context.h"
#include "pkg/error.h"
#include "pkg/signal.h"

namespace tunnelcore {

using base::Context;
using base::ContextPtr;

}  // namespace tunnelcore
