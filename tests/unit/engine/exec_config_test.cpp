/*
 * Runs single config nodes through execConfig against a RunWorld, which supplies a temporary
 * repository and home, a log, a clock and a recording command runner. A test writes a source under
 * the repository, executes a node, then checks the destination, the state entry, the counters and
 * the handlers that fire. Calling reset starts another run with fresh counters over the same disk
 * and recorded state, which is how skipping, refusing and backing up are provoked. Changes to Run,
 * such as handlers, have to be made after reset and before the node is executed. Network
 * strategies use a local HTTP server.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/fsys.hpp"
#include "engine/exec.hpp"
#include "state/hash.hpp"
#include "support/archive_builder.hpp"
#include "support/http_server.hpp"
#include "unit/engine/run_fixture.hpp"

namespace vessin::engine {
namespace {

using testsupport::configNode;
using testsupport::item;
using testsupport::RunWorld;

// Looks up w.Run at each call, so the same node can be executed again after a reset and act on the
// new run.
core::Status exec(RunWorld& w, const dag::Node& n) {
  return execConfig(core::Context::background(), *w.Run, n);
}

mode_t fileMode(const std::string& path) {
  struct stat st {};
  // A failed stat is reported without ending the test; the zeroed struct then makes the result 0
  // rather than garbage.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type but keeps the setuid, setgid and sticky bits, so a file left at 04755
  // would not pass for 0755.
  return st.st_mode & 07777;
}

// The files whose names start with base + ".vessin-backup-".
std::vector<std::string> backups(const std::string& path) {
  std::vector<std::string> out;
  std::string dir = path.substr(0, path.rfind('/'));
  // For "/x/f" the directory is "/x" and the prefix "f.vessin-backup-". The path must contain a
  // slash.
  std::string prefix = path.substr(path.rfind('/') + 1) + ".vessin-backup-";
  auto entries = core::fsys::readDir(dir);
  // An unreadable directory looks the same as one without backups, so tests that expect none also
  // check the destination itself.
  if (!entries) return out;
  for (const auto& e : *entries) {
    // Searching backwards from position 0 can match only at the start of the name, which makes
    // this a prefix test.
    if (e.Name.rfind(prefix, 0) == 0) out.push_back(dir + "/" + e.Name);
  }
  return out;
}

// Configs counts nodes that finished, while Changed counts files: a tree copy that writes four
// leaves gives {1, 4, 0}. A node that fails adds to Errors and not to Configs.
struct Counts {
  int64_t Configs, Changed, Errors;
};
Counts counts(const RunWorld& w) {
  return {w.Run->Stats.ConfigNodes.load(), w.Run->Stats.Changed.load(), w.Run->Stats.Errors.load()};
}
void expectCounts(const RunWorld& w, Counts want) {
  Counts got = counts(w);
  EXPECT_EQ(got.Configs, want.Configs);
  EXPECT_EQ(got.Changed, want.Changed);
  EXPECT_EQ(got.Errors, want.Errors);
}

// Fires the pending handlers and returns just the command lines this call added, so commands from
// earlier runs in the same world do not show up.
std::vector<std::string> fired(RunWorld& w) {
  size_t before = w.Runner.calls().size();
  (void)w.Run->FireHandlers(core::Context::background());
  std::vector<std::string> out;
  auto lines = w.Runner.commandLines();
  // Uses the earlier call count as an offset into the command lines, which relies on the runner
  // giving one line per call.
  out.assign(lines.begin() + static_cast<long>(before), lines.end());
  return out;
}

// Takes the item by value, so the caller's copy keeps its own Notify list. The name "reload" has
// to match a key under the app in Run->Handlers for a command to run.
domain::ConfigItem notifying(domain::ConfigItem i) {
  i.Notify = {"reload"};
  return i;
}

// Three runs over one destination: created, left alone, then rewritten after the source changes.
// State carries over between them, and the recorded hash is what tells the program that the old
// content is its own.
TEST(ExecConfigCopy, WritesRecordsAndThenLeavesAlone) {
  RunWorld w;
  w.Dir.write("repo/app/files/gitconfig", "[user]\n");
  dag::Node n =
      configNode("config:app[0]",
                 notifying(item("copy", "files/gitconfig", w.home("sub/.gitconfig"), "0600")));
  w.Run->Handlers["app"]["reload"] = domain::Handler{"reload-it"};

  // Nothing creates the sub directory beforehand, so success also depends on the missing parents
  // being made.
  ASSERT_TRUE(exec(w, n));
  EXPECT_EQ(w.Dir.read(w.home("sub/.gitconfig")), "[user]\n");
  EXPECT_EQ(fileMode(w.home("sub/.gitconfig")), 0600u);
  auto entry = w.Run->State->Get(w.home("sub/.gitconfig"));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->Hash, state::HashBytes("[user]\n"));
  EXPECT_EQ(entry->Strategy, "copy");
  EXPECT_EQ(entry->SourceApp, "app");
  EXPECT_EQ(entry->AppliedAt, w.Clock);
  expectCounts(w, {1, 1, 0});
  EXPECT_EQ(fired(w), std::vector<std::string>{"sh -c reload-it"});
  EXPECT_EQ(w.Log.matching("INFO config ").size(), 1u);

  // The next run: nothing written, no handler, the entry's time refreshed.
  w.reset();
  w.Run->Handlers["app"]["reload"] = domain::Handler{"reload-it"};
  // Moves the clock 100 seconds past its starting value of 1765000000, so that a refreshed
  // AppliedAt can be told from the one the first run stored.
  w.Clock = core::fromUnix(1765000100, 0);
  struct stat before {};
  // Content alone could not reveal a rewrite with identical bytes; a file swapped for a new one
  // would have another inode.
  ASSERT_EQ(::stat(w.home("sub/.gitconfig").c_str(), &before), 0);
  ASSERT_TRUE(exec(w, n));
  expectCounts(w, {1, 0, 0});
  EXPECT_TRUE(fired(w).empty());
  EXPECT_EQ(w.Run->State->Get(w.home("sub/.gitconfig"))->AppliedAt, w.Clock);
  struct stat after {};
  ASSERT_EQ(::stat(w.home("sub/.gitconfig").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not replaced

  // The repository copy changes: rewritten, no backup (the old one was ours).
  w.Dir.write("repo/app/files/gitconfig", "[user]\n  name = x\n");
  w.reset();
  ASSERT_TRUE(exec(w, n));
  expectCounts(w, {1, 1, 0});
  EXPECT_EQ(w.Dir.read(w.home("sub/.gitconfig")), "[user]\n  name = x\n");
  EXPECT_TRUE(backups(w.home("sub/.gitconfig")).empty());
}

// A refusal needs the wanted content to equal the recorded hash while the disk differs: "repo" is
// both recorded and wanted, and "mine" is on disk. Had the source changed too, the edit would be
// moved aside and overwritten instead, as the table in ForeignContentIsKeptAsBackup shows.
TEST(ExecConfigCopy, HandEditedFileIsRefusedThenForced) {
  RunWorld w;
  w.Dir.write("repo/app/f", "repo\n");
  dag::Node n = configNode("config:app[0]", item("copy", "f", w.home("f")));
  ASSERT_TRUE(exec(w, n));
  w.Dir.write("home/f", "mine\n");

  w.reset();
  core::Status st = exec(w, n);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "config node \"config:app[0]\": refusing to overwrite locally-modified " + w.home("f") +
                " (re-run with --force)");
  // The refused node counts as an error alone, neither as a finished config nor as a change.
  expectCounts(w, {0, 0, 1});
  EXPECT_EQ(w.Dir.read(w.home("f")), "mine\n");
  EXPECT_TRUE(w.Run->Orphans().empty());  // touched before the refusal

  // Force turns the refusal into a write, but the edited text must still survive in a backup.
  w.reset(false, /*force=*/true);
  ASSERT_TRUE(exec(w, n));
  EXPECT_EQ(w.Dir.read(w.home("f")), "repo\n");
  auto saved = backups(w.home("f"));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(w.Dir.read(saved[0]), "mine\n");
}

// Content nobody recorded is moved aside before it is replaced, with a warning
// naming both paths; content the program wrote, or identical content, is not.
TEST(ExecConfigCopy, ForeignContentIsKeptAsBackup) {
  struct Case {
    std::string Name;
    std::string OnDisk;    // what sits at dst before the run
    std::string Recorded;  // what the state says was written there ("" = no entry)
    std::string Repo;      // the new content
    bool BackedUp;
  };
  // A backup is expected when the disk matches neither the recorded hash nor the new content.
  // "edited" against "old repo" and "new repo" matches neither and is saved; "old repo" matches
  // the record, and "repo" matches the new content, so those two are not.
  for (const Case& c : std::vector<Case>{
           {"unrecorded file", "user's own\n", "", "repo\n", true},
           {"unrecorded identical file", "repo\n", "", "repo\n", false},
           {"edited while the repo changed", "edited\n", "old repo\n", "new repo\n", true},
           {"untouched while the repo changed", "old repo\n", "old repo\n", "new repo\n", false},
       }) {
    SCOPED_TRACE(c.Name);
    RunWorld w;
    w.Dir.write("repo/app/f", c.Repo);
    std::string dst = w.home("f");
    w.Dir.write("home/f", c.OnDisk);
    if (!c.Recorded.empty()) {
      // Sets up the record without an earlier run, which lets it disagree with what is on disk.
      w.Run->State->Set(dst, state::FileEntry{state::HashBytes(c.Recorded), "copy", "app", {}});
    }
    ASSERT_TRUE(exec(w, configNode("config:app[0]", item("copy", "f", dst))));
    EXPECT_EQ(w.Dir.read(dst), c.Repo);
    auto saved = backups(dst);
    auto warnings = w.Log.matching("WARN");
    if (!c.BackedUp) {
      EXPECT_TRUE(saved.empty());
      EXPECT_TRUE(warnings.empty()) << w.Log.all();
      // Leaves before saved[0] and warnings[0] are used, since both lists are empty here.
      continue;
    }
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(w.Dir.read(saved[0]), c.OnDisk);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "[vessin] WARN existing file was not written by vessin; moved aside "
              "before overwrite path=" +
                  dst + " backup=" + saved[0] + "\n");
  }
}

// The backup of foreign content carries the run's time, not the wall clock's.
TEST(ExecConfigCopy, ForeignContentBackupIsNamedFromTheRunClock) {
  RunWorld w;
  w.Dir.write("repo/app/f", "repo\n");
  std::string dst = w.Dir.write("home/f", "user's own\n");
  ASSERT_TRUE(exec(w, configNode("config:app[0]", item("copy", "f", dst))));
  // The suffix is the run's clock in Unix seconds, so a fixed clock makes the whole name
  // predictable.
  EXPECT_EQ(backups(dst), std::vector<std::string>{dst + ".vessin-backup-1765000000"});
}

// The recorded hash still equals the wanted one after the unlink, so the hash alone would suggest
// a skip. A missing destination counts as work to do, not as a local edit to refuse.
TEST(ExecConfigCopy, DeletedFileIsRecreated) {
  RunWorld w;
  w.Dir.write("repo/app/f", "x");
  dag::Node n = configNode("config:app[0]", item("copy", "f", w.home("f")));
  ASSERT_TRUE(exec(w, n));
  ASSERT_EQ(::unlink(w.home("f").c_str()), 0);
  w.reset();
  ASSERT_TRUE(exec(w, n));
  EXPECT_EQ(w.Dir.read(w.home("f")), "x");
  expectCounts(w, {1, 1, 0});
}

// The real applier, remembering every file read through it.
class ReadCountingApplier : public fs::RealApplier {
 public:
  using fs::RealApplier::RealApplier;
  core::Result<std::string> ReadFile(const core::Context& ctx,
                                     const std::string& path) const override {
    // Noted before the real read, so an attempt that fails is listed as well.
    Reads.push_back(path);
    return fs::RealApplier::ReadFile(ctx, path);
  }
  // Mutable because ReadFile is const in the interface yet has to add to the list.
  mutable std::vector<std::string> Reads;
};

// The next run over the same world, reading through a counting applier. The
// pause puts the saved state's time past every stamp taken so far.
const ReadCountingApplier& nextRunCountingReads(RunWorld& w) {
  usleep(20000);
  // Must come before the applier is built: the logger and clock are taken from the new run, and
  // the applier has to be installed on it.
  w.reset();
  auto fs = std::make_shared<ReadCountingApplier>(w.Run->Logger, false, w.Run->Clock);
  w.Run->FS = fs;
  // The reference is good while the run holds this applier. The test therefore takes a new pointer
  // from each call instead of keeping the old one.
  return *fs;
}

// A copy source whose metadata is as recorded is not read again; a rewrite
// keeping size and modification time is still seen, and a destination that
// must be written again gets the source's bytes.
TEST(ExecConfigCopy, UnchangedSourcesAreNotReadAgain) {
  RunWorld w;
  w.Dir.write("repo/app/f", "one\n");
  w.Dir.write("repo/app/tree/leaf", "leaf\n");
  dag::Node file = configNode("config:app[0]", item("copy", "f", w.home("f")));
  dag::Node tree = configNode("config:app[1]", item("copy", "tree", w.home("tree")));
  ASSERT_TRUE(exec(w, file));
  ASSERT_TRUE(exec(w, tree));
  // The recorded stamp is what a later run compares with the source's metadata to avoid reading
  // it.
  EXPECT_FALSE(w.Run->State->Get(w.home("f"))->SourceStamp.empty());

  const ReadCountingApplier* fs = &nextRunCountingReads(w);
  ASSERT_TRUE(exec(w, file));
  ASSERT_TRUE(exec(w, tree));
  EXPECT_EQ(fs->Reads, std::vector<std::string>{});
  expectCounts(w, {2, 0, 0});

  // The same size and the old modification time: only the change time tells.
  struct stat before {};
  ASSERT_EQ(::stat(w.repo("f").c_str(), &before), 0);
  // "one\n" and "two\n" are both four bytes, so the size gives nothing away.
  w.Dir.write("repo/app/f", "two\n");
  const timespec times[2] = {before.st_atim, before.st_mtim};
  // Puts the old access and modification times back. The change time cannot be set this way; the
  // kernel moves it forward on this very call.
  ASSERT_EQ(utimensat(AT_FDCWD, w.repo("f").c_str(), times, 0), 0);
  fs = &nextRunCountingReads(w);
  ASSERT_TRUE(exec(w, file));
  // Exactly one read: the bytes that are checked are not fetched a second time for the write.
  EXPECT_EQ(fs->Reads, std::vector<std::string>{w.repo("f")});
  EXPECT_EQ(w.Dir.read(w.home("f")), "two\n");

  // Destinations gone while their sources stay: written from the sources.
  ASSERT_EQ(::unlink(w.home("f").c_str()), 0);
  // Removes the leaf but keeps its directory, so the tree node has to notice a single missing
  // file. With the plain file that makes two changes.
  ASSERT_EQ(::unlink(w.home("tree/leaf").c_str()), 0);
  fs = &nextRunCountingReads(w);
  ASSERT_TRUE(exec(w, file));
  ASSERT_TRUE(exec(w, tree));
  EXPECT_EQ(w.Dir.read(w.home("f")), "two\n");
  EXPECT_EQ(w.Dir.read(w.home("tree/leaf")), "leaf\n");
  expectCounts(w, {2, 2, 0});

  // A destination edited by hand is still refused, its source unread.
  w.Dir.write("home/f", "edited\n");
  fs = &nextRunCountingReads(w);
  auto refused = exec(w, file);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("locally-modified"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(w.Dir.read(w.home("f")), "edited\n");
}

// A link already pointing at its source is no change: not counted, no handler,
// but its entry is still recorded.
TEST(ExecConfigSymlink, CountsAndNotifiesOnlyWhenTheLinkChanges) {
  RunWorld w;
  w.Dir.write("repo/app/zshrc", "x");
  dag::Node n = configNode("config:app[0]", notifying(item("symlink", "zshrc", w.home(".zshrc"))));
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    w.reset();
    // Registered inside the loop because each reset begins a run that needs its own handler table.
    w.Run->Handlers["app"]["reload"] = domain::Handler{"r"};
    ASSERT_TRUE(exec(w, n));
    auto target = core::fsys::readLink(w.home(".zshrc"));
    ASSERT_TRUE(target);
    EXPECT_EQ(*target, w.repo("zshrc"));
    // For a link the recorded hash covers the target path, not the content of the file it points
    // to.
    EXPECT_EQ(w.Run->State->Get(w.home(".zshrc"))->Hash, state::HashBytes(w.repo("zshrc")));
    expectCounts(w, {1, i == 0 ? 1 : 0, 0});
    EXPECT_EQ(fired(w), i == 0 ? std::vector<std::string>{"sh -c r"} : std::vector<std::string>{});
  }
}

// The sources have modes 0644 and 0600 and the item asks for 0640, so the item's mode has to win
// on each leaf, nested ones included.
TEST(ExecConfigTree, CopiesEveryLeafWithTheItemMode) {
  RunWorld w;
  w.Dir.write("repo/app/vim/vimrc", "set nu\n", 0644);
  w.Dir.write("repo/app/vim/colors/quiet.vim", "hi\n", 0600);
  w.Dir.write("repo/app/vim/z", "z\n");
  ASSERT_EQ(::symlink("vimrc", w.repo("vim/link").c_str()), 0);
  w.Run->Handlers["app"]["reload"] = domain::Handler{"r"};
  dag::Node n = configNode("config:app[0]", notifying(item("copy", "vim", w.home(".vim"), "0640")));
  ASSERT_TRUE(exec(w, n));
  for (const char* rel : {"vimrc", "colors/quiet.vim", "z", "link"}) {
    SCOPED_TRACE(rel);
    std::string dst = w.home(".vim/") + rel;
    EXPECT_EQ(fileMode(dst), 0640u);
    EXPECT_EQ(w.Run->State->Get(dst)->Strategy, "copy");
  }
  EXPECT_EQ(w.Dir.read(w.home(".vim/link")), "set nu\n");  // links are followed
  // One node, four leaves written. The handler below still fires once, as notifications are merged
  // per run and not sent per file.
  expectCounts(w, {1, 4, 0});
  EXPECT_EQ(fired(w).size(), 1u);
  EXPECT_EQ(w.Log
                .matching("INFO config (tree) app=app src=" + w.repo("vim") +
                          " dst=" + w.home(".vim") + " mode=-rw-r----- dry_run=false")
                .size(),
            1u)
      << w.Log.all();

  // Unchanged: no leaf written, no handler; one changed leaf counts once.
  w.reset();
  // Only z differs from its record; the other three leaves are skipped, which gives one change.
  w.Dir.write("repo/app/vim/z", "zz\n");
  ASSERT_TRUE(exec(w, n));
  expectCounts(w, {1, 1, 0});
  EXPECT_EQ(w.Dir.read(w.home(".vim/z")), "zz\n");
}

// Leaves are handled in name order: "a" is copied, "b.sock" fails, and "c" is not reached. There
// is no rollback, so the copy and the state entry of "a" remain.
TEST(ExecConfigTree, RefusalsAndStopAtTheFirstFailingLeaf) {
  RunWorld w;
  w.Dir.write("repo/app/d/a", "a");
  w.Dir.write("repo/app/d/c", "c");
  // A socket sorts between the two files.
  std::string sock = w.repo("d/b.sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because strcpy also writes the terminating zero into the fixed-size sun_path. A
  // long temporary directory would fail here instead of overrunning it.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock.c_str());
  // Binding creates the socket's name on disk, and it stays there after the descriptor is closed.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  // The permissions depend on the umask, so the expected message is built from the actual mode.
  mode_t sockPerm = fileMode(sock);

  core::Status st = exec(w, configNode("config:app[0]", item("copy", "d", w.home("d"))));
  ASSERT_FALSE(st);
  std::string perm;
  // Walks the nine bits from owner read (bit 8) to others execute (bit 0); 0755 becomes
  // "rwxr-xr-x".
  for (int i = 0; i < 9; i++)
    perm += (sockPerm & (1u << (8 - i))) ? "rwxrwxrwx"[i] : '-';
  EXPECT_EQ(st.error().message(),
            "config node \"config:app[0]\": tree copy: refusing to handle non-regular leaf " +
                sock + " (S" + perm + ")");
  EXPECT_EQ(w.Dir.read(w.home("d/a")), "a");  // handled before the failure: kept
  EXPECT_TRUE(w.Run->State->Get(w.home("d/a")).has_value());
  EXPECT_FALSE(core::fsys::exists(w.home("d/c")));
  // The first leaf counts as a change even though its node ended in an error.
  expectCounts(w, {0, 1, 1});

  domain::ConfigItem dropIn = item("copy", "d", "");
  // A drop-in makes one file name out of the item, which cannot stand for a whole directory.
  dropIn.DropIn = domain::DropIn{w.home("conf.d")};
  st = exec(w, configNode("config:app[1]", dropIn));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "config node \"config:app[1]\": drop_in is incompatible with directory src");
}

TEST(ExecConfig, DropInAndStrategiesOfAPlainFile) {
  RunWorld w;
  w.Dir.write("repo/app/files/git.conf", "x");
  domain::ConfigItem dropIn = item("copy", "files/git.conf", "");
  dropIn.DropIn = domain::DropIn{w.home("conf.d")};
  // The destination name is built from the node's index padded to two digits, the app and the
  // source's base name: 3, "app" and "git.conf" give "03-app-git.conf".
  ASSERT_TRUE(exec(w, configNode("config:app[3]", dropIn, {}, 3)));
  EXPECT_EQ(w.Dir.read(w.home("conf.d/03-app-git.conf")), "x");
}

TEST(ExecConfig, DryRunChangesNothingAndSaysWhatItWould) {
  RunWorld w(/*dryRun=*/true);
  w.Dir.write("repo/app/f", "content");
  w.Dir.write("repo/app/tree/a", "a");
  w.Run->Handlers["app"]["reload"] = domain::Handler{"r"};
  ASSERT_TRUE(exec(w, configNode("config:app[0]", notifying(item("copy", "f", w.home("f"))))));
  ASSERT_TRUE(exec(w, configNode("config:app[1]", item("symlink", "f", w.home("l")))));
  ASSERT_TRUE(exec(w, configNode("config:app[2]", item("copy", "tree", w.home("t")))));
  // Not even the home directory may appear, so creating parents has to be suppressed as well as
  // writing files.
  EXPECT_FALSE(core::fsys::exists(w.home()));
  EXPECT_TRUE(w.Run->State->Files().empty());
  // Dry runs count what would change: one copy, one link and a tree with a single leaf make three.
  expectCounts(w, {3, 3, 0});
  // "content" is 7 bytes, and an item without a mode is reported as 0644.
  EXPECT_EQ(
      w.Log.matching("INFO would copy dst=" + w.home("f") + " bytes=7 mode=-rw-r--r--").size(), 1u)
      << w.Log.all();
  EXPECT_EQ(w.Log.matching("INFO would symlink").size(), 1u);
  EXPECT_EQ(fired(w), std::vector<std::string>{});  // notified, logged, not run
  EXPECT_EQ(w.Log.matching("handler fired app=app name=reload").size(), 1u);
}

TEST(ExecConfig, InstallsOnlySkips) {
  RunWorld w;
  w.Run->InstallsOnly = true;
  // The source does not exist, so success shows that the skip comes before any attempt to read it.
  // The node still counts as a config.
  ASSERT_TRUE(exec(w, configNode("config:app[0]", item("copy", "missing", w.home("f")))));
  expectCounts(w, {1, 0, 0});
  EXPECT_EQ(w.Log.lines(),
            std::vector<std::string>{"[vessin] INFO config skipped (--installs-only) app=app "
                                     "id=config:app[0]\n"});
}

TEST(ExecConfig, FailuresNameTheNode) {
  RunWorld w;
  w.Dir.write("repo/app/f", "x");
  // Writing a file inside it makes home/dir a directory, which the last row then uses as a
  // destination.
  w.Dir.write("home/dir/keep", "");
  dag::Node foreign = configNode("config:app[0]", item("copy", "f", w.home("f")));
  foreign.Payload = InstallPayload{};
  dag::Node noDir = configNode("config:other[0]", item("copy", "f", w.home("f")));
  // The app directory is looked up by AppName; the text of the node's ID does not decide it.
  noDir.AppName = "other";
  struct Case {
    std::string Name;
    dag::Node Node;
    std::string Want;
  };
  // Messages are compared whole, so each must carry the node prefix once. For the escaping source,
  // "../x" taken from repo/app resolves to repo/x, which lies outside the app's root.
  std::vector<Case> cases{
      {"foreign payload", foreign,
       "config node \"config:app[0]\": bad payload type engine.installPayload"},
      {"no app dir", noDir, R"(config node "config:other[0]": no app dir registered for "other")"},
      {"escaping src", configNode("config:app[0]", item("copy", "../x", w.home("f"))),
       R"(config node "config:app[0]": path ")" + (w.Dir / "repo/x") + "\" escapes root \"" +
           (w.Dir / "repo/app") + "\""},
      {"missing src", configNode("config:app[0]", item("copy", "nope", w.home("f"))),
       "config node \"config:app[0]\": read " + w.repo("nope") + ": open " + w.repo("nope") +
           ": no such file or directory"},
      {"special mode", configNode("config:app[0]", item("copy", "f", w.home("f"), "4755")),
       R"(config node "config:app[0]": mode "4755": setuid/setgid/sticky bits not allowed)"},
      {"unknown strategy", configNode("config:app[0]", item("hardlink", "f", w.home("f"))),
       R"(config node "config:app[0]": unknown strategy "hardlink")"},
      {"directory at dst", configNode("config:app[0]", item("copy", "f", w.home("dir"))),
       "config node \"config:app[0]\": refusing to replace directory at " + w.home("dir")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Gives each row fresh counters, so exactly one error is expected instead of a running total.
    w.reset();
    core::Status st = exec(w, c.Node);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.Want);
    expectCounts(w, {0, 0, 1});
  }
}

// Tests the decision by itself, without any write. The result holds true for skip and false for
// write; a refusal or a failed hash is an error.
TEST(PlanMutation, WriteSkipOrRefuse) {
  RunWorld w;
  std::string same = state::HashBytes("same");
  w.Dir.write("home/clean", "same");
  w.Dir.write("home/edited", "edited");
  w.Dir.write("home/dir/x", "");
  // Each path gets the same record although just "clean" matches it: "edited" has other bytes,
  // "gone" has no file, and "dir" cannot be hashed.
  for (const char* p : {"clean", "edited", "gone", "dir"}) {
    w.Run->State->Set(w.home(p), state::FileEntry{same, "copy", "app", {}});
  }
  struct Case {
    std::string Dst, Hash, Strategy;
    bool Force;
    std::string Want;  // "write", "skip" or the error
  };
  // The edited file is refused only in the copy row where the wanted hash equals the record and
  // force is off. A new hash, force or the symlink strategy each turn that into a write. The clean
  // file is skipped even though it was recorded as "copy" and is now asked for as "template".
  std::vector<Case> cases{
      {w.home("edited"), same, "symlink", false, "write"},
      {w.home("unrecorded"), same, "copy", false, "write"},
      {w.home("edited"), state::HashBytes("new"), "copy", false, "write"},
      {w.home("gone"), same, "copy", false, "write"},
      {w.home("clean"), same, "template", false, "skip"},
      {w.home("edited"), same, "copy", true, "write"},
      {w.home("edited"), same, "copy", false,
       "refusing to overwrite locally-modified " + w.home("edited") + " (re-run with --force)"},
      {w.home("dir"), same, "copy", false,
       "hash " + w.home("dir") + ": hash " + w.home("dir") + ": read " + w.home("dir") +
           ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Dst + " " + c.Strategy);
    // Set for each row, since the run is shared and a forced row would otherwise affect the ones
    // after it.
    w.Run->Force = c.Force;
    auto got = planMutation(*w.Run, c.Dst, c.Hash, c.Strategy);
    std::string text = got ? (*got ? "skip" : "write") : got.error().message();
    EXPECT_EQ(text, c.Want);
  }
}

// Downloads and archives come from a real server on the loopback interface.
class ExecConfigNetwork : public ::testing::Test {
 protected:
  testing::HttpServer server_;
  RunWorld w_;
};

TEST_F(ExecConfigNetwork, DownloadVerifiedWrittenThenSkipped) {
  server_.route("/tool", testing::HttpResponse::ok("#!/bin/sh\n"));
  domain::ConfigItem i = item("download", "", w_.home("bin/tool"), "0755");
  i.URL = server_.url("/tool");
  // The checksum covers the served bytes, and the scheme name comes before the hex digest.
  i.Checksum = "sha256:" + state::HashBytes("#!/bin/sh\n");
  dag::Node n = configNode("config:app[0]", i);
  ASSERT_TRUE(exec(w_, n));
  EXPECT_EQ(w_.Dir.read(w_.home("bin/tool")), "#!/bin/sh\n");
  EXPECT_EQ(fileMode(w_.home("bin/tool")), 0755u);
  EXPECT_EQ(w_.Run->State->Get(w_.home("bin/tool"))->Strategy, "download");
  w_.reset();
  ASSERT_TRUE(exec(w_, n));
  expectCounts(w_, {1, 0, 0});
  // The second run downloads again and still reports no change, so skipping saves the write and
  // not the request.
  EXPECT_EQ(server_.requestCount("/tool"), 2);
}

TEST_F(ExecConfigNetwork, FetchFailuresWriteNothing) {
  server_.route("/tool", testing::HttpResponse::ok("payload"));
  // The harmless entry comes first on purpose: the check below that home does not exist shows it
  // was not unpacked before the bad one was found.
  std::string evil = testing::buildArchive("zip", {{"ok.txt", "fine"}, {"../evil", "boom"}});
  server_.route("/evil.zip", testing::HttpResponse::ok(evil));
  // Has the length of a SHA-256 hex digest, so the row fails on the comparison and not on the
  // format.
  std::string bad = std::string(64, '0');
  struct Case {
    std::string Strategy, Path, Checksum, Want;
  };
  std::vector<Case> cases{
      {"download", "/tool", "sha256:" + bad,
       "fetch " + server_.url("/tool") + ": checksum mismatch: expected sha256:" + bad +
           ", got sha256:" + state::HashBytes("payload")},
      {"download", "/missing", "", "fetch " + server_.url("/missing") + ": status 404 Not Found"},
      {"unarchive", "/missing.zip", "",
       "fetch " + server_.url("/missing.zip") + ": status 404 Not Found"},
      {"unarchive", "/evil.zip", "",
       "extract zip: archive entry \"../evil\" contains traversal segment (zip-slip "
       "protection)"},
      {"unarchive", "/tool", "",
       "unarchive: cannot infer format from \"" + server_.url("/tool") +
           "\" (set format: zip|tar.gz|tar)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    w_.reset();
    domain::ConfigItem i = item(c.Strategy, "", w_.home("out"));
    // The archive format is inferred from the URL, so "/tool", which has no extension, fails at
    // that step even though the fetch succeeds.
    i.URL = server_.url(c.Path);
    i.Checksum = c.Checksum;
    core::Status st = exec(w_, configNode("config:app[0]", i));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "config node \"config:app[0]\": " + c.Want);
    EXPECT_FALSE(core::fsys::exists(w_.home()));
    // A failed fetch or unpack must not leave a record, or a later run could take the missing file
    // for one it had written.
    EXPECT_TRUE(w_.Run->State->Files().empty());
    expectCounts(w_, {0, 0, 1});
  }
}

TEST_F(ExecConfigNetwork, UnarchiveStripsKeepsModesAndTracksLeaves) {
  std::vector<testing::ArchiveMember> members{
      {"pkg-1.0/", "", 0755, testing::ArchiveMember::Kind::Dir},
      {"pkg-1.0/README", "read me", 0644},
      {"pkg-1.0/bin/tool", "#!/bin/sh\n", 04755},
      {"top", "skipped by strip", 0644},
  };
  server_.route("/pkg.tar.gz", testing::HttpResponse::ok(testing::buildArchive("tar.gz", members)));
  server_.route("/pkg.zip", testing::HttpResponse::ok(testing::buildArchive("zip", members)));
  w_.Run->Handlers["app"]["reload"] = domain::Handler{"r"};
  for (const std::string format : {"tar.gz", "zip"}) {
    SCOPED_TRACE(format);
    domain::ConfigItem i = notifying(item("unarchive", "", w_.home(format)));
    i.URL = server_.url("/pkg." + format);
    // Stripping one component turns "pkg-1.0/bin/tool" into "bin/tool". "top" has nothing left
    // after that and is dropped, so two files are written.
    i.Strip = 1;
    dag::Node n = configNode("config:app[0]", i);
    w_.reset();
    w_.Run->Handlers["app"]["reload"] = domain::Handler{"r"};
    ASSERT_TRUE(exec(w_, n));
    EXPECT_EQ(w_.Dir.read(w_.home(format + "/README")), "read me");
    EXPECT_EQ(w_.Dir.read(w_.home(format + "/bin/tool")), "#!/bin/sh\n");
    EXPECT_EQ(fileMode(w_.home(format + "/bin/tool")), 0755u);  // never setuid
    EXPECT_EQ(fileMode(w_.home(format + "/README")), 0644u);
    EXPECT_FALSE(core::fsys::exists(w_.home(format + "/top")));
    EXPECT_EQ(w_.Run->State->Get(w_.home(format + "/bin/tool"))->Strategy, "unarchive");
    expectCounts(w_, {1, 2, 0});
    EXPECT_EQ(fired(w_).size(), 1u);

    // Unchanged archive: fetched again, nothing written, no handler; an item
    // mode applies to every file.
    w_.reset();
    ASSERT_TRUE(exec(w_, n));
    expectCounts(w_, {1, 0, 0});
    EXPECT_TRUE(fired(w_).empty());
    i.Mode = "0700";
    // A new destination makes both files fresh writes, so the item's mode is applied instead of
    // the modes stored in the archive.
    i.Dst = w_.home(format + "-moded");
    w_.reset();
    ASSERT_TRUE(exec(w_, configNode("config:app[1]", i)));
    EXPECT_EQ(fileMode(w_.home(format + "-moded/README")), 0700u);
  }
}

}  // namespace
}  // namespace vessin::engine

namespace vessin::engine {
namespace {

// Names are looked up in layers: "who" exists only as an app variable, "DagIndex" is replaced by
// the node's index 5, and "name" by the binding "web". The output shows one value from each layer.
TEST(ExecConfigTemplate, DataLaysIndexAndBindingsOverTheVariables) {
  RunWorld w;
  w.Run->AppVars["app"] =
      Vars{{"who", "app var"},
           {"DagIndex", "app var"},
           {"name", "app var"},
           {"token", Vars{{"secret", Vars{{"provider", "env"}, {"ref", "E2E_UNUSED"}}}}}};
  w.Run->SecretCache = std::make_shared<tmpl::SecretCache>();
  // The cached value is keyed by provider and reference, the same pair that .token names, so
  // resolve can answer without the environment variable being set.
  w.Run->SecretCache->Set("env", "E2E_UNUSED", "", "from the cache");
  w.Dir.write("repo/app/t.tmpl",
              "{{ .who }}|{{ .DagIndex }}|{{ .name }}|{{ .item.port }}|{{ resolve .token }}\n");
  // The destination is a template too and sees the same bindings, giving "web.conf".
  domain::ConfigItem i = item("template", "t.tmpl", w.home("{{ .name }}.conf"));
  i.ForEach = domain::ForEach{"items", "name", "item"};
  core::Value::Map bindings{{"name", "web"}, {"item", Vars{{"port", 8080}}}};
  ASSERT_TRUE(exec(w, configNode("config:app[0][web]", i, bindings, 5)));
  EXPECT_EQ(w.Dir.read(w.home("web.conf")), "app var|5|web|8080|from the cache\n");
  EXPECT_EQ(w.Run->State->Get(w.home("web.conf"))->Strategy, "template");
}

TEST(ExecConfigTemplate, RenderFailuresNameTheNode) {
  RunWorld w;
  w.Dir.write("repo/app/t.tmpl", "{{ .missing }}");
  w.Dir.write("repo/app/ok", "x");
  struct Case {
    std::string Name;
    dag::Node Node;
    std::string Prefix;
  };
  // The bindings define "name" and "v" but not "nope", so this item fails while its destination is
  // rendered, before anything is copied.
  domain::ConfigItem badDst = item("copy", "ok", w.home("{{ .nope }}"));
  std::vector<Case> cases{
      {"template body", configNode("config:app[0]", item("template", "t.tmpl", w.home("t"))),
       "config node \"config:app[0]\": execute t.tmpl: "},
      {"for_each dst", configNode("config:app[1][k]", badDst, {{"name", "k"}, {"v", 1}}),
       "config node \"config:app[1][k]\": render dst: execute ok:dst: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    w.reset();
    core::Status st = exec(w, c.Node);
    ASSERT_FALSE(st);
    // Compares just the beginning, because the rest of the message is the template engine's own
    // wording.
    EXPECT_EQ(st.error().message().rfind(c.Prefix, 0), 0u) << st.error().message();
    EXPECT_TRUE(w.Run->State->Files().empty());
    expectCounts(w, {0, 0, 1});
  }
}

}  // namespace
}  // namespace vessin::engine
