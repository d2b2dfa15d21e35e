#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/harness.hpp"

namespace vessin::e2e {
namespace {

bool has(const std::string& s, const std::string& text) {
  return s.find(text) != std::string::npos;
}

// The value of the sample line that starts with `series` followed by a blank.
std::string sample(const std::string& metrics, const std::string& series) {
  // A match counts only at the start of a line, so a comment line such as "# HELP
  // vessin_tracked_files ..." is passed over: the name there follows a blank. The blank appended
  // to the series keeps a name from matching a longer one that begins with it.
  std::size_t at = 0;
  while ((at = metrics.find(series + " ", at)) != std::string::npos) {
    if (at == 0 || metrics[at - 1] == '\n') {
      std::size_t start = at + series.size() + 1;
      // Without a final line feed, find returns npos and the oversized count is cut off at the end
      // of the text.
      return metrics.substr(start, metrics.find('\n', start) - start);
    }
    at++;
  }
  // Returned instead of failing here, so that the caller's comparison shows which series is
  // absent. It is no number, so std::stod throws on it.
  return "<no sample " + series + ">";
}

// A repository whose machine "box" applies two copied files and, when
// asked, an install script or a failing handler.
class Fleet : public ::testing::Test {
 protected:
  Sandbox sb_;
  std::string repo() const { return sb_.root() + "/repo"; }
  std::string home(const std::string& rel) const { return sb_.home() + "/" + rel; }
  std::string textfile() const { return sb_.root() + "/textfile/vessin.prom"; }

  void SetUp() override {
    sb_.writeFile("repo/machines/box.yaml", "profile: work\n");
    sb_.writeFile("repo/profiles/work.yaml", "applications: [shell]\n");
    // Writes the application's document; without it the profile would name an application that has
    // none.
    shellApp("");
    sb_.writeFile("repo/apps/shell/bashrc", "alias ll='ls -l'\n");
    sb_.writeFile("repo/apps/shell/inputrc", "set bell-style none\n");
    sb_.writeFile("config/vessin/config.yaml", "repo:\n    path: " + repo() + "\nmachine: box\n");
  }

  // The shell application with `extra` appended to its document.
  void shellApp(const std::string& extra) {
    // The extra text lands right after the second item, so its indentation decides its meaning: "
    // notify:" extends the ~/.inputrc item, while "install:" in the first column opens a new
    // top-level section. Each call replaces the whole document, dropping the previous addition.
    sb_.writeFile("repo/apps/shell/app.yaml",
                  "configs:\n    - strategy: copy\n      src: bashrc\n      dst: ~/.bashrc\n"
                  "    - strategy: copy\n      src: inputrc\n      dst: ~/.inputrc\n" +
                      extra);
  }

  // Writes the metrics to the textfile, checks them with promtool and
  // returns them.
  std::string metrics() {
    RunResult r = sb_.run({"status", "--prometheus", "--textfile", textfile()});
    EXPECT_EQ(r.Status, 0) << r.Err;
    // With --textfile the metrics go to the file alone.
    EXPECT_EQ(r.Out, "");
    std::string text = sb_.readFile(textfile());
    RunResult check = sb_.runProgram({"promtool", "check", "metrics"}, text);
    EXPECT_EQ(check.Status, 0) << check.Out << check.Err << "\n" << text;
    // A leftover temporary file beside the target would mean that the write was not finished.
    EXPECT_FALSE(sb_.exists(textfile() + ".vessin-tmp"));
    return text;
  }

  // Parses the file anew on each call, so a test sees the result of its latest run. Invalid JSON
  // throws and fails the test.
  nlohmann::json state() const { return nlohmann::json::parse(sb_.readFile(sb_.statePath())); }
};

TEST_F(Fleet, MetricsAfterApplyDriftAndFailure) {
  // Never applied: a valid file that says so.
  std::string m = metrics();
  EXPECT_EQ(sample(m, "vessin_tracked_files"), "0");
  EXPECT_EQ(sample(m, "vessin_last_apply_timestamp_seconds"), "0");
  EXPECT_EQ(sample(m, "vessin_last_apply_success"), "0");

  // Whole seconds, rounded down, so the recorded time cannot be smaller. The extra second in the
  // upper bound below leaves room for rounding.
  std::time_t before = std::time(nullptr);
  RunResult r = sb_.run({"apply", "--configs-only", "--no-pull"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  m = metrics();
  EXPECT_EQ(sample(m, "vessin_tracked_files"), "2");
  // The drift series must be present with the value 0, not left out; sample would return its
  // marker text for a missing one.
  EXPECT_EQ(sample(m, "vessin_drifted_files{state=\"modified\"}"), "0");
  EXPECT_EQ(sample(m, "vessin_drifted_files{state=\"missing\"}"), "0");
  EXPECT_EQ(sample(m, "vessin_drifted_files{state=\"mode\"}"), "0");
  EXPECT_EQ(sample(m, "vessin_last_apply_success"), "1");
  EXPECT_EQ(sample(m, "vessin_last_apply_changed"), "2");
  EXPECT_EQ(sample(m, "vessin_last_apply_partial"), "0");
  double at = std::stod(sample(m, "vessin_last_apply_timestamp_seconds"));
  EXPECT_GE(at, static_cast<double>(before));
  EXPECT_LE(at, static_cast<double>(std::time(nullptr) + 1));
  EXPECT_TRUE(has(m, "vessin_info{version=\"")) << m;
  // Pins the order of the labels and the constant value 1, while the version itself is left open.
  EXPECT_TRUE(has(m, "\",machine=\"box\",profile=\"work\"} 1\n")) << m;
  EXPECT_EQ(state()["last_applied"]["changed"], 2);

  // A second apply changes nothing.
  r = sb_.run({"apply", "--configs-only", "--no-pull"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(sample(metrics(), "vessin_last_apply_changed"), "0");

  // Hand edits show as drift; the last run stays a success.
  sb_.writeFile("home/.bashrc", "edited by hand\n");
  ASSERT_EQ(::unlink(home(".inputrc").c_str()), 0);
  m = metrics();
  EXPECT_EQ(sample(m, "vessin_tracked_files"), "2");
  EXPECT_EQ(sample(m, "vessin_drifted_files{state=\"modified\"}"), "1");
  EXPECT_EQ(sample(m, "vessin_drifted_files{state=\"missing\"}"), "1");
  EXPECT_EQ(sample(m, "vessin_last_apply_success"), "1");
  // On standard output without --textfile: the same text.
  r = sb_.run({"status", "--prometheus"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  // An exact comparison of two separate runs, so the metrics must not contain a value that changes
  // merely with time.
  EXPECT_EQ(r.Out, m);

  // A failed run (its handler fails) is recorded as such.
  shellApp("      notify: [broken]\nhandlers:\n    broken:\n        run: exit 3\n");
  sb_.writeFile("repo/apps/shell/inputrc", "set bell-style visible\n");
  r = sb_.run({"apply", "--configs-only", "--no-pull", "--force"});
  ASSERT_NE(r.Status, 0) << r.Err;
  m = metrics();
  EXPECT_EQ(sample(m, "vessin_last_apply_success"), "0");
  // The count is back at 0 because the file was written again before its handler failed; the
  // failure does not undo it.
  EXPECT_EQ(sample(m, "vessin_drifted_files{state=\"missing\"}"), "0");
}

// --textfile only goes with --prometheus, and a state file that cannot be
// read fails the command instead of writing zeros.
TEST_F(Fleet, MetricsRefuseWhatTheyCannotReport) {
  // Refused outright, and the file that was asked for must not appear.
  RunResult r = sb_.run({"status", "--textfile", textfile()});
  EXPECT_NE(r.Status, 0);
  EXPECT_FALSE(sb_.exists(textfile()));
  // An object that is never closed, so decoding the state fails.
  sb_.writeFile("state/vessin/state.json", "{");
  r = sb_.run({"status", "--prometheus", "--textfile", textfile()});
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(has(r.Err, "load state: decode")) << r.Err;
  EXPECT_FALSE(sb_.exists(textfile()));
}

// An unattended run skips a run whose lock stays busy, with its own exit
// status, and leaves the state alone.
TEST_F(Fleet, AgentSkipsWhenTheLockStaysBusy) {
  // Created beforehand because the open below does not pass O_CREAT.
  sb_.writeFile("state/vessin/state.json.lock", "");
  // O_CLOEXEC keeps the descriptor out of the program under test. An inherited copy would share
  // this lock and could hold it after the close here.
  int fd = ::open(sb_.statePath().append(".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // flock locks belong to the open file, so the program's own open of the same path conflicts with
  // this one and has to wait.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto start = std::chrono::steady_clock::now();
  RunResult r = sb_.run({"apply", "--agent", "--lock-wait", "1s", "--configs-only", "--no-pull"});
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  // Differs from the 1 that the bad arguments further down give, so a caller can tell a skipped
  // run from a failed one.
  EXPECT_EQ(r.Status, 75) << r.Err;
  EXPECT_TRUE(has(r.Err, "WARN another vessin still holds the state lock; run skipped")) << r.Err;
  // A little under the requested second to allow for timing slack. The upper bound catches a run
  // that ignores --lock-wait and keeps waiting.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_FALSE(sb_.exists(sb_.statePath()));
  EXPECT_FALSE(sb_.exists(home(".bashrc")));

  // Once the lock is free the same command runs.
  r = sb_.run({"apply", "--agent", "--lock-wait", "1s", "--configs-only", "--no-pull"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(sb_.exists(home(".bashrc")));

  // An interval that cannot be parsed is an error naming the text, not a silent default.
  r = sb_.run({"apply", "--agent", "--lock-wait", "soon", "--configs-only", "--no-pull"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(has(r.Err, "interval \"soon\"")) << r.Err;
  // Without --agent the option is refused, and the message must mention the flag it belongs to.
  r = sb_.run({"apply", "--lock-wait", "1s", "--configs-only", "--no-pull"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(has(r.Err, "--agent")) << r.Err;
}

// An install script that needs sudo: an unattended run leaves it out when
// sudo would ask for a password (the run is partial, the files are still
// applied), and runs it when sudo needs none.
TEST_F(Fleet, AgentLeavesOutInstallsThatNeedAPassword) {
  const std::string calls = sb_.root() + "/sudo.log";
  const std::string marker = home("tool-installed");
  // The script touches the very file named in creates, so the marker's existence shows whether the
  // install ran.
  shellApp("install:\n    script:\n        sudo: true\n        creates: " + marker +
           "\n        run: touch " + marker + "\n");
  struct Case {
    const char* Name;
    const char* Sudo;  // the stand-in's body after it logged its arguments
    bool Partial;
  };
  const Case cases[] = {
      {"password needed",
       "[ \"$1\" = -n ] && { echo 'sudo: a password is required' >&2; exit 1; }\n"
       "echo 'sudo: a terminal is required' >&2\nexit 1\n",
       true},
      {"no password needed", "[ \"$1\" = -n ] && shift\nexec \"$@\"\n", false},
  };
  // The cases share one sandbox, so the marker and the call log are removed first. A marker left
  // behind would look like a finished install, and old log lines would blur which calls this case
  // made.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ::unlink(marker.c_str());
    ::unlink(calls.c_str());
    sb_.addFake("sudo", "#!/bin/sh\necho \"sudo $*\" >> " + calls + "\n" + c.Sudo);
    // The input line could answer a password prompt. The log checks below make sure that the run
    // does not go on to prompt through sudo.
    RunResult r = sb_.run({"apply", "--agent", "--no-pull"}, "secret\n");
    // Leaving out an install is not a failure: the exit status is 0 in both cases, and the
    // configuration files are in place.
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_TRUE(sb_.exists(home(".bashrc")));
    EXPECT_EQ(sb_.exists(marker), !c.Partial);
    EXPECT_EQ(has(r.Err, "WARN install skipped: sudo needs a password and this run is unattended"),
              c.Partial)
        << r.Err;
    // Only the non-interactive probe ever reaches sudo when it would prompt.
    std::string log = sb_.readFile(calls);
    EXPECT_TRUE(has(log, "sudo -n true\n")) << log;
    EXPECT_FALSE(has(log, "sudo -v")) << log;
    if (c.Partial) {
      // An exact match: after the failed probe, sudo must not be called again.
      EXPECT_EQ(log, "sudo -n true\n");
    }
    nlohmann::json last = state()["last_applied"];
    EXPECT_EQ(last["success"], true);
    // The key itself is tested, since it is written only for a partial run and is absent
    // otherwise.
    EXPECT_EQ(last.contains("partial"), c.Partial) << last.dump();
    EXPECT_EQ(sample(metrics(), "vessin_last_apply_partial"), c.Partial ? "1" : "0");
    EXPECT_EQ(has(r.Err, "partial=true"), c.Partial) << r.Err;
  }
}

// The agent's units, written by the real binary, pass systemd-analyze; with
// no systemd user instance (as in a container) enable prints the commands,
// with one it runs them; status reads the schedule back; disable removes them.
TEST_F(Fleet, AgentUnits) {
  const std::string calls = sb_.root() + "/systemctl.log";
  const std::string units = sb_.configHome() + "/systemd/user/";
  auto fakeSystemctl = [&](bool answers) {
    sb_.addFake("systemctl",
                "#!/bin/sh\necho \"systemctl $*\" >> " + calls + "\n" +
                    (answers ? "exit 0\n" : "echo 'Failed to connect to bus' >&2\nexit 1\n"));
  };
  fakeSystemctl(false);
  RunResult r = sb_.run({"agent", "enable", "--textfile", textfile()});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(has(r.Out,
                  "no systemd user instance answers here; start the agent where one runs "
                  "with:\n  systemctl --user daemon-reload\n"
                  "  systemctl --user enable --now vessin-agent.timer\n"))
      << r.Out;
  // Only the probe was made; since it failed, the remaining commands are printed for the user and
  // not attempted.
  EXPECT_EQ(sb_.readFile(calls), "systemctl --user show-environment\n");
  std::string service = sb_.readFile(units + "vessin-agent.service");
  // The options given to enable must reappear on the unit's command line, behind the full path of
  // the binary.
  EXPECT_TRUE(has(service, "\nExecStart=" + std::string(vessinBinary()) +
                               " apply --agent --textfile " + textfile() + "\n"))
      << service;
  // One hour is the interval when --every is not given.
  EXPECT_TRUE(has(sb_.readFile(units + "vessin-agent.timer"), "\nOnUnitInactiveSec=1h\n"));
  RunResult verify = sb_.runProgram(
      {"systemd-analyze", "verify", units + "vessin-agent.service", units + "vessin-agent.timer"});
  EXPECT_EQ(verify.Status, 0) << verify.Out << verify.Err;
  // Warnings count as well, not just the exit status.
  EXPECT_EQ(verify.Err, "");

  // The unit's command line is one that runs: it applies and writes the metrics.
  ASSERT_EQ(
      sb_.run({"apply", "--agent", "--configs-only", "--no-pull", "--textfile", textfile()}).Status,
      0);
  // This run is also the one whose two changed files the status check further down reports.
  EXPECT_EQ(sample(sb_.readFile(textfile()), "vessin_tracked_files"), "2");

  fakeSystemctl(true);
  ::unlink(calls.c_str());
  // Enabling again overwrites the units with the new options. As --textfile is absent this time,
  // the command line falls back to a path under the state home.
  r = sb_.run({"agent", "enable", "--every", "30m", "--configs-only"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  // The order matters: systemd has to reload its unit files before it can enable a timer it has
  // just been given.
  EXPECT_EQ(sb_.readFile(calls),
            "systemctl --user show-environment\nsystemctl --user daemon-reload\n"
            "systemctl --user enable --now vessin-agent.timer\n");
  EXPECT_TRUE(has(sb_.readFile(units + "vessin-agent.service"),
                  " apply --agent --configs-only --textfile " + sb_.stateHome() +
                      "/vessin/metrics/vessin.prom\n"));
  verify = sb_.runProgram(
      {"systemd-analyze", "verify", units + "vessin-agent.service", units + "vessin-agent.timer"});
  EXPECT_EQ(verify.Status, 0) << verify.Out << verify.Err;

  r = sb_.run({"agent", "status"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(has(r.Out, "schedule: every 30m\n")) << r.Out;
  EXPECT_TRUE(has(r.Out, "timer: active\n")) << r.Out;
  EXPECT_TRUE(has(r.Out, "  ok  profile work  2 changed\n")) << r.Out;

  ::unlink(calls.c_str());
  r = sb_.run({"agent", "disable"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_FALSE(sb_.exists(units + "vessin-agent.service"));
  EXPECT_FALSE(sb_.exists(units + "vessin-agent.timer"));
  // The timer is stopped and disabled first, and the reload comes last so that systemd forgets the
  // deleted units.
  EXPECT_EQ(sb_.readFile(calls),
            "systemctl --user show-environment\nsystemctl --user disable --now "
            "vessin-agent.timer\nsystemctl --user daemon-reload\n");
  r = sb_.run({"agent", "status"});
  EXPECT_TRUE(has(r.Out, "agent: not installed")) << r.Out;

  // An unknown action is refused with the accepted ones listed.
  r = sb_.run({"agent", "restart"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(has(r.Err, "agent: unknown action \"restart\": want enable, disable or status"))
      << r.Err;
}

// The alert rules of the fleet guide are valid, fire on drift, failed,
// stale and partial runs, and stay quiet for a clean machine.
TEST(FleetGuide, AlertRulesPassPromtool) {
  Sandbox sb;
  std::string guide = sb.readFile(std::string(sourceDir()) + "/docs/fleet.md");
  // Includes the first line of the rules, so that other yaml blocks in the guide are not taken by
  // mistake.
  const std::string open = "```yaml\ngroups:\n";
  std::size_t start = guide.find(open);
  ASSERT_NE(start, std::string::npos) << "no rule group in docs/fleet.md";
  // Three backticks, "yaml" and the line feed make 8 characters, so the extracted text begins at
  // "groups:". The search for the closing fence starts from there and cannot find the opening one
  // again.
  start += 8;  // the fence and its line feed
  std::size_t end = guide.find("```", start);
  ASSERT_NE(end, std::string::npos);
  std::string rules = sb.writeFile("rules/rules.yml", guide.substr(start, end - start));
  RunResult r = sb.runProgram({"promtool", "check", "rules", rules});
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  // The count is fixed, so adding a rule to the guide means changing this number and giving the
  // rule a case below.
  EXPECT_TRUE(has(r.Out, "SUCCESS: 4 rules found")) << r.Out;

  // Must sit beside rules.yml, which it names by a relative path. In the series notation '2x5000'
  // repeats 2 for 5000 more samples, and '60+60x5000' starts at 60 and grows by 60 a minute,
  // keeping pace with the clock. At one sample a minute that covers about 83 hours, beyond the
  // latest check at 74h. Two modified files and one missing file make the 3 in the drift summary.
  // A case without exp_alerts demands that nothing fires, as at 20h for drift and 70h for
  // staleness.
  std::string tests = sb.writeFile("rules/test.yml", R"(rule_files:
  - rules.yml
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'vessin_drifted_files{instance="drifted",state="modified"}'
        values: '2x5000'
      - series: 'vessin_drifted_files{instance="drifted",state="missing"}'
        values: '1x5000'
      - series: 'vessin_drifted_files{instance="clean",state="modified"}'
        values: '0x5000'
      - series: 'vessin_last_apply_success{instance="clean"}'
        values: '1x5000'
      - series: 'vessin_last_apply_timestamp_seconds{instance="clean"}'
        values: '60+60x5000'
      - series: 'vessin_last_apply_success{instance="failed"}'
        values: '0x5000'
      - series: 'vessin_last_apply_timestamp_seconds{instance="failed"}'
        values: '60+60x5000'
      - series: 'vessin_last_apply_success{instance="never"}'
        values: '0x5000'
      - series: 'vessin_last_apply_timestamp_seconds{instance="never"}'
        values: '0x5000'
      - series: 'vessin_last_apply_timestamp_seconds{instance="stale"}'
        values: '1x5000'
      - series: 'vessin_last_apply_partial{instance="partial"}'
        values: '1x5000'
      - series: 'vessin_last_apply_partial{instance="clean"}'
        values: '0x5000'
    alert_rule_test:
      - eval_time: 20h
        alertname: VessinDrift
      - eval_time: 26h
        alertname: VessinDrift
        exp_alerts:
          - exp_labels: {severity: warning, instance: drifted}
            exp_annotations:
              summary: "drifted: 3 managed files drifted"
              description: "Files vessin manages were edited or deleted by hand. Run `vessin status` on the machine, then `vessin fix` or `vessin apply --force`."
      - eval_time: 3h
        alertname: VessinApplyFailed
        exp_alerts:
          - exp_labels: {severity: warning, instance: failed}
            exp_annotations:
              summary: "failed: the last vessin apply failed"
              description: "See `journalctl --user -u vessin-agent` (Linux) or ~/Library/Logs/vessin-agent.log (macOS) on the machine."
      - eval_time: 70h
        alertname: VessinApplyStale
      - eval_time: 74h
        alertname: VessinApplyStale
        exp_alerts:
          - exp_labels: {severity: info, instance: stale}
            exp_annotations:
              summary: "stale: no vessin apply for three days"
              description: "The agent may be disabled, or the machine off or offline."
      - eval_time: 25h
        alertname: VessinApplyPartial
        exp_alerts:
          - exp_labels: {severity: info, instance: partial}
            exp_annotations:
              summary: "partial: vessin runs leave installs out"
              description: "Installs need a sudo password the agent cannot give. Run `vessin apply` by hand once, or allow the needed commands without a password."
)");
  // An alert that is not listed fails a case just like a missing one. So the "never" machine, with
  // success 0 and timestamp 0, must raise neither the failed nor the stale alert, and the "clean"
  // one must stay silent throughout. The stale machine's timestamp stays at 1, so its age is just
  // under 72 hours at the 70h check and above it at 74h.
  r = sb.runProgram({"promtool", "test", "rules", tests});
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
}

}  // namespace
}  // namespace vessin::e2e
