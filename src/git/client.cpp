/*
 * Clones repositories and rewrites remote URLs in process through libgit2. A clone keeps its
 * context, token and fetch spec in one CloneState, which libgit2 hands back to the callbacks; they
 * choose the remote's branches, answer credential requests and stop the work once the context is
 * done. Rewriting a URL opens the repository, narrows its configuration to the local level and
 * changes that alone. Handles sit in owning pointers, so early returns free them.
 */
#include "git/client.hpp"

#include <git2.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/format.hpp"

namespace vessin::git {

namespace {

// The library's last error for a failed call.
core::Error clientError(int code) {
  // Call this straight after the failure, before another libgit2 call can replace the message.
  // Without a message the code is shown, as in "git error -3".
  const git_error* e = git_error_last();
  if (e != nullptr && e->message != nullptr && *e->message != '\0') return core::Error(e->message);
  return core::errorf("git error {}", code);
}

template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using RepoPtr = std::unique_ptr<git_repository, Freer<git_repository, git_repository_free>>;
using ConfigPtr = std::unique_ptr<git_config, Freer<git_config, git_config_free>>;
using IteratorPtr =
    std::unique_ptr<git_config_iterator, Freer<git_config_iterator, git_config_iterator_free>>;

// What the clone callbacks share.
struct CloneState {
  // Ctx and Token are references to cloneRepository's arguments, which outlive the clone because
  // git_clone returns before they go.
  const core::Context& Ctx;
  const std::string& Token;
  std::string TokenHost;  // the only host the token is sent to
  std::string FetchSpec;  // empty: every branch
  int CredentialCalls = 0;
};

int createRemote(git_remote** out, git_repository* repo, const char* name, const char* url,
                 void* payload) {
  auto* st = static_cast<CloneState*>(payload);
  // libgit2's default fetch spec covers every branch; a given one limits the fetch to the chosen
  // branch.
  if (st->FetchSpec.empty()) return git_remote_create(out, repo, name, url);
  return git_remote_create_with_fetchspec(out, repo, name, url, st->FetchSpec.c_str());
}

int credentials(git_credential** out, const char* url, const char* userFromURL,
                unsigned int allowed, void* payload) {
  auto* st = static_cast<CloneState*>(payload);
  // The code ends git_clone, after which cloneRepository returns the context's own error.
  if (st->Ctx.done()) return GIT_EUSER;
  // The library asks again after rejected credentials; a second answer would
  // only be the same one, so the first rejection ends the clone.
  if (++st->CredentialCalls > 1) {
    // clientError reads this text back when git_clone fails.
    git_error_set_str(GIT_ERROR_NET, "authentication failed");
    return GIT_EAUTH;
  }
  // After a redirect the server asking may be another one: the token is for
  // the host the clone was asked of, and goes nowhere else.
  const bool tokenHere = !st->Token.empty() && url != nullptr && urlHost(url) == st->TokenHost;
  if (tokenHere && (allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT) != 0) {
    return git_credential_userpass_plaintext_new(out, "x", st->Token.c_str());
  }
  // The SSH agent is asked only when no token was given. A token whose host does not match gets
  // neither branch and falls to GIT_PASSTHROUGH, which tells libgit2 that this callback supplies
  // nothing.
  if (st->Token.empty() && (allowed & GIT_CREDENTIAL_SSH_KEY) != 0) {
    return git_credential_ssh_key_from_agent(out, userFromURL != nullptr ? userFromURL : "git");
  }
  return GIT_PASSTHROUGH;
}

int transferProgress(const git_indexer_progress* /*progress*/, void* payload) {
  return static_cast<CloneState*>(payload)->Ctx.done() ? GIT_EUSER : 0;
}

int sidebandProgress(const char* /*text*/, int /*len*/, void* payload) {
  // The server's text is ignored; the callback is one more point where a cancelled context is
  // noticed, even before objects arrive.
  return static_cast<CloneState*>(payload)->Ctx.done() ? GIT_EUSER : 0;
}

core::Status checkBranch(const std::string& branch) {
  int valid = 0;
  std::string ref = "refs/heads/" + branch;
  // libgit2 checks whole reference names, hence the prefix. The check also protects the fetch
  // spec: a branch "a:b" would split it at the wrong colon, and is refused here.
  if (git_reference_name_is_valid(&valid, ref.c_str()) != 0 || valid == 0) {
    return core::errorf("invalid branch name {}", core::quote(branch));
  }
  return core::ok();
}

// True when the configuration has any key of the remote's section.
core::Result<bool> hasRemote(git_config* cfg, const std::string& name) {
  git_config_iterator* raw = nullptr;
  if (int rc = git_config_iterator_new(&raw, cfg); rc != 0) return clientError(rc);
  IteratorPtr it(raw);
  const std::string prefix = "remote." + name + ".";
  git_config_entry* entry = nullptr;
  int rc = 0;
  while ((rc = git_config_next(&entry, it.get())) == 0) {
    // The dot ending the prefix keeps remote "up" from matching "remote.upstream.url".
    if (std::string_view(entry->name).substr(0, prefix.size()) == prefix) return true;
  }
  // GIT_ITEROVER is the normal end of the entries; any other code is a failure to read, not a
  // missing remote.
  if (rc != GIT_ITEROVER) return clientError(rc);
  return false;
}

core::Result<ConfigPtr> localConfig(git_repository* repo) {
  git_config* all = nullptr;
  if (int rc = git_repository_config(&all, repo); rc != 0) return clientError(rc);
  ConfigPtr allPtr(all);
  git_config* local = nullptr;
  // The merged configuration also holds the user's and the system's settings. The local level
  // alone keeps hasRemote from finding a remote defined there and keeps writes in the repository's
  // own file.
  if (int rc = git_config_open_level(&local, all, GIT_CONFIG_LEVEL_LOCAL); rc != 0) {
    return clientError(rc);
  }
  return ConfigPtr(local);
}

}  // namespace

std::string urlHost(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::size_t end = rest.size();
  // An IPv6 address has colons of its own, so the port is looked for only after the bracket:
  // "[::1]:22" gives "[::1]", brackets included.
  if (!rest.empty() && rest.front() == '[') {
    end = rest.find(']');
    end = end == std::string_view::npos ? rest.size() : end + 1;
  } else if (std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
    end = colon;
  }
  std::string host(rest.substr(0, end));
  for (char& c : host)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

void initClient() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

core::Status cloneRepository(const core::Context& ctx, const std::string& url,
                             const std::string& dest, const std::string& branch,
                             const std::string& token) {
  initClient();
  CloneState st{ctx, token, urlHost(url), {}, 0};
  git_clone_options opts;
  git_clone_options_init(&opts, GIT_CLONE_OPTIONS_VERSION);
  if (!branch.empty()) {
    VESSIN_TRY(checkBranch(branch));
    // For branch "dev" this is "+refs/heads/dev:refs/remotes/origin/dev"; origin is the name
    // git_clone gives the remote.
    st.FetchSpec = "+refs/heads/" + branch + ":refs/remotes/origin/" + branch;
    opts.checkout_branch = branch.c_str();
  }
  opts.remote_cb = createRemote;
  opts.remote_cb_payload = &st;
  opts.fetch_opts.callbacks.credentials = credentials;
  opts.fetch_opts.callbacks.transfer_progress = transferProgress;
  opts.fetch_opts.callbacks.sideband_progress = sidebandProgress;
  opts.fetch_opts.callbacks.payload = &st;
  // A context that is already done ends here, before dest or the network is touched.
  if (auto e = ctx.err()) return *e;
  git_repository* repo = nullptr;
  int rc = git_clone(&repo, url.c_str(), dest.c_str(), &opts);
  RepoPtr owned(repo);
  if (rc == 0) return core::ok();
  // The context goes first, so a clone stopped by a callback reports the cancellation and not a
  // bare libgit2 code.
  if (auto e = ctx.err()) return *e;
  return clientError(rc);
}

core::Status replaceRemoteURL(const std::string& path, const std::string& name,
                              const std::string& url) {
  initClient();
  git_repository* raw = nullptr;
  // Without NO_SEARCH libgit2 could walk up to a repository in a parent directory, and that one
  // would be changed.
  if (int rc = git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
      rc != 0) {
    return core::wrapf(clientError(rc), "open {}", path);
  }
  RepoPtr repo(raw);
  auto cfg = localConfig(repo.get());
  if (!cfg) return core::wrap(cfg.error(), "read config");
  auto found = hasRemote(cfg->get(), name);
  if (!found) return core::wrap(found.error(), "read config");
  if (!*found) return core::errorf("remote {} not configured in {}", core::quote(name), path);
  const std::string key = "remote." + name + ".url";
  // A remote may have several url values, and setting a string fails on such a key, so all are
  // deleted first. GIT_ENOTFOUND is fine: the remote may have other keys but no url yet.
  int rc = git_config_delete_multivar(cfg->get(), key.c_str(), ".*");
  if (rc != 0 && rc != GIT_ENOTFOUND) return core::wrap(clientError(rc), "write config");
  if (rc = git_config_set_string(cfg->get(), key.c_str(), url.c_str()); rc != 0) {
    return core::wrap(clientError(rc), "write config");
  }
  return core::ok();
}

}  // namespace vessin::git
