#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "testing/test_ca.h"

namespace testnode {

// A made authority is valid for a day; one with less left than this is replaced at the next node
// start, so a client started after the node never meets an expired one.
inline constexpr std::chrono::hours kDemoCaMinimumLife{6};

// The demo's authority, kept in `dir` (demo-ca.pem, demo-ca-key.pem) so that a client built to
// trust that file keeps trusting every node started from it. Makes and writes a new one when
// either file is missing or unreadable or the certificate ends within kDemoCaMinimumLife. Nodes
// starting at the same time take turns (a lock file in `dir`), so they all serve from one CA.
std::expected<testing_fixtures::TestCa, std::string> LoadOrRenewDemoCa(
    const std::filesystem::path& dir);

}  // namespace testnode
