// libarchive, opened on the first archive read (see core/lazy_library.hpp).

#include <archive.h>
#include <archive_entry.h>

#include <cstdarg>
#include <cstdio>

#include "core/lazy_library.hpp"

namespace {
// Defines libarchive's C functions under their own names, so that code calling the ordinary API
// reaches the library through one shared LazyLibrary object. Calls with a fixed parameter list go
// through VESSIN_FORWARD, while the variadic archive_set_error is written by hand because its
// arguments cannot be named and passed along.
vessin::core::LazyLibrary libarchive(VESSIN_SONAME_ARCHIVE);
}  // namespace

using Archive = struct archive;
using Entry = struct archive_entry;

// Each entry gives the return type, the name, the parameters and then the same parameters as bare
// arguments; the last two lists must agree in order, and the types must match archive.h or
// archive_entry.h.
VESSIN_FORWARD(libarchive, Archive*, archive_read_new, (void), ())
VESSIN_FORWARD(libarchive, int, archive_read_free, (Archive * a), (a))
VESSIN_FORWARD(libarchive, int, archive_read_support_filter_gzip, (Archive * a), (a))
VESSIN_FORWARD(libarchive, int, archive_read_support_format_empty, (Archive * a), (a))
VESSIN_FORWARD(libarchive, int, archive_read_support_format_raw, (Archive * a), (a))
VESSIN_FORWARD(libarchive, int, archive_read_support_format_tar, (Archive * a), (a))
VESSIN_FORWARD(libarchive, int, archive_read_support_format_zip_seekable, (Archive * a), (a))
VESSIN_FORWARD(libarchive, int, archive_read_open,
               (Archive * a, void* data, archive_open_callback* open, archive_read_callback* read,
                archive_close_callback* close),
               (a, data, open, read, close))
VESSIN_FORWARD(libarchive, int, archive_read_open_memory,
               (Archive * a, const void* buf, size_t size), (a, buf, size))
VESSIN_FORWARD(libarchive, int, archive_read_next_header, (Archive * a, Entry** entry), (a, entry))
VESSIN_FORWARD(libarchive, la_ssize_t, archive_read_data, (Archive * a, void* buf, size_t size),
               (a, buf, size))
VESSIN_FORWARD(libarchive, int, archive_read_data_block,
               (Archive * a, const void** buf, size_t* size, la_int64_t* offset),
               (a, buf, size, offset))
VESSIN_FORWARD(libarchive, int, archive_filter_code, (Archive * a, int n), (a, n))
VESSIN_FORWARD(libarchive, const char*, archive_error_string, (Archive * a), (a))
VESSIN_FORWARD(libarchive, mode_t, archive_entry_filetype, (Entry * e), (e))
VESSIN_FORWARD(libarchive, mode_t, archive_entry_perm, (Entry * e), (e))
VESSIN_FORWARD(libarchive, la_int64_t, archive_entry_size, (Entry * e), (e))
VESSIN_FORWARD(libarchive, int, archive_entry_size_is_set, (Entry * e), (e))
VESSIN_FORWARD(libarchive, const char*, archive_entry_pathname, (Entry * e), (e))
VESSIN_FORWARD(libarchive, const char*, archive_entry_pathname_utf8, (Entry * e), (e))
VESSIN_FORWARD(libarchive, const char*, archive_entry_hardlink, (Entry * e), (e))
VESSIN_FORWARD(libarchive, const char*, archive_entry_symlink, (Entry * e), (e))
VESSIN_FORWARD(libarchive, const char*, archive_entry_symlink_utf8, (Entry * e), (e))

// The message is formatted here and handed on whole.
extern "C" void archive_set_error(Archive* a, int err, const char* fmt, ...) {
  // Looked up on the first call and kept for later ones; initialisation of a local static is
  // thread-safe. Taking the type from the header's declaration keeps the cast in step with it.
  static const auto fn =
      reinterpret_cast<decltype(&::archive_set_error)>(libarchive.symbol("archive_set_error"));
  // Longer messages are cut to 1023 characters, as vsnprintf keeps the last byte for the
  // terminating NUL.
  char message[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(message, sizeof message, fmt, ap);
  va_end(ap);
  // The finished text goes in as an argument, not as the format, since a "%" already in it, as in
  // "50% read", would otherwise be taken for a conversion.
  fn(a, err, "%s", message);
}
