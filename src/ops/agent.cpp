/*
 * Installs, removes and reports a recurring `apply` run, as a systemd user timer or, on macOS, a
 * launchd job. AgentArgs builds one argument list that the service text and the property list
 * share, each with its own escaping. EnableAgent writes the generated text to the paths in
 * AgentHost, then has the service manager load it; DisableAgent stops the job, then deletes the
 * files. AgentStatus reads the schedule back from the installed files, so the line formats written
 * and parsed here have to stay in step.
 */
#include "ops/agent.hpp"

#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "core/format.hpp"
#include "core/fsys.hpp"
#include "core/path.hpp"
#include "ops/metrics.hpp"
#include "state/state.hpp"

namespace vessin::ops {

namespace {

// A variable that is set but empty counts as unset and gives the fallback.
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

std::string home() {
  return envOr("HOME", "");
}

// One word of an Exec line: bare when it holds nothing systemd would read
// specially (so none of the characters escaped below), else in double quotes
// with C escapes; % and $ are doubled either way.
std::string systemdWord(std::string_view s) {
  // An empty word must be quoted or it would vanish from the command line. A path such as /opt/my
  // app gains quotes because of the blank, while 50% stays bare and becomes 50%%, which systemd
  // reads as a plain percent sign.
  bool bare = !s.empty() && s.find_first_of(" \t\n\"'\\;") == std::string_view::npos;
  std::string out = bare ? "" : "\"";
  for (char c : s) {
    if (c == '%') {
      out += "%%";
    } else if (c == '$') {
      out += "$$";
    } else if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out.push_back(c);
    }
  }
  return bare ? out : out + "\"";
}

// Each word is escaped on its own before the blanks are added, so a blank inside an argument does
// not split it.
std::string execLine(const AgentSettings& settings) {
  std::string line = systemdWord(settings.Executable);
  for (const std::string& a : AgentArgs(settings))
    line += " " + systemdWord(a);
  return line;
}

// Text for an XML element, or nothing when XML 1.0 cannot carry it.
std::optional<std::string> xmlText(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 && c != '\t' && c != '\n' && c != '\r') return std::nullopt;
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      // A raw carriage return would be read back as a newline by an XML parser; the character
      // reference survives.
      case '\r':
        out += "&#13;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The atomic write keeps a service manager from reading half a file, and keeps the old one if the
// write fails.
core::Status writeUnitFile(const std::string& path, const std::string& text) {
  std::string dir = core::path::dir(path);
  if (auto st = core::fsys::mkdirAll(dir, 0755); !st)
    return core::wrapf(st.error(), "mkdir {}", dir);
  core::fsys::AtomicWriteOptions opts;
  opts.Mode = 0644;
  return core::fsys::writeAtomic(path, text, opts);
}

// Removes a file; true when there was one.
core::Result<bool> removeIfPresent(const std::string& path) {
  if (!core::fsys::lstatPath(path)) return false;
  VESSIN_TRY(core::fsys::removePath(path));
  return true;
}

std::string commandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv)
    out += (out.empty() ? "" : " ") + a;
  return out;
}

core::Status runCommand(const core::Context& ctx, const AgentHost& host,
                        const std::vector<std::string>& argv) {
  // argv must not be empty, as the program name is taken from front(). The output is dropped and
  // callers go by the status alone.
  run::Options o;
  o.Name = argv.front();
  o.Args.assign(argv.begin() + 1, argv.end());
  auto [res, st] = run::orDefault(host.Runner).Run(ctx, o);
  return st;
}

// Whether a systemd user instance answers for this user.
bool userManager(const core::Context& ctx, const AgentHost& host) {
  // The lookup comes first so that a host without systemctl does not start a command.
  // show-environment has to reach the user manager to succeed, which an installed systemctl alone
  // does not prove.
  if (!host.Queries.LookPath("systemctl")) return false;
  return runCommand(ctx, host, {"systemctl", "--user", "show-environment"}).has_value();
}

std::string timerName() {
  return std::string(kAgentUnit) + ".timer";
}

// The value of the first line starting with key in text, or empty.
std::string lineValue(const std::string& text, std::string_view key) {
  // A key matches at the start of a line, not inside it. With key "OnUnitInactiveSec=" a half-hour
  // timer yields 30m. A last line without a newline is read to the end of the text.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (line.substr(0, key.size()) == key) return std::string(line.substr(key.size()));
    at = end + 1;
  }
  return {};
}

std::string lastRunLine(const std::string& statePath) {
  auto store = state::Load(statePath);
  // An unreadable state becomes part of the report, so the rest of the status output still stands.
  if (!store) return "last run: unknown (" + store.error().message() + ")";
  state::AppliedRun last = (*store)->LastApplied();
  if (last.Timestamp.isZero()) return "last run: never";
  std::string result = !last.Success ? "failed" : last.Partial ? "partial" : "ok";
  return fmt::format("last run: {}  {}  profile {}  {} changed",
                     core::formatRFC3339Nano(core::toUTC(last.Timestamp)), result, last.ProfileName,
                     last.Changed);
}

}  // namespace

// Adds up number and unit pairs: 1h30m is 3600 + 1800 = 5400 seconds. Units may come in any order
// and may repeat, so 30m1h gives the same total.
core::Result<std::chrono::seconds> ParseInterval(std::string_view text) {
  auto bad = [&] {
    return core::errorf("interval {}: want a number followed by s, m, h or d, like 30m or 1h",
                        core::quote(text));
  };
  int64_t total = 0;
  std::size_t i = 0;
  if (text.empty()) return bad();
  while (i < text.size()) {
    int64_t n = 0;
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Tested before the multiplication, so n stays near 10^10 at most, and even as days it fits
      // in 64 bits.
      if (n > 1000000000) return bad();
      n = n * 10 + (text[i++] - '0');
    }
    if (i == start || i == text.size()) return bad();
    switch (text[i++]) {
      case 's':
        total += n;
        break;
      case 'm':
        total += n * 60;
        break;
      case 'h':
        total += n * 3600;
        break;
      case 'd':
        total += n * 86400;
        break;
      default:
        return bad();
    }
    if (total > int64_t{1} << 40) return bad();
  }
  // 0s parses but is refused, since a timer needs a positive interval.
  if (total <= 0) return bad();
  return std::chrono::seconds(total);
}

// Takes the largest units first: 5400 seconds give 1h30m and 90000 give 1d1h. Units that come out
// as zero are skipped. systemd reads the same letters, so the text can go straight into a timer.
std::string FormatInterval(std::chrono::seconds interval) {
  int64_t s = interval.count();
  std::string out;
  for (auto [unit, size] : {std::pair{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}}) {
    if (s >= size) {
      out += std::to_string(s / size) + unit;
      s %= size;
    }
  }
  return out.empty() ? "0s" : out;
}

// The global --config goes before the subcommand, the other flags after it. Empty settings add no
// flag.
std::vector<std::string> AgentArgs(const AgentSettings& settings) {
  std::vector<std::string> args;
  if (!settings.ConfigPath.empty()) args.insert(args.end(), {"--config", settings.ConfigPath});
  args.insert(args.end(), {"apply", "--agent"});
  if (settings.ConfigsOnly) args.emplace_back("--configs-only");
  if (!settings.Textfile.empty()) args.insert(args.end(), {"--textfile", settings.Textfile});
  return args;
}

// A oneshot service is not inactive again until its command ends, which is the moment
// OnUnitInactiveSec in the timer counts from. There is no [Install] section because the timer
// starts the service.
std::string SystemdService(const AgentSettings& settings) {
  return fmt::format(
      "[Unit]\n"
      "Description=Reconcile this workstation with its vessin configuration repository\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n"
      "ExecStart={}\n"
      "# 75: another vessin held the state lock, so this run was skipped.\n"
      "SuccessExitStatus=75\n"
      "Nice=10\n"
      "IOSchedulingClass=idle\n",
      execLine(settings));
}

// OnStartupSec gives the first run; OnUnitInactiveSec has nothing to count from until the service
// has run once. Counting from the end of a run also keeps a slow one from overlapping the next. An
// interval of 30m gives a random delay of up to 3m; for 1d a tenth would be 8640 seconds, so the
// cap makes it 15m.
std::string SystemdTimer(const AgentSettings& settings) {
  std::string every = FormatInterval(settings.Every);
  // A tenth of the interval, at most a quarter of an hour.
  std::string spread = FormatInterval(std::min(settings.Every / 10, std::chrono::seconds(900)));
  return fmt::format(
      "[Unit]\n"
      "Description=Run vessin apply every {0}\n"
      "\n"
      "[Timer]\n"
      "OnStartupSec=5m\n"
      "OnUnitInactiveSec={0}\n"
      "RandomizedDelaySec={1}\n"
      "Unit={2}.service\n"
      "\n"
      "[Install]\n"
      "WantedBy=timers.target\n",
      every, spread, kAgentUnit);
}

// launchd takes the arguments as an array, so they need XML escaping but no shell or systemd
// quoting. The interval goes in as seconds, 1h as 3600. PATH is set because launchd's default
// leaves out the Homebrew directories. The integer element stands on a line of its own after one
// tab, which AgentStatus depends on.
core::Result<std::string> LaunchdPlist(const AgentSettings& settings, const std::string& logPath) {
  auto text = [](std::string_view s) -> core::Result<std::string> {
    auto x = xmlText(s);
    if (!x) {
      return core::errorf("launchd agent: {} cannot be written in a property list", core::quote(s));
    }
    return *x;
  };
  std::string args;
  std::vector<std::string> argv{settings.Executable};
  for (const std::string& a : AgentArgs(settings))
    argv.push_back(a);
  for (const std::string& a : argv) {
    VESSIN_TRY_ASSIGN(std::string t, text(a));
    args += "\t\t<string>" + t + "</string>\n";
  }
  VESSIN_TRY_ASSIGN(std::string label, text(kAgentLabel));
  VESSIN_TRY_ASSIGN(std::string log, text(logPath));
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>{0}</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "{1}"
      "\t</array>\n"
      "\t<key>StartInterval</key>\n"
      "\t<integer>{2}</integer>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "\t<key>ProcessType</key>\n"
      "\t<string>Background</string>\n"
      "\t<key>LowPriorityIO</key>\n"
      "\t<true/>\n"
      "\t<key>EnvironmentVariables</key>\n"
      "\t<dict>\n"
      "\t\t<key>PATH</key>\n"
      "\t\t<string>/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin</string>\n"
      "\t</dict>\n"
      "\t<key>StandardOutPath</key>\n"
      "\t<string>{3}</string>\n"
      "\t<key>StandardErrorPath</key>\n"
      "\t<string>{3}</string>\n"
      "</dict>\n"
      "</plist>\n",
      label, args, settings.Every.count(), log);
}

AgentPaths DefaultAgentPaths() {
  std::string h = home();
  std::string unitDir = core::path::join(
      {envOr("XDG_CONFIG_HOME", core::path::join({h, ".config"})), "systemd", "user"});
  AgentPaths p;
  p.Service = core::path::join({unitDir, std::string(kAgentUnit) + ".service"});
  p.Timer = core::path::join({unitDir, timerName()});
  p.Plist = core::path::join({h, "Library", "LaunchAgents", std::string(kAgentLabel) + ".plist"});
  p.Log = core::path::join({h, "Library", "Logs", std::string(kAgentUnit) + ".log"});
  return p;
}

std::string DefaultTextfile() {
  std::string stateHome = envOr("XDG_STATE_HOME", core::path::join({home(), ".local", "state"}));
  return core::path::join({stateHome, "vessin", "metrics", "vessin.prom"});
}

core::Result<std::string> SelfExecutable() {
#ifdef __APPLE__
  // The first call has no room for the path and just sets size to the length needed, terminator
  // included. Passing c_str() later cuts the buffer at the terminator.
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return core::Error("executable path");
  return core::fsys::realPath(buf.c_str());
#else
  // /proc/self/exe is a link to the running binary; resolving it gives a path that can be written
  // into a unit.
  return core::fsys::realPath("/proc/self/exe");
#endif
}

core::Status EnableAgent(const core::Context& ctx, const AgentSettings& settings,
                         const AgentHost& host, std::ostream& out) {
  std::string every = FormatInterval(settings.Every);
  if (host.Queries.MacOs()) {
    // The text is complete before the file is touched, so an argument that XML cannot carry leaves
    // an installed plist alone.
    VESSIN_TRY_ASSIGN(std::string plist, LaunchdPlist(settings, host.Paths.Log));
    VESSIN_TRY(writeUnitFile(host.Paths.Plist, plist));
    out << "wrote " << host.Paths.Plist << "\n";
    std::string domain = "gui/" + std::to_string(host.Queries.Uid());
    // A job loaded before keeps its old definition until it is booted out.
    (void)runCommand(ctx, host, {"launchctl", "bootout", domain + "/" + std::string(kAgentLabel)});
    std::vector<std::string> load{"launchctl", "bootstrap", domain, host.Paths.Plist};
    if (auto st = runCommand(ctx, host, load); !st) {
      return core::wrap(st.error(), commandLine(load));
    }
    out << "agent enabled: vessin apply every " << every << " (launchd job " << kAgentLabel
        << ")\n";
    return core::ok();
  }
  VESSIN_TRY(writeUnitFile(host.Paths.Service, SystemdService(settings)));
  VESSIN_TRY(writeUnitFile(host.Paths.Timer, SystemdTimer(settings)));
  out << "wrote " << host.Paths.Service << "\nwrote " << host.Paths.Timer << "\n";
  // One list serves both for running and for printing. The reload comes first so that systemd
  // knows the new files when the timer is enabled.
  const std::vector<std::vector<std::string>> start = {
      {"systemctl", "--user", "daemon-reload"},
      {"systemctl", "--user", "enable", "--now", timerName()}};
  // Without a user manager, as in many containers, the files stay in place and the call succeeds
  // with instructions.
  if (!userManager(ctx, host)) {
    out << "no systemd user instance answers here; start the agent where one runs with:\n";
    for (const auto& argv : start)
      out << "  " << commandLine(argv) << "\n";
    return core::ok();
  }
  for (const auto& argv : start) {
    if (auto st = runCommand(ctx, host, argv); !st)
      return core::wrap(st.error(), commandLine(argv));
  }
  out << "agent enabled: vessin apply every " << every << " (systemd user timer " << timerName()
      << ")\n";
  return core::ok();
}

core::Status DisableAgent(const core::Context& ctx, const AgentHost& host, std::ostream& out) {
  if (host.Queries.MacOs()) {
    std::string domain = "gui/" + std::to_string(host.Queries.Uid());
    // Not loaded is fine: there is nothing to stop.
    (void)runCommand(ctx, host, {"launchctl", "bootout", domain + "/" + std::string(kAgentLabel)});
    VESSIN_TRY_ASSIGN(bool removed, removeIfPresent(host.Paths.Plist));
    out << (removed ? "removed " + host.Paths.Plist : "no launchd agent installed") << "\n";
    return core::ok();
  }
  // The timer is stopped while its unit file still exists; the answer is kept to decide about the
  // reload later.
  bool manager = userManager(ctx, host);
  if (manager) {
    // A timer that was never enabled cannot be disabled; that is no failure.
    (void)runCommand(ctx, host, {"systemctl", "--user", "disable", "--now", timerName()});
  }
  bool any = false;
  // The second file is tried even if the first was missing, so a half-removed installation is
  // cleared as well.
  for (const std::string& path : {host.Paths.Timer, host.Paths.Service}) {
    VESSIN_TRY_ASSIGN(bool removed, removeIfPresent(path));
    if (removed) out << "removed " << path << "\n";
    any = any || removed;
  }
  if (!any) out << "no systemd user units installed\n";
  const std::vector<std::string> reload{"systemctl", "--user", "daemon-reload"};
  if (!manager) {
    out << "no systemd user instance answers here; where one runs, stop the agent with:\n"
        << "  systemctl --user disable --now " << timerName() << "\n"
        << "  " << commandLine(reload) << "\n";
    return core::ok();
  }
  // The reload after deletion makes systemd forget the removed units.
  if (auto st = runCommand(ctx, host, reload); !st)
    return core::wrap(st.error(), commandLine(reload));
  out << "agent disabled\n";
  return core::ok();
}

core::Status AgentStatus(const core::Context& ctx, const AgentHost& host,
                         const std::string& statePath, std::ostream& out) {
  if (host.Queries.MacOs()) {
    auto plist = core::fsys::readFile(host.Paths.Plist);
    if (!plist) {
      out << "agent: not installed (no " << host.Paths.Plist << ")\n";
    } else {
      // For 1800 seconds the text after the key still carries the closing tag; cutting at the
      // first angle bracket leaves 1800, shown as 30m.
      std::string interval = lineValue(*plist, "\t<integer>");
      interval = interval.substr(0, interval.find('<'));
      out << "agent: launchd job " << kAgentLabel << " (" << host.Paths.Plist << ")\n"
          << "schedule: every "
          << FormatInterval(std::chrono::seconds(std::atoll(interval.c_str()))) << "\n";
      bool loaded =
          runCommand(ctx, host,
                     {"launchctl", "print",
                      "gui/" + std::to_string(host.Queries.Uid()) + "/" + std::string(kAgentLabel)})
              .has_value();
      out << "loaded: " << (loaded ? "yes" : "no") << "\n";
    }
  } else {
    auto timer = core::fsys::readFile(host.Paths.Timer);
    auto service = core::fsys::readFile(host.Paths.Service);
    if (!timer || !service) {
      out << "agent: not installed (no " << (timer ? host.Paths.Service : host.Paths.Timer)
          << ")\n";
    } else {
      out << "agent: systemd user timer " << timerName() << " (" << host.Paths.Timer << ")\n"
          << "schedule: every " << lineValue(*timer, "OnUnitInactiveSec=") << "\n"
          << "command: " << lineValue(*service, "ExecStart=") << "\n";
      if (userManager(ctx, host)) {
        bool active =
            runCommand(ctx, host, {"systemctl", "--user", "is-active", "--quiet", timerName()})
                .has_value();
        out << "timer: " << (active ? "active" : "inactive") << "\n";
      } else {
        out << "timer: unknown (no systemd user instance answers here)\n";
      }
    }
  }
  // Printed on both platforms, whether or not an agent is installed.
  out << lastRunLine(statePath) << "\n";
  return core::ok();
}

}  // namespace vessin::ops
