/*
 * Lays out a plan as aligned text: three header lines, then a block for each level. renderPlan
 * writes the header and calls renderLevel, which measures the widest ID and count of its level
 * before writing rows, so columns line up within a level but not across levels. Widths are always
 * taken from plain text, since colour codes take up bytes but no columns.
 */
#include "cli/plan_render.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "log/console.hpp"

namespace vessin::cli {

namespace {

// Text that is already wide enough comes back unchanged and is never cut. The test also keeps the
// unsigned subtraction from wrapping around.
std::string padRight(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// Pads to 8 columns, one more than "pkgmgrs": "os" gets 6 spaces and "pkgmgrs" 1, so the values
// start in the same column.
std::string label(const char* word, bool color) {
  std::string padded = padRight(word, 8);
  // Pad on the visible text, then colour only the word itself.
  return log::Wrap(color, log::color::kDim, word) + padded.substr(std::string(word).size());
}

std::string countText(const engine::PlanRow& r) {
  return fmt::format("{} apps", r.Apps.size());
}

std::size_t maxIDWidth(const std::vector<engine::PlanRow>& rows) {
  std::size_t w = 0;
  for (const auto& r : rows)
    w = std::max(w, r.ID.size());
  return w;
}

// Looks only at install rows, the only ones that show a count; a level without them gives 0.
std::size_t maxCountWidth(const std::vector<engine::PlanRow>& rows) {
  std::size_t w = 0;
  for (const auto& r : rows) {
    if (r.Kind == "install") w = std::max(w, countText(r).size());
  }
  return w;
}

std::string colorID(const engine::PlanRow& r, bool color) {
  if (r.Kind == "config") return log::Wrap(color, log::color::kCyan, r.ID);
  if (r.Kind == "install") return log::Wrap(color, log::color::kYellow, r.ID);
  return r.ID;
}

// Returns "" for other kinds, which tells renderLevel to print the ID alone. Counts are padded
// before colouring: beside "12 apps" (7 wide), "2 apps" gets one space, so the app lists start
// together.
std::string nodeDetail(const engine::PlanRow& r, std::size_t countWidth, bool color) {
  if (r.Kind == "install") {
    std::string apps;
    for (const auto& a : r.Apps)
      apps += (apps.empty() ? "" : ", ") + a;
    return log::Wrap(color, log::color::kDim, padRight(countText(r), countWidth)) + "  " + apps;
  }
  if (r.Kind == "config") return log::Wrap(color, log::color::kDim, r.Dst);
  return "";
}

void renderLevel(std::string& out, std::size_t index, const std::vector<engine::PlanRow>& rows,
                 bool color) {
  out += log::Wrap(color, log::color::kCyan, fmt::format("level {}", index)) + "\n";
  std::size_t idWidth = maxIDWidth(rows);
  std::size_t countWidth = maxCountWidth(rows);
  for (const auto& r : rows) {
    std::string detail = nodeDetail(r, countWidth, color);
    std::string id = colorID(r, color);
    // Without a detail the ID is not padded, which avoids trailing spaces.
    if (detail.empty()) {
      out += "  " + id + "\n";
    } else {
      // The gap is computed from r.ID, not from id, which may contain colour codes. idWidth is the
      // maximum over these same rows, so the subtraction cannot go below zero.
      out += "  " + id + std::string(idWidth - r.ID.size(), ' ') + "   " + detail + "\n";
    }
  }
}

}  // namespace

std::string renderPlan(const std::string& family, const std::string& arch,
                       const std::vector<std::string>& pkgmgrs,
                       const std::vector<std::vector<engine::PlanRow>>& levels, std::size_t nodes,
                       bool color) {
  std::string managers;
  for (const auto& m : pkgmgrs)
    managers += (managers.empty() ? "" : ", ") + m;
  std::string out = fmt::format("{}  {}/{}\n", label("os", color), family, arch);
  out += fmt::format("{}  {}\n", label("pkgmgrs", color), managers);
  out += fmt::format("{}  {} levels, {} nodes\n\n", label("plan", color), levels.size(), nodes);
  for (std::size_t i = 0; i < levels.size(); i++) {
    // The header already ends with a blank line, so only later levels need one in front.
    if (i > 0) out += "\n";
    renderLevel(out, i, levels[i], color);
  }
  return out;
}

}  // namespace vessin::cli
