#pragma once

#include <string>

#include "commands/command_bodies.h"

namespace desktop {

// Reads the rule file at `rule_path` and makes its text the core's rule set; the empty path
// changes nothing. The file must lie inside the application data directory (after ".." and
// links are resolved), as for the page's own file access. Failures: "读取规则文件失败: " + the
// file error, "CString 创建失败: " + the zero byte's position. A text the core cannot parse is
// no failure: the core reports it as a "rule_error" event.
CommandResult enable_route_rule(const std::string& rule_path);
// Clears the core's rule set.
CommandResult disable_route_rule();

}  // namespace desktop
