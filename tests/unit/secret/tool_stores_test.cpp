/*
 * Checks the secret stores that call an outside tool (a user-given command, pass, KeePassXC and
 * Bitwarden) together with SplitWords, which cuts a command line into words. The store tests
 * follow one path: queue a result in a RecordingRunner, point the store at it, call Get, then
 * compare the returned secret and the recorded arguments. References that a store refuses must
 * leave the list of recorded calls unchanged. The last test compares what each store asks to have
 * installed per OS family.
 */
#include <gtest/gtest.h>
#include <cstdlib>

#include "osinfo/osinfo.hpp"
#include "secret/bitwarden.hpp"
#include "secret/command.hpp"
#include "secret/keepassxc.hpp"
#include "secret/pass.hpp"
#include "secret/tool.hpp"
#include "support/recording_runner.hpp"

namespace vessin::secret {
namespace {

core::Context ctx() {
  return core::Context::background();
}

// Quotes and backslashes group characters as in a shell, but variables, globs, pipes and command
// substitutions stay plain text, so $HOME and * arrive unchanged.
TEST(SplitWordsTest, SplitsLikeAShellWithoutExpanding) {
  struct Case {
    const char* Line;
    // Inside double quotes a backslash escapes a quote or another backslash but stays in front of
    // an n; inside single quotes it is always literal. Touching pieces join, so glued'a b'"c"d is
    // the one word "glueda bcd", and a pair of empty quotes still yields an empty word.
    std::vector<std::string> Want;
  } cases[] = {
      {"security find-generic-password -w -s x",
       {"security", "find-generic-password", "-w", "-s", "x"}},
      {"  a \t b\n", {"a", "b"}},
      {"", {}},
      {R"(echo 'two words' "and $HOME" a\ b)", {"echo", "two words", "and $HOME", "a b"}},
      {R"(x "q\"uote\\ \n" 'no\escape')", {"x", R"(q"uote\ \n)", R"(no\escape)"}},
      {"glued'a b'\"c\"d", {"glueda bcd"}},
      {"empty '' \"\"", {"empty", "", ""}},
      {"; | $(rm -rf x) `id` *", {";", "|", "$(rm", "-rf", "x)", "`id`", "*"}},
  };
  for (const Case& c : cases) {
    auto got = SplitWords(c.Line);
    ASSERT_TRUE(got) << c.Line << ": " << got.error().message();
    EXPECT_EQ(*got, c.Want) << c.Line;
  }
  // An unclosed quote or a final backslash is an error. In the third line the escaped quote
  // belongs to the text, so the string is never closed.
  for (const char* bad : {"a 'open", R"(a "open)", R"(a "x\")", R"(trailing\)"}) {
    EXPECT_FALSE(SplitWords(bad)) << bad;
  }
}

TEST(CommandStoreTest, RunsTheWordsWithoutAShell) {
  testing::RecordingRunner runner;
  runner.push({run::ProcessResult{"hunter2\n", "", 0}, ""});
  Command store;
  store.Runner = &runner;
  // The quoted name has to arrive as one argument without its quotes. The account given here shows
  // up nowhere in the arguments.
  auto v = store.Get(ctx(), "security find-generic-password -w -s 'my item'", Options{"acct"});
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, "hunter2");  // the printed line, without its line feed
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(runner.calls()[0].Name, "security");
  EXPECT_EQ(runner.calls()[0].Args,
            (std::vector<std::string>{"find-generic-password", "-w", "-s", "my item"}));
  EXPECT_EQ(runner.calls()[0].Stdin, run::StdinNone);

  // Bad command lines start nothing; a failed run names the program.
  for (const char* bad : {"", "   ", "x 'open"}) {
    EXPECT_FALSE(store.Get(ctx(), bad, Options{})) << bad;
  }
  // Still the one call from above: an empty line, a blank line and an unclosed quote are refused
  // before the runner is used.
  EXPECT_EQ(runner.calls().size(), 1u);
  runner.pushFailure("security", 44, "item not found");
  auto failed = store.Get(ctx(), "security find -s x", Options{});
  ASSERT_FALSE(failed);
  // The first "security" comes from the store and the second from the runner. The arguments are
  // left out of the message.
  EXPECT_EQ(failed.error().message(), "run security: security: exit 44: item not found");
}

// A single line ending is removed, either "\n" or "\r\n". With "v\n\n" one line feed therefore
// stays, and inner ones are untouched.
TEST(CommandStoreTest, OnlyTheFinalLineFeedGoes) {
  struct Case {
    const char* Out;
    const char* Want;
  } cases[] = {{"v", "v"}, {"v\n", "v"}, {"v\r\n", "v"}, {"v\n\n", "v\n"}, {"a\nb\n", "a\nb"}};
  for (const Case& c : cases) {
    testing::RecordingRunner runner;
    runner.push({run::ProcessResult{c.Out, "", 0}, ""});
    Command store;
    store.Runner = &runner;
    EXPECT_EQ(store.Get(ctx(), "p", Options{}).value_or("<failed>"), c.Want) << c.Out;
  }
}

TEST(PassStoreTest, ReadsTheFirstLine) {
  testing::RecordingRunner runner;
  // pass entries hold the password on the first line and free notes below, so everything after the
  // first line feed must be dropped.
  runner.push({run::ProcessResult{"s3cret\nuser: me\nurl: x\n", "", 0}, ""});
  Pass store;
  store.Runner = &runner;
  EXPECT_EQ(store.Get(ctx(), "work/github", Options{}).value_or("<failed>"), "s3cret");
  EXPECT_EQ(runner.commandLines(), std::vector<std::string>{"pass show work/github"});

  // The error repeats the command and tells the user how to unlock the key, since the runner has
  // no terminal to ask on.
  runner.pushFailure("pass", 2, "gpg: decryption failed: No secret key");
  auto failed = store.Get(ctx(), "work/github", Options{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "pass show work/github (if the gpg key is locked, unlock it first: run `pass show "
            "work/github >/dev/null` in a terminal): pass: exit 2: gpg: decryption failed: No "
            "secret key");
  // An option in place of an entry starts nothing.
  EXPECT_FALSE(store.Get(ctx(), "--help", Options{}));
  // One successful and one failed run; the refused "--help" added none.
  EXPECT_EQ(runner.calls().size(), 2u);
}

// The database password is read from an environment variable and passed on as input, because
// arguments can be seen by other users in the process list.
TEST(KeePassXCStoreTest, PasswordOnStdinNeverInArguments) {
  ::setenv(kKeePassXCPasswordVar, "db-pass", 1);
  std::string home = ::getenv("HOME") != nullptr ? ::getenv("HOME") : "";
  // A reference is DATABASE#ENTRY with an optional #ATTRIBUTE, which defaults to Password. In
  // "~/db.kdbx#mail#UserName" the tilde becomes the home directory, "mail" the entry and
  // "UserName" the value of -a.
  struct Case {
    const char* Ref;
    std::vector<std::string> Args;
  } cases[] = {
      {"/k/db.kdbx#Work/GitHub", {"show", "-q", "-a", "Password", "/k/db.kdbx", "Work/GitHub"}},
      {"~/db.kdbx#mail#UserName", {"show", "-q", "-a", "UserName", home + "/db.kdbx", "mail"}},
  };
  for (const Case& c : cases) {
    testing::RecordingRunner runner;
    runner.push({run::ProcessResult{"value\n", "", 0}, ""});
    KeePassXC store;
    store.Runner = &runner;
    EXPECT_EQ(store.Get(ctx(), c.Ref, Options{}).value_or("<failed>"), "value") << c.Ref;
    ASSERT_EQ(runner.calls().size(), 1u);
    const run::Options o = runner.calls()[0];  // calls() hands out a copy
    EXPECT_EQ(o.Name, "keepassxc-cli");
    EXPECT_EQ(o.Args, c.Args);
    EXPECT_EQ(o.Stdin, run::StdinData);
    // The line feed ends the password just as the Enter key would at a prompt.
    EXPECT_EQ(o.Input, "db-pass\n");
    EXPECT_TRUE(o.Env.empty());
  }
  // In turn: no separator, no database, no entry, an empty attribute, and an empty entry before an
  // attribute. The password variable is still set, so the refusal is due to the reference alone.
  for (const char* bad : {"no-entry", "#entry", "db#", "db#entry#", "db##x"}) {
    testing::RecordingRunner runner;
    KeePassXC store;
    store.Runner = &runner;
    auto v = store.Get(ctx(), bad, Options{});
    ASSERT_FALSE(v) << bad;
    EXPECT_NE(v.error().message().find("DATABASE#ENTRY"), std::string::npos);
    EXPECT_TRUE(runner.calls().empty());
  }
  ::unsetenv(kKeePassXCPasswordVar);
}

TEST(BitwardenStoreTest, GetsThePassword) {
  testing::RecordingRunner runner;
  runner.push({run::ProcessResult{"pw", "", 0}, ""});
  Bitwarden store;
  store.Runner = &runner;
  EXPECT_EQ(store.Get(ctx(), "GitHub work", Options{}).value_or("<failed>"), "pw");
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(runner.calls()[0].Args,
            (std::vector<std::string>{"get", "password", "--nointeraction", "GitHub work"}));
}

// Bitwarden has an install block on macOS but none on Debian or Ubuntu, and the command store has
// none there because its program is chosen by the user.
TEST(ToolStoresTest, InstallBlocksPerFamily) {
  auto os = [](const char* family) { return osinfo::OS{family, "", "", "amd64"}; };
  for (const char* family : {"debian", "ubuntu"}) {
    EXPECT_EQ(Pass().BootstrapInstall(os(family)).Apt->Packages, std::vector<std::string>{"pass"});
    EXPECT_EQ(KeePassXC().BootstrapInstall(os(family)).Apt->Packages,
              std::vector<std::string>{"keepassxc"});
    EXPECT_TRUE(Bitwarden().BootstrapInstall(os(family)).IsEmpty());
    EXPECT_TRUE(Command().BootstrapInstall(os(family)).IsEmpty());
  }
  EXPECT_EQ(Pass().BootstrapInstall(os("darwin")).Brew->Packages, std::vector<std::string>{"pass"});
  // KeePassXC is a cask on macOS, while pass and the Bitwarden tool are ordinary packages.
  EXPECT_EQ(KeePassXC().BootstrapInstall(os("darwin")).Brew->Cask,
            std::vector<std::string>{"keepassxc"});
  EXPECT_EQ(Bitwarden().BootstrapInstall(os("darwin")).Brew->Packages,
            std::vector<std::string>{"bitwarden-cli"});
  EXPECT_TRUE(Pass().BootstrapInstall(os("fedora")).IsEmpty());
}

}  // namespace
}  // namespace vessin::secret
