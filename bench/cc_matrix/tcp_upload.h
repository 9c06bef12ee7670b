#pragma once

#include <chrono>
#include <string>

#include "path.h"
#include "tun_path.h"

namespace ccmatrix {

// Uploads over one kernel TCP connection with the named congestion control ("bbr", "cubic")
// from the path's client namespace to a sink in its server namespace; goodput is what the sink
// read after the warm-up.
CellResult TcpUpload(TunPath& path, const std::string& congestion_control,
                     std::chrono::milliseconds warmup, std::chrono::milliseconds measure);

}  // namespace ccmatrix
