/*
 * Builds archives in memory through libarchive's write interface, with a string as the output.
 * Both builders follow the order the library needs: choose format and filter, set the block
 * padding, open with the append callback, write headers and data, close. Library results go
 * through check, which turns a failure into an exception, and the smart pointers release the
 * handles on that path. The string is complete only after the close, which writes what the format
 * and filter still hold back.
 */
#include "support/archive_builder.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <stdexcept>

namespace vessin::testing {

namespace {

// Write callback: out is the client pointer given to archive_write_open, here the result string.
// Returning n tells libarchive that the whole block was taken.
la_ssize_t append(struct archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// Throws on anything but ARCHIVE_OK, warnings included, so a caller that accepts a warning has to
// map it first, as writeMember does. The error string can be null, hence the fallback text.
void check(struct archive* a, int r) {
  if (r != ARCHIVE_OK) {
    const char* s = archive_error_string(a);
    throw std::runtime_error(std::string("buildArchive: ") + (s ? s : "failed"));
  }
}

// Has to run before the archive is opened. store matters for zip alone and is ignored for the tar
// formats; "tar.gz" is the same tar format with a gzip filter behind it.
void setFormat(struct archive* a, const std::string& format, bool store) {
  if (format == "zip") {
    check(a, archive_write_set_format_zip(a));
    if (store) check(a, archive_write_set_format_option(a, "zip", "compression", "store"));
  } else if (format == "tar" || format == "tar.gz") {
    check(a, archive_write_set_format_pax_restricted(a));
    if (format == "tar.gz") check(a, archive_write_add_filter_gzip(a));
  } else {
    throw std::runtime_error("buildArchive: unknown format " + format);
  }
}

void writeMember(struct archive* a, struct archive_entry* e, const ArchiveMember& m, bool utf8) {
  // One entry object serves all members, so a size or link target left from the previous member
  // must be wiped first.
  archive_entry_clear(e);
  // Names are UTF-8 bytes; the zip writer takes them as such, the tar writer
  // as raw bytes (it records them verbatim when the locale cannot convert).
  auto setText = [&](void (*asUtf8)(struct archive_entry*, const char*),
                     void (*asRaw)(struct archive_entry*, const char*),
                     const std::string& v) { (utf8 ? asUtf8 : asRaw)(e, v.c_str()); };
  setText(&archive_entry_set_pathname_utf8, &archive_entry_copy_pathname, m.Name);
  // Setting the mode replaces the file type bits too, so the set_filetype calls below must come
  // after it.
  archive_entry_set_mode(e, static_cast<mode_t>(m.Mode));
  // One fixed time for all members keeps the entries independent of when the test runs.
  archive_entry_set_mtime(e, 1700000000, 0);
  using Kind = ArchiveMember::Kind;
  switch (m.Type) {
    case Kind::File:
      archive_entry_set_filetype(e, AE_IFREG);
      // The size has to be known before the header is written, because the data that follows is
      // measured against it.
      archive_entry_set_size(e, static_cast<la_int64_t>(m.Body.size()));
      break;
    case Kind::Dir:
      archive_entry_set_filetype(e, AE_IFDIR);
      break;
    case Kind::Symlink:
      archive_entry_set_filetype(e, AE_IFLNK);
      setText(&archive_entry_set_symlink_utf8, &archive_entry_copy_symlink, m.Body);
      break;
    // A hard link is a regular entry with a link target and no data; Body holds the target, so it
    // is not written as content below.
    case Kind::Hardlink:
      archive_entry_set_filetype(e, AE_IFREG);
      setText(&archive_entry_set_hardlink_utf8, &archive_entry_copy_hardlink, m.Body);
      break;
  }
  // A warning means a name was stored as raw bytes, which is what a test wants.
  int r = archive_write_header(a, e);
  check(a, r == ARCHIVE_WARN ? ARCHIVE_OK : r);
  // A short count is as fatal as a negative one. If libarchive left no message for it, check
  // throws with "failed".
  if (m.Type == Kind::File && !m.Body.empty() &&
      archive_write_data(a, m.Body.data(), m.Body.size()) != static_cast<la_ssize_t>(m.Body.size()))
    check(a, ARCHIVE_FATAL);
}

}  // namespace

std::string buildArchive(const std::string& format, const std::vector<ArchiveMember>& members,
                         bool store) {
  std::string out;
  // Declared after out and so destroyed before it: when an exception skips the close, freeing the
  // archive can still call append on the string.
  std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                                   &archive_write_free);
  setFormat(a.get(), format, store);
  // A last block size of 1 turns off padding to the full block size, so no filler bytes follow the
  // archive's own end.
  check(a.get(), archive_write_set_bytes_in_last_block(a.get(), 1));
  check(a.get(), archive_write_open(a.get(), &out, nullptr, &append, nullptr));
  std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                         &archive_entry_free);
  for (const ArchiveMember& m : members)
    writeMember(a.get(), e.get(), m, format == "zip");
  check(a.get(), archive_write_close(a.get()));
  return out;
}

// Uses the raw format, which adds no container of its own, so the gzip filter sees just the data.
// Empty input skips the write and still gives a gzip stream.
std::string gzipBytes(const std::string& data) {
  std::string out;
  std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                                   &archive_write_free);
  check(a.get(), archive_write_set_format_raw(a.get()));
  check(a.get(), archive_write_add_filter_gzip(a.get()));
  check(a.get(), archive_write_set_bytes_in_last_block(a.get(), 1));
  check(a.get(), archive_write_open(a.get(), &out, nullptr, &append, nullptr));
  std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                         &archive_entry_free);
  // The raw writer accepts a single entry of regular type. Its header call is required before
  // data, though it puts no bytes in the output.
  archive_entry_set_filetype(e.get(), AE_IFREG);
  check(a.get(), archive_write_header(a.get(), e.get()));
  if (!data.empty() &&
      archive_write_data(a.get(), data.data(), data.size()) != static_cast<la_ssize_t>(data.size()))
    check(a.get(), ARCHIVE_FATAL);
  check(a.get(), archive_write_close(a.get()));
  return out;
}

}  // namespace vessin::testing
