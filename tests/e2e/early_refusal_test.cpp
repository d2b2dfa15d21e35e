/*
 * Runs plan and apply on repositories with a single mistake each, in a file or on the command
 * line, and checks that both refuse with a specific message before a tool is called or the home
 * directory changes. A table of rows feeds one parameterised test, which writes a working
 * repository, lays the row's files over it and runs both commands in the same sandbox. A separate
 * test puts two problems into one repository and compares the complete error text.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <utility>
#include <vector>

#include "e2e/harness.hpp"

namespace vessin::e2e {
namespace {

// One mistake in an otherwise working repository: the files it replaces or
// adds, the command line, and the text the refusal must contain.
struct Mistake {
  // Doubles as the suffix of the generated test name, so it must be unique in the table and hold
  // only characters gtest accepts there.
  const char* Name;
  std::vector<std::pair<std::string, std::string>> Files;
  std::vector<std::string> Args;
  std::string Expected;  // "~" stands for the sandbox's home
};

// Two applications that both use this document collide on ~/.a, which the last test relies on for
// a and b.
const std::string kCopyA = "configs:\n    - strategy: copy\n      src: f\n      dst: ~/.a\n";

// Expected is matched as a substring, so a row may stop where the message goes on, as "is a" and
// "not found under" do. A row that needs a second application also replaces the profile or adds a
// depends_on, because the base profile lists only a.
std::vector<Mistake> mistakes() {
  return {
      {"DuplicateDestination",
       {{"apps/b/app.yaml", "configs:\n    - strategy: copy\n      src: f\n      dst: ~/.a\n"},
        {"profiles/work.yaml", "applications: [a, b]\n"}},
       {},
       "destination ~/.a is written by both application \"a\" configs[0] and application \"b\" "
       "configs[0]"},
      {"RelativeDestination",
       {{"apps/a/app.yaml", "configs:\n    - strategy: copy\n      src: f\n      dst: curlrc\n"}},
       {},
       "application \"a\": configs[0]: dst \"curlrc\" is relative"},
      {"RelativeRenderedDestination",
       {{"apps/a/app.yaml",
         "vars:\n    hosts:\n        one: {}\n"
         "configs:\n    - strategy: copy\n      src: f\n      dst: \"{{ .h }}.conf\"\n"
         "      for_each:\n          var: hosts\n          key_as: h\n          value_as: v\n"}},
       {},
       "application \"a\": configs[0][one]: dst \"one.conf\" is relative"},
      {"UnknownExclude",
       {{"profiles/work.yaml", "extends: base\nexcludes: [nosuch]\napplications: [a]\n"},
        {"profiles/base.yaml", "applications: [a]\n"}},
       {},
       "work.yaml: excludes \"nosuch\": application \"nosuch\": not found under"},
      {"ForEachVarMissing",
       {{"apps/a/app.yaml",
         "configs:\n    - strategy: copy\n      src: f\n      dst: \"~/{{ .h }}\"\n"
         "      for_each:\n          var: hosts\n          key_as: h\n          value_as: v\n"}},
       {},
       "application \"a\": configs[0]: for_each.var \"hosts\" names no variable"},
      {"ForEachVarNotMapping",
       {{"apps/a/app.yaml",
         "vars:\n    hosts: [one, two]\n"
         "configs:\n    - strategy: copy\n      src: f\n      dst: \"~/{{ .h }}\"\n"
         "      for_each:\n          var: hosts\n          key_as: h\n          value_as: v\n"}},
       {},
       "application \"a\": configs[0]: for_each.var \"hosts\" is a"},
      {"DependencyCycle",
       {{"apps/a/app.yaml", "depends_on: [b]\n" + kCopyA},
        {"apps/b/app.yaml", "depends_on: [c]\n"},
        {"apps/c/app.yaml", "depends_on: [a]\n"}},
       {},
       "depends_on cycle: a -> b -> c -> a"},
      {"PositionalArgument", {}, {"htop"}, "accepts 0 arg(s), received 1\nusage: vessin "},
  };
}

// gtest finds this overload through the parameter's namespace; without it a failing row would be
// printed as raw bytes.
void PrintTo(const Mistake& m, std::ostream* os) {
  *os << m.Name;
}

// The names below a directory, recursively; "" when it does not exist.
std::string listTree(const std::string& dir) {
  std::string out;
  DIR* d = opendir(dir.c_str());
  // Plain files end up here too, since opendir fails on them; that is what stops the recursion.
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Only paths are collected, in readdir order, so a comparison notices files added, removed or
    // renamed but not changed contents.
    out += dir + "/" + name + "\n" + listTree(dir + "/" + name);
  }
  closedir(d);
  return out;
}

class EarlyRefusal : public ::testing::TestWithParam<Mistake> {};

TEST_P(EarlyRefusal, PlanAndApplyRefuseBeforeTouchingAnything) {
  const Mistake& m = GetParam();
  Sandbox sb;
  std::string repo = sb.root() + "/repo";
  sb.writeFile(repo + "/machines/box.yaml", "profile: work\n");
  sb.writeFile(repo + "/profiles/work.yaml", "applications: [a]\n");
  sb.writeFile(repo + "/apps/a/app.yaml", "install:\n    apt:\n        packages: [a]\n" + kCopyA);
  sb.writeFile(repo + "/apps/a/f", "a\n");
  sb.writeFile(repo + "/apps/b/f", "b\n");
  // Must follow the base files, because a row replaces some of them by writing the same path
  // again.
  for (const auto& [rel, content] : m.Files)
    sb.writeFile(repo + "/" + rel, content);
  sb.writeFile("config/vessin/config.yaml", "repo:\n    path: " + repo + "\nmachine: box\n");
  // Every tool a run could call records that it was called.
  const std::string calls = sb.root() + "/calls";
  // The fakes append to one shared file, so its mere existence proves that some tool ran.
  for (const char* tool : {"sudo", "apt-get", "dpkg-query", "dpkg", "brew", "git"})
    sb.addFake(tool, "#!/bin/sh\necho \"" + std::string(tool) + " $*\" >> " + calls + "\n");
  std::string expected = m.Expected;
  // Only the first "~" is replaced: "destination ~/.a" becomes the sandbox home followed by "/.a".
  if (auto pos = expected.find('~'); pos != std::string::npos) {
    expected.replace(pos, 1, sb.home());
  }
  // Taken after all the setup, so that a difference can come only from the runs below.
  const std::string homeBefore = listTree(sb.home());

  for (const std::string cmd : {"plan", "apply"}) {
    std::vector<std::string> args{cmd};
    // For PositionalArgument this yields "plan htop" and then "apply htop".
    args.insert(args.end(), m.Args.begin(), m.Args.end());
    RunResult r = sb.run(args);
    EXPECT_EQ(r.Status, 1) << cmd << "\n" << r.Err;
    EXPECT_NE(r.Err.find(expected), std::string::npos) << cmd << ": want " << expected << "\n"
                                                       << r.Err;
    EXPECT_EQ(r.Out, "") << cmd;
  }
  EXPECT_FALSE(sb.exists(calls)) << sb.readFile(calls);
  EXPECT_EQ(listTree(sb.home()), homeBefore);
  // Even the refused apply must not have created a state file.
  EXPECT_FALSE(sb.exists(sb.statePath()));
}

INSTANTIATE_TEST_SUITE_P(Mistakes, EarlyRefusal, ::testing::ValuesIn(mistakes()),
                         [](const auto& info) { return std::string(info.param.Name); });

// The refusal lists every problem of the run, not only the first.
TEST(EarlyRefusalAll, ListsEveryDestinationProblem) {
  Sandbox sb;
  std::string repo = sb.root() + "/repo";
  sb.writeFile(repo + "/machines/box.yaml", "profile: work\n");
  sb.writeFile(repo + "/profiles/work.yaml", "applications: [a, b, c]\n");
  sb.writeFile(repo + "/apps/a/app.yaml", kCopyA);
  sb.writeFile(repo + "/apps/b/app.yaml", kCopyA);
  sb.writeFile(repo + "/apps/c/app.yaml",
               "configs:\n    - strategy: copy\n      src: f\n      dst: rel\n");
  for (const char* app : {"a", "b", "c"})
    sb.writeFile(repo + "/apps/" + app + "/f", "x\n");
  sb.writeFile("config/vessin/config.yaml", "repo:\n    path: " + repo + "\nmachine: box\n");
  RunResult r = sb.run({"plan"});
  EXPECT_EQ(r.Status, 1);
  // Compared in full, so the order counts as well: the clash of a and b is one problem, the
  // relative path of c the second, which gives the "2 problem(s)" of the closing line.
  EXPECT_EQ(r.Err, "vessin: destination " + sb.home() +
                       "/.a is written by both application \"a\" configs[0] and application "
                       "\"b\" configs[0]\n"
                       "application \"c\": configs[0]: dst \"rel\" is relative; write an absolute "
                       "path or one starting with ~/\n"
                       "2 problem(s) in the configuration repository; nothing was changed\n");
}

}  // namespace
}  // namespace vessin::e2e
