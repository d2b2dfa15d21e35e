// --json on status, plan, apply, diff, validate and doctor: each document
// parses, holds nothing but itself on stdout, and says what the text output
// of the same state says.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "e2e/repo_world.hpp"

namespace vessin::e2e {
namespace {

using nlohmann::json;

// Runs commands in a throwaway sandbox and checks their --json output against independent evidence
// of the same state: the text output, the log's summary line or files in the home directory. Each
// test builds its own JsonWorld, and parse() turns captured stdout into a document while lines()
// cuts text output into rows to compare. Steps within a test build on each other, since edits,
// deletions and applies stay in the sandbox until the test ends. The secret below is a distinctive
// string, so a plain search of raw stdout shows whether it leaked into any field.
const char* const kSecret = "j50n-s3cr3t-value";
const std::string kPlainApp =
    "install:\n    script:\n        run: \"true\"\n"
    "configs:\n    - strategy: copy\n      src: f\n      dst: ~/.plain\n";

// Splits at newlines without keeping them. A final newline adds no empty element, so "a\n\nb\n"
// gives "a", "", "b". Empty text gives an empty vector, so callers that take [0] or back() need
// output to be there.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    // For a last line without a newline, end is text.size(), so start passes the end and the loop
    // stops.
    start = end + 1;
  }
  return out;
}

// The document on stdout; a parse failure fails the test with the text.
json parse(const RunResult& r) {
  // The false turns exceptions off, so bad input comes back as a discarded value. The parser also
  // rejects anything after the first document, which is how a stray line on stdout is caught.
  json doc = json::parse(r.Out, nullptr, false);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns one.
  EXPECT_FALSE(doc.is_discarded()) << "not one JSON document:\n" << r.Out;
  EXPECT_TRUE(doc.is_object()) << r.Out;
  return doc;
}

// A machine with an install script, a copied file, a template holding a
// secret (its application depends on the script's), a link and a directory
// tree; nothing applied yet.
struct JsonWorld {
  // Gives five graph nodes (one install, four configs) and also five files (the tree counts twice,
  // the install not at all). The tests below expect 5 for both, so adding an application or a leaf
  // shifts these counts separately.
  RepoWorld W{{{"profiles/work.yaml", "applications: [plain, sec, ln, tree]\n"},
               {"apps/plain/app.yaml", kPlainApp},
               {"apps/plain/f", "one\ntwo\n"},
               {"apps/sec/app.yaml",
                "depends_on: [plain]\n"
                "vars:\n    token:\n        secret:\n            provider: env\n"
                "            ref: JSON_TOKEN\nconfigs:\n    - strategy: template\n"
                "      src: rc.tmpl\n      dst: ~/.secrc\n"},
               {"apps/sec/rc.tmpl", "user=bob\ntoken={{ resolve .token }}\n"},
               {"apps/ln/app.yaml",
                "configs:\n    - strategy: symlink\n      src: target\n      dst: ~/.link\n"},
               {"apps/ln/target", "t\n"},
               {"apps/tree/app.yaml",
                "configs:\n    - strategy: copy\n      src: conf\n      dst: ~/.conf.d\n"},
               {"apps/tree/conf/a.conf", "a=1\n"},
               {"apps/tree/conf/sub/b.conf", "b=1\n"}}};
  // Sb refers into W and H is read through Sb. Members are initialised in the order they are
  // declared, so these three must stay in this order.
  Sandbox& Sb = W.Sb;
  std::string H = Sb.home();

  JsonWorld() {
    Sb.setEnv("JSON_TOKEN", kSecret);
    // Drops leading options, then runs what is left: "sudo -E cmd x" runs "cmd x", and "sudo -v"
    // has nothing left and exits 0.
    Sb.addFake("sudo",
               "#!/bin/sh\nwhile [ \"${1#-}\" != \"$1\" ]; do shift; done\n"
               "[ $# -eq 0 ] || exec \"$@\"\n");
  }
  // A failed ASSERT here returns from this helper only. The test is marked failed, but the
  // caller's next steps still run.
  void applyOnce() {
    RunResult r = Sb.run({"apply", "--no-pull", "--configs-only"});
    ASSERT_EQ(r.Status, 0) << r.Err;
  }
};

// Compares status before any apply, then row by row with the text output under three filters once
// two files have drifted.
TEST(JsonOutput, StatusMatchesTheReport) {
  JsonWorld w;
  RunResult never = w.Sb.run({"status", "--json"});
  ASSERT_EQ(never.Status, 0) << never.Err;
  json doc = parse(never);
  EXPECT_TRUE(doc["last_applied"].is_null());
  EXPECT_EQ(doc["files"], json::array());

  w.applyOnce();
  // One edit and one deletion among five files: .plain becomes modified, a.conf missing, and three
  // stay ok.
  w.Sb.writeFile(w.H + "/.plain", "edited\n");
  std::remove((w.H + "/.conf.d/a.conf").c_str());
  // Keep the tree filter last: doc is declared outside the loop, and the checks after it read the
  // document of the final pass.
  for (const std::vector<std::string>& filter :
       {std::vector<std::string>{}, std::vector<std::string>{"--changed"},
        std::vector<std::string>{"--app", "tree"}}) {
    std::vector<std::string> args{"status"};
    args.insert(args.end(), filter.begin(), filter.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult text = w.Sb.run(args);
    // Added only after the text run, so both runs get the same filter.
    args.emplace_back("--json");
    RunResult js = w.Sb.run(args);
    ASSERT_EQ(text.Status, 0) << text.Err;
    ASSERT_EQ(js.Status, 0) << js.Err;
    EXPECT_EQ(js.Err, "");
    doc = parse(js);
    // "last applied  work  2026-12-16 08:00:00Z  ok": profile and outcome.
    EXPECT_EQ(lines(text.Out)[0].find("last applied  " +
                                      doc["last_applied"]["profile"].get<std::string>() + "  "),
              0u)
        << text.Out;
    EXPECT_EQ(doc["last_applied"]["success"], true);
    // One row per file, in order: "  <status>  <path>  <app>".
    std::vector<std::string> rows;
    for (const std::string& l : lines(text.Out)) {
      // The two-space indent tells file rows from the "last applied" and "summary" lines.
      if (l.rfind("  ", 0) == 0) rows.push_back(l);
    }
    // Must stop the test on a mismatch, since the loop below uses one index for both lists.
    ASSERT_EQ(rows.size(), doc["files"].size()) << text.Out;
    for (std::size_t i = 0; i < rows.size(); i++) {
      const json& f = doc["files"][i];
      // regex_match has to cover the whole row, so an extra column fails. The \S+ groups rely on
      // paths without blanks, which holds for the files of this world.
      std::regex row(R"(  (\S+) +(\S+) +(\S+))");
      std::smatch m;
      ASSERT_TRUE(std::regex_match(rows[i], m, row)) << rows[i];
      EXPECT_EQ(m[1], f["status"].get<std::string>());
      EXPECT_EQ(m[2], f["path"].get<std::string>());
      EXPECT_EQ(m[3], f["app"].get<std::string>());
    }
    // "summary  5 tracked  [N shown]  1 modified  1 missing  3 ok"
    const json& s = doc["summary"];
    std::string summary = lines(text.Out).back();
    EXPECT_NE(summary.find(std::to_string(s["tracked"].get<int>()) + " tracked"),
              std::string::npos);
    EXPECT_NE(summary.find(std::to_string(s["ok"].get<int>()) + " ok"), std::string::npos);
    for (const char* word : {"modified", "missing"}) {
      int n = s[word].get<int>();
      // With n = 0 the search is for "0 modified", which must not appear: the text leaves a zero
      // count out, while the JSON still has to hold it as a number.
      EXPECT_EQ(summary.find(std::to_string(n) + " " + word) != std::string::npos, n > 0)
          << summary;
    }
  }
  EXPECT_EQ(doc["summary"]["shown"], 2);  // the tree's two files
  EXPECT_EQ(doc["summary"]["missing"], 1);

  // The two output forms exclude each other, and the refusal must leave stdout empty so that a
  // consumer gets no half document.
  RunResult both = w.Sb.run({"status", "--json", "--count"});
  EXPECT_NE(both.Status, 0);
  EXPECT_EQ(both.Out, "");
}

// Rebuilds the levels from the text plan and compares them with the JSON node by node, then checks
// the expected shape of the graph.
TEST(JsonOutput, PlanMatchesTheLevels) {
  JsonWorld w;
  RunResult text = w.Sb.run({"plan"});
  RunResult js = w.Sb.run({"plan", "--json"});
  ASSERT_EQ(text.Status, 0) << text.Err;
  ASSERT_EQ(js.Status, 0) << js.Err;
  json doc = parse(js);
  std::vector<std::string> t = lines(text.Out);
  EXPECT_EQ(t[0], "os        " + doc["os"]["family"].get<std::string>() + "/" +
                      doc["os"]["arch"].get<std::string>());
  EXPECT_EQ(t[2], "plan      " + std::to_string(doc["levels"].size()) + " levels, " +
                      std::to_string(doc["nodes"].get<int>()) + " nodes");
  // Each level's rows, in order: the ID first, then a config's destination
  // or the applications of an install.
  std::vector<std::vector<std::string>> levels;
  for (const std::string& l : t) {
    // A header opens a new group and the indented rows after it go into that group. Indented lines
    // before the first header are ignored.
    if (l.rfind("level ", 0) == 0) levels.emplace_back();
    if (!levels.empty() && l.rfind("  ", 0) == 0) levels.back().push_back(l);
  }
  ASSERT_EQ(levels.size(), doc["levels"].size());
  int nodes = 0;
  for (std::size_t i = 0; i < levels.size(); i++) {
    ASSERT_EQ(levels[i].size(), doc["levels"][i].size()) << text.Out;
    for (std::size_t j = 0; j < levels[i].size(); j++) {
      const json& n = doc["levels"][i][j];
      std::string row = levels[i][j];
      // The blank after the ID makes the match end there, so an ID that is only the beginning of a
      // longer one does not pass.
      EXPECT_EQ(row.find("  " + n["id"].get<std::string>() + " "), 0u) << row;
      // An install row ends with its applications. Taking apps[0] is enough because the single
      // install here belongs to plain alone.
      std::string tail =
          n["kind"] == "config" ? n["dst"].get<std::string>() : n["apps"][0].get<std::string>();
      EXPECT_EQ(row.substr(row.size() - tail.size()), tail);
      nodes++;
    }
  }
  EXPECT_EQ(nodes, doc["nodes"].get<int>());
  // install:script plus one config node per application; tree is a single node although it holds
  // two files.
  EXPECT_EQ(nodes, 5);
  // The install first; the configs of its application and of sec after it.
  ASSERT_EQ(doc["levels"].size(), 2u);
  // Compared as a whole object, so an extra or missing key fails too. It is searched for rather
  // than indexed because ln and tree depend on nothing and share level 0 with it, leaving 3 + 2
  // nodes.
  json install = json::parse(R"({"id": "install:script", "kind": "install", "apps": ["plain"]})");
  EXPECT_NE(std::find(doc["levels"][0].begin(), doc["levels"][0].end(), install),
            doc["levels"][0].end())
      << doc["levels"][0];
  EXPECT_EQ(doc["levels"][1].size(), 2u);  // plain's and sec's configs

  // With --diff, what apply would write, redacted.
  js = w.Sb.run({"plan", "--json", "--diff"});
  ASSERT_EQ(js.Status, 0) << js.Err;
  doc = parse(js);
  // Counts files, not nodes: the install contributes none and the tree two.
  ASSERT_EQ(doc["changes"].size(), 5u) << js.Out;
  EXPECT_EQ(js.Out.find(kSecret), std::string::npos);
}

// The summary line's attributes ("changed=3 errors=0"), by name.
std::string attr(const std::string& line, const std::string& name) {
  std::smatch m;
  // The leading blank keeps a name from matching the tail of a longer one. For "errors" in "
  // changed=3 errors=0" the result is "0"; a name that is absent gives "".
  std::regex re(" " + name + "=(\\S+)");
  return std::regex_search(line, m, re) ? m[1].str() : "";
}

// Checks a dry run, a real run, a repeat, a failing install and a run that cannot start, in one
// world and in that order.
TEST(JsonOutput, ApplyReportsItsSummaryAndEveryChange) {
  JsonWorld w;
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    const char* Mode;
  };
  // The dry run has to come first: both cases expect the same five changes, and after the real run
  // there would be none left.
  for (const Case& c : {Case{"dry run", {"apply", "--no-pull", "--dry-run"}, "dry-run"},
                        Case{"real", {"apply", "--no-pull", "--configs-only"}, "applied"}}) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> args = c.Args;
    args.emplace_back("--json");
    RunResult r = w.Sb.run(args);
    ASSERT_EQ(r.Status, 0) << r.Err;
    json doc = parse(r);
    EXPECT_EQ(doc["success"], true);
    EXPECT_EQ(doc["mode"], c.Mode);
    EXPECT_EQ(doc["profile"], "work");
    // The summary is the log's summary line, field for field.
    std::string line;
    for (const std::string& l : lines(r.Err)) {
      // Keeps the last match if there are several.
      if (l.find("vessin: run complete") != std::string::npos) line = l;
    }
    ASSERT_FALSE(line.empty()) << r.Err;
    const json& s = doc["summary"];
    // Compared as text, so an attribute absent from the log line gives "" and cannot equal a
    // number.
    for (const char* key : {"installs", "configs", "changed", "errors"})
      EXPECT_EQ(attr(line, key), std::to_string(s[key].get<int>())) << key << ": " << line;
    // Every change, sorted by path; the tree's leaves one by one.
    std::vector<std::string> paths;
    for (const json& ch : doc["changes"])
      paths.push_back(ch["path"].get<std::string>());
    EXPECT_EQ(paths, (std::vector<std::string>{w.H + "/.conf.d/a.conf", w.H + "/.conf.d/sub/b.conf",
                                               w.H + "/.link", w.H + "/.plain", w.H + "/.secrc"}));
    EXPECT_EQ(static_cast<int>(paths.size()), s["changed"].get<int>());
    // Positions follow the sorted list above: 2 is .link and 4 is .secrc.
    EXPECT_EQ(doc["changes"][2]["strategy"], "symlink");
    EXPECT_EQ(doc["changes"][4]["app"], "sec");
    ASSERT_EQ(doc["nodes"].size(), 5u);
    // Expected in both cases, so the install is still counted and listed as ok when --configs-only
    // is given.
    EXPECT_EQ(s["installs"], 1);
    for (const json& n : doc["nodes"])
      EXPECT_EQ(n["status"], "ok") << n;
    EXPECT_EQ(r.Out.find(kSecret), std::string::npos);
  }
  // The written file holds the real value; only the report leaves it out.
  EXPECT_EQ(w.Sb.readFile(w.H + "/.secrc"), std::string("user=bob\ntoken=") + kSecret + "\n");

  // Nothing left to change: an empty list, and the text run agrees.
  RunResult again = w.Sb.run({"apply", "--no-pull", "--configs-only", "--json"});
  json doc = parse(again);
  EXPECT_EQ(doc["changes"], json::array());
  EXPECT_EQ(doc["summary"]["changed"], 0);

  // A failing install: its error in the document, the configs that depend
  // on it skipped, the others run, exit 1.
  std::string failing = kPlainApp;
  // Swaps the four letters inside the quotes, giving run: "echo broken >&2; exit 3". The word sent
  // to stderr is what the error fields are searched for.
  failing.replace(failing.find("true"), 4, "echo broken >&2; exit 3");
  w.Sb.writeFile(w.W.Repo + "/apps/plain/app.yaml", failing);
  RunResult failed = w.Sb.run({"apply", "--no-pull", "--json", "--keep-going"});
  EXPECT_EQ(failed.Status, 1);
  doc = parse(failed);
  EXPECT_EQ(doc["success"], false);
  EXPECT_NE(doc["error"].get<std::string>().find("broken"), std::string::npos) << doc;
  // Looked up by ID, so the order of nodes does not matter. An ID that is not in the document
  // yields null, and the status comparisons then fail.
  std::map<std::string, json> nodes;
  for (const json& n : doc["nodes"])
    nodes[n["id"].get<std::string>()] = n;
  EXPECT_EQ(nodes["install:script"]["status"], "failed");
  EXPECT_NE(nodes["install:script"]["error"].get<std::string>().find("broken"), std::string::npos);
  for (const char* id : {"config:plain[0]", "config:sec[0]"}) {
    EXPECT_EQ(nodes[id]["status"], "skipped") << id;
    // sec reaches the install only through its depends_on plain, yet the install itself is named
    // as the cause.
    EXPECT_EQ(nodes[id]["failed_dependency"], "install:script") << id;
  }
  EXPECT_EQ(nodes["config:ln[0]"]["status"], "ok");
  // Skipped nodes are counted apart from errors: one failed install, two configs skipped behind
  // it.
  EXPECT_EQ(doc["summary"]["errors"], 1);
  EXPECT_EQ(doc["summary"]["skipped"], 2);
  EXPECT_NE(failed.Err.find("run finished with errors"), std::string::npos);

  // A run that never started: only its outcome.
  w.Sb.writeFile("config/vessin/config.yaml", "repo:\n    path: /nowhere\nmachine: box\n");
  RunResult early = w.Sb.run({"apply", "--no-pull", "--json"});
  EXPECT_EQ(early.Status, 1);
  doc = parse(early);
  EXPECT_EQ(doc["success"], false);
  EXPECT_FALSE(doc.contains("summary"));
}

// Covers the three exit codes of diff: 0 for no difference, 1 for differences, 2 for a usage
// error.
TEST(JsonOutput, DiffMatchesTheUnifiedDiffAndKeepsSecretsOut) {
  JsonWorld w;
  w.applyOnce();
  RunResult clean = w.Sb.run({"diff", "--json"});
  EXPECT_EQ(clean.Status, 0) << clean.Err;
  EXPECT_EQ(parse(clean), json::parse(R"({"differs": false, "changes": []})"));

  // Only the user line changes. The token line next to it is unchanged context in the diff, which
  // is how the secret could reach the output.
  w.Sb.writeFile(w.W.Repo + "/apps/sec/rc.tmpl", "user=carol\ntoken={{ resolve .token }}\n");
  w.Sb.writeFile(w.W.Repo + "/apps/plain/f", "one\nthree\n");
  std::remove((w.H + "/.conf.d/a.conf").c_str());
  for (bool show : {false, true}) {
    SCOPED_TRACE(show ? "--show-secrets" : "redacted");
    std::vector<std::string> args{"diff", "--no-pager"};
    if (show) args.emplace_back("--show-secrets");
    RunResult text = w.Sb.run(args);
    args.emplace_back("--json");
    RunResult js = w.Sb.run(args);
    EXPECT_EQ(text.Status, 1) << text.Err;
    EXPECT_EQ(js.Status, 1) << js.Err;
    json doc = parse(js);
    EXPECT_EQ(doc["differs"], true);
    // The diffs one after another are the text output.
    std::string joined;
    std::vector<std::string> actions;
    for (const json& c : doc["changes"]) {
      joined += c["diff"].get<std::string>();
      actions.push_back(c["path"].get<std::string>() + " " + c["action"].get<std::string>());
    }
    // Joined without a separator, so each diff has to bring its own final newline and the order
    // must match the text.
    EXPECT_EQ(joined, text.Out);
    // The link and sub/b.conf were not touched and must not be listed.
    EXPECT_EQ(actions, (std::vector<std::string>{w.H + "/.conf.d/a.conf create",
                                                 w.H + "/.plain update", w.H + "/.secrc update"}));
    // Exactly one of the two strings may appear: the value with --show-secrets, the marker without
    // it.
    EXPECT_EQ(js.Out.find(kSecret) != std::string::npos, show);
    EXPECT_EQ(js.Out.find("<secret redacted>") != std::string::npos, !show);
  }
  // A usage error stays exit 2, with nothing on stdout.
  RunResult bad = w.Sb.run({"diff", "--json", "--app", "ghost"});
  EXPECT_EQ(bad.Status, 2);
  EXPECT_EQ(bad.Out, "");
}

// Rebuilds the text output from the JSON fields and compares it whole, first for a valid
// repository and then for a broken one.
TEST(JsonOutput, ValidateListsTheSameProblems) {
  JsonWorld w;
  RunResult js = w.Sb.run({"validate", "--json"});
  ASSERT_EQ(js.Status, 0) << js.Err;
  json doc = parse(js);
  RunResult text = w.Sb.run({"validate"});
  EXPECT_EQ(text.Out, std::to_string(doc["applications"].get<int>()) + " applications, " +
                          std::to_string(doc["profiles"].get<int>()) + " profiles, " +
                          std::to_string(doc["machines"].get<int>()) + " machines: ok\n");
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["repo"], w.W.Repo);

  // Breaks two applications in different ways: an unknown dependency and key in one, an absent
  // source and a relative destination in the other.
  w.Sb.writeFile(w.W.Repo + "/apps/ln/app.yaml", "depends_on: [ghost]\nbogus: 1\n");
  w.Sb.writeFile(w.W.Repo + "/apps/plain/app.yaml",
                 "configs:\n    - strategy: copy\n      src: gone\n      dst: rel\n");
  text = w.Sb.run({"validate"});
  js = w.Sb.run({"validate", "--json"});
  EXPECT_EQ(text.Status, 1);
  EXPECT_EQ(js.Status, 1);
  doc = parse(js);
  EXPECT_EQ(doc["ok"], false);
  std::string expected;
  for (const json& p : doc["problems"]) {
    int line = p["line"].get<int>();
    // A line of 0 means the problem has no position and is left out: "file: message" instead of
    // "file:2: message".
    expected += p["file"].get<std::string>() + (line > 0 ? ":" + std::to_string(line) : "") + ": " +
                p["message"].get<std::string>() + "\n";
  }
  // Keeps the comparison below from passing on two empty strings.
  EXPECT_GE(doc["problems"].size(), 2u);
  EXPECT_EQ(expected, text.Out);
}

// Rebuilds each text line of doctor from its JSON check, once in a healthy state and once with a
// machine naming a profile that does not exist.
TEST(JsonOutput, DoctorListsTheSameChecks) {
  JsonWorld w;
  w.Sb.addFake("apt-get", "#!/bin/sh\nexit 0\n");
  // Healthy goes first, because the machine file written for the broken pass stays in place.
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "broken" : "healthy");
    if (broken) w.Sb.writeFile(w.W.Repo + "/machines/box.yaml", "profile: missing\n");
    RunResult text = w.Sb.run({"doctor"});
    RunResult js = w.Sb.run({"doctor", "--json"});
    EXPECT_EQ(text.Status, js.Status);
    json doc = parse(js);
    std::string expected;
    int failed = 0;
    for (const json& c : doc["checks"]) {
      std::string level = c["level"].get<std::string>();
      failed += level == "fail" ? 1 : 0;
      // Pads the level to six columns: "ok" gets four blanks, "fail" two. The subtraction is
      // unsigned, so a level must not be longer than six characters. The fix part appears only for
      // checks that have one.
      expected += level + std::string(6 - level.size(), ' ') + c["name"].get<std::string>() + ": " +
                  c["reason"].get<std::string>() +
                  (c.contains("fix") ? "; fix: " + c["fix"].get<std::string>() : "") + "\n";
    }
    EXPECT_EQ(expected, text.Out);
    // Only "fail" counts: a check at another level leaves ok true and the exit status 0.
    EXPECT_EQ(doc["ok"], failed == 0);
    EXPECT_EQ(js.Status, failed == 0 ? 0 : 1);
    EXPECT_EQ(failed > 0, broken);
  }
}

}  // namespace
}  // namespace vessin::e2e
