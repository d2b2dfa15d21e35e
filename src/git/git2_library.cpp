// libgit2, opened on the first clone, configuration edit or buffer diff (see
// core/lazy_library.hpp).

#include <git2.h>

#include "core/lazy_library.hpp"

namespace {
// The one handle that the forwards below name as their first argument, so all of them go to the
// same copy of libgit2. They have to share it because libgit2 keeps state between calls:
// git_libgit2_init sets up the library for the functions after it, git_error_last reports what an
// earlier failing call left on the same thread, and a repository, configuration or iterator
// obtained through one function is handed to another and freed by the library that allocated it.
vessin::core::LazyLibrary libgit2(VESSIN_SONAME_GIT2);
}  // namespace

// Each entry gives the library, return type, name, parameter list and argument list. The two lists
// must agree in number and order: swapping two arguments of the same type, such as url and path of
// git_clone, would still compile. The parentheses keep the commas inside a list from splitting it
// into several macro arguments, and a function without parameters takes (void) and (). Signatures
// follow git2.h, so a prototype that changes there has to change here too. Callers must run
// git_libgit2_init before using the other functions.
VESSIN_FORWARD(libgit2, int, git_libgit2_init, (void), ())
VESSIN_FORWARD(libgit2, const git_error*, git_error_last, (void), ())
VESSIN_FORWARD(libgit2, int, git_error_set_str, (int klass, const char* text), (klass, text))
VESSIN_FORWARD(libgit2, int, git_clone_options_init,
               (git_clone_options * opts, unsigned int version), (opts, version))
VESSIN_FORWARD(libgit2, int, git_clone,
               (git_repository * *out, const char* url, const char* path,
                const git_clone_options* opts),
               (out, url, path, opts))
VESSIN_FORWARD(libgit2, int, git_repository_open_ext,
               (git_repository * *out, const char* path, unsigned int flags, const char* ceilings),
               (out, path, flags, ceilings))
VESSIN_FORWARD(libgit2, void, git_repository_free, (git_repository * repo), (repo))
VESSIN_FORWARD(libgit2, int, git_repository_config, (git_config * *out, git_repository* repo),
               (out, repo))
VESSIN_FORWARD(libgit2, int, git_config_open_level,
               (git_config * *out, const git_config* parent, git_config_level_t level),
               (out, parent, level))
VESSIN_FORWARD(libgit2, void, git_config_free, (git_config * cfg), (cfg))
VESSIN_FORWARD(libgit2, int, git_config_set_string,
               (git_config * cfg, const char* name, const char* value), (cfg, name, value))
VESSIN_FORWARD(libgit2, int, git_config_delete_multivar,
               (git_config * cfg, const char* name, const char* regexp), (cfg, name, regexp))
VESSIN_FORWARD(libgit2, int, git_config_iterator_new,
               (git_config_iterator * *out, const git_config* cfg), (out, cfg))
VESSIN_FORWARD(libgit2, int, git_config_next, (git_config_entry * *entry, git_config_iterator* it),
               (entry, it))
VESSIN_FORWARD(libgit2, void, git_config_iterator_free, (git_config_iterator * it), (it))
VESSIN_FORWARD(libgit2, int, git_remote_create,
               (git_remote * *out, git_repository* repo, const char* name, const char* url),
               (out, repo, name, url))
VESSIN_FORWARD(libgit2, int, git_remote_create_with_fetchspec,
               (git_remote * *out, git_repository* repo, const char* name, const char* url,
                const char* fetch),
               (out, repo, name, url, fetch))
VESSIN_FORWARD(libgit2, int, git_reference_name_is_valid, (int* valid, const char* name),
               (valid, name))
VESSIN_FORWARD(libgit2, int, git_credential_ssh_key_from_agent,
               (git_credential * *out, const char* user), (out, user))
VESSIN_FORWARD(libgit2, int, git_credential_userpass_plaintext_new,
               (git_credential * *out, const char* user, const char* password),
               (out, user, password))
VESSIN_FORWARD(libgit2, int, git_diff_options_init, (git_diff_options * opts, unsigned int version),
               (opts, version))
VESSIN_FORWARD(libgit2, int, git_diff_buffers,
               (const void* oldBuf, size_t oldLen, const char* oldPath, const void* newBuf,
                size_t newLen, const char* newPath, const git_diff_options* opts,
                git_diff_file_cb fileCb, git_diff_binary_cb binaryCb, git_diff_hunk_cb hunkCb,
                git_diff_line_cb lineCb, void* payload),
               (oldBuf, oldLen, oldPath, newBuf, newLen, newPath, opts, fileCb, binaryCb, hunkCb,
                lineCb, payload))
