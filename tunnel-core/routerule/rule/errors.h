#pragma once

#include "pkg/error.h"

namespace tunnelcore::routerule::rule {

// A payload that its rule kind cannot read.
inline Error PayloadError() { return Error("payload error"); }

}  // namespace tunnelcore::routerule::rule
