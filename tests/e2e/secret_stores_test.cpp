// The secret stores beyond the environment and 1Password, through the
// binary: a command provider, a real pass store on a throw-away gpg key, a
// real KeePassXC database, a Bitwarden stand-in (its tool needs a server),
// and files kept encrypted with age in the repository.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/repo_world.hpp"

namespace vessin::e2e {
namespace {

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// One application "app" whose template writes ~/out from the secret
// reference (the YAML of the "secret" map's entries).
std::string secretApp(const std::string& name, const std::string& secret) {
  return "name: " + name + "\nvars:\n    token:\n        secret:\n" + secret +
         "configs:\n    - strategy: template\n      src: t.tmpl\n      dst: ~/" + name + "\n";
}

std::vector<std::string> apply() {
  return {"apply", "--configs-only", "--no-pull"};
}

// The same reference in two applications, used by both templates, is fetched
// once per run; the value reaches the files and nothing else.
TEST(SecretStores, CommandProviderRunsOncePerRunWithoutAShell) {
  const std::string ref =
      "            provider: command\n            ref: \"vault-print --item 'work token'\"\n";
  RepoWorld w({{"profiles/work.yaml", "applications: [a, b]\n"},
               {"apps/a/app.yaml", secretApp("a", ref)},
               {"apps/a/t.tmpl", "a={{ resolve .token }}\n"},
               {"apps/b/app.yaml", secretApp("b", ref)},
               {"apps/b/t.tmpl", "b={{ resolve .token }}\n"}});
  const std::string log = w.Sb.root() + "/fetch.log";
  const std::string secret = "cmd-S3CRET-6d1";
  w.Sb.addFake("vault-print", "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$#\" \"$1\" \"$2\" >> " + log +
                                  "\necho " + secret + "\n");

  RunResult r = w.Sb.run(apply());
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(w.Sb.readFile(w.Sb.home() + "/a"), "a=" + secret + "\n");
  EXPECT_EQ(w.Sb.readFile(w.Sb.home() + "/b"), "b=" + secret + "\n");
  EXPECT_EQ(modeOf(w.Sb.home() + "/a"), 0600);
  // Two words, the quoted one whole: no shell split it again.
  EXPECT_EQ(w.Sb.readFile(log), "2|--item|work token\n");
  EXPECT_FALSE(has(r.Err, secret)) << r.Err;
  EXPECT_FALSE(has(w.Sb.readFile(w.Sb.statePath()), secret));

  // The next run fetches again, once; a verbose log keeps the value out too.
  ASSERT_EQ(w.Sb.run({"apply", "--verbose", "--configs-only", "--no-pull"}).Status, 0);
  EXPECT_EQ(w.Sb.readFile(log), "2|--item|work token\n2|--item|work token\n");
  r = w.Sb.run({"apply", "--verbose", "--configs-only", "--no-pull"});
  EXPECT_FALSE(has(r.Err, secret)) << r.Err;

  // A program that fails stops the run before anything is written.
  w.Sb.writeFile(w.Repo + "/apps/a/app.yaml",
                 secretApp("a", "            provider: command\n            ref: no-such-tool\n"));
  std::remove((w.Sb.home() + "/a").c_str());
  r = w.Sb.run(apply());
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(has(r.Err,
                  "vessin: secrets preflight: provider \"command\" ref no-such-tool: run "
                  "no-such-tool: no-such-tool: exec: \"no-such-tool\": executable file not "
                  "found in $PATH"))
      << r.Err;
  EXPECT_FALSE(w.Sb.exists(w.Sb.home() + "/a"));
}

TEST(SecretStores, PassWithARealGpgKey) {
  RepoWorld w({{"profiles/work.yaml", "applications: [gh]\n"},
               {"apps/gh/app.yaml",
                secretApp("gh", "            provider: pass\n            ref: work/github\n")},
               {"apps/gh/t.tmpl", "token={{ resolve .token }}\n"}});
  const std::string gnupg = w.Sb.root() + "/gnupg";
  ASSERT_EQ(::mkdir(gnupg.c_str(), 0700), 0);
  w.Sb.setEnv("GNUPGHOME", gnupg);
  w.Sb.setEnv("PASSWORD_STORE_DIR", w.Sb.root() + "/password-store");
  w.run({"gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", "", "--quick-gen-key",
         "vessin e2e <e2e@example.invalid>", "default", "default", "never"});
  w.run({"pass", "init", "e2e@example.invalid"});
  ASSERT_EQ(
      w.Sb.runProgram({"pass", "insert", "-m", "work/github"}, "gh-PASS-981\nuser: me\n").Status,
      0);

  RunResult r = w.Sb.run(apply());
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(w.Sb.readFile(w.Sb.home() + "/gh"), "token=gh-PASS-981\n");
  EXPECT_FALSE(has(r.Err, "gh-PASS-981"));

  // An entry the store lacks fails in the preflight, with the unlock hint.
  w.Sb.writeFile(w.Repo + "/apps/gh/app.yaml",
                 secretApp("gh", "            provider: pass\n            ref: work/none\n"));
  r = w.Sb.run(apply());
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(has(r.Err,
                  "vessin: secrets preflight: provider \"pass\" ref work/none: pass show "
                  "work/none (if the gpg key is locked, unlock it first: run `pass show "
                  "work/none >/dev/null` in a terminal): pass: exit 1: Error: work/none is "
                  "not in the password store."))
      << r.Err;
  w.Sb.runProgram({"gpgconf", "--kill", "gpg-agent"});
}

TEST(SecretStores, KeePassXCWithARealDatabase) {
  RepoWorld w({{"profiles/work.yaml", "applications: [kp]\n"},
               {"apps/kp/app.yaml", secretApp("kp",
                                              "            provider: keepassxc\n            ref: "
                                              "\"~/vault.kdbx#GitHub\"\n")},
               {"apps/kp/t.tmpl", "pw={{ resolve .token }}\n"}});
  const std::string db = w.Sb.home() + "/vault.kdbx";
  const std::string dbPassword = "db-PASSWORD-77";
  ASSERT_EQ(w.Sb.runProgram({"keepassxc-cli", "db-create", "-p", db},
                            dbPassword + "\n" + dbPassword + "\n")
                .Status,
            0);
  ASSERT_EQ(w.Sb.runProgram({"keepassxc-cli", "add", "-q", "-u", "me", "-p", db, "GitHub"},
                            dbPassword + "\nkp-ENTRY-5150\nkp-ENTRY-5150\n")
                .Status,
            0);

  // Locked: the password variable is not set.
  w.Sb.setEnv("VESSIN_KEEPASSXC_PASSWORD", std::nullopt);
  RunResult r = w.Sb.run(apply());
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err.substr(r.Err.rfind("vessin: ")),
            "vessin: secrets preflight: provider \"keepassxc\": keepassxc: the database is locked; "
            "unlock it for this shell: run `read -rs VESSIN_KEEPASSXC_PASSWORD && export "
            "VESSIN_KEEPASSXC_PASSWORD`\n");
  EXPECT_FALSE(w.Sb.exists(w.Sb.home() + "/kp"));

  w.Sb.setEnv("VESSIN_KEEPASSXC_PASSWORD", dbPassword);
  // A process listing taken while keepassxc-cli runs would show its
  // arguments: the database password is never among them.
  const std::string argvLog = w.Sb.root() + "/argv.log";
  w.Sb.addFake("keepassxc-cli",
               "#!/bin/sh\necho \"$@\" >> " + argvLog + "\nexec /usr/bin/keepassxc-cli \"$@\"\n");
  r = w.Sb.run(apply());
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(w.Sb.readFile(w.Sb.home() + "/kp"), "pw=kp-ENTRY-5150\n");
  EXPECT_EQ(w.Sb.readFile(argvLog), "show -q -a Password " + db + " GitHub\n");
  EXPECT_FALSE(has(r.Err, "kp-ENTRY-5150"));

  // A wrong password fails the preflight.
  w.Sb.setEnv("VESSIN_KEEPASSXC_PASSWORD", "not-the-PASSWORD-x9");
  r = w.Sb.run(apply());
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(has(r.Err,
                  "secrets preflight: provider \"keepassxc\" ref ~/vault.kdbx#GitHub: "
                  "keepassxc-cli show ~/vault.kdbx#GitHub: keepassxc-cli: exit 1"))
      << r.Err;
  EXPECT_FALSE(has(r.Err, "not-the-PASSWORD-x9"));
}

TEST(SecretStores, BitwardenStandIn) {
  RepoWorld w({{"profiles/work.yaml", "applications: [bwapp]\n"},
               {"apps/bwapp/app.yaml",
                secretApp("bwapp", "            provider: bitwarden\n            ref: GitHub\n")},
               {"apps/bwapp/t.tmpl", "pw={{ resolve .token }}\n"}});
  const std::string out = w.Sb.home() + "/bwapp";
  // No bw at all.
  RunResult r = w.Sb.run(apply());
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(has(r.Err,
                  "vessin: secrets preflight: provider \"bitwarden\": bitwarden: bw not "
                  "found on PATH; install the Bitwarden CLI (npm install -g "
                  "@bitwarden/cli)\n"))
      << r.Err;

  const std::string log = w.Sb.root() + "/bw.log";
  w.Sb.writeFile("bw-status", "locked");
  w.Sb.addFake("bw",
               "#!/bin/sh\necho \"$*\" >> " + log +
                   "\ncase \"$1\" in\n  status) printf '{\"serverUrl\":null,\"status\":\"%s\"}' "
                   "\"$(cat " +
                   w.Sb.root() + "/bw-status)\" ;;\n  get) printf 'bw-PW-55' ;;\nesac\n");
  struct Case {
    const char* Status;
    const char* Want;
  } refused[] = {
      {"locked",
       "vessin: secrets preflight: provider \"bitwarden\": bitwarden: the vault is locked; run "
       "`export BW_SESSION=\"$(bw unlock --raw)\"`\n"},
      {"unauthenticated",
       "vessin: secrets preflight: provider \"bitwarden\": bitwarden: not logged in; run `bw "
       "login`, then `export BW_SESSION=\"$(bw unlock --raw)\"`\n"},
  };
  for (const Case& c : refused) {
    w.Sb.writeFile("bw-status", c.Status);
    r = w.Sb.run(apply());
    EXPECT_EQ(r.Status, 1);
    EXPECT_TRUE(has(r.Err, c.Want)) << r.Err;
    EXPECT_FALSE(w.Sb.exists(out));
  }
  EXPECT_FALSE(has(w.Sb.readFile(log), "get")) << "fetched from a locked vault";

  w.Sb.writeFile("bw-status", "unlocked");
  std::remove(log.c_str());
  r = w.Sb.run(apply());
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(w.Sb.readFile(out), "pw=bw-PW-55\n");
  EXPECT_EQ(w.Sb.readFile(log), "status --nointeraction\nget password --nointeraction GitHub\n");
}

// An age-encrypted file in the repository: applied with the identity named
// in the user configuration, clean in status without it, refused with a
// wrong one, redacted in diffs, and adopted and edited through the same tool.
class AgeFiles : public ::testing::Test {
 public:
  RepoWorld W{{"profiles/work.yaml", "applications: [ssh]\n"},
              {"apps/ssh/app.yaml",
               "name: ssh\nconfigs:\n    - strategy: copy\n      src: files/id_work.age\n"
               "      dst: ~/.ssh/id_work\n      decrypt: age\n"}};
  std::string Key = W.Sb.configHome() + "/vessin/key.txt";
  std::string Sealed = W.Repo + "/apps/ssh/files/id_work.age";
  std::string Dst = W.Sb.home() + "/.ssh/id_work";
  std::string Plain =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAA-e2e\n"
      "-----END OPENSSH PRIVATE KEY-----\n";

  void SetUp() override {
    W.run({"age-keygen", "-o", Key});
    // Relative to the configuration file's directory.
    W.Sb.writeFile("config/vessin/config.yaml",
                   "repo:\n    path: " + W.Repo + "\nmachine: box\nage_identity: key.txt\n");
    seal(Plain);
  }
  // Encrypts text into the repository's file for the identity's recipient.
  void seal(const std::string& text) {
    std::string recipient = W.run({"age-keygen", "-y", Key});
    recipient.pop_back();
    std::filesystem::create_directories(std::filesystem::path(Sealed).parent_path());
    RunResult r = W.Sb.runProgram({"age", "-r", recipient, "-o", Sealed}, text);
    ASSERT_EQ(r.Status, 0) << r.Err;
  }
  std::string unseal(const std::string& path) {
    return W.Sb.runProgram({"age", "-d", "-i", Key, path}).Out;
  }
  std::string sha256(const std::string& text) {
    W.Sb.writeFile("hash-input", text);
    std::string out = W.run({"sha256sum", W.Sb.root() + "/hash-input"});
    return out.substr(0, 64);
  }
};

TEST_F(AgeFiles, AppliedCleanWithoutTheKeyAndAWrongKeyRefused) {
  RunResult r = W.Sb.run(apply());
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(W.Sb.readFile(Dst), Plain);
  EXPECT_EQ(modeOf(Dst), 0600);
  EXPECT_EQ(modeOf(W.Sb.home() + "/.ssh"), 0700);
  std::string state = W.Sb.readFile(W.Sb.statePath());
  EXPECT_TRUE(has(state, sha256(Plain))) << state;
  EXPECT_FALSE(has(state, "b3BlbnNzaC1rZXktdjEAAAA-e2e"));
  EXPECT_FALSE(has(r.Err, "b3BlbnNzaC1rZXktdjEAAAA-e2e")) << r.Err;

  // status reads the disk and the state only: no key needed.
  ASSERT_EQ(std::rename(Key.c_str(), (Key + ".away").c_str()), 0);
  r = W.Sb.run({"status"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(has(r.Out, "summary  1 tracked  1 ok")) << r.Out;
  r = W.Sb.run(apply());
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(has(r.Err, "decrypt " + Sealed + ": age identity " + Key + ": ")) << r.Err;

  // Another key: one error naming the file, and nothing written.
  ASSERT_EQ(std::rename((Key + ".away").c_str(), Key.c_str()), 0);
  seal(Plain + "# rotated\n");
  W.run({"age-keygen", "-o", Key + ".wrong"});
  W.Sb.writeFile(Key, W.Sb.readFile(Key + ".wrong"), 0600);
  r = W.Sb.run(apply());
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(has(r.Err, "config node \"config:ssh[0]\": decrypt " + Sealed + " with identity " +
                             Key + ": no identity matched any of the recipients\n"))
      << r.Err;
  EXPECT_EQ(W.Sb.readFile(Dst), Plain);

  // Without an identity in the user configuration.
  W.Sb.writeFile("config/vessin/config.yaml", "repo:\n    path: " + W.Repo + "\nmachine: box\n");
  r = W.Sb.run(apply());
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(has(r.Err, "decrypt " + Sealed + ": no age_identity in the user configuration"))
      << r.Err;
  EXPECT_EQ(W.Sb.readFile(Dst), Plain);
}

TEST_F(AgeFiles, DiffRedactsUnlessAsked) {
  ASSERT_EQ(W.Sb.run(apply()).Status, 0);
  // The key's middle line changes: neither the old nor the new one shows.
  seal(
      "-----BEGIN OPENSSH PRIVATE KEY-----\nrotated-LINE-3344\n"
      "-----END OPENSSH PRIVATE KEY-----\n");
  RunResult r = W.Sb.run({"diff", "--no-pager"});
  EXPECT_TRUE(has(r.Out, "<secret redacted>")) << r.Out;
  EXPECT_FALSE(has(r.Out, "rotated-LINE-3344")) << r.Out;
  EXPECT_FALSE(has(r.Out, "b3BlbnNzaC1rZXktdjEAAAA-e2e")) << r.Out;
  r = W.Sb.run({"diff", "--no-pager", "--show-secrets"});
  EXPECT_TRUE(has(r.Out, "+rotated-LINE-3344")) << r.Out;
  EXPECT_TRUE(has(r.Out, "-b3BlbnNzaC1rZXktdjEAAAA-e2e")) << r.Out;
  EXPECT_EQ(W.Sb.readFile(Dst), Plain);  // a diff writes nothing
}

TEST_F(AgeFiles, AdoptEncryptAndEdit) {
  const std::string mine = W.Sb.home() + "/.ssh/id_personal";
  const std::string personal = "-----BEGIN OPENSSH PRIVATE KEY-----\npersonal-KEY-77\n";
  W.Sb.writeFile(mine, personal, 0600);
  RunResult r = W.Sb.run({"adopt", mine, "--encrypt", "--no-push"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  const std::string stored = W.Repo + "/apps/id_personal/files/id_personal.age";
  EXPECT_FALSE(has(W.Sb.readFile(stored), "personal-KEY-77"));
  EXPECT_EQ(unseal(stored), personal);
  EXPECT_TRUE(has(W.Sb.readFile(W.Repo + "/apps/id_personal/app.yaml"), "decrypt: age"));
  EXPECT_FALSE(has(W.git({"log", "-p"}), "personal-KEY-77"));
  r = W.Sb.run({"status"});
  EXPECT_TRUE(has(r.Out, "summary  1 tracked  1 ok")) << r.Out;

  // Gone from HOME: apply brings it back from the ciphertext.
  std::remove(mine.c_str());
  ASSERT_EQ(W.Sb.run(apply()).Status, 0);
  EXPECT_EQ(W.Sb.readFile(mine), personal);
  EXPECT_EQ(modeOf(mine), 0600);

  // The editor gets the plaintext in a private file, removed afterwards.
  const std::string seen = W.Sb.root() + "/edited-path";
  W.Sb.addFake("fake-editor", "#!/bin/sh\necho \"$1\" > " + seen +
                                  "\nls -ld \"$(dirname \"$1\")\" >> " + seen +
                                  "\necho edited-LINE-12 >> \"$1\"\n");
  W.Sb.setEnv("VISUAL", "fake-editor");
  r = W.Sb.run({"edit", mine, "--no-push"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(unseal(stored), personal + "edited-LINE-12\n");
  EXPECT_EQ(W.Sb.readFile(mine), personal + "edited-LINE-12\n");
  EXPECT_FALSE(has(W.git({"log", "-p"}), "edited-LINE-12"));
  std::string editedPath = W.Sb.readFile(seen);
  editedPath = editedPath.substr(0, editedPath.find('\n'));
  EXPECT_TRUE(has(W.Sb.readFile(seen), "drwx------")) << W.Sb.readFile(seen);
  EXPECT_FALSE(W.Sb.exists(editedPath));
  EXPECT_FALSE(has(editedPath, W.Repo));
}

}  // namespace
}  // namespace vessin::e2e
