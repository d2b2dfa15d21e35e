/*
 * Compares what a recorded destination holds on disk with its state entry, and builds the metadata
 * stamps that let an unchanged file be judged without reading it. Detect settles seeded and
 * conflicted entries from their flags and hands the rest to Observe, which stats the path and
 * hashes the content only when no stamp vouches for it. StampOf writes a stamp, StampHolds
 * rebuilds one to compare, and StampChangeTime picks a field by position, so all three depend on
 * the same field layout.
 */
#include "state/drift.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <charconv>

#include "core/fsys.hpp"
#include "keyed/keyed.hpp"
#include "state/hash.hpp"

namespace vessin::state {

std::string_view String(DriftStatus s) {
  switch (s) {
    case DriftNone:
      return "none";
    case DriftMissing:
      return "missing";
    case DriftModified:
      return "modified";
    case DriftMode:
      return "mode";
    case DriftSeeded:
      return "seeded";
    case DriftConflict:
      return "conflict";
    default:
      // DriftUntracked has no case of its own and lands here with out-of-range values.
      return "unknown";
  }
}

core::Result<std::string> HashOnDisk(const std::string& dst, std::string_view strategy) {
  if (strategy == "symlink") {
    VESSIN_TRY_ASSIGN(std::string target, core::fsys::readLink(dst));
    return HashBytes(target);
  }
  return HashFile(dst);
}

namespace {

// Hex digits of the hash a stamp names: enough to tell a stamp taken for
// other content from this one's.
constexpr std::size_t kStampHash = 16;

int64_t nanoseconds(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::string kindOf(mode_t m) {
  if (S_ISREG(m)) return "regular file";
  if (S_ISDIR(m)) return "directory";
  if (S_ISLNK(m)) return "symlink";
  return "other";
}

// The hash of the values a merge entry owns, as the file holds them now.
core::Result<std::string> ownedHash(const std::string& dst, std::string_view keys) {
  VESSIN_TRY_ASSIGN(std::string bytes, core::fsys::readFile(dst));
  auto owned = keyed::Decode(keys);
  // Keys or values that cannot be decoded give an empty hash, not an error, so Detect reports
  // DriftModified against a non-empty recorded hash.
  if (!owned) return std::string();
  auto hash = keyed::HashOf(*owned, bytes);
  return hash ? *hash : std::string();
}

}  // namespace

std::string StampOf(const struct stat& st, std::string_view hash) {
  if (!S_ISREG(st.st_mode)) return {};
  return fmt::format("{} {} {} {} {} {}", st.st_size, nanoseconds(st.st_mtim),
                     nanoseconds(st.st_ctim), st.st_ino, st.st_dev, hash.substr(0, kStampHash));
}

std::optional<int64_t> StampChangeTime(std::string_view stamp) {
  // The third of the stamp's space-separated fields.
  for (int skip = 0; skip < 2; skip++) {
    std::size_t space = stamp.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    stamp.remove_prefix(space + 1);
  }
  // For "120 5000 7000 42 1 ab12" the loop leaves "7000 42 1 ab12" and this keeps "7000"; with no
  // further space, find gives npos and the whole rest is kept.
  stamp = stamp.substr(0, stamp.find(' '));
  int64_t ns = 0;
  auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), ns);
  // The end check refuses a field that is only partly a number, such as "70x".
  if (ec != std::errc{} || end != stamp.data() + stamp.size()) return std::nullopt;
  return ns;
}

bool StampHolds(const FileEntry& entry, const struct stat& st, const timespec& writtenAt) {
  return StampHolds(entry.Stamp, entry.Hash, st, writtenAt);
}

bool StampHolds(std::string_view stamp, std::string_view hash, const struct stat& st,
                const timespec& writtenAt) {
  if (stamp.empty() || hash.empty()) return false;
  if (nanoseconds(st.st_ctim) >= nanoseconds(writtenAt)) return false;
  // Comparing whole stamps makes a change in any one field enough to fail. A non-regular file
  // yields an empty stamp, which cannot equal the non-empty one here.
  return stamp == StampOf(st, hash);
}

core::Result<OnDisk> Observe(const std::string& dst, std::string_view strategy,
                             std::string_view keys, const Known* known) {
  bool link = strategy == "symlink";
  core::Result<struct stat> st = link ? core::fsys::lstatPath(dst) : core::fsys::statPath(dst);
  if (!st) {
    if (core::isNotExist(st.error())) return OnDisk{true, {}, {}, 0};
    return st.error();
  }
  bool expected = link ? S_ISLNK(st->st_mode) : S_ISREG(st->st_mode);
  unsigned mode = st->st_mode & 07777;
  // Checked before any hashing, so a directory or a replaced link is reported by kind instead of
  // failing in the read.
  if (!expected) return OnDisk{false, {}, kindOf(st->st_mode), mode};
  // A link's own metadata never yields a stamp, so symlink entries always have their target read
  // again.
  if (known != nullptr && StampHolds(known->Entry, *st, known->WrittenAt)) {
    return OnDisk{false, known->Entry.Hash, {}, mode};
  }
  core::Result<std::string> hash =
      strategy == "merge" ? ownedHash(dst, keys) : HashOnDisk(dst, strategy);
  // Replaced between the two looks: judge by what is there now.
  if (!hash && core::isNotExist(hash.error())) return OnDisk{true, {}, {}, 0};
  if (!hash) return hash.error();
  return OnDisk{false, std::move(*hash), {}, mode};
}

core::Result<DriftStatus> Detect(const Store& store, const std::string& dst) {
  std::optional<FileEntry> entry = store.Get(dst);
  if (!entry) return DriftUntracked;
  if (entry->Seeded) return DriftSeeded;
  if (entry->Conflict) return DriftConflict;
  // Known keeps a reference to the entry, so the local copy must outlive the Observe call.
  Known known{*entry, store.WrittenAt()};
  VESSIN_TRY_ASSIGN(OnDisk now, Observe(dst, entry->Strategy, entry->Keys, &known));
  if (now.Missing) return DriftMissing;
  if (!now.OtherKind.empty()) return DriftModified;
  if (now.Hash != entry->Hash) return DriftModified;
  auto declared = DeclaredMode(*entry);
  return declared && *declared != now.Mode ? DriftMode : DriftNone;
}

std::optional<unsigned> DeclaredMode(const FileEntry& entry) {
  if (entry.Mode.empty() || entry.Mode.size() > 5) return std::nullopt;
  unsigned bits = 0;
  for (char c : entry.Mode) {
    if (c < '0' || c > '7') return std::nullopt;
    bits = bits * 8 + static_cast<unsigned>(c - '0');
  }
  // "0644" gives 6*64 + 4*8 + 4 = 420; the mask drops higher bits, so "10644" gives 420 too.
  return bits & 07777;
}

}  // namespace vessin::state
