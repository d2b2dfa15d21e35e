// Input built to hurt: each case must end in one clear error line (or, where
// the input is harmless, in a normal run) with nothing written and nothing
// lost.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/workstation.hpp"
#include "support/archive_builder.hpp"
#include "support/http_server.hpp"

namespace vessin::e2e {
namespace {

using testing::HttpResponse;

std::string lastLine(const std::string& s) {
  // Trailing newlines go first, so "a\nb\n" gives "b" and not an empty line.
  std::string t = s;
  while (!t.empty() && t.back() == '\n')
    t.pop_back();
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// A ustar header block for one entry (size in base-256 when it does not fit
// the octal field).
std::string tarHeader(const std::string& name, char type, std::uint64_t size) {
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  h.replace(100, 7, "0000755");
  h.replace(108, 7, "0000000");
  h.replace(116, 7, "0000000");
  // Eleven octal digits hold 33 bits, so sizes up to 8589934591 fit. Larger ones set the top bit
  // of the first byte and store the number big-endian at the end of the field: 10 GiB is
  // 0x280000000, which puts 0x02 in h[131] and 0x80 in h[132].
  if (size < (std::uint64_t{1} << 33)) {
    char octal[13];
    std::snprintf(octal, sizeof octal, "%011llo", static_cast<unsigned long long>(size));
    h.replace(124, 11, octal);
  } else {
    h[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; i++)
      h[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
  }
  h.replace(136, 11, "00000000000");
  h[156] = type;
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(263, 2, "00");
  // The checksum is defined over the header with its own field filled with spaces, so this must
  // come after all other fields are set. The sum is at most 512 * 255 = 130560 and fits six octal
  // digits; a NUL follows and the eighth byte remains a space.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h)
    sum += c;
  char check[8];
  std::snprintf(check, sizeof check, "%06o", sum);
  h.replace(148, 7, std::string(check, 6) + '\0');
  return h;
}

// A gzip stream of many members: a small download that inflates to much more.
std::string repeatedMembers(const std::string& first, const std::string& block, int times) {
  // Gzip members may simply follow each other and inflate to their joined contents, so the block
  // is compressed once and its bytes repeated.
  std::string out = testing::gzipBytes(first);
  std::string member = testing::gzipBytes(block);
  for (int i = 0; i < times; i++)
    out += member;
  return out;
}

// The state's file records without their times (every run refreshes those).
nlohmann::json records(nlohmann::json doc) {
  // doc is a copy, so the caller keeps the times.
  for (auto& [dst, entry] : doc["files"].items())
    entry.erase("applied_at");
  return doc["files"];
}

// The repository and the state lie beside the home directory, not in it, so comparing trees of the
// home shows just what a run did to destinations.
class Hostile : public ::testing::Test {
 public:
  Sandbox Sb;
  testing::HttpServer Server;
  std::string repo() const { return Sb.root() + "/repo"; }
  std::string home(const std::string& rel) const { return Sb.home() + "/" + rel; }

  void w(const std::string& rel, const std::string& text) {
    Sb.writeFile(repo() + "/" + rel, text);
  }

  // A machine named after the case whose profile holds the harmless base
  // application and the case's own.
  void machine(const std::string& name, const std::string& app) {
    // machine("huge", "huge") gives the profile "applications: [base, huge]"; an empty app gives
    // "[base]".
    w("machines/" + name + ".yaml", "profile: " + name + "\n");
    w("profiles/" + name + ".yaml",
      "applications: [base" + (app.empty() ? "" : ", " + app) + "]\n");
  }

  void SetUp() override {
    ASSERT_EQ(Sb.runProgram({"git", "init", "-q", "-b", "main", repo()}).Status, 0);
    Sb.writeFile("config/vessin/config.yaml", "repo:\n    path: " + repo() + "\nmachine: box\n");
    w("apps/base/app.yaml",
      "configs:\n    - strategy: copy\n      src: f\n      dst: ~/base.txt\n");
    w("apps/base/f", "base\n");
    machine("box", "");
    // This first run has to succeed: it puts the base file in place and records it, so the cases
    // have a home and a state that could be damaged.
    RunResult r = Sb.run({"apply", "--no-pull", "--configs-only"});
    ASSERT_EQ(r.Status, 0) << r.Err;
  }
};

struct Case {
  std::string Name;
  // Prepares the hostile input; returns false (with the reason in skip)
  // when this host cannot build it.
  std::function<bool(Hostile&, std::string& skip)> Prepare;
  std::vector<std::string> Args;  // after "vessin"
  std::string Error;              // a part of the last stderr line; empty = success
  // Runs after the command and before the checks, and also when Prepare returned false, so it must
  // cope with a half-made setup.
  std::function<void(Hostile&)> Undo = nullptr;
};

// All cases share one sandbox and run in order, and what they write to the repository stays there.
// Separate machine names keep the application of one case out of the profile of the next.
TEST_F(Hostile, EachInputEndsInOneClearErrorAndChangesNothing) {
  auto apply = [](const std::string& m) {
    return std::vector<std::string>{"apply", "--no-pull", "--configs-only", "--machine", m};
  };
  const std::string stalePath = Sb.statePath();
  std::vector<Case> cases{
      {"symlink loops in apps",
       [](Hostile& h, std::string&) {
         // No profile names these links, so the run is expected to succeed. apps/loop leads back
         // to apps itself, and a and b point at each other. They stay in place for the later
         // cases.
         h.machine("loops", "");
         ::symlink(".", (h.repo() + "/apps/loop").c_str());
         ::mkdir((h.repo() + "/apps/ring").c_str(), 0755);
         ::symlink("b", (h.repo() + "/apps/ring/a").c_str());
         ::symlink("a", (h.repo() + "/apps/ring/b").c_str());
         return true;
       },
       apply("loops"), ""},
      {"100 MB app.yaml",
       [](Hostile& h, std::string&) {
         h.machine("huge", "huge");
         // The expected message holds the exact size. These two lines are 16 bytes and each added
         // line is 12, so 8738132 of them end at exactly 104857600; another line length could
         // overshoot and change the number.
         std::string body = "vars:\n    junk:\n";
         body.reserve(100u << 20);
         while (body.size() < (100u << 20))
           body += "        - x\n";
         h.w("apps/huge/app.yaml", body);
         return true;
       },
       apply("huge"), "app.yaml: file too large (104857600 bytes; at most 8 MiB)"},
      {"billion laughs",
       [](Hostile& h, std::string&) {
         h.machine("laughs", "laughs");
         // Each level lists the one before it nine times, so l9 would expand to 9^10 = 3486784401
         // strings from a document of ten short lists.
         std::string doc = "vars:\n    l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
         for (int i = 1; i < 10; i++) {
           std::string prev = "*l" + std::to_string(i - 1);
           doc += "    l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
           for (int j = 0; j < 9; j++)
             doc += (j ? ", " : "") + prev;
           doc += "]\n";
         }
         h.w("apps/laughs/app.yaml", doc);
         return true;
       },
       apply("laughs"), "excessive aliasing"},
      {"template recursing through template",
       [](Hostile& h, std::string&) {
         h.machine("recursion", "recursion");
         h.w("apps/recursion/app.yaml",
             "configs:\n    - strategy: template\n      src: t\n      dst: ~/recursion.txt\n");
         // The template calls itself without a condition, so only a limit in the renderer can end
         // it. The expected text names the node and leaves the cause open.
         h.w("apps/recursion/t",
             "{{ define \"r\" }}x{{ template \"r\" . }}{{ end }}"
             "{{ template \"r\" . }}");
         return true;
       },
       apply("recursion"), "config node \"config:recursion[0]\": "},
      {"archive with more entries than allowed",
       [](Hostile& h, std::string&) {
         h.machine("entries", "entries");
         // Directory entries of size 0 need no data blocks, so the archive is headers only. One
         // first block and 1000 repeats of 1000 entries make 1001000, just over the limit.
         std::string block;
         for (int i = 0; i < 1000; i++)
           block += tarHeader("pkg/d/", '5', 0);
         h.Server.route("/entries.tar.gz", HttpResponse::ok(repeatedMembers(block, block, 1000)));
         h.w("apps/entries/app.yaml",
             "configs:\n    - strategy: unarchive\n      url: " + h.Server.url("/entries.tar.gz") +
                 "\n      dst: ~/entries\n");
         return true;
       },
       apply("entries"), "archive has more than 1000000 entries"},
      {"archive member of 10 GB",
       [](Hostile& h, std::string&) {
         h.machine("bomb", "bomb");
         // One compressed MiB of zeros is repeated 1100 times, so the served body stays small
         // while the contents pass 1024 MiB.
         std::string zeros(1 << 20, '\0');
         // Data for 1.1 GiB follows the header: more than the limit either way.
         h.Server.route("/bomb.tar.gz",
                        HttpResponse::ok(repeatedMembers(
                            tarHeader("pkg/zeros", '0', std::uint64_t{10} << 30), zeros, 1100)));
         h.w("apps/bomb/app.yaml", "configs:\n    - strategy: unarchive\n      url: " +
                                       h.Server.url("/bomb.tar.gz") + "\n      dst: ~/bomb\n");
         return true;
       },
       apply("bomb"), "extracted files exceed limit (1024 MiB)"},
      {"download of 256 MiB and one byte",
       [](Hostile& h, std::string&) {
         h.machine("big", "big");
         h.Server.route("/big.bin",
                        HttpResponse::generated((std::uint64_t{256} << 20) + 1,
                                                [](std::uint64_t, char* out, std::size_t n) {
                                                  std::fill(out, out + n, 'b');
                                                }));
         h.w("apps/big/app.yaml", "configs:\n    - strategy: download\n      url: " +
                                      h.Server.url("/big.bin") + "\n      dst: ~/big.bin\n");
         return true;
       },
       apply("big"), "body exceeds limit (256 MiB)"},
      {"state file that is a directory",
       [stalePath](Hostile& h, std::string&) {
         // The real state is moved aside and must be back before the loop compares it. Undo can
         // remove the directory only while it is empty.
         h.machine("statedir", "");
         ::rename(stalePath.c_str(), (stalePath + ".saved").c_str());
         return ::mkdir(stalePath.c_str(), 0755) == 0;
       },
       apply("statedir"), stalePath,
       [stalePath](Hostile&) {
         ::rmdir(stalePath.c_str());
         ::rename((stalePath + ".saved").c_str(), stalePath.c_str());
       }},
      {"destination under a read-only directory",
       [](Hostile& h, std::string& skip) {
         h.machine("readonly", "readonly");
         h.w("apps/readonly/app.yaml",
             "configs:\n    - strategy: copy\n      src: f\n      dst: ~/ro/file\n");
         h.w("apps/readonly/f", "new\n");
         // The file must be written before its directory loses write permission. Its content
         // differs from the source, so a run that replaced it would show up in the home
         // comparison.
         h.Sb.writeFile(h.home("ro/file"), "mine\n");
         ::chmod(h.home("ro").c_str(), 0555);
         // Permission bits do not stop root; the immutable attribute does.
         if (::geteuid() == 0 && h.Sb.runProgram({"chattr", "+i", h.home("ro")}).Status != 0) {
           skip = "running as root and chattr +i is not available here";
           return false;
         }
         return true;
       },
       apply("readonly"), "config node \"config:readonly[0]\": ",
       [](Hostile& h) {
         // An immutable directory could not be removed with the sandbox, even by root. Without the
         // attribute this call changes nothing, and its status is ignored.
         h.Sb.runProgram({"chattr", "-i", h.home("ro")});
       }},
      {"repository path that is a file",
       [](Hostile& h, std::string&) {
         h.Sb.writeFile("not-a-repo", "just a file\n");
         // A second config file, chosen with --config, leaves the default one intact.
         h.Sb.writeFile("config/vessin/other.yaml",
                        "repo:\n    path: " + h.Sb.root() + "/not-a-repo\nmachine: box\n");
         return true;
       },
       {"apply", "--no-pull", "--configs-only", "--config",
        Sb.root() + "/config/vessin/other.yaml"},
       "not-a-repo"},
  };

  for (Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Read before Prepare, which may move the state file away. The home is recorded after Prepare
    // instead, because a case may put its own files there.
    std::string stateBefore = Sb.readFile(Sb.statePath());
    std::string skip;
    if (!c.Prepare(*this, skip)) {
      std::cout << "[ skipped  ] " << c.Name << ": " << skip << "\n";
      if (c.Undo) c.Undo(*this);
      continue;
    }
    auto homeBefore = treeOf(Sb.home());
    RunResult r = Sb.run(c.Args);
    if (c.Undo) c.Undo(*this);
    if (c.Error.empty()) {
      EXPECT_EQ(r.Status, 0) << r.Err;
    } else {
      EXPECT_EQ(r.Status, 1) << r.Err;
      std::string line = lastLine(r.Err);
      // rfind with position 0 matches only at the start, so this checks the prefix of the line.
      EXPECT_EQ(line.rfind("vessin: ", 0), 0u) << r.Err;
      EXPECT_NE(line.find(c.Error), std::string::npos) << line;
    }
    EXPECT_TRUE(treeOf(Sb.home()) == homeBefore) << "home changed";
    // With exceptions off, broken JSON gives a discarded value, and the assertion then ends the
    // whole test, remaining cases included.
    auto after = nlohmann::json::parse(Sb.readFile(Sb.statePath()), nullptr, false);
    ASSERT_FALSE(after.is_discarded());
    EXPECT_EQ(records(after), records(nlohmann::json::parse(stateBefore))) << "state lost files";
  }
}

}  // namespace
}  // namespace vessin::e2e
