#pragma once

// The tunnel core names the base library's byte streams in its own namespace.
#include "base/conn.h"
#include "pkg/error.h"
#include "pkg/signal.h"

namespace tunnelcore {

using base::AsBytes;
using base::AsWritableBytes;
using base::Conn;
using base::IoResult;
using base::Reader;
using base::ReadFull;
using base::WriteAll;
using base::Writer;

}  // namespace tunnelcore
