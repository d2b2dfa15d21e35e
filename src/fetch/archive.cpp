/*
 * Unpacks zip, tar and gzipped tar archives held in memory into a list of leaves (path, content,
 * mode), writing nothing to disk. extractArchive picks the extractor by format name; the extractor
 * walks the library's entry headers in order, cuts leading directories off the name, checks what
 * is left with safeRel and then reads the content. One Budget lives for the length of an
 * extraction and is charged for entries and bytes as they come. The first failure ends the
 * extraction, and the leaves gathered so far are dropped with it.
 */
#include "fetch/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <memory>

#include "core/format.hpp"
#include "core/unicode.hpp"

namespace vessin::fetch {

namespace {

using ArchivePtr = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

// A new reader accepts no format or filter until they are enabled on it, so the calls that follow
// in each caller decide what input is recognised.
ArchivePtr newReader() {
  return ArchivePtr(archive_read_new(), &archive_read_free);
}

// A warning still leaves a usable entry. End of archive counts as not OK here, which is why the
// read loops test for ARCHIVE_EOF first.
bool headerOk(int r) {
  return r == ARCHIVE_OK || r == ARCHIVE_WARN;
}

// The library's text for the last failure; some of its texts end in a line feed.
core::Error archiveError(struct archive* a) {
  const char* s = archive_error_string(a);
  std::string text = s != nullptr ? s : "malformed archive";
  // The cast matters: std::isspace is undefined for negative char values, which bytes above 0x7F
  // can be.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.pop_back();
  return core::Error(text);
}

// Names are taken as stored; the UTF-8 form avoids a round trip through the
// process locale, which cannot represent most names in the "C" locale.
std::string entryName(struct archive_entry* e) {
  const char* p = archive_entry_pathname_utf8(e);
  // The stored bytes serve when the name has no UTF-8 form. With neither, the name is empty and
  // stripPath drops the entry.
  if (p == nullptr) p = archive_entry_pathname(e);
  return p != nullptr ? p : "";
}

std::string linkTarget(struct archive_entry* e) {
  const char* p = archive_entry_symlink_utf8(e);
  if (p == nullptr) p = archive_entry_symlink(e);
  return p != nullptr ? p : "";
}

// Only the nine permission bits survive; none at all means 0644.
mode_t leafMode(struct archive_entry* e) {
  // Set-user-ID, set-group-ID and sticky bits are masked off: 04755 becomes 0755, and 04000
  // becomes 0 and so 0644.
  mode_t m = archive_entry_perm(e) & 0777;
  return m != 0 ? m : 0644;
}

// What one extraction has used of its limits.
class Budget {
 public:
  explicit Budget(const ExtractLimits& limits) : limits_(limits) {}

  core::Status countEntry() {
    // The limit itself is allowed: with MaxEntries 3 the third entry passes and the fourth fails.
    // Callers count before they filter, so directories and skipped entries use up the limit too.
    if (++entries_ > limits_.MaxEntries)
      return core::errorf("archive has more than {} entries", limits_.MaxEntries);
    return core::ok();
  }

  // Takes n more bytes for the named entry, or fails without taking any.
  core::Status take(const std::string& name, std::uint64_t n) {
    // Compared by subtraction because used_ + n could overflow. used_ never passes the limit, so
    // the difference cannot wrap: with a limit of 100 and 60 used, 40 more bytes pass and 41 fail.
    if (n > limits_.MaxTotalBytes - used_)
      return core::errorf("archive entry {}: extracted files exceed limit ({} MiB)",
                          core::quote(name), limits_.MaxTotalBytes >> 20);
    used_ += n;
    return core::ok();
  }

  std::uint64_t remaining() const { return limits_.MaxTotalBytes - used_; }

 private:
  ExtractLimits limits_;
  std::uint64_t used_ = 0;
  std::size_t entries_ = 0;
};

// Reads the current entry's content whole. A size the header announces
// beyond the budget fails before anything is read or allocated.
core::Result<std::string> readEntry(struct archive* a, struct archive_entry* e,
                                    const std::string& name, Budget& budget, const char* what) {
  if (archive_entry_size_is_set(e) != 0 && archive_entry_size(e) > 0) {
    auto declared = static_cast<std::uint64_t>(archive_entry_size(e));
    // Nothing is charged at this point; take is known to fail here and is called for its error
    // message.
    if (declared > budget.remaining()) return budget.take(name, declared).error();
  }
  std::string body;
  // The announced size is just a hint, so the reservation stops at 16 MiB (1 << 24); a larger body
  // grows as its data really arrives.
  if (archive_entry_size_is_set(e) != 0 && archive_entry_size(e) > 0)
    body.reserve(static_cast<std::size_t>(std::min<la_int64_t>(archive_entry_size(e), 1 << 24)));
  std::array<char, 1 << 16> buf;
  while (true) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) return core::wrapf(archiveError(a), "read {} {}", what, name);
    // Charges the bytes actually produced, before they are kept. This is what bounds entries whose
    // header gives no size.
    VESSIN_TRY(budget.take(name, static_cast<std::uint64_t>(n)));
    body.append(buf.data(), static_cast<std::size_t>(n));
  }
  return body;
}

using Leaves = std::vector<ArchiveLeaf>;

core::Status takeZipEntry(struct archive* a, struct archive_entry* e, int strip, Budget& budget,
                          Leaves& leaves) {
  std::string name = entryName(e);
  std::optional<std::string> rel = stripPath(name, strip);
  // An entry with nothing left after stripping is passed over, not an error. The check below sees
  // the stripped path, the one that is stored.
  if (!rel) return core::ok();
  VESSIN_TRY(safeRel(*rel));
  std::string body;
  // A symbolic link becomes an ordinary leaf whose content is the target path as text.
  if (archive_entry_filetype(e) == AE_IFLNK) {
    // The reader has already consumed a link's stored content as its target.
    body = linkTarget(e);
    VESSIN_TRY(budget.take(name, body.size()));
  } else {
    VESSIN_TRY_ASSIGN(body, readEntry(a, e, name, budget, "zip entry"));
  }
  leaves.push_back({std::move(*rel), std::move(body), leafMode(e)});
  return core::ok();
}

// The seekable reader loads the central directory when asked for the first
// header, so a failure there is a failure to open the archive; so is a later
// local header too damaged to yield the entry's name.
core::Error zipHeaderError(struct archive* a, struct archive_entry* e, bool first) {
  std::string name = e != nullptr ? entryName(e) : "";
  if (first || name.empty()) return core::wrap(archiveError(a), "open zip");
  return core::wrapf(archiveError(a), "open zip entry {}", name);
}

// A zip of no entries is its end record alone, which the reader does not
// recognise as a zip at all.
bool isEmptyZip(std::string_view b) {
  if (b.size() < 22 || b.substr(0, 4) != std::string_view("PK\x05\x06", 4)) return false;
  // Bytes 4 to 19 hold the disk numbers, entry counts, and directory size and offset, all zero
  // when there are no entries.
  bool noEntries = std::all_of(b.begin() + 4, b.begin() + 20, [](char c) { return c == 0; });
  // The comment length is two bytes, low byte first: 5 and 1 give 5 + 256 = 261, so the whole
  // input must be 22 + 261 = 283 bytes.
  std::size_t comment = static_cast<unsigned char>(b[20]) | static_cast<unsigned char>(b[21]) << 8;
  return noEntries && b.size() == 22 + comment;
}

core::Result<Leaves> extractZip(std::string_view bytes, int strip, const ExtractLimits& limits) {
  if (isEmptyZip(bytes)) return Leaves{};
  ArchivePtr a = newReader();
  archive_read_support_format_zip_seekable(a.get());
  // The reader works on the caller's bytes in place, so they must outlive it; the leaves own
  // copies.
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return core::wrap(archiveError(a.get()), "open zip");
  Budget budget(limits);
  Leaves leaves;
  for (bool first = true;; first = false) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (!headerOk(r)) return zipHeaderError(a.get(), e, first);
    VESSIN_TRY(budget.countEntry());
    if (archive_entry_filetype(e) == AE_IFDIR) continue;
    VESSIN_TRY(takeZipEntry(a.get(), e, strip, budget, leaves));
  }
  return leaves;
}

// The type alone is not enough: a hard link can be reported as a regular file while its content
// belongs to another entry. Tar links of both kinds are left out, unlike symbolic links in a zip.
bool isPlainFile(struct archive_entry* e) {
  return archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr;
}

core::Result<Leaves> extractTarReader(struct archive* a, int strip, const ExtractLimits& limits) {
  Budget budget(limits);
  Leaves leaves;
  while (true) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (!headerOk(r)) return core::wrap(archiveError(a), "read tar");
    VESSIN_TRY(budget.countEntry());
    // The next header call skips the unread data of an entry passed over here.
    if (!isPlainFile(e)) continue;
    std::string name = entryName(e);
    std::optional<std::string> rel = stripPath(name, strip);
    if (!rel) continue;
    VESSIN_TRY(safeRel(*rel));
    VESSIN_TRY_ASSIGN(std::string body, readEntry(a, e, name, budget, "tar entry"));
    leaves.push_back({std::move(*rel), std::move(body), leafMode(e)});
  }
  return leaves;
}

// A tar reader over the given input; the empty format lets a zero-byte
// archive read as one without entries.
ArchivePtr newTarReader() {
  ArchivePtr a = newReader();
  archive_read_support_format_tar(a.get());
  archive_read_support_format_empty(a.get());
  return a;
}

core::Result<Leaves> extractTar(std::string_view bytes, int strip, const ExtractLimits& limits) {
  ArchivePtr a = newTarReader();
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return core::wrap(archiveError(a.get()), "read tar");
  return extractTarReader(a.get(), strip, limits);
}

// Feeds the tar reader with the decompressed stream of the gzip reader.
la_ssize_t pullDecompressed(struct archive* tar, void* client, const void** buf) {
  auto* gz = static_cast<struct archive*>(client);
  while (true) {
    size_t n = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(gz, buf, &n, &offset);
    if (r == ARCHIVE_EOF) return 0;
    if (!headerOk(r)) {
      // Callers look at the tar reader's error, so the gzip reader's text is copied there. The
      // "%s" keeps percent signs in it literal.
      archive_set_error(tar, EIO, "%s", archiveError(gz).message().c_str());
      return ARCHIVE_FATAL;
    }
    // Returning 0 would tell the tar reader that the input has ended, so an empty block is skipped
    // and the next one read.
    if (n > 0) return static_cast<la_ssize_t>(n);
  }
}

// The gzip layer alone: the decompressed bytes are read as one raw stream.
core::Result<ArchivePtr> openGzip(std::string_view bytes) {
  ArchivePtr gz = newReader();
  archive_read_support_filter_gzip(gz.get());
  archive_read_support_format_raw(gz.get());
  if (archive_read_open_memory(gz.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return core::wrap(archiveError(gz.get()), "open gzip");
  // Input without a gzip header passes through the filter stage unchanged and the raw format takes
  // any data, so without this test a plain file would open as well.
  if (archive_filter_code(gz.get(), 0) != ARCHIVE_FILTER_GZIP)
    return core::wrap(core::Error("not in gzip format"), "open gzip");
  struct archive_entry* e = nullptr;
  // The raw format presents the stream as a single entry, whose header has to be read before
  // pullDecompressed can ask for data.
  if (!headerOk(archive_read_next_header(gz.get(), &e)))
    return core::wrap(archiveError(gz.get()), "open gzip");
  return gz;
}

core::Result<Leaves> extractTarGz(std::string_view bytes, int strip, const ExtractLimits& limits) {
  // gz is declared before tar and so destroyed after it: tar holds a bare pointer to gz as its
  // callback data.
  VESSIN_TRY_ASSIGN(ArchivePtr gz, openGzip(bytes));
  ArchivePtr tar = newTarReader();
  if (archive_read_open(tar.get(), gz.get(), nullptr, &pullDecompressed, nullptr) != ARCHIVE_OK)
    return core::wrap(archiveError(tar.get()), "read tar");
  return extractTarReader(tar.get(), strip, limits);
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap for a shorter s and substr would
  // throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Judges by the ending alone, ignoring case: "x.TGZ" gives "tar.gz", while "x.zip?v=1" gives an
// empty string, which extractArchive rejects as unsupported.
std::string detectArchiveFormat(std::string_view url) {
  std::string lower(url);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (endsWith(lower, ".zip")) return "zip";
  if (endsWith(lower, ".tar.gz") || endsWith(lower, ".tgz")) return "tar.gz";
  if (endsWith(lower, ".tar")) return "tar";
  return "";
}

core::Result<std::vector<ArchiveLeaf>> extractArchive(std::string_view bytes,
                                                      std::string_view format, int strip,
                                                      const ExtractLimits& limits) {
  // Starts out as the error, so a format that matches no branch falls through to the common
  // wrapping below.
  core::Result<Leaves> leaves =
      core::errorf("unsupported format {} (want zip|tar.gz|tar)", core::quote(format));
  if (format == "zip") {
    leaves = extractZip(bytes, strip, limits);
  } else if (format == "tar.gz") {
    leaves = extractTarGz(bytes, strip, limits);
  } else if (format == "tar") {
    leaves = extractTar(bytes, strip, limits);
  }
  if (!leaves) return core::wrapf(leaves.error(), "extract {}", format);
  return leaves;
}

// Cuts after the strip-th slash: "pkg-1/bin/tool" with strip 1 gives "bin/tool". Too few slashes,
// or nothing after the last one cut, as in "pkg-1/", gives no path. Slashes are counted as they
// stand, so "a//b" with strip 1 leaves "/b", which safeRel refuses.
std::optional<std::string> stripPath(std::string_view name, int strip) {
  std::size_t start = 0;
  for (int i = 0; i < strip; ++i) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
  if (start >= name.size()) return std::nullopt;
  return std::string(name.substr(start));
}

namespace {

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    core::DecodedRune r = core::decodeRune(s.substr(i));
    // The size is tested too because a name may contain the error rune itself, properly encoded in
    // more than one byte.
    if (r.Rune == core::kRuneError && r.Size == 1) return false;
    i += r.Size;
  }
  return true;
}

}  // namespace

core::Status safeRel(std::string_view path) {
  // The joinDst test catches paths made up of empty and "." segments, such as "./.", which name no
  // file.
  if (path.empty() || path.front() == '/' || joinDst("", path).empty())
    return core::errorf("archive entry {} is not a local relative path", core::quote(path));
  if (!validUTF8(path))
    return core::errorf("archive entry {}: name is not valid UTF-8", core::quote(path));
  // Compares whole segments: "a/../b" fails, while "a..b" passes.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t slash = std::min(path.find('/', start), path.size());
    if (path.substr(start, slash - start) == "..")
      return core::errorf("archive entry {} contains traversal segment (zip-slip protection)",
                          core::quote(path));
    start = slash + 1;
  }
  return core::ok();
}

// Drops empty and "." segments: "/d" and "./a//b" give "/d/a/b". A ".." segment is kept as it is,
// so rel must have passed safeRel. When no segment remains, dir comes back unchanged, which
// safeRel relies on.
std::string joinDst(std::string_view dir, std::string_view rel) {
  std::string out(dir);
  for (std::size_t start = 0; start <= rel.size();) {
    std::size_t slash = std::min(rel.find('/', start), rel.size());
    std::string_view seg = rel.substr(start, slash - start);
    if (!seg.empty() && seg != ".") out.append("/").append(seg);
    start = slash + 1;
  }
  return out;
}

}  // namespace vessin::fetch
