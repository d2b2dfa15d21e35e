#include "ops/agent.hpp"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/fsys.hpp"
#include "support/recording_runner.hpp"
#include "support/temp_dir.hpp"

namespace vessin::ops {
namespace {

using namespace std::chrono_literals;

TEST(Agent, Intervals) {
  struct Case {
    const char* Text;
    int64_t Seconds;  // -1: refused
    const char* Formatted;
  };
  const Case cases[] = {
      {"45s", 45, "45s"},
      {"30m", 1800, "30m"},
      {"1h", 3600, "1h"},
      {"1h30m", 5400, "1h30m"},
      {"2d", 172800, "2d"},
      {"90m", 5400, "1h30m"},
      {"1d1s", 86401, "1d1s"},
      {"", -1, ""},
      {"10", -1, ""},
      {"h", -1, ""},
      {"1w", -1, ""},
      {"0m", -1, ""},
      {"-5m", -1, ""},
      {"1h ", -1, ""},
      {"99999999999999d", -1, ""},
  };
  for (const Case& c : cases) {
    auto got = ParseInterval(c.Text);
    if (c.Seconds < 0) {
      ASSERT_FALSE(got) << c.Text;
      EXPECT_EQ(got.error().message(),
                "interval \"" + std::string(c.Text) +
                    "\": want a number followed by s, m, h or d, like 30m or 1h");
      continue;
    }
    ASSERT_TRUE(got) << c.Text << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.Seconds) << c.Text;
    EXPECT_EQ(FormatInterval(*got), c.Formatted);
  }
}

AgentSettings oddSettings() {
  AgentSettings settings;
  settings.Executable = "/opt/my tools/vessin";
  settings.ConfigPath = "/home/u/100% \"cfg\"/config.yaml";
  settings.Every = 90min;
  settings.ConfigsOnly = true;
  settings.Textfile = "/var/lib/node exporter/a&b<c>'d'.prom";
  return settings;
}

TEST(Agent, SystemdUnits) {
  std::string service = SystemdService(oddSettings());
  EXPECT_NE(service.find("\nExecStart=\"/opt/my tools/vessin\" --config "
                         "\"/home/u/100%% \\\"cfg\\\"/config.yaml\" apply --agent --configs-only "
                         "--textfile \"/var/lib/node exporter/a&b<c>'d'.prom\"\n"),
            std::string::npos)
      << service;
  EXPECT_NE(service.find("\nType=oneshot\n"), std::string::npos);
  EXPECT_NE(service.find("\nSuccessExitStatus=75\n"), std::string::npos);

  AgentSettings plain;
  plain.Executable = "/usr/bin/vessin";
  plain.Every = 1h;
  EXPECT_NE(SystemdService(plain).find("\nExecStart=/usr/bin/vessin apply --agent\n"),
            std::string::npos);
  std::string timer = SystemdTimer(oddSettings());
  EXPECT_NE(timer.find("\nOnUnitInactiveSec=1h30m\nRandomizedDelaySec=9m\n"
                       "Unit=vessin-agent.service\n"),
            std::string::npos)
      << timer;
  plain.Every = 24h;
  EXPECT_NE(SystemdTimer(plain).find("\nRandomizedDelaySec=15m\n"), std::string::npos);
}

// The children of an element that are elements themselves.
std::vector<xmlNode*> elements(xmlNode* parent) {
  std::vector<xmlNode*> out;
  for (xmlNode* n = parent->children; n != nullptr; n = n->next) {
    if (n->type == XML_ELEMENT_NODE) out.push_back(n);
  }
  return out;
}

std::string name(xmlNode* n) {
  return reinterpret_cast<const char*>(n->name);
}

std::string content(xmlNode* n) {
  xmlChar* c = xmlNodeGetContent(n);
  std::string out = c != nullptr ? reinterpret_cast<const char*>(c) : "";
  xmlFree(c);
  return out;
}

TEST(Agent, LaunchdPlistParses) {
  AgentSettings settings = oddSettings();
  auto text = LaunchdPlist(settings, "/Users/u/Library/Logs/vessin-agent.log");
  ASSERT_TRUE(text) << text.error().message();
  xmlDoc* doc = xmlReadMemory(text->data(), static_cast<int>(text->size()), "agent.plist", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  ASSERT_NE(doc, nullptr) << *text;
  xmlNode* root = xmlDocGetRootElement(doc);
  ASSERT_EQ(name(root), "plist");
  std::vector<xmlNode*> top = elements(root);
  ASSERT_EQ(top.size(), 1u);
  ASSERT_EQ(name(top[0]), "dict");
  // A dict alternates key and value elements.
  std::map<std::string, xmlNode*> dict;
  std::vector<xmlNode*> kv = elements(top[0]);
  ASSERT_EQ(kv.size() % 2, 0u);
  for (std::size_t i = 0; i < kv.size(); i += 2) {
    ASSERT_EQ(name(kv[i]), "key");
    dict[content(kv[i])] = kv[i + 1];
  }
  ASSERT_EQ(dict.count("Label"), 1u);
  EXPECT_EQ(content(dict["Label"]), "vessin.agent");
  ASSERT_EQ(name(dict["ProgramArguments"]), "array");
  std::vector<std::string> argv;
  for (xmlNode* s : elements(dict["ProgramArguments"])) {
    EXPECT_EQ(name(s), "string");
    argv.push_back(content(s));
  }
  std::vector<std::string> want{settings.Executable};
  for (const std::string& a : AgentArgs(settings))
    want.push_back(a);
  EXPECT_EQ(argv, want);
  EXPECT_EQ(name(dict["StartInterval"]), "integer");
  EXPECT_EQ(content(dict["StartInterval"]), "5400");
  EXPECT_EQ(name(dict["RunAtLoad"]), "true");
  EXPECT_EQ(content(dict["StandardErrorPath"]), "/Users/u/Library/Logs/vessin-agent.log");
  xmlFreeDoc(doc);

  settings.Textfile = "/tmp/bell\a.prom";
  auto bad = LaunchdPlist(settings, "/log");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "launchd agent: \"/tmp/bell\\a.prom\" cannot be written in a property list");
}

struct AgentWorld {
  testing::TempDir Dir;
  testing::RecordingRunner Runner;
  AgentHost Host;
  bool Mac = false;
  bool Manager = true;  // a systemd user instance answers
  std::ostringstream Out;

  AgentWorld() {
    Host.Runner = &Runner;
    Host.Queries.MacOs = [this] { return Mac; };
    Host.Queries.Uid = [] { return uid_t{501}; };
    Host.Queries.LookPath = [](const std::string& n) -> core::Result<std::string> {
      return "/usr/bin/" + n;
    };
    Host.Paths.Service = Dir.path() + "/systemd/user/vessin-agent.service";
    Host.Paths.Timer = Dir.path() + "/systemd/user/vessin-agent.timer";
    Host.Paths.Plist = Dir.path() + "/LaunchAgents/vessin.agent.plist";
    Host.Paths.Log = Dir.path() + "/Logs/vessin-agent.log";
    Runner.setResponder([this](const run::Options& o)
                            -> std::optional<testing::RecordingRunner::Answer> {
      if (o.Name == "systemctl" && o.Args.size() > 1 && o.Args[1] == "show-environment" &&
          !Manager) {
        return testing::RecordingRunner::Answer{{}, "systemctl: exit 1: Failed to connect to bus"};
      }
      return std::nullopt;
    });
  }
  std::string take() {
    std::string s = Out.str();
    Out.str("");
    return s;
  }
};

TEST(Agent, SystemdEnableAndDisable) {
  AgentWorld w;
  AgentSettings settings;
  settings.Executable = "/usr/bin/vessin";
  ASSERT_TRUE(EnableAgent(core::Context::background(), settings, w.Host, w.Out));
  EXPECT_TRUE(core::fsys::exists(w.Host.Paths.Service));
  EXPECT_TRUE(core::fsys::exists(w.Host.Paths.Timer));
  EXPECT_EQ(w.Runner.commandLines(),
            (std::vector<std::string>{"systemctl --user show-environment",
                                      "systemctl --user daemon-reload",
                                      "systemctl --user enable --now vessin-agent.timer"}));
  EXPECT_NE(w.take().find("agent enabled: vessin apply every 1h"), std::string::npos);

  ASSERT_TRUE(DisableAgent(core::Context::background(), w.Host, w.Out));
  EXPECT_FALSE(core::fsys::exists(w.Host.Paths.Service));
  EXPECT_FALSE(core::fsys::exists(w.Host.Paths.Timer));
  auto lines = w.Runner.commandLines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
            (std::vector<std::string>{"systemctl --user show-environment",
                                      "systemctl --user disable --now vessin-agent.timer",
                                      "systemctl --user daemon-reload"}));
  EXPECT_NE(w.take().find("agent disabled"), std::string::npos);
}

TEST(Agent, WithoutAUserInstanceTheCommandsArePrinted) {
  AgentWorld w;
  w.Manager = false;
  AgentSettings settings;
  settings.Executable = "/usr/bin/vessin";
  ASSERT_TRUE(EnableAgent(core::Context::background(), settings, w.Host, w.Out));
  EXPECT_TRUE(core::fsys::exists(w.Host.Paths.Timer));
  EXPECT_EQ(w.Runner.commandLines(), std::vector<std::string>{"systemctl --user show-environment"});
  EXPECT_NE(w.take().find("start the agent where one runs with:\n"
                          "  systemctl --user daemon-reload\n"
                          "  systemctl --user enable --now vessin-agent.timer\n"),
            std::string::npos);
}

TEST(Agent, LaunchdEnableStatusAndDisable) {
  AgentWorld w;
  w.Mac = true;
  AgentSettings settings;
  settings.Executable = "/opt/homebrew/bin/vessin";
  settings.Every = 30min;
  settings.Textfile = "/Users/u/metrics/vessin.prom";
  ASSERT_TRUE(EnableAgent(core::Context::background(), settings, w.Host, w.Out));
  auto plist = core::fsys::readFile(w.Host.Paths.Plist);
  ASSERT_TRUE(plist);
  EXPECT_EQ(*plist, *LaunchdPlist(settings, w.Host.Paths.Log));
  EXPECT_EQ(w.Runner.commandLines(),
            (std::vector<std::string>{"launchctl bootout gui/501/vessin.agent",
                                      "launchctl bootstrap gui/501 " + w.Host.Paths.Plist}));
  w.take();

  ASSERT_TRUE(AgentStatus(core::Context::background(), w.Host, w.Dir.path() + "/none.json", w.Out));
  std::string status = w.take();
  EXPECT_NE(status.find("schedule: every 30m\n"), std::string::npos) << status;
  EXPECT_NE(status.find("loaded: yes\n"), std::string::npos) << status;
  EXPECT_NE(status.find("last run: never\n"), std::string::npos) << status;

  ASSERT_TRUE(DisableAgent(core::Context::background(), w.Host, w.Out));
  EXPECT_FALSE(core::fsys::exists(w.Host.Paths.Plist));
  EXPECT_EQ(w.Runner.commandLines().back(), "launchctl bootout gui/501/vessin.agent");

  // A failed bootstrap is the command's failure, naming what ran.
  w.Runner.setResponder(
      [](const run::Options& o) -> std::optional<testing::RecordingRunner::Answer> {
        if (o.Args.front() == "bootstrap") {
          return testing::RecordingRunner::Answer{{}, "launchctl: exit 5: Input/output error"};
        }
        return std::nullopt;
      });
  core::Status st = EnableAgent(core::Context::background(), settings, w.Host, w.Out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "launchctl bootstrap gui/501 " + w.Host.Paths.Plist +
                                      ": launchctl: exit 5: Input/output error");
}

}  // namespace
}  // namespace vessin::ops
