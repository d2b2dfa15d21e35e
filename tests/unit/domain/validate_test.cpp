/*
 * Applies the Validate rules of ConfigItem, Application, Machine and Profile, along with IsEmpty
 * and Managers of InstallBlock. The three large tests are tables: a loop builds a record that
 * passes, lets the case's Change function alter it, then calls Validate. Want holds the exact
 * message, or nullptr if the record must still pass. Validate reports one error, so a case that
 * breaks two rules also fixes which is checked first.
 */
#include <gtest/gtest.h>

#include <functional>

#include "domain/application.hpp"
#include "domain/machine.hpp"
#include "domain/profile.hpp"

namespace vessin::domain {
namespace {

// Builds an item that passes for the strategies symlink, copy, template, download and unarchive,
// so that a case changes just what it tests. Any other strategy, including merge and the unknown
// ones, gets a src, which the merge cases clear themselves.
ConfigItem item(const char* strategy) {
  ConfigItem c;
  c.Strategy = strategy;
  // string_view makes this a comparison of contents; comparing the raw pointers would compare
  // addresses.
  if (std::string_view(strategy) == "download" || std::string_view(strategy) == "unarchive") {
    c.URL = "https://example.test/x";
  } else {
    c.Src = "x";
  }
  c.Dst = "~/x";
  return c;
}

// One alteration of a valid item. Change runs on the result of item(Strategy), so it states the
// difference and not the whole record.
struct ItemCase {
  const char* Name;
  const char* Strategy;
  std::function<void(ConfigItem&)> Change;
  const char* Want;  // nullptr: valid
};

TEST(ConfigItemValidate, EveryRule) {
  // Several passing cases mark the edge of a rule. An md5 checksum passes on copy but fails on
  // download, where sha256: is required. Strip 0 equals the unset value and passes on download,
  // while 1 is refused there and 2 is fine on unarchive. Strategy names are case-sensitive, so
  // "Copy" is unknown.
  const ItemCase cases[] = {
      {"symlink ok", "symlink", [](ConfigItem&) {}, nullptr},
      {"copy with checksum passes", "copy", [](ConfigItem& c) { c.Checksum = "md5:x"; }, nullptr},
      {"download strip 0 passes", "download", [](ConfigItem& c) { c.Strip = 0; }, nullptr},
      {"unarchive strip 2 passes", "unarchive", [](ConfigItem& c) { c.Strip = 2; }, nullptr},
      {"drop_in instead of dst", "template",
       [](ConfigItem& c) { c.Dst.clear(), c.DropIn = DropIn{"~/.d"}; }, nullptr},
      {"no strategy", "", [](ConfigItem&) {},
       "strategy is required (symlink|copy|template|download|unarchive)"},
      {"unknown strategy", "Copy", [](ConfigItem&) {},
       "unknown strategy \"Copy\" (want symlink|copy|template|download|unarchive)"},
      {"download without url", "download", [](ConfigItem& c) { c.URL.clear(); },
       "strategy download: url is required"},
      {"download with src", "download", [](ConfigItem& c) { c.Src = "a"; },
       "strategy download: src is not used (set url)"},
      {"download md5", "download", [](ConfigItem& c) { c.Checksum = "md5:abc"; },
       "strategy download: checksum must start with sha256: (got \"md5:abc\")"},
      {"unarchive drop_in", "unarchive", [](ConfigItem& c) { c.DropIn = DropIn{"d"}; },
       "strategy unarchive: drop_in is incompatible (extracts many files)"},
      {"unarchive negative strip", "unarchive", [](ConfigItem& c) { c.Strip = -1; },
       "strategy unarchive: strip must be >= 0 (got -1)"},
      {"download strip 1", "download", [](ConfigItem& c) { c.Strip = 1; },
       "strategy download: format/strip are unarchive-only"},
      {"download format", "download", [](ConfigItem& c) { c.Format = "zip"; },
       "strategy download: format/strip are unarchive-only"},
      {"copy without src", "copy", [](ConfigItem& c) { c.Src.clear(); },
       "strategy copy: src is required"},
      {"template with url", "template", [](ConfigItem& c) { c.URL = "u"; },
       "strategy template: url is only used by download/unarchive"},
      {"symlink with strip", "symlink", [](ConfigItem& c) { c.Strip = 3; },
       "strategy symlink: format/strip are unarchive-only"},
      {"no dst and no drop_in", "copy", [](ConfigItem& c) { c.Dst.clear(); },
       "strategy copy: dst is required when drop_in is unset"},
      {"drop_in without dir", "copy", [](ConfigItem& c) { c.Dst.clear(), c.DropIn = DropIn{}; },
       "drop_in.dir is required"},
      {"drop_in and dst", "copy", [](ConfigItem& c) { c.DropIn = DropIn{"d"}; },
       "drop_in and dst are mutually exclusive"},
      {"for_each without var", "template",
       [](ConfigItem& c) {
         // ForEach takes var, key_as and value_as in that order. The two names are filled in, so
         // var alone can cause the error; the next two cases move the gap along.
         c.ForEach = ForEach{"", "k", "v"};
       },
       "for_each.var is required"},
      {"for_each without key_as", "template",
       [](ConfigItem& c) {
         c.ForEach = ForEach{"m", "", "v"};
       },
       "for_each.key_as is required"},
      {"for_each without value_as", "template",
       [](ConfigItem& c) {
         c.ForEach = ForEach{"m", "k", ""};
       },
       "for_each.value_as is required"},
      {"for_each same names", "template",
       [](ConfigItem& c) {
         // Both names are non-empty, so the required checks pass and just the clash between them
         // remains.
         c.ForEach = ForEach{"m", "x", "x"};
       },
       "for_each.key_as and for_each.value_as must differ"},
      {"for_each with drop_in", "template",
       [](ConfigItem& c) {
         // Dst is cleared first because drop_in and dst exclude each other. Left in place, it
         // would break a second rule and blur which one is tested.
         c.Dst.clear();
         c.DropIn = DropIn{"d"};
         c.ForEach = ForEach{"m", "k", "v"};
       },
       "for_each and drop_in are mutually exclusive"},
      {"copy decrypted with age", "copy", [](ConfigItem& c) { c.Decrypt = "age"; }, nullptr},
      {"unknown decrypt", "copy", [](ConfigItem& c) { c.Decrypt = "gpg"; },
       "unknown decrypt \"gpg\" (want age)"},
      {"decrypted template", "template", [](ConfigItem& c) { c.Decrypt = "age"; },
       "strategy template: decrypt is copy-only"},
      {"merge into toml", "merge",
       [](ConfigItem& c) {
         // The comma runs both assignments from left to right as a single statement. The merge
         // cases give a format and either set or unset in place of a src.
         c.Src.clear(), c.Format = "toml";
         c.Set = {{"tool.black", core::Value(core::Value::Map{{"x", core::Value(true)}})}};
       },
       nullptr},
      {"merge into an ini section", "merge",
       [](ConfigItem& c) {
         // Three accepted ways to name an ini key: a pointer with section and name, a pointer with
         // a name alone, and a form without a leading slash. The pointer /a/b/c in the last case
         // has one part too many.
         c.Src.clear(), c.Format = "ini", c.Unset = {"/core/pager", "/top", "a.b"};
         c.Set = {{"core", core::Value(core::Value::Map{{"editor", core::Value("vi")}})}};
       },
       nullptr},
      {"merge in an unknown format", "merge",
       [](ConfigItem& c) { c.Src.clear(), c.Format = "xml", c.Unset = {"a"}; },
       "strategy merge: format must be json, yaml, toml or ini (got \"xml\")"},
      {"toml null", "merge",
       [](ConfigItem& c) {
         // The null sits inside a list, so the check has to descend into values. The message still
         // names the entry in set, a, and not the position in the list.
         c.Src.clear(), c.Format = "toml";
         c.Set = {{"a", core::Value(core::Value::List{core::Value()})}};
       },
       "set.a: toml has no null"},
      {"ini list", "merge",
       [](ConfigItem& c) {
         // Even an empty list is refused: the kind of the value decides, not its contents.
         c.Src.clear(), c.Format = "ini";
         c.Set = {{"a", core::Value(core::Value::List{})}};
       },
       "set.a: an ini value must be a string, a number or a boolean (or a mapping of those "
       "under a section)"},
      {"ini mapping in a section", "merge",
       [](ConfigItem& c) {
         c.Src.clear(), c.Format = "ini";
         // One mapping level under s is allowed, as s is then a section. Here k holds another
         // mapping, which is a second level that ini cannot express, and the error is reported
         // against s.
         core::Value::Map deep{{"k", core::Value(core::Value::Map{{"x", core::Value("y")}})}};
         c.Set = {{"s", core::Value(deep)}};
       },
       "set.s: an ini value must be a string, a number or a boolean (or a mapping of those "
       "under a section)"},
      {"ini pointer too deep", "merge",
       [](ConfigItem& c) { c.Src.clear(), c.Format = "ini", c.Unset = {"/a/b/c"}; },
       "unset[0]: an ini key is /section/name or /name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The base must be built before Change runs, since most changes overwrite or clear what item
    // has set.
    ConfigItem ci = item(c.Strategy);
    c.Change(ci);
    auto st = ci.Validate();
    if (c.Want == nullptr) {
      // The streamed error is evaluated only when the expectation fails, so a valid status is not
      // asked for its error.
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.Want);
    }
  }
}

// Same scheme as ItemCase, with no strategy: the starting record is the application named git that
// the loop below sets up.
struct AppCase {
  const char* Name;
  std::function<void(Application&)> Change;
  const char* Want;  // nullptr: valid
};

TEST(ApplicationValidate, EveryRuleInOrder) {
  const AppCase cases[] = {
      {"minimal", [](Application&) {}, nullptr},
      {"no install block at all", [](Application& a) { a.Install = {}; }, nullptr},
      {"no name", [](Application& a) { a.Name.clear(); }, "application: name is required"},
      {"empty brew", [](Application& a) { a.Install.Brew = BrewBlock{}; },
       "application \"git\": install.brew has no packages, cask, or tap"},
      {"empty apt", [](Application& a) { a.Install.Apt = AptBlock{}; },
       "application \"git\": install.apt has no packages, keys, or repos"},
      {"apt package read as an option",
       [](Application& a) {
         // The valid vim comes first so that the reported index, 1, shows which entry was refused.
         // A name with a leading dash would be taken for an option on a command line.
         a.Install.Apt = AptBlock{{"vim", "-oDpkg::Pre-Invoke::=id"}, {}, {}};
       },
       "application \"git\": install.apt.packages[1]: invalid name \"-oDpkg::Pre-Invoke::=id\" "
       "(empty, starts with \"-\", or holds whitespace or a control character)"},
      {"apt package with a blank",
       [](Application& a) {
         a.Install.Apt = AptBlock{{"a b"}, {}, {}};
       },
       "application \"git\": install.apt.packages[0]: invalid name \"a b\" (empty, starts with "
       "\"-\", or holds whitespace or a control character)"},
      {"brew tap with a control character",
       [](Application& a) {
         // The control character is printed in escaped form as \x7f, which keeps the message
         // readable. The slash is allowed in a tap, unlike in a mas label.
         a.Install.Brew = BrewBlock{{}, {}, {"x/y\x7f"}};
       },
       "application \"git\": install.brew.tap[0]: invalid name \"x/y\\x7f\" (empty, starts with "
       "\"-\", or holds whitespace or a control character)"},
      {"brew cask option",
       [](Application& a) {
         // The second list of BrewBlock is cask, and the error path follows it. Packages, casks
         // and taps share the same name rule and wording.
         a.Install.Brew = BrewBlock{{}, {"--no-quarantine"}, {}};
       },
       "application \"git\": install.brew.cask[0]: invalid name \"--no-quarantine\" (empty, "
       "starts with \"-\", or holds whitespace or a control character)"},
      {"mas label as a path",
       [](Application& a) {
         // A mas label has its own rule, which bans the slash. The error quotes the label and
         // gives no index, since the apps form a map.
         a.Install.Mas = MasBlock{{{"../x", 1}}};
       },
       "application \"git\": install.mas: invalid label \"../x\" (starts with \"-\", holds "
       "\"/\" or a control character, or has blanks at an end)"},
      {"mas label with inner blanks",
       [](Application& a) {
         // Blanks between words are fine in a label, although the same text would be refused as an
         // apt package name.
         a.Install.Mas = MasBlock{{{"Final Cut Pro", 1}}};
       },
       nullptr},
      {"apt key url",
       [](Application& a) {
         // Keys hold url and path. The first one is complete, so the index in the message must be
         // 1.
         a.Install.Apt = AptBlock{{}, {{"u", "p"}, {"", "p"}}, {}};
       },
       "application \"git\": install.apt.keys[1]: url is required"},
      {"apt key path",
       [](Application& a) {
         a.Install.Apt = AptBlock{{}, {{"u", ""}}, {}};
       },
       "application \"git\": install.apt.keys[0]: path is required"},
      {"apt repo name",
       [](Application& a) {
         // Repo fields are name, uri, suite, component and key_path. This case and the next three
         // each empty one required field and keep the others filled.
         a.Install.Apt = AptBlock{{}, {}, {{"", "u", "s", "", "k"}}};
       },
       "application \"git\": install.apt.repos[0]: name is required"},
      {"apt repo uri",
       [](Application& a) {
         a.Install.Apt = AptBlock{{}, {}, {{"n", "", "s", "", "k"}}};
       },
       "application \"git\": install.apt.repos[0]: uri is required"},
      {"apt repo suite",
       [](Application& a) {
         a.Install.Apt = AptBlock{{}, {}, {{"n", "u", "", "", "k"}}};
       },
       "application \"git\": install.apt.repos[0]: suite is required"},
      {"apt repo key_path",
       [](Application& a) {
         a.Install.Apt = AptBlock{{}, {}, {{"n", "u", "s", "c", ""}}};
       },
       "application \"git\": install.apt.repos[0]: key_path is required"},
      {"apt repo without component ok",
       [](Application& a) {
         // Component may stay empty; it is the one repo field with no required check.
         a.Install.Apt = AptBlock{{}, {}, {{"n", "u", "s", "", "k"}}};
       },
       nullptr},
      {"empty mas", [](Application& a) { a.Install.Mas = MasBlock{}; },
       "application \"git\": install.mas has no apps"},
      {"mas empty label",
       [](Application& a) {
         a.Install.Mas = MasBlock{{{"", 5}}};
       },
       "application \"git\": install.mas has empty label"},
      {"mas zero id",
       [](Application& a) {
         // Zero is refused along with negative ids, so an id that was never filled in does not
         // pass.
         a.Install.Mas = MasBlock{{{"Xcode", 0}}};
       },
       R"(application "git": install.mas["Xcode"]: app id must be positive (got 0))"},
      {"mas two bad ids reports the first in sorted order",
       [](Application& a) {
         // The pairs are listed as b, a but the error names a with -1. Going through labels in
         // sorted order keeps the message the same however the manifest is arranged.
         a.Install.Mas = MasBlock{{{"b", -2}, {"a", -1}}};
       },
       R"(application "git": install.mas["a"]: app id must be positive (got -1))"},
      {"script without run", [](Application& a) { a.Install.Script = ScriptBlock{}; },
       "application \"git\": install.script has no run command"},
      {"script empty os",
       [](Application& a) {
         // A valid family comes first, so the whole list has to be scanned and not just its start.
         a.Install.Script = ScriptBlock{"x", "", {"debian", ""}, false};
       },
       "application \"git\": install.script.os contains empty family"},
      {"sudo without creates",
       [](Application& a) {
         a.Install.Script = ScriptBlock{"x", "", {}, true};
       },
       "application \"git\": install.script.sudo=true requires a creates: gate (sudo scripts must "
       "be idempotent — without creates: they re-run on every apply)"},
      {"sudo with creates",
       [](Application& a) {
         // Differs from the case above only in creates, which is what lifts the refusal of sudo.
         a.Install.Script = ScriptBlock{"x", "/f", {}, true};
       },
       nullptr},
      {"handler empty name", [](Application& a) { a.Handlers[""] = Handler{"x"}; },
       "application \"git\": handler has empty name"},
      {"handler empty run", [](Application& a) { a.Handlers["reload"] = Handler{}; },
       R"(application "git": handler "reload" has empty run)"},
      {"bad config item",
       [](Application& a) {
         // The good item at index 0 shows that the position is counted from zero and put in front
         // of the item's own message.
         a.Configs.push_back(item("copy"));
         a.Configs.push_back(item("bogus"));
       },
       "application \"git\": configs[1]: unknown strategy \"bogus\" (want "
       "symlink|copy|template|download|unarchive)"},
      {"unknown notify",
       [](Application& a) {
         a.Handlers["reload"] = Handler{"x"};
         a.Configs.push_back(item("copy"));
         a.Configs.push_back(item("copy"));
         // reload is defined and restart is not, so one valid reference does not cover for the
         // other. The index 1 is that of the config item, not of the name within notify.
         a.Configs[1].Notify = {"reload", "restart"};
       },
       R"(application "git": configs[1].notify references unknown handler "restart")"},
      {"known notify",
       [](Application& a) {
         a.Handlers["reload"] = Handler{"x"};
         a.Configs.push_back(item("copy"));
         a.Configs[0].Notify = {"reload"};
       },
       nullptr},
      {"depends_on empty",
       [](Application& a) {
         a.DependsOn = {"a", ""};
       },
       "application \"git\": depends_on contains empty entry"},
      {"depends_on self", [](Application& a) { a.DependsOn = {"git"}; },
       "application \"git\": depends_on includes self"},
      {"depends_on twice",
       [](Application& a) {
         // The two entries are not adjacent, so comparing neighbours would miss the duplicate.
         a.DependsOn = {"a", "b", "a"};
       },
       R"(application "git": depends_on lists "a" twice)"},
      {"install checked before handlers",
       [](Application& a) {
         // Both the handler and the brew block are invalid. The handler is set first here, yet the
         // install error is the one expected, which fixes the order of the checks.
         a.Handlers["h"] = Handler{};
         a.Install.Brew = BrewBlock{};
       },
       "application \"git\": install.brew has no packages, cask, or tap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Application a;
    a.Name = "git";
    // Gives the base record one real package. Cases that assign Brew replace this block, while
    // those that set Apt, Mas or Script leave it beside the new one.
    a.Install.Brew = BrewBlock{{"git"}, {}, {}};
    c.Change(a);
    auto st = a.Validate();
    if (c.Want == nullptr) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.Want);
    }
  }
}

TEST(InstallBlock, IsEmptyAndManagers) {
  InstallBlock b;
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_TRUE(b.Managers().empty());
  // A block that is present but lists nothing does not count as an install, so presence alone
  // cannot be used to decide emptiness.
  b.Brew = BrewBlock{};
  b.Script = ScriptBlock{"", "/x", {"debian"}, true};  // only run counts
  EXPECT_TRUE(b.IsEmpty());
  b.Brew->Cask = {"firefox"};
  // A repo without packages or keys is enough for apt to count, just as a cask alone is for brew.
  b.Apt = AptBlock{{}, {}, {{"n", "u", "s", "", "k"}}};
  b.Mas = MasBlock{};
  EXPECT_FALSE(b.IsEmpty());
  // The names come back in alphabetical order although Brew was filled before Apt. Mas and Script
  // are present but leave themselves out, for lack of apps and of a run command.
  EXPECT_EQ(b.Managers(), (std::vector<std::string>{"apt", "brew"}));
  b.Mas->Apps["Xcode"] = 497799835;
  b.Script->Run = "true";
  EXPECT_EQ(b.Managers(), (std::vector<std::string>{"apt", "brew", "mas", "script"}));
}

TEST(MachineValidate, ProfileRequired) {
  Machine m;
  m.Name = "laptop";
  EXPECT_EQ(m.Validate().error().message(), "machine \"laptop\": profile is required");
  // The name is not required for a machine. When empty it merely shows as "" in the message, and
  // the last check passes without one.
  m.Name.clear();
  EXPECT_EQ(m.Validate().error().message(), "machine \"\": profile is required");
  m.Profile = "work";
  EXPECT_TRUE(m.Validate());
}

// Same scheme again, starting from a profile named work that lists git and vim.
struct ProfileCase {
  const char* Name;
  std::function<void(Profile&)> Change;
  const char* Want;
};

TEST(ProfileValidate, EveryRuleInOrder) {
  // The "no name" case also empties the applications, so its message shows that the name is
  // checked first. The zsh override carries no variables and is still refused: the target must be
  // listed whatever the override holds.
  const ProfileCase cases[] = {
      {"valid", [](Profile&) {}, nullptr},
      {"no name", [](Profile& p) { p.Name.clear(), p.Applications.clear(); },
       "profile: name is required"},
      {"no applications", [](Profile& p) { p.Applications.clear(); },
       "profile \"work\": applications must not be empty"},
      {"empty application", [](Profile& p) { p.Applications.emplace_back(""); },
       "profile \"work\": application name must not be empty"},
      {"listed twice", [](Profile& p) { p.Applications.emplace_back("git"); },
       R"(profile "work": application "git" listed twice)"},
      {"override of unknown app", [](Profile& p) { p.Overrides["zsh"] = {}; },
       R"(profile "work": override targets unknown application "zsh")"},
      {"override of listed app",
       [](Profile& p) {
         p.Overrides["vim"] = {{"k", core::Value(1)}};
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Profile p;
    p.Name = "work";
    // Two listed applications give the duplicate case something to repeat and the override case
    // something to hit. Change runs after this and may clear them.
    p.Applications = {"git", "vim"};
    c.Change(p);
    auto st = p.Validate();
    if (c.Want == nullptr) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      // Stops the test if validation passed by mistake, as the line below needs an error to read.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.Want);
    }
  }
}

}  // namespace
}  // namespace vessin::domain
