#pragma once

// The tunnel core names the base library's errors in its own namespace.
#include "base/error.h"

namespace tunnelcore {

using base::ClosedConn;
using base::DeadlineExceeded;
using base::EndOfData;
using base::Error;
using base::Fail;
using base::Failf;
using base::Ok;
using base::Result;
using base::Status;
using base::UnexpectedEnd;
using base::WrapFail;

}  // namespace tunnelcore
