#pragma once

#include <string>
#include <vector>

#include "engine/plan_row.hpp"

namespace vessin::cli {

// Writes the plan layout: the os, pkgmgrs and plan header lines, then every
// level with its rows (IDs and counts padded per level). Colour codes are
// added only when `color` is set; alignment is the same either way.
std::string renderPlan(const std::string& family, const std::string& arch,
                       const std::vector<std::string>& pkgmgrs,
                       const std::vector<std::vector<engine::PlanRow>>& levels, std::size_t nodes,
                       bool color);

}  // namespace vessin::cli
