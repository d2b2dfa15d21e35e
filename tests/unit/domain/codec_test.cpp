/*
 * Exercises the YAML codec for Application, Profile and Machine in both directions. The decode
 * tests feed text to Decode, which fills a caller-supplied record and returns a status, then check
 * either the fields or the complete error message. The encode tests build or decode an
 * Application, compare EncodeApplication's output character by character, and decode that output
 * again where a round trip matters. Each test makes its own records, so the tests share no state
 * and can run in any order. Because messages, key lists and layout are compared exactly, a change
 * of wording, key order or indentation in the codec shows up here.
 */
#include "domain/codec.hpp"

#include <gtest/gtest.h>

namespace vessin::domain {
namespace {

// The manifest has to satisfy Validate as well as Decode, since the test ends by validating the
// decoded record. A key added here must therefore make sense together with its neighbours, not
// merely parse.
TEST(DecodeApplication, AllKeys) {
  Application a;
  auto st = Decode(R"(name: tools
disabled: yes
depends_on: [git, "curl"]
vars:
  port: 8080
  tags: [a, b]
  nested: {1: x}
install:
  brew:
    packages: [fzf]
    cask: [firefox]
    tap: [homebrew/cask]
  apt:
    packages: [ripgrep]
    keys:
      - url: https://k.test/key.gpg
        path: /etc/apt/keyrings/k.gpg
    repos:
      - name: k
        uri: https://k.test/apt
        suite: stable
        component: main
        key_path: /etc/apt/keyrings/k.gpg
  mas:
    apps:
      Xcode: 497799835
  script:
    run: ./install.sh
    creates: /opt/tool
    os: [debian, ubuntu]
    sudo: true
configs:
  - strategy: unarchive
    url: https://example.test/a.tar.gz
    checksum: sha256:00
    format: tar.gz
    strip: 1
    mode: "0755"
    dst: ~/bin
  - strategy: template
    src: conf.tmpl
    dst: ~/.config/x/{{ .name }}.conf
    for_each: {var: sites, key_as: name, value_as: site}
    notify: [reload]
  - strategy: copy
    src: extra.conf
    drop_in: {dir: ~/.config/x.d}
handlers:
  reload:
    run: pkill -HUP x
)",
                   a);
  // The message operand is evaluated only when the assertion fails, so error() is not called on a
  // successful status.
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(a.Name, "tools");
  EXPECT_TRUE(a.Disabled);
  EXPECT_EQ(a.DependsOn, (std::vector<std::string>{"git", "curl"}));
  // The printed form lists map keys in sorted order, not in the order of the manifest: port, tags,
  // nested comes out as nested, port, tags.
  EXPECT_EQ(core::Value(a.Vars).toString(), "map[nested:map[1:x] port:8080 tags:[a b]]");
  // The key 1 in {1: x} is an integer, not text, and the mapping must be held as the kind of map
  // that allows such keys.
  EXPECT_TRUE(a.Vars.at("nested").isAnyMap());
  // These blocks are optional and are dereferenced below, so the test has to stop here if one is
  // missing.
  ASSERT_TRUE(a.Install.Brew && a.Install.Apt && a.Install.Mas && a.Install.Script);
  EXPECT_EQ(a.Install.Brew->Tap, (std::vector<std::string>{"homebrew/cask"}));
  EXPECT_EQ(a.Install.Apt->Keys.at(0).Path, "/etc/apt/keyrings/k.gpg");
  EXPECT_EQ(a.Install.Apt->Repos.at(0).KeyPath, "/etc/apt/keyrings/k.gpg");
  EXPECT_EQ(a.Install.Apt->Repos.at(0).Component, "main");
  EXPECT_EQ(a.Install.Mas->Apps.at("Xcode"), 497799835);
  EXPECT_EQ(a.Install.Script->OS, (std::vector<std::string>{"debian", "ubuntu"}));
  EXPECT_TRUE(a.Install.Script->Sudo);
  ASSERT_EQ(a.Configs.size(), 3u);
  EXPECT_EQ(a.Configs[0].Strip, 1);
  EXPECT_EQ(a.Configs[0].Mode, "0755");
  EXPECT_EQ(a.Configs[0].Dst, "~/bin");
  EXPECT_FALSE(a.Configs[0].DropIn);
  ASSERT_TRUE(a.Configs[1].ForEach && a.Configs[2].DropIn);
  EXPECT_EQ(a.Configs[2].DropIn->Dir, "~/.config/x.d");
  EXPECT_EQ(a.Configs[1].ForEach->ValueAs, "site");
  EXPECT_EQ(a.Handlers.at("reload").Run, "pkill -HUP x");
  EXPECT_TRUE(a.Validate()) << a.Validate().error().message();
}

TEST(DecodeApplication, PresenceOfInstallMembers) {
  Application a;
  ASSERT_TRUE(Decode("name: x\ninstall:\n  brew:\n  apt: {}\n  mas: ~\n", a));
  EXPECT_FALSE(a.Install.Brew);  // a null value is absent
  EXPECT_TRUE(a.Install.Apt);    // an empty mapping is present
  EXPECT_FALSE(a.Install.Mas);
  // Presence decides what gets validated. The empty apt block is present and is reported for
  // having no content, while the null brew and mas blocks draw no complaint.
  EXPECT_EQ(a.Validate().error().message(),
            "application \"x\": install.apt has no packages, keys, or repos");
}

// The second item spells out only src and dst. Its strategy and mode can come only from the merged
// anchor, and its own "b" and "~/b" must win over the merged "a" and "~/a".
TEST(DecodeApplication, MergeKeysAndAliases) {
  Application a;
  auto st = Decode(R"(name: x
configs:
  - &base {strategy: copy, src: a, dst: ~/a, mode: "0600"}
  - <<: *base
    src: b
    dst: ~/b
)",
                   a);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(a.Configs.size(), 2u);
  EXPECT_EQ(a.Configs[1].Src, "b");
  EXPECT_EQ(a.Configs[1].Dst, "~/b");
  EXPECT_EQ(a.Configs[1].Mode, "0600");
  EXPECT_EQ(a.Configs[1].Strategy, "copy");
}

// One rejected document: Name labels the case in failure output, and Want is the whole expected
// message, not a fragment of it.
struct BadCase {
  const char* Name;
  const char* Yaml;
  const char* Want;
};

// Line numbers in the messages count from 1 within each snippet. The lists of valid keys are
// spelled out in full, so a new key in Application, BrewBlock or ConfigItem has to be added to the
// matching rows. Long scalars are shortened: "maybe-later-on" is shown as its first 7 characters
// and "...".
TEST(DecodeApplication, StrictErrors) {
  const BadCase cases[] = {
      {"unknown key", "name: x\ninstall: {}\ndepends_o: [a]\n",
       "yaml: line 3: field depends_o not found in type Application"
       " (valid keys: name, disabled, depends_on, vars, install, configs, handlers)"},
      {"unknown nested key", "name: x\ninstall:\n  brew:\n    pakages: [a]\n",
       "yaml: line 4: field pakages not found in type BrewBlock (valid keys in brew: packages, "
       "cask, tap)"},
      {"unknown key in a list item", "configs:\n  - strategy: copy\n    destination: x\n",
       "yaml: line 3: field destination not found in type ConfigItem (valid keys in configs: "
       "strategy, src, dst, url, checksum, format, strip, mode, drop_in, for_each, notify, once, "
       "exclude, set, unset, decrypt)"},
      {"unknown key merged in", "a: &m {bogus: 1}\n",
       "yaml: line 1: field a not found in type Application"
       " (valid keys: name, disabled, depends_on, vars, install, configs, handlers)"},
      {"scalar for a list", "name: x\ndepends_on: git\n",
       "yaml: line 2: cannot unmarshal !!str `git` into []string (key depends_on)"},
      {"mapping for text", "name: {a: 1}\n",
       "yaml: line 1: cannot unmarshal !!map into string (key name)"},
      {"text for an integer", "configs:\n  - strip: one\n",
       "yaml: line 2: cannot unmarshal !!str `one` into int64 (key strip)"},
      {"quoted true for a boolean", "disabled: \"true\"\n",
       "yaml: line 1: cannot unmarshal !!str `true` into bool (key disabled)"},
      {"long text is cut", "disabled: maybe-later-on\n",
       "yaml: line 1: cannot unmarshal !!str `maybe-l...` into bool (key disabled)"},
      {"scalar for a record", "install: brew\n",
       "yaml: line 1: cannot unmarshal !!str `brew` into InstallBlock (key install)"},
      {"list of scalars for records", "configs: [a]\n",
       "yaml: line 1: cannot unmarshal !!str `a` into ConfigItem (key configs)"},
      {"sequence for a map", "handlers: [a]\n",
       "yaml: line 1: cannot unmarshal !!seq into map[string]Handler (key handlers)"},
      {"non-integer mas id", "install:\n  mas:\n    apps: {Xcode: abc}\n",
       "yaml: line 3: cannot unmarshal !!str `abc` into int64 (key apps)"},
      {"vars not a mapping", "vars: [1]\n",
       "yaml: line 1: cannot unmarshal !!seq into map[string]interface {} (key vars)"},
      {"duplicate key", "name: a\nname: b\n",
       "yaml: line 2: mapping key \"name\" already defined at line 1"},
      {"root is a list", "- a\n", "yaml: line 1: cannot unmarshal !!seq into Application"},
      {"empty text", "", "empty document"},
      {"only comments", "# nothing here\n", "empty document"},
      {"syntax", "name: [x\n",
       "yaml: line 2, column 1: did not find expected ',' or ']' (while parsing a flow sequence at "
       "line 1, column 7)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Application a;
    auto st = Decode(c.Yaml, a);
    // A fatal assertion leaves the whole test, so a document that is wrongly accepted also keeps
    // the rows after it from running.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.Want);
  }
}

// The second document holds an unclosed list that would be a syntax error if it were parsed, so
// success shows that reading stopped at the separator.
TEST(DecodeApplication, LenientFormsOfTheReference) {
  Application a;
  // Null list items are dropped, scalars of any kind are text, YAML 1.1
  // booleans are accepted by typed booleans, floats truncate into integers,
  // a null document is an empty record and later documents are not read.
  ASSERT_TRUE(
      Decode("name: 123\ndisabled: on\ndepends_on: [a, ~, 1.5]\nconfigs:\n  - strip: 2.9\n"
             "---\nname: [broken\n",
             a));
  EXPECT_EQ(a.Name, "123");
  EXPECT_TRUE(a.Disabled);
  EXPECT_EQ(a.DependsOn, (std::vector<std::string>{"a", "1.5"}));
  EXPECT_EQ(a.Configs.at(0).Strip, 2);
  Application empty;
  // A lone separator is a document with a null value and succeeds, unlike the empty text in
  // StrictErrors, which fails with "empty document".
  ASSERT_TRUE(Decode("---\n", empty));
  EXPECT_EQ(empty.Name, "");
}

// A single string and a list both end up as a list of names. An empty string, "~" and a missing
// value all give no names, rather than one empty name.
TEST(DecodeProfile, ExtendsShapes) {
  struct Case {
    const char* Yaml;
    std::vector<std::string> Want;
    const char* Err;
  } cases[] = {
      {"extends: base\n", {"base"}, nullptr},
      {"extends: \"\"\n", {}, nullptr},
      {"extends: [a, b]\n", {"a", "b"}, nullptr},
      {"extends:\n  - a\n", {"a"}, nullptr},
      {"extends: ~\n", {}, nullptr},
      {"extends:\n", {}, nullptr},
      {"extends: &l [x, y]\nexcludes: *l\n", {"x", "y"}, nullptr},
      {"extends: {a: b}\n", {}, "extends: expected string or list, got 4"},
      {"extends: [[a]]\n", {}, "yaml: line 3: cannot unmarshal !!seq into string (key extends)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Yaml);
    Profile p;
    auto st = Decode(std::string("name: p\napplications: [a]\n") + c.Yaml, p);
    // A null Err marks a row that must decode. Want is compared only for those rows.
    if (c.Err == nullptr) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(std::vector<std::string>(p.Extends), c.Want);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.Err);
    }
  }
}

TEST(DecodeProfileAndMachine, AllKeys) {
  Profile p;
  ASSERT_TRUE(Decode(R"(name: work
description: Work laptop
extends: base
excludes: [games]
vars: {editor: vim}
applications: [git, vim]
overrides:
  git: {email: me@work.test}
)",
                     p));
  EXPECT_EQ(p.Description, "Work laptop");
  EXPECT_EQ(p.Excludes, (std::vector<std::string>{"games"}));
  EXPECT_EQ(core::Value(p.Overrides.at("git")).toString(), "map[email:me@work.test]");
  Machine m;
  ASSERT_TRUE(Decode(R"(name: laptop
profile: work
bootstrap: minimal
vars: {host: laptop}
overrides: {vim: {theme: dark}}
only: [git]
skip: [vim]
)",
                     m));
  EXPECT_EQ(m.Bootstrap, "minimal");
  EXPECT_EQ(m.Only, (std::vector<std::string>{"git"}));
  EXPECT_EQ(m.Skip, (std::vector<std::string>{"vim"}));
  EXPECT_EQ(core::Value(m.Overrides.at("vim")).toString(), "map[theme:dark]");
  // A bare string is rejected here, although extends accepts one. The record is reused from above
  // because only the error matters.
  EXPECT_EQ(Decode("profile: x\nonly: git\n", m).error().message(),
            "yaml: line 2: cannot unmarshal !!str `git` into []string (key only)");
}

TEST(EncodeApplication, ScaffoldedManifest) {
  Application a;
  a.Name = "fzf";
  // The empty cask and tap lists must leave no trace in the output.
  a.Install.Brew = BrewBlock{{"fzf"}, {}, {}};
  EXPECT_EQ(EncodeApplication(a),
            "name: fzf\ninstall:\n    brew:\n        packages:\n            - fzf\n");
  a.Install.Apt = AptBlock{{"fzf"}, {}, {}};
  // The apps are written in key order, so "1Blocker" comes before "Xcode" although it is listed
  // second here.
  a.Install.Mas = MasBlock{{{"Xcode", 497799835}, {"1Blocker", 1}}};
  EXPECT_EQ(
      EncodeApplication(a),
      "name: fzf\ninstall:\n    brew:\n        packages:\n            - fzf\n    apt:\n"
      "        packages:\n            - fzf\n    mas:\n        apps:\n            1Blocker: 1\n"
      "            Xcode: 497799835\n");
}

// Numeric keys of both kinds keep their order when the manifest is written
// again, and a whole float, a negative zero among them, stays a float.
TEST(EncodeApplication, MixedKeysKeepTheirOrderWhenWrittenAgain) {
  // The keys are given out of order on purpose. The expected order is the boolean, then numbers by
  // value from -1 to 8.888e+15, then text. 0.000 is rewritten as 0.0 and stays a separate key from
  // the integer 0.
  Application a;
  ASSERT_TRUE(
      Decode("name: a\nvars:\n  m:\n    s: text\n    8.888e+15: big\n    880.0: small\n"
             "    -1: neg\n    true: t\n    0.000: float\n    0: int\n  z: -0.0\n",
             a));
  std::string first = EncodeApplication(a);
  // A whole float keeps a ".0": written "0" it would collide with the key 0.
  EXPECT_EQ(first,
            "name: a\nvars:\n    m:\n        true: t\n        -1: neg\n        0.0: float\n"
            "        0: int\n        880.0: small\n        8.888e+15: big\n        s: text\n"
            "    z: -0.0\n");
  // Encoding the decoded output must give the same text again, so repeated rewrites of a manifest
  // don't keep changing it.
  Application back;
  ASSERT_TRUE(Decode(first, back)) << first;
  EXPECT_EQ(EncodeApplication(back), first);
}

TEST(EncodeApplication, DeclaredOrderOmitsEmptyAndRoundTrips) {
  Application a;
  a.Name = "tools";
  a.Disabled = true;
  a.DependsOn = {"git"};
  // "off" reads back as a boolean and "<<" as a merge key unless quoted.
  a.Vars = {{"port", core::Value(8080)},
            {"ratio", core::Value(1.5)},
            {"off", core::Value("no")},
            {"none", core::Value()},
            {"<<", core::Value("x")}};
  a.Install.Brew = BrewBlock{};  // present and empty is written
  // The empty creates, the empty os list and the false sudo are left out, so only run is written.
  a.Install.Script = ScriptBlock{"./x.sh", "", {}, false};
  // The fields are set in a different order from the one expected in the text, where dst comes
  // before url: the output follows the declared order, not the order of assignment.
  ConfigItem c;
  c.Strategy = "unarchive";
  c.URL = "https://example.test/a.tgz";
  c.Dst = "~/bin";
  c.Strip = 1;
  c.Mode = "0755";
  c.ForEach = ForEach{"sites", "name", "site"};
  c.Notify = {"reload"};
  a.Configs.push_back(c);
  // This initializer is positional, with one value for each member of ConfigItem in declared
  // order. Inserting or moving a member shifts the values after it. DropIn is present with an
  // empty dir, and that dir is still written as "", whereas the item's own empty strings are
  // omitted.
  a.Configs.push_back(ConfigItem{
      "copy", "", "", "", "", "", 0, "", DropIn{""}, std::nullopt, {}, false, {}, {}, {}, ""});
  // The command is the text "true", which has to be quoted in the output because a bare true is a
  // boolean in YAML.
  a.Handlers["reload"] = Handler{"true"};
  std::string text = EncodeApplication(a);
  EXPECT_EQ(
      text,
      "name: tools\ndisabled: true\ndepends_on:\n    - git\nvars:\n    \"<<\": x\n    none: null\n"
      "    \"off\": \"no\"\n    port: 8080\n    ratio: 1.5\ninstall:\n    brew: {}\n    script:\n"
      "        run: ./x.sh\nconfigs:\n    - strategy: unarchive\n      dst: ~/bin\n"
      "      url: https://example.test/a.tgz\n      strip: 1\n      mode: \"0755\"\n"
      "      for_each:\n          var: sites\n          key_as: name\n          value_as: site\n"
      "      notify:\n          - reload\n    - strategy: copy\n      drop_in:\n"
      "          dir: \"\"\nhandlers:\n    reload:\n        run: \"true\"\n");
  Application back;
  ASSERT_TRUE(Decode(text, back)) << text;
  EXPECT_EQ(EncodeApplication(back), text);
  // Comparing with the original vars catches a loss that equal texts would hide, since both
  // encodings could drop the same thing.
  EXPECT_EQ(core::Value(back.Vars), core::Value(a.Vars));
  // The empty brew block must come back as present, and the apt block that was never set must stay
  // absent.
  EXPECT_TRUE(back.Install.Brew.has_value());
  EXPECT_FALSE(back.Install.Apt.has_value());
}

}  // namespace
}  // namespace vessin::domain
