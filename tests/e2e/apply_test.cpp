/*
 * Drives the vessin command line end to end and checks exit status, log lines, the state document
 * and the files left in a sandboxed home directory. The fixture writes a configuration tree into a
 * seed repository, pushes it through a bare remote and lets each apply read a clone, while a local
 * HTTP server hands out the downloads. Log text is cut into lines by small helpers, since several
 * tests compare the last line or the run summary exactly. Expected counts and paths depend on the
 * YAML in writeRepository, so a change there has to be carried into the tests.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "state/hash.hpp"
#include "support/archive_builder.hpp"
#include "support/http_server.hpp"

namespace vessin::e2e {
namespace {

using namespace std::chrono_literals;
using vessin::testing::ArchiveMember;
using vessin::testing::HttpResponse;
using vessin::testing::HttpServer;

// Travels from the environment through the machine's secret override into the rendered .gitconfig,
// where the first test looks for it.
const std::string kSigningKey = "KEY-5EC12E7";
// Serves as the response body, the source of the configured checksum and the expected file
// content, so all three stay in step when it changes.
const std::string kToolBody = "#!/bin/sh\necho tool\n";

// Occurrences of text in s.
int count(const std::string& s, const std::string& text) {
  int n = 0;
  // The search resumes one character after the last hit, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  for (auto p = s.find(text); p != std::string::npos; p = s.find(text, p + 1))
    n++;
  return n;
}

// Splits on newlines and drops them. A trailing newline adds no empty element, so "a\n\nb\n" gives
// "a", "" and "b", and back() is the last line really printed. Empty input gives an empty vector,
// on which back() must not be called.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    // Steps over the newline. When the last line has none, this lands one past the size and ends
    // the loop.
    start = end + 1;
  }
  return out;
}

// Follows symlinks, as stat does. A failed stat is recorded as a test failure and the zeroed
// struct makes the result 0.
mode_t permissions(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits but keeps setuid, setgid and sticky next to the nine permission bits,
  // so an unexpected special bit also breaks a comparison with 0755.
  return st.st_mode & 07777;
}

// A configuration repository served from a local bare remote (so that the
// automatic pull of every apply is real), an HTTP server on the loopback
// interface for downloads and archives, and a user configuration naming the
// checkout and the machine "box".
class Apply : public ::testing::Test {
 protected:
  Sandbox sb_;
  HttpServer server_;

  // Three git directories with separate roles: tests edit and commit in seed, origin is the bare
  // remote between them, and repo is the checkout that the user configuration names. Tests change
  // seed and leave repo to the pull.
  std::string seed() const { return sb_.root() + "/seed"; }
  std::string origin() const { return sb_.root() + "/origin.git"; }
  std::string repo() const { return sb_.root() + "/repo"; }
  std::string home(const std::string& rel) const { return sb_.home() + "/" + rel; }

  // The order matters. The tree is written first, so that init finds it in place and the first
  // commit holds it; the bare clone needs that commit; seed learns of its remote only once the
  // remote exists; and cloning repo from origin gives its main branch an upstream to pull from.
  void SetUp() override {
    sb_.setEnv("E2E_SIGNING_KEY", kSigningKey);
    routeArchives();
    writeRepository();
    git(sb_.root(), {"init", "-q", "-b", "main", seed()});
    commitSeed("initial repository");
    git(sb_.root(), {"clone", "-q", "--bare", seed(), origin()});
    git(seed(), {"remote", "add", "origin", origin()});
    git(sb_.root(), {"clone", "-q", origin(), repo()});
    // The machine named here is the default for each apply; tests that need another one pass
    // --machine.
    sb_.writeFile("config/vessin/config.yaml", "repo:\n    path: " + repo() + "\nmachine: box\n");
  }

  // Runs git in dir and expects success. A failed ASSERT leaves only this helper, so the caller
  // goes on with the test already marked as failed.
  void git(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", dir});
    RunResult r = sb_.runProgram(args);
    ASSERT_EQ(r.Status, 0) << r.Err;
  }
  void commitSeed(const std::string& message) {
    git(seed(), {"add", "-A"});
    git(seed(), {"commit", "-q", "-m", message});
  }
  // Changes the repository the way a user on another machine would: a commit
  // pushed to the remote, which the next apply pulls.
  void publish(const std::string& rel, const std::string& content) {
    // Written to seed and not to repo, so the change can reach an apply only through the push and
    // the pull.
    sb_.writeFile(seed() + "/" + rel, content);
    commitSeed("change " + rel);
    git(seed(), {"push", "-q", "origin", "main"});
  }

  // With strip: 1 the leading path component goes, so pkg-1.0/bin/run lands as bin/run. README has
  // just that one component, nothing is left of its name, and it must not appear in the
  // destination.
  void routeArchives() {
    std::vector<ArchiveMember> members{
        {"pkg-1.0/", "", 0755, ArchiveMember::Kind::Dir},
        {"pkg-1.0/bin/run", "#!/bin/sh\n", 0755},
        {"pkg-1.0/share/doc.txt", "docs\n", 0644},
        {"README", "dropped by strip\n", 0644},
    };
    server_.route("/tool.sh", HttpResponse::ok(kToolBody));
    server_.route("/pkg.zip", HttpResponse::ok(vessin::testing::buildArchive("zip", members)));
    server_.route("/pkg.tar.gz",
                  HttpResponse::ok(vessin::testing::buildArchive("tar.gz", members)));
    // A harmless member comes before the one that climbs out, so the test also shows that fine.txt
    // is not left behind when a later entry is refused.
    server_.route("/evil.zip", HttpResponse::ok(vessin::testing::buildArchive(
                                   "zip", {{"fine.txt", "fine"}, {"../evil", "gotcha"}})));
    // This body never finishes by itself, so an apply that fetches it is still downloading when
    // the interrupt test sends its signal.
    server_.route("/slow.bin", HttpResponse::endlessBody(50ms));
    // Thirty bytes, one every 100 ms, make a download of about three seconds: long enough to
    // observe a second process waiting, short enough to run to its end.
    server_.route("/trickle.bin", HttpResponse::trickle(std::string(30, 't'), 1, 100ms));
  }

  // Gives the run: line of a handler, indented to sit below a handler name at four spaces. The
  // command appends, so a handler that fires twice leaves two lines, and the tests can count
  // firings by application.
  std::string handlerLine(const std::string& name) const {
    return "        run: echo " + name + " >> \"$HOME/handlers.log\"\n";
  }

  // Writes the whole tree into seed. It needs server_ to be up already, because the download URLs
  // are built from its address at run time.
  void writeRepository() {
    auto w = [this](const std::string& rel, const std::string& text) {
      sb_.writeFile(seed() + "/" + rel, text);
    };
    // The variables for .gitconfig come from three layers: user.name from this machine, user.email
    // from the git application and editor from the profile. Since the rendered file shows both
    // name and email, the two user maps must be merged, not replaced by one another.
    w("machines/box.yaml",
      "profile: work\n"
      "vars:\n    user:\n        name: Box User\n"
      "overrides:\n    git:\n        signing_key:\n            secret:\n"
      "                provider: env\n                ref: E2E_SIGNING_KEY\n");
    w("profiles/work.yaml", "applications: [git, shell, vim, tools]\nvars:\n    editor: nvim\n");
    // Both entries notify the same handler, yet the first run expects a single "git" line in the
    // log: notifications of one handler are folded into one firing.
    w("apps/git/app.yaml",
      "install:\n    apt:\n        packages: [git]\n"
      "vars:\n    user:\n        email: box@example.invalid\n"
      "configs:\n"
      "    - strategy: template\n      src: gitconfig.tmpl\n      dst: ~/.gitconfig\n"
      "      notify: [announce]\n"
      "    - strategy: copy\n      src: ignore\n      dst: ~/.config/git/ignore\n"
      "      notify: [announce]\n"
      "handlers:\n    announce:\n" +
          handlerLine("git"));
    w("apps/git/gitconfig.tmpl",
      "[user]\n    name = {{ .user.name }}\n    email = {{ .user.email }}\n"
      "    signingkey = {{ resolve .signing_key }}\n[core]\n    editor = {{ .editor }}\n");
    w("apps/git/ignore", "*.swp\n");
    // Covers a symlink, two drop-ins without a dst of their own and a for_each entry. The last one
    // becomes one node per key of sessions, so these four entries count as five configs: key
    // "work" is bound to name and its map to session, which gives work.conf.
    w("apps/term/shell/app.yaml",
      "depends_on: [git]\n"
      "vars:\n    sessions:\n        work:\n            dir: ~/src\n"
      "        notes:\n            dir: ~/notes\n"
      "configs:\n"
      "    - strategy: symlink\n      src: zshrc\n      dst: ~/.zshrc\n      notify: [rehash]\n"
      "    - strategy: copy\n      src: path.zsh\n      drop_in:\n          dir: ~/.zshrc.d\n"
      "    - strategy: template\n      src: aliases.zsh.tmpl\n      drop_in:\n"
      "          dir: ~/.zshrc.d\n"
      "    - strategy: template\n      src: session.tmpl\n"
      "      dst: \"~/.config/tmux/{{ .name }}.conf\"\n"
      "      for_each:\n          var: sessions\n          key_as: name\n"
      "          value_as: session\n"
      "handlers:\n    rehash:\n" +
          handlerLine("shell"));
    w("apps/term/shell/zshrc", "source ~/.zshrc.d/*\n");
    w("apps/term/shell/path.zsh", "path+=(~/bin)\n");
    // Renders its own index into the file. The first test expects 4, the same number that prefixes
    // the drop-in name 04-shell-aliases.zsh.
    w("apps/term/shell/aliases.zsh.tmpl", "alias e={{ .editor }} # level index {{ .DagIndex }}\n");
    w("apps/term/shell/session.tmpl", "new-session -s {{ .name }} -c {{ .session.dir }}\n");
    // One entry copies a directory, so it counts as one config but two files. The mode applies to
    // files at every depth, which the test checks on colors/quiet.vim.
    w("apps/vim/app.yaml",
      "install:\n    apt:\n        packages: [vim]\n"
      "configs:\n    - strategy: copy\n      src: files/vim\n      dst: ~/.vim\n"
      "      mode: \"0600\"\n      notify: [helptags]\n"
      "handlers:\n    helptags:\n" +
          handlerLine("vim"));
    w("apps/vim/files/vim/vimrc", "set number\n");
    w("apps/vim/files/vim/colors/quiet.vim", "hi clear\n");
    // The checksum is computed from the body the server really sends, so this download passes
    // verification. The two archives hold the same members in different formats and must unpack to
    // the same files.
    w("apps/tools/app.yaml",
      "configs:\n"
      "    - strategy: download\n      url: " +
          server_.url("/tool.sh") + "\n      checksum: sha256:" + state::HashBytes(kToolBody) +
          "\n      dst: ~/bin/tool\n      mode: \"0755\"\n      notify: [tools]\n"
          "    - strategy: unarchive\n      url: " +
          server_.url("/pkg.zip") +
          "\n      dst: ~/opt/zip\n      strip: 1\n"
          "    - strategy: unarchive\n      url: " +
          server_.url("/pkg.tar.gz") +
          "\n      dst: ~/opt/tgz\n      strip: 1\n"
          "handlers:\n    tools:\n" +
          handlerLine("tools"));
    // A second machine whose applications fail, each in its own way.
    w("machines/broken.yaml", "profile: broken\n");
    // Tests pick one of these applications at a time with --only, so that each failure is seen
    // alone.
    w("profiles/broken.yaml", "applications: [badsum, notfound, evil]\n");
    w("apps/badsum/app.yaml",
      "configs:\n    - strategy: download\n      url: " + server_.url("/tool.sh") +
          "\n      checksum: sha256:" + std::string(64, '0') + "\n      dst: ~/bad/tool\n");
    // No route is registered for this path, so the server's 404 answer is what the download meets.
    w("apps/notfound/app.yaml", "configs:\n    - strategy: download\n      url: " +
                                    server_.url("/nothing-here") + "\n      dst: ~/bad/nothing\n");
    // The destination lies two levels below ~/bad, so an escaping "../evil" would still land under
    // ~/bad, where the test looks for leftovers.
    w("apps/evil/app.yaml", "configs:\n    - strategy: unarchive\n      url: " +
                                server_.url("/evil.zip") + "\n      dst: ~/bad/evil/in\n");
    // Machines with one slow download each.
    w("machines/slow.yaml", "profile: slow\n");
    w("profiles/slow.yaml", "applications: [slow]\n");
    w("apps/slow/app.yaml", "configs:\n    - strategy: download\n      url: " +
                                server_.url("/slow.bin") + "\n      dst: ~/slow.bin\n");
    w("machines/trickle.yaml", "profile: trickle\n");
    w("profiles/trickle.yaml", "applications: [trickle]\n");
    w("apps/trickle/app.yaml", "configs:\n    - strategy: download\n      url: " +
                                   server_.url("/trickle.bin") + "\n      dst: ~/trickle.bin\n");
  }

  // Every file the first apply writes, below the home directory.
  std::vector<std::string> expectedFiles() const {
    // Fourteen paths from eleven configs: eight configs write one file each, while the vim
    // directory and the two archives write two each, so 8 + 3 * 2 = 14. The first test compares
    // the size of this list with the state document and the status output.
    return {".gitconfig",
            ".config/git/ignore",
            ".zshrc",
            ".zshrc.d/03-shell-path.zsh",
            ".zshrc.d/04-shell-aliases.zsh",
            ".config/tmux/notes.conf",
            ".config/tmux/work.conf",
            "bin/tool",
            "opt/zip/bin/run",
            "opt/zip/share/doc.txt",
            "opt/tgz/bin/run",
            "opt/tgz/share/doc.txt",
            ".vim/vimrc",
            ".vim/colors/quiet.vim"};
  }

  // Puts the subcommand in front of the flags and waits for the process to end. Tests that must
  // act during a run use sb_.start instead.
  RunResult apply(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "apply");
    return sb_.run(args);
  }

  // Parsing throws on a cut-off or malformed document, which fails the test, so each call also
  // checks that the state file is complete JSON.
  nlohmann::json stateDoc() const { return nlohmann::json::parse(sb_.readFile(sb_.statePath())); }

  std::string handlersLog() const { return sb_.readFile(home("handlers.log")); }
  // The result of unlink is ignored on purpose: the log may not exist, and then there is nothing
  // to clear.
  void clearHandlersLog() { ::unlink(home("handlers.log").c_str()); }
};

// Returns the first line that reports a run, or an empty string when there is none, so a
// comparison with the expected summary then fails and prints the difference.
std::string summaryLine(const std::string& err) {
  for (const auto& l : lines(err)) {
    if (l.find("vessin: run ") != std::string::npos) return l;
  }
  return "";
}

TEST_F(Apply, FirstRunMaterialisesEveryStrategyAndStatusIsClean) {
  // A file the user wrote before vessin managed this path is kept aside.
  sb_.writeFile(home(".gitconfig"), "[user]\n    name = Mine\n");

  RunResult r = apply({"--configs-only"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  for (const auto& rel : expectedFiles()) {
    SCOPED_TRACE(rel);
    EXPECT_TRUE(sb_.exists(home(rel)));
  }
  EXPECT_EQ(sb_.readFile(home(".gitconfig")),
            "[user]\n    name = Box User\n    email = box@example.invalid\n"
            "    signingkey = " +
                kSigningKey + "\n[core]\n    editor = nvim\n");
  char target[4096] = {};
  // readlink writes no terminating zero. The zeroed buffer and the one byte held back keep target
  // a valid C string.
  ASSERT_GT(::readlink(home(".zshrc").c_str(), target, sizeof target - 1), 0);
  // The link must point into the checkout itself, not at a copy.
  EXPECT_EQ(std::string(target), repo() + "/apps/term/shell/zshrc");
  EXPECT_EQ(sb_.readFile(home(".zshrc.d/04-shell-aliases.zsh")), "alias e=nvim # level index 4\n");
  EXPECT_EQ(sb_.readFile(home(".config/tmux/work.conf")), "new-session -s work -c ~/src\n");
  EXPECT_EQ(sb_.readFile(home("bin/tool")), kToolBody);
  EXPECT_EQ(permissions(home("bin/tool")), 0755u);
  EXPECT_EQ(permissions(home(".vim/colors/quiet.vim")), 0600u);
  EXPECT_EQ(sb_.readFile(home("opt/tgz/share/doc.txt")), "docs\n");
  EXPECT_FALSE(sb_.exists(home("opt/zip/README")));

  // The user's own file, moved aside with a warning naming both paths.
  std::string warn;
  for (const auto& l : lines(r.Err)) {
    if (l.find("moved aside") != std::string::npos) warn = l;
  }
  ASSERT_NE(warn, "") << r.Err;
  auto at = warn.find("backup=");
  ASSERT_NE(at, std::string::npos);
  // Skips the seven characters of "backup=" and takes the rest of the line, so this relies on
  // backup being the last field of the message.
  std::string backup = warn.substr(at + 7);
  // rfind with position 0 is a prefix test: the result is 0 only if the path starts with this
  // text. The suffix after the dash is left open because it differs between runs.
  EXPECT_EQ(backup.rfind(home(".gitconfig.vessin-backup-"), 0), 0u) << warn;
  EXPECT_NE(warn.find("path=" + home(".gitconfig")), std::string::npos);
  EXPECT_EQ(sb_.readFile(backup), "[user]\n    name = Mine\n");

  EXPECT_NE(r.Err.find("install skipped (--configs-only) manager=apt apps=\"[git vim]\""),
            std::string::npos)
      << r.Err;
  // installs=1 because git and vim share one apt batch, which is counted although it was skipped;
  // configs counts nodes and changed counts files.
  EXPECT_EQ(summaryLine(r.Err),
            "[vessin] INFO vessin: run complete profile=work mode=applied installs=1 configs=11 "
            "changed=14 errors=0");
  // Each notified handler fires once (their order within a level is not fixed).
  EXPECT_EQ(lines(handlersLog()).size(), 4u) << handlersLog();
  for (const char* h : {"git\n", "shell\n", "vim\n", "tools\n"}) {
    EXPECT_EQ(count(handlersLog(), h), 1) << h;
  }

  nlohmann::json doc = stateDoc();
  EXPECT_EQ(doc["last_applied"]["profile"], "work");
  EXPECT_EQ(doc["last_applied"]["success"], true);
  EXPECT_EQ(doc["files"].size(), expectedFiles().size());
  EXPECT_EQ(doc["files"][home(".zshrc")]["strategy"], "symlink");
  EXPECT_EQ(doc["files"][home("opt/zip/bin/run")]["source_app"], "tools");

  RunResult status = sb_.run({"status"});
  ASSERT_EQ(status.Status, 0) << status.Err;
  EXPECT_EQ(count(status.Out, "  ok        "), static_cast<int>(expectedFiles().size()));
  EXPECT_NE(status.Out.find("summary  14 tracked  14 ok\n"), std::string::npos) << status.Out;
  // The count is of tracked files that are not ok; other tests expect 1 after a hand edit and -1
  // when no state has been recorded.
  EXPECT_EQ(sb_.run({"status", "--count"}).Out, "0\n");
}

TEST_F(Apply, SecondRunRewritesNothingThenPicksUpARepositoryChange) {
  ASSERT_EQ(apply({"--configs-only"}).Status, 0);
  // Removes what the first run logged, so that a file found later can only come from the second
  // run.
  clearHandlersLog();
  struct stat before {};
  ASSERT_EQ(::stat(home(".config/git/ignore").c_str(), &before), 0);

  RunResult r = apply({"--configs-only"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  // Nothing changed, the link included, so no handler fires.
  EXPECT_EQ(summaryLine(r.Err),
            "[vessin] INFO vessin: run complete profile=work mode=applied installs=1 configs=11 "
            "changed=0 errors=0");
  EXPECT_FALSE(sb_.exists(home("handlers.log")));
  struct stat after {};
  ASSERT_EQ(::stat(home(".config/git/ignore").c_str(), &after), 0);
  // An equal inode number shows that the file was not replaced by a new one, which equal content
  // alone would not prove.
  EXPECT_EQ(before.st_ino, after.st_ino);

  clearHandlersLog();
  publish("apps/git/ignore", "*.swp\n*.bak\n");
  r = apply({"--configs-only"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(sb_.readFile(home(".config/git/ignore")), "*.swp\n*.bak\n");
  EXPECT_NE(summaryLine(r.Err).find(" changed=1 "), std::string::npos) << r.Err;
  // Only the handler of the changed file fires, although the other applications were processed in
  // the same run.
  EXPECT_EQ(handlersLog(), "git\n");
  EXPECT_EQ(count(r.Err, "handler fired app=git name=announce"), 1);
  // The old content was still what vessin had written, so replacing it is no conflict and leaves
  // no backup.
  EXPECT_EQ(count(r.Err, ".vessin-backup-"), 0) << r.Err;
}

// Unchanged files are known by their metadata; an edit that keeps the size
// and sets the modification time back is still seen.
TEST_F(Apply, EditKeepingSizeAndTimeIsStillSeen) {
  ASSERT_EQ(apply({"--configs-only"}).Status, 0);
  ASSERT_EQ(apply({"--configs-only"}).Status, 0);
  std::string dst = home(".config/git/ignore");
  struct stat before {};
  ASSERT_EQ(::stat(dst.c_str(), &before), 0);
  // Lets the clock move on, so that the edit gets a change time that differs from the recorded one
  // even where file timestamps are coarse.
  usleep(20000);
  // Six bytes, like the "*.swp\n" it replaces, so the size gives nothing away.
  sb_.writeFile(dst, "*.swq\n");
  const timespec times[2] = {before.st_atim, before.st_mtim};
  // Sets access and modification time back. The change time cannot be set this way; the kernel
  // moves it to now, and that is the trace left in the metadata.
  ASSERT_EQ(utimensat(AT_FDCWD, dst.c_str(), times, 0), 0);

  EXPECT_EQ(sb_.run({"status", "--count"}).Out, "1\n");
  RunResult r = apply({"--configs-only"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("refusing to overwrite locally-modified " + dst), std::string::npos)
      << r.Err;
  EXPECT_EQ(sb_.readFile(dst), "*.swq\n");
}

TEST_F(Apply, HandEditedFileIsRefusedUntilForced) {
  ASSERT_EQ(apply({"--configs-only"}).Status, 0);
  sb_.writeFile(home(".config/git/ignore"), "mine\n");
  clearHandlersLog();

  RunResult r = apply({"--configs-only"});
  EXPECT_EQ(r.Status, 1);
  // The index counts from zero, so config:git[1] is the second entry of the git application, the
  // copied ignore file.
  EXPECT_EQ(lines(r.Err).back(),
            "vessin: config node \"config:git[1]\": refusing to overwrite locally-modified " +
                home(".config/git/ignore") + " (re-run with --force)");
  // One node of eleven failed, hence configs=10 with errors=1.
  EXPECT_EQ(summaryLine(r.Err),
            "[vessin] ERROR vessin: run finished with errors profile=work mode=applied "
            "installs=1 configs=10 changed=0 errors=1");
  EXPECT_EQ(sb_.readFile(home(".config/git/ignore")), "mine\n");
  EXPECT_FALSE(sb_.exists(home("handlers.log")));  // no handler after a failed run
  EXPECT_EQ(stateDoc()["last_applied"]["success"], false);
  EXPECT_EQ(sb_.run({"status", "--count"}).Out, "1\n");

  r = apply({"--configs-only", "--force"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(sb_.readFile(home(".config/git/ignore")), "*.swp\n");
  int backups = 0;
  for (const auto& l : lines(sb_.runProgram({"ls", home(".config/git")}).Out)) {
    // Selects the backup by prefix; the restored ignore file in the same listing does not match.
    if (l.rfind("ignore.vessin-backup-", 0) != 0) continue;
    backups++;
    EXPECT_EQ(sb_.readFile(home(".config/git/" + l)), "mine\n");
  }
  EXPECT_EQ(backups, 1);
  EXPECT_EQ(sb_.run({"status", "--count"}).Out, "0\n");
}

TEST_F(Apply, BrokenDownloadsFailTheirNodeAndWriteNothing) {
  struct Case {
    std::string App, Message;
  };
  std::vector<Case> cases{
      {"badsum", "config node \"config:badsum[0]\": fetch " + server_.url("/tool.sh") +
                     ": checksum mismatch: expected sha256:" + std::string(64, '0') +
                     ", got sha256:" + state::HashBytes(kToolBody)},
      {"notfound", "config node \"config:notfound[0]\": fetch " + server_.url("/nothing-here") +
                       ": status 404 Not Found"},
      {"evil",
       "config node \"config:evil[0]\": extract zip: archive entry \"../evil\" contains "
       "traversal segment (zip-slip protection)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.App);
    RunResult r = apply({"--configs-only", "--machine", "broken", "--only", c.App});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(lines(r.Err).back(), "vessin: " + c.Message) << r.Err;
    // Checks the common parent of all the destinations, so even an empty directory made ahead of a
    // failed fetch would be noticed.
    EXPECT_FALSE(sb_.exists(home("bad")));
    // The cases share one state file, so this also shows that no earlier failure left an entry.
    EXPECT_TRUE(stateDoc()["files"].empty());
  }
}

TEST_F(Apply, DryRunDescribesAndRecordsNothing) {
  // Runs without --configs-only, so the install step is reached too and must only be described.
  RunResult r = apply({"--dry-run"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  // The -A flag lists dotfiles but not "." and "..", so empty output means a really empty
  // directory.
  RunResult ls = sb_.runProgram({"ls", "-A", sb_.home()});
  EXPECT_EQ(ls.Out, "") << "nothing written under the home directory";
  for (const char* verb :
       {"would symlink", "would template", "would copy", "would download", "would unarchive"}) {
    EXPECT_NE(r.Err.find(std::string("INFO ") + verb), std::string::npos) << verb;
  }
  EXPECT_NE(r.Err.find("install (batched) manager=apt apps=\"[git vim]\" dry_run=true"),
            std::string::npos)
      << r.Err;
  EXPECT_NE(summaryLine(r.Err).find("mode=dry-run"), std::string::npos);
  EXPECT_FALSE(sb_.exists(sb_.statePath()));
  EXPECT_EQ(sb_.run({"status", "--count"}).Out, "-1\n");
}

TEST_F(Apply, OnlyAndSkipSelectApplications) {
  // An empty Error means the run must succeed; otherwise it is the exact last line of the log.
  // Absent is checked either way, so a refused selection must not have written those files.
  struct Case {
    std::vector<std::string> Flags;
    std::vector<std::string> Present, Absent;
    std::string Error;
  };
  std::vector<Case> cases{
      // shell depends on git: --only brings it along.
      {{"--only", "shell"}, {".zshrc", ".gitconfig"}, {".vim", "bin"}, ""},
      {{"--only", "tools,vim"}, {"bin/tool", ".vim/vimrc"}, {".gitconfig", ".zshrc"}, ""},
      {{"--skip", "vim", "--skip", "tools"}, {".gitconfig", ".zshrc"}, {".vim", "bin"}, ""},
      {{"--skip", "git"},
       {},
       {".gitconfig"},
       "vessin: app \"shell\" depends on skipped \"git\" (cannot satisfy --only/--skip "
       "combination)"},
      {{"--only", "shell", "--skip", "git"},
       {},
       {".zshrc"},
       "vessin: app \"shell\" depends on skipped \"git\" (cannot satisfy --only/--skip "
       "combination)"},
      {{"--only", "emacs"},
       {},
       {".gitconfig"},
       "vessin: --only=emacs: app not in profile (resolved set: [git shell tools vim])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Flags[1]);
    // Home and state are both wiped, since a file or a state entry from the previous case would
    // distort the Present and Absent checks. Home itself is then made again.
    RunResult ls = sb_.runProgram({"rm", "-rf", sb_.home(), sb_.stateHome()});
    ASSERT_EQ(ls.Status, 0);
    ::mkdir(sb_.home().c_str(), 0755);
    std::vector<std::string> args{"--configs-only"};
    args.insert(args.end(), c.Flags.begin(), c.Flags.end());
    RunResult r = apply(args);
    if (c.Error.empty()) {
      EXPECT_EQ(r.Status, 0) << r.Err;
    } else {
      EXPECT_EQ(r.Status, 1);
      EXPECT_EQ(lines(r.Err).back(), c.Error);
    }
    for (const auto& p : c.Present)
      EXPECT_TRUE(sb_.exists(home(p))) << p;
    for (const auto& p : c.Absent)
      EXPECT_FALSE(sb_.exists(home(p))) << p;
  }
}

TEST_F(Apply, OrphansAreReportedNotDeleted) {
  ASSERT_EQ(apply({"--configs-only"}).Status, 0);
  // A narrower run says nothing about the applications it left out.
  RunResult r = apply({"--configs-only", "--only", "vim"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err.find("WARN orphan:"), std::string::npos) << r.Err;

  // The new entry still manages ~/.vim/vimrc, at the same destination, but no longer the rest of
  // the directory. Exactly one tracked file, colors/quiet.vim, loses its owner.
  publish("apps/vim/app.yaml",
          "configs:\n    - strategy: copy\n      src: files/vim/vimrc\n"
          "      dst: ~/.vim/vimrc\n");
  r = apply({"--configs-only"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  std::vector<std::string> orphans;
  for (const auto& l : lines(r.Err)) {
    if (l.find("WARN orphan:") != std::string::npos) orphans.push_back(l);
  }
  ASSERT_EQ(orphans.size(), 1u) << r.Err;
  EXPECT_NE(orphans[0].find("path=" + home(".vim/colors/quiet.vim") + " previously_managed_by=vim"),
            std::string::npos);
  EXPECT_TRUE(sb_.exists(home(".vim/colors/quiet.vim")));
}

TEST_F(Apply, InterruptDuringADownloadCancelsCleanly) {
  std::unique_ptr<Process> p = sb_.start({"apply", "--configs-only", "--machine", "slow"});
  ASSERT_TRUE(p->waitForOutput("strategy=download", 60s));
  // The log line does not prove that the request has reached the server, so this polls for up to
  // 600 * 50 ms = 30 s before the signal is sent.
  for (int i = 0; i < 600 && server_.requestCount("/slow.bin") == 0; i++) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(server_.requestCount("/slow.bin"), 1);
  std::this_thread::sleep_for(300ms);  // well inside the endless body
  p->signal(SIGINT);
  RunResult r = p->wait(60s);
  // 130 is the shell convention for an end by SIGINT: 128 plus signal number 2.
  EXPECT_EQ(r.Status, 130) << r.Err;
  EXPECT_EQ(lines(r.Err).back(), "vessin: cancelled");
  EXPECT_FALSE(sb_.exists(home("slow.bin")));

  nlohmann::json doc = stateDoc();  // a whole document
  EXPECT_EQ(doc["last_applied"]["success"], false);
  EXPECT_EQ(doc["last_applied"]["profile"], "slow");

  // The lock is free: the next apply runs straight away.
  auto start = std::chrono::steady_clock::now();
  RunResult next = apply({"--configs-only", "--only", "vim"});
  EXPECT_EQ(next.Status, 0) << next.Err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(Apply, ConcurrentAppliesTakeTurns) {
  // With --no-pull neither process updates the checkout they share. Equal arguments make both runs
  // want the same file and the same state.
  std::vector<std::string> args{"apply", "--configs-only", "--no-pull", "--machine", "trickle"};
  std::unique_ptr<Process> first = sb_.start(args);
  ASSERT_TRUE(first->waitForOutput("strategy=download", 60s));
  // Started only after the first has logged its download, so it is certain which of the two came
  // first.
  std::unique_ptr<Process> second = sb_.start(args);
  // The first holds the state lock for its whole ~3 s download; the second
  // waits in setup and starts no node meanwhile.
  EXPECT_FALSE(second->waitForOutput("INFO config", 1500ms)) << "second ran concurrently";
  RunResult a = first->wait(60s);
  EXPECT_EQ(a.Status, 0) << a.Err;
  RunResult b = second->wait(60s);
  EXPECT_EQ(b.Status, 0) << b.Err;
  EXPECT_NE(b.Err.find("strategy=download"), std::string::npos);
  // Two requests show that the second run did its own download after waiting and did not simply
  // give up.
  EXPECT_EQ(server_.requestCount("/trickle.bin"), 2);
  EXPECT_EQ(sb_.readFile(home("trickle.bin")), std::string(30, 't'));
}

// One run that installs, on this Debian host, through recording stand-ins for
// the tools the apt manager starts (key download, dearmoring, the source list
// and apt-get itself), so nothing reaches the network or /etc/apt.
TEST_F(Apply, FullRunInstallsThroughTheAptManager) {
  const std::string log = sb_.root() + "/calls.log";
  for (const char* tool : {"apt-get", "curl", "gpg", "tee", "mkdir", "sudo"}) {
    sb_.addFake(tool, "#!/bin/sh\necho \"" + std::string(tool) + " $*\" >> " + log + "\n");
  }
  RunResult r = apply({"--only", "vim"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  std::string calls = sb_.readFile(log);
  // No application references a secret store: only the graph's batch runs.
  EXPECT_NE(calls.find("apt-get install -y -- vim\n"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("1password"), std::string::npos) << calls;
  EXPECT_EQ(r.Err.find("provider preflight"), std::string::npos) << r.Err;
  EXPECT_TRUE(sb_.exists(home(".vim/vimrc")));
  struct stat st {};
  // These are real host paths outside the sandbox, so the checks hold only on a machine that does
  // not already have these files.
  EXPECT_NE(::stat("/etc/apt/keyrings/1password-archive-keyring.gpg", &st), 0);
  EXPECT_NE(::stat("/etc/apt/sources.list.d/1password.list", &st), 0);
}

}  // namespace
}  // namespace vessin::e2e
