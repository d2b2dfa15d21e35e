/*
 * Finds recorded files that no longer match the disk, describes each mismatch and asks the user
 * how to settle it. findDrifts builds the sorted list, printDrift turns one element into text, and
 * promptFixDecision reads the answer, which the caller then acts on. They share no state beyond
 * the Drift values. The link between the first two is which fields are left empty, because
 * printDrift picks its wording from that.
 */
#include "ops/fix_drift.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "core/format.hpp"
#include "state/drift.hpp"

namespace vessin::ops {

namespace {

// A hash shorter than 12 characters, even an empty one, comes back whole, since substr clamps the
// length.
std::string short12(const std::string& hash) {
  return hash.substr(0, 12);
}

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII input.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::optional<FixChoice> parseFixAnswer(const std::string& line) {
  std::string a = lower(trimSpace(line));
  if (a == "g" || a == "git") return FixChoice::Git;
  if (a == "m" || a == "machine") return FixChoice::Machine;
  // A bare Enter means skip, so it never leads to a second prompt.
  if (a.empty() || a == "s" || a == "skip") return FixChoice::Skip;
  if (a == "q" || a == "quit") return FixChoice::Quit;
  if (a == "d" || a == "diff") return FixChoice::Diff;
  if (a == "3" || a == "merge") return FixChoice::Merge;
  return std::nullopt;
}

}  // namespace

std::vector<Drift> findDrifts(const state::Store& store) {
  std::vector<Drift> out;
  for (const auto& [dst, entry] : store.Files()) {
    if (entry.Seeded) continue;  // a create-once file is the user's
    auto now = state::Observe(dst, entry.Strategy, entry.Keys);
    if (!now) continue;
    // Presence, kind and content must all match before the mode is looked at. A file whose content
    // and mode both changed is therefore reported once, as a content drift.
    if (!now->Missing && now->OtherKind.empty() && now->Hash == entry.Hash) {
      auto declared = state::DeclaredMode(entry);
      if (!declared || *declared == now->Mode) continue;
      out.push_back(Drift{dst,
                          entry.Strategy,
                          entry.SourceApp,
                          entry.Hash,
                          std::move(now->Hash),
                          {},
                          entry.Mode,
                          now->Mode});
      continue;
    }
    // The mode fields stay empty here, which is how printDrift tells this drift from one of
    // permission bits only.
    out.push_back(Drift{dst,
                        entry.Strategy,
                        entry.SourceApp,
                        entry.Hash,
                        std::move(now->Hash),
                        std::move(now->OtherKind),
                        {},
                        0});
  }
  std::sort(out.begin(), out.end(), [](const Drift& a, const Drift& b) { return a.Dst < b.Dst; });
  return out;
}

std::string printDrift(const Drift& d) {
  // The order of the tests matters: a path replaced by another kind also has an empty OnDisk, so
  // testing that first would call it missing. The mode is printed as four octal digits, so 384
  // appears as 0600.
  std::string onDisk = !d.DeclaredMode.empty()
                           ? fmt::format("{} with mode {:04o} (declared {})", short12(d.OnDisk),
                                         d.OnDiskMode, d.DeclaredMode)
                       : !d.OnDiskKind.empty() ? fmt::format("(now a {})", d.OnDiskKind)
                       : d.OnDisk.empty()      ? "(file missing)"
                                               : short12(d.OnDisk);
  return fmt::format(
      "\ndrift: {}\n  app:       {}\n  strategy:  {}\n  recorded:  {}\n  on-disk:   {}\n", d.Dst,
      d.SourceApp, d.Strategy, short12(d.Recorded), onDisk);
}

core::Result<FixChoice> promptFixDecision(const core::Context& ctx, LineReader& in,
                                          std::FILE* out) {
  for (;;) {
    std::fputs("  [g]it / [m]achine / [s]kip / [q]uit > ", out);
    // The prompt has no line feed, so a buffered stream could hold it back while readLine waits.
    std::fflush(out);
    auto line = in.readLine(ctx);
    // Cancellation has to be tested first, because the next check turns every other read error
    // into Quit.
    if (!line && core::isCancelled(line.error())) return line.error();
    // A final line without a line feed still counts; nothing at all is the end.
    if (!line || (line->Eof && line->Text.empty())) return FixChoice::Quit;
    if (auto choice = parseFixAnswer(line->Text)) return *choice;
    std::fputs("  unrecognized choice; want g/m/s/q\n", out);
  }
}

}  // namespace vessin::ops
