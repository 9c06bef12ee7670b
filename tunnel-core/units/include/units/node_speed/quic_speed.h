#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/conn.h"
#include "pkg/error.h"
#include "sdk2/tunnel/pool/pool.h"
#include "units/common/node_info.h"
#include "units/common/probes.h"
#include "units/node_speed/vo.h"

namespace tunnelcore::units::node_speed {

// The latency test's own five workers, apart from the core's pool.
inline constexpr std::size_t kPoolWorkers = 5;
pool::WorkerPool& Pool();

// How long a node may take to grant the echo stream, and to answer the echo. A silent node
// would otherwise hold its worker, and the caller, for as long as keep-alives carry it.
inline constexpr std::chrono::seconds kStreamOpenLimit{5};
inline constexpr std::chrono::seconds kEchoReadLimit{5};

// Tests every node on Pool(), five at a time, and gives the results in input order. Emits one
// "node_speed_event" per node, after that node's "units_debug" and "units_error" events.
std::optional<std::vector<NodeSpeedResult>> QuicSpeedTest(const std::vector<NodeInfo>& nodes,
                                                          Probes& probes = DefaultProbes());

// The node's round-trip time in milliseconds: the mean of the connection's smoothed RTT
// samples, or the echo time when there was none.
std::pair<double, std::optional<Error>> testSpeedByNode(const std::string& address,
                                                        std::string_view key, Probes& probes);

// One echo request and its answer on the stream; the echo time in whole milliseconds.
std::pair<std::int64_t, std::optional<Error>> echoMessage(Conn& stream);

}  // namespace tunnelcore::units::node_speed
