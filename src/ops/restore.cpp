/*
 * Finds backups beside a path or anywhere below a directory, and renames the newest one back into
 * place. A backup is known by its name alone: parseBackup turns a directory entry into the
 * original path and a time, and the searches, the listing and the restore all work on those
 * records. The state file is not consulted. Both searches sort newest first, and runRestore
 * depends on that order when it takes the front element.
 */
#include "ops/restore.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "core/format.hpp"
#include "core/fsys.hpp"
#include "core/path.hpp"
#include "core/time.hpp"
#include "fs/ops.hpp"

namespace vessin::ops {

namespace {

constexpr std::string_view kMarker = ".vessin-backup-";

// The time a backup name carries: epoch seconds, or epoch nanoseconds when
// the seconds' name was taken. Nothing when name is not a backup name.
std::optional<Backup> parseBackup(const std::string& dir, const std::string& name) {
  // The last marker counts, so a backup of a backup, "a.vessin-backup-5.vessin-backup-9", belongs
  // to "a.vessin-backup-5". A name that begins with its only marker has no original name left and
  // is refused.
  std::size_t at = name.rfind(kMarker);
  if (at == std::string::npos || at == 0) return std::nullopt;
  std::string digits = name.substr(at + kMarker.size());
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // Seconds stay below 10^11 until the year 5138; nanoseconds are far above.
  int64_t nanos = value < 100000000000LL ? value * 1000000000LL : value;
  // Both name forms end in one unit and sort together: 1700000000 becomes 1700000000000000000,
  // while a name that already carries nanoseconds keeps its value.
  return Backup{core::path::join({dir, name.substr(0, at)}), core::path::join({dir, name}), nanos};
}

// Equal times fall back to the path, so the result does not depend on the order in which the
// directory was read.
void newestFirst(std::vector<Backup>& backups) {
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.Nanos != b.Nanos ? a.Nanos > b.Nanos : a.Path > b.Path;
  });
}

void collect(const std::string& dir, std::vector<Backup>& out) {
  auto entries = core::fsys::readDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    // Testing the name before the kind keeps a moved-aside directory from being entered: it is
    // listed as one backup, and its contents go back with it.
    if (auto b = parseBackup(dir, e.Name)) {
      out.push_back(std::move(*b));
    } else if (e.IsDir) {
      collect(core::path::join({dir, e.Name}), out);
    }
  }
}

// The cleaned form matters because backupsOf compares whole path strings: "/a/./b" would not equal
// the "/a/b" built from a directory entry.
std::string absolutePath(const std::string& path) {
  auto abs = core::fsys::absolute(path);
  return abs ? core::path::clean(*abs) : path;
}

// Whether what sits at a equals what sits at b: two regular files with the
// same bytes, or two links with the same target text.
bool sameThing(const std::string& a, const std::string& b) {
  auto ka = fs::lstatKind(a);
  auto kb = fs::lstatKind(b);
  if (!ka || !kb || ka->Kind != kb->Kind) return false;
  if (ka->Kind == fs::kindSymlink) return ka->Target == kb->Target;
  if (ka->Kind != fs::kindRegular) return false;
  auto ba = core::fsys::readFile(a);
  auto bb = core::fsys::readFile(b);
  // A file that cannot be read counts as different, so runRestore moves it aside instead of
  // replacing it.
  return ba && bb && *ba == *bb;
}

}  // namespace

std::vector<Backup> backupsOf(const std::string& path) {
  std::string abs = absolutePath(path);
  std::string dir = core::path::dir(abs);
  std::vector<Backup> out;
  auto entries = core::fsys::readDir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    auto b = parseBackup(dir, e.Name);
    // The directory may hold backups of its other files too, hence the comparison with the full
    // original path.
    if (b && b->Original == abs) out.push_back(std::move(*b));
  }
  newestFirst(out);
  return out;
}

std::vector<Backup> backupsBelow(const std::string& root) {
  std::vector<Backup> out;
  collect(absolutePath(root), out);
  newestFirst(out);
  return out;
}

void printBackups(std::FILE* out, const std::vector<Backup>& backups) {
  if (backups.empty()) {
    std::fputs("no backups\n", out);
    return;
  }
  for (const Backup& b : backups) {
    core::CivilTime c = core::civil(
        core::fromUnix(b.Nanos / 1000000000LL, static_cast<int32_t>(b.Nanos % 1000000000LL)));
    fmt::print(out, "{}  (of {}, {:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}Z)\n", b.Path, b.Original,
               c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second);
  }
}

core::Status runRestore(const std::string& path, std::FILE* out) {
  std::string abs = absolutePath(path);
  std::vector<Backup> backups = backupsOf(abs);
  if (backups.empty()) return core::errorf("no backup of {}", abs);
  const Backup& newest = backups.front();
  bool present = core::fsys::lstatPath(abs).has_value();
  // A current file equal to the backup needs no copy; the rename below replaces it. The backup to
  // restore was chosen before this move, so the one created here cannot be picked by mistake.
  if (present && !sameThing(abs, newest.Path)) {
    VESSIN_TRY_ASSIGN(std::string aside, fs::backupAt(abs, core::timeNow()));
    fmt::print(out, "moved the current {} aside to {}\n", abs, aside);
  }
  // The rename uses the backup up. If the current file was just moved aside, its copy is usually
  // the newest backup now, so a second run swaps the two back.
  if (auto st = core::fsys::renamePath(newest.Path, abs); !st) {
    return core::wrapf(st.error(), "restore {} -> {}", newest.Path, abs);
  }
  fmt::print(out, "restored {} from {}\n", abs, newest.Path);
  return core::ok();
}

}  // namespace vessin::ops
