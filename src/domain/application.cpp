/*
 * Checks application records, and tells which package managers an install block uses.
 * Application::Validate goes through the install block, handlers, configs and dependencies in that
 * order and stops at the first problem. The helpers for its own parts return a bare message, to
 * which it adds the application's name. ConfigItem::Validate picks the check for the item's
 * strategy and then applies the rules for targets that all strategies share. Several checks rely
 * on an earlier one having ruled out empty strings, so their order matters.
 */
#include "domain/application.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/format.hpp"

namespace vessin::domain {

// A sub-block that is present but holds nothing counts the same as an absent one here, whereas
// installProblem reports it as an error.
bool InstallBlock::IsEmpty() const {
  return (!Brew || Brew->IsEmpty()) && (!Apt || Apt->IsEmpty()) && (!Mas || Mas->IsEmpty()) &&
         (!Script || Script->IsEmpty());
}

// The names come out in a fixed alphabetical order, whatever order the sub-blocks were written in.
std::vector<std::string> InstallBlock::Managers() const {
  std::vector<std::string> out;
  if (Apt && !Apt->IsEmpty()) out.emplace_back("apt");
  if (Brew && !Brew->IsEmpty()) out.emplace_back("brew");
  if (Mas && !Mas->IsEmpty()) out.emplace_back("mas");
  if (Script && !Script->IsEmpty()) out.emplace_back("script");
  return out;
}

namespace {

bool remote(std::string_view s) {
  return s == StrategyDownload || s == StrategyUnarchive;
}

bool local(std::string_view s) {
  return s == StrategySymlink || s == StrategyCopy || s == StrategyTemplate;
}

core::Status validateRemote(const ConfigItem& c) {
  const std::string& s = c.Strategy;
  if (c.URL.empty()) return core::errorf("strategy {}: url is required", s);
  if (!c.Src.empty()) return core::errorf("strategy {}: src is not used (set url)", s);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test: "xsha256:" is refused.
  if (!c.Checksum.empty() && c.Checksum.rfind("sha256:", 0) != 0) {
    return core::errorf("strategy {}: checksum must start with sha256: (got {})", s,
                        core::quote(c.Checksum));
  }
  if (s == StrategyUnarchive) {
    if (c.DropIn)
      return core::errorf("strategy {}: drop_in is incompatible (extracts many files)", s);
    if (c.Strip < 0) return core::errorf("strategy {}: strip must be >= 0 (got {})", s, c.Strip);
  } else if (!c.Format.empty() || c.Strip != 0) {
    return core::errorf("strategy {}: format/strip are unarchive-only", s);
  }
  return core::ok();
}

core::Status validateLocal(const ConfigItem& c) {
  const std::string& s = c.Strategy;
  if (c.Src.empty()) return core::errorf("strategy {}: src is required", s);
  if (!c.URL.empty()) return core::errorf("strategy {}: url is only used by download/unarchive", s);
  if (!c.Format.empty() || c.Strip != 0)
    return core::errorf("strategy {}: format/strip are unarchive-only", s);
  return core::ok();
}

// Tells whether a null sits anywhere in the value. The depth limit bounds the recursion: the
// outermost value is at depth 0, and anything found at depth 257 is reported as if it were null,
// so the caller refuses it.
bool holdsNull(const core::Value& v, int depth) {
  if (v.isNull() || depth > 256) return true;
  if (v.isList()) {
    for (const auto& item : v.asList()) {
      if (holdsNull(item, depth + 1)) return true;
    }
  }
  if (v.isMap()) {
    for (const auto& [k, item] : v.asMap()) {
      if (holdsNull(item, depth + 1)) return true;
    }
  }
  if (v.isAnyMap()) {
    for (const auto& [k, item] : v.asAnyMap()) {
      if (holdsNull(item, depth + 1)) return true;
    }
  }
  return false;
}

// Whatever is neither null nor a container passes, which includes times.
bool iniScalar(const core::Value& v) {
  return !v.isNull() && !v.isList() && !v.isMap() && !v.isAnyMap();
}

// A merge item owns keys inside a file the application itself writes.
core::Status validateMerge(const ConfigItem& c) {
  const std::string& s = c.Strategy;
  // Must come first: the ini check further down calls front() on each key, which is undefined for
  // an empty string.
  for (size_t i = 0; i < c.Unset.size(); ++i) {
    if (c.Unset[i].empty()) return core::errorf("unset[{}]: empty key", i);
  }
  if (c.Format != "json" && c.Format != "yaml" && c.Format != "toml" && c.Format != "ini")
    return core::errorf("strategy {}: format must be json, yaml, toml or ini (got {})", s,
                        core::quote(c.Format));
  // Only toml needs this search; json and yaml can both express null.
  if (c.Format == "toml") {
    for (const auto& [k, v] : c.Set) {
      if (holdsNull(v, 0)) return core::errorf("set.{}: toml has no null", k);
    }
  }
  if (c.Format == "ini") {
    for (const auto& [k, v] : c.Set) {
      bool ok = iniScalar(v);
      // A mapping stands for a section and may go one level deep: user: {name: x} passes, while
      // user: {name: {first: x}} fails because the inner item is not a scalar. An empty mapping
      // keeps ok false and is refused, as is an AnyMap.
      if (v.isMap() && !v.asMap().empty()) {
        ok = true;
        for (const auto& [name, item] : v.asMap())
          ok = ok && iniScalar(item);
      }
      if (!ok)
        return core::errorf(
            "set.{}: an ini value must be a string, a number or a boolean "
            "(or a mapping of those under a section)",
            k);
    }
    for (size_t i = 0; i < c.Unset.size(); ++i) {
      // "/core/editor" has two slashes and passes, "/a/b/c" has three and fails. A key without a
      // leading slash is not counted at all.
      if (c.Unset[i].front() == '/' && std::count(c.Unset[i].begin(), c.Unset[i].end(), '/') > 2)
        return core::errorf("unset[{}]: an ini key is /section/name or /name", i);
    }
  }
  if (!c.Src.empty() || !c.URL.empty())
    return core::errorf("strategy {}: src/url are not used (set the keys with set/unset)", s);
  // An item with neither field would have nothing to change.
  if (c.Set.empty() && c.Unset.empty())
    return core::errorf("strategy {}: set or unset is required", s);
  if (c.DropIn) return core::errorf("strategy {}: drop_in is incompatible", s);
  if (c.Once) return core::errorf("strategy {}: once is incompatible", s);
  if (c.Strip != 0) return core::errorf("strategy {}: strip is unarchive-only", s);
  return core::ok();
}

// Runs after the strategy's own check, so the strategy is known to be valid here. Together the
// first two tests make an item name exactly one target, either dst or drop_in.
core::Status validateTarget(const ConfigItem& c) {
  if (!c.DropIn && c.Dst.empty())
    return core::errorf("strategy {}: dst is required when drop_in is unset", c.Strategy);
  if (c.DropIn) {
    if (c.DropIn->Dir.empty()) return core::Error("drop_in.dir is required");
    if (!c.Dst.empty()) return core::Error("drop_in and dst are mutually exclusive");
  }
  if (c.ForEach) {
    const domain::ForEach& f = *c.ForEach;
    if (f.Var.empty()) return core::Error("for_each.var is required");
    if (f.KeyAs.empty()) return core::Error("for_each.key_as is required");
    if (f.ValueAs.empty()) return core::Error("for_each.value_as is required");
    // Both names become keys of one bindings map for each entry, where equal names could hold only
    // one of the two values.
    if (f.KeyAs == f.ValueAs)
      return core::Error("for_each.key_as and for_each.value_as must differ");
    if (c.DropIn) return core::Error("for_each and drop_in are mutually exclusive");
  }
  // Merge is not listed because validateMerge has already refused once.
  if (c.Once && (c.Strategy == StrategySymlink || c.Strategy == StrategyUnarchive))
    return core::errorf("strategy {}: once needs a file strategy (copy|template|download)",
                        c.Strategy);
  if ((!c.Set.empty() || !c.Unset.empty()) && c.Strategy != StrategyMerge)
    return core::errorf("strategy {}: set/unset are only used by merge", c.Strategy);
  // This sees only the strategy; whether the source is a directory is not examined here.
  if (!c.Exclude.empty() && c.Strategy != StrategyCopy)
    return core::errorf("strategy {}: exclude is only used by a directory copy", c.Strategy);
  for (size_t i = 0; i < c.Exclude.size(); ++i) {
    if (c.Exclude[i].empty()) return core::errorf("exclude[{}]: empty pattern", i);
  }
  return core::ok();
}

}  // namespace

// Dispatches on the exact strategy name; the first failing check ends the validation, so an item
// with several mistakes reports one at a time.
core::Status ConfigItem::Validate() const {
  if (Strategy.empty())
    return core::Error("strategy is required (symlink|copy|template|download|unarchive)");
  if (remote(Strategy)) {
    VESSIN_TRY(validateRemote(*this));
  } else if (local(Strategy)) {
    VESSIN_TRY(validateLocal(*this));
  } else if (Strategy == StrategyMerge) {
    VESSIN_TRY(validateMerge(*this));
  } else {
    return core::errorf("unknown strategy {} (want symlink|copy|template|download|unarchive)",
                        core::quote(Strategy));
  }
  if (!Decrypt.empty()) {
    if (Decrypt != DecryptAge)
      return core::errorf("unknown decrypt {} (want age)", core::quote(Decrypt));
    // Narrower than the local group: symlink and template also read a src but are refused here.
    if (Strategy != StrategyCopy)
      return core::errorf("strategy {}: decrypt is copy-only", Strategy);
  }
  return validateTarget(*this);
}

namespace {

// Each check returns a message for "application %q: <message>", or nothing.
using Problem = std::optional<std::string>;

// A name that reaches a package manager's command line: one that starts with
// "-" would be read as an option (apt-get's -o runs commands as root), and
// whitespace or a control character is never part of a real name.
Problem nameProblem(const std::vector<std::string>& names, const char* field) {
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    // The empty test has to stand before front(). Taking each character as unsigned keeps the
    // bytes of non-ASCII UTF-8 text above 0x7f; as signed values they could be negative and would
    // be refused as control characters.
    bool bad =
        n.empty() || n.front() == '-' ||
        std::any_of(n.begin(), n.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
    if (bad) {
      return fmt::format(
          "{}[{}]: invalid name {} (empty, starts with \"-\", or holds "
          "whitespace or a control character)",
          field, i, core::quote(n));
    }
  }
  return std::nullopt;
}

// An App Store label names the application's bundle in /Applications when it
// is uninstalled, so it is a single path element; inner blanks are part of
// real names ("Final Cut Pro").
bool badMasLabel(const std::string& label) {
  // Uses < where nameProblem uses <=, so a blank inside the label is allowed; blanks at either end
  // are caught below. The label must not be empty, since front() and back() are called on it;
  // masProblem makes sure of that.
  bool control =
      std::any_of(label.begin(), label.end(), [](unsigned char c) { return c < ' ' || c == 0x7f; });
  return control || label.front() == '-' || label.front() == ' ' || label.back() == ' ' ||
         label == "." || label == ".." || label.find('/') != std::string::npos;
}

Problem aptProblem(const AptBlock& a) {
  if (a.IsEmpty()) return "install.apt has no packages, keys, or repos";
  if (auto p = nameProblem(a.Packages, "install.apt.packages")) return p;
  for (size_t i = 0; i < a.Keys.size(); ++i) {
    if (a.Keys[i].URL.empty()) return fmt::format("install.apt.keys[{}]: url is required", i);
    if (a.Keys[i].Path.empty()) return fmt::format("install.apt.keys[{}]: path is required", i);
  }
  for (size_t i = 0; i < a.Repos.size(); ++i) {
    const AptRepo& r = a.Repos[i];
    // Pairs each required field with its key, so one loop covers them all; the first empty one is
    // reported in the order name, uri, suite, key_path.
    const std::pair<const std::string*, const char*> required[] = {
        {&r.Name, "name"}, {&r.URI, "uri"}, {&r.Suite, "suite"}, {&r.KeyPath, "key_path"}};
    for (const auto& [value, key] : required)
      if (value->empty()) return fmt::format("install.apt.repos[{}]: {} is required", i, key);
  }
  return std::nullopt;
}

Problem masProblem(const MasBlock& m) {
  if (m.Apps.empty()) return "install.mas has no apps";
  for (const auto& [label, id] : m.Apps) {
    // Has to come before badMasLabel, which reads the first and last character.
    if (label.empty()) return "install.mas has empty label";
    if (badMasLabel(label)) {
      return fmt::format(
          "install.mas: invalid label {} (starts with \"-\", holds \"/\" or a control "
          "character, or has blanks at an end)",
          core::quote(label));
    }
    if (id <= 0)
      return fmt::format("install.mas[{}]: app id must be positive (got {})", core::quote(label),
                         id);
  }
  return std::nullopt;
}

Problem scriptProblem(const ScriptBlock& s) {
  if (s.Run.empty()) return "install.script has no run command";
  if (std::any_of(s.OS.begin(), s.OS.end(), [](const std::string& f) { return f.empty(); }))
    return "install.script.os contains empty family";
  // Only sudo scripts need the gate; one without sudo may leave creates empty.
  if (s.Sudo && s.Creates.empty()) {
    return "install.script.sudo=true requires a creates: gate (sudo scripts must be idempotent — "
           "without creates: they re-run on every apply)";
  }
  return std::nullopt;
}

// An absent sub-block is fine, so an application with no install part at all passes. A present one
// must hold something: brew is tested for that here, the others in their own helpers.
Problem installProblem(const InstallBlock& in) {
  if (in.Brew && in.Brew->IsEmpty()) return "install.brew has no packages, cask, or tap";
  if (in.Brew) {
    if (auto p = nameProblem(in.Brew->Packages, "install.brew.packages")) return p;
    if (auto p = nameProblem(in.Brew->Cask, "install.brew.cask")) return p;
    if (auto p = nameProblem(in.Brew->Tap, "install.brew.tap")) return p;
  }
  if (in.Apt)
    if (auto p = aptProblem(*in.Apt)) return p;
  if (in.Mas)
    if (auto p = masProblem(*in.Mas)) return p;
  if (in.Script)
    if (auto p = scriptProblem(*in.Script)) return p;
  return std::nullopt;
}

Problem handlerProblem(const std::map<std::string, Handler>& handlers) {
  // The map iterates in name order, so of several faulty handlers the alphabetically first is
  // reported.
  for (const auto& [name, h] : handlers) {
    if (name.empty()) return "handler has empty name";
    if (h.Run.empty()) return fmt::format("handler {} has empty run", core::quote(name));
  }
  return std::nullopt;
}

Problem dependsProblem(const std::vector<std::string>& deps, const std::string& self) {
  for (size_t i = 0; i < deps.size(); ++i) {
    if (deps[i].empty()) return "depends_on contains empty entry";
    if (deps[i] == self) return "depends_on includes self";
    // Searches only the entries before i, and getting the end of that range back means no match.
    // For [a, b, a] the repeat is noticed at i = 2, where a is found at 0.
    if (std::find(deps.begin(), deps.begin() + static_cast<long>(i), deps[i]) !=
        deps.begin() + static_cast<long>(i))
      return fmt::format("depends_on lists {} twice", core::quote(deps[i]));
  }
  return std::nullopt;
}

}  // namespace

core::Status Application::Validate() const {
  if (Name.empty()) return core::Error("application: name is required");
  // Built after the name check, so each later message can name the application.
  const std::string prefix = "application " + core::quote(Name);
  auto fail = [&](const std::string& msg) { return core::Error(prefix + ": " + msg); };
  if (auto p = installProblem(Install)) return fail(*p);
  if (auto p = handlerProblem(Handlers)) return fail(*p);
  for (size_t i = 0; i < Configs.size(); ++i) {
    // A config item returns a whole error instead of a message, so it is wrapped with the prefix
    // and its index rather than passed to fail.
    if (auto st = Configs[i].Validate(); !st)
      return core::wrapf(st.error(), "{}: configs[{}]", prefix, i);
    for (const std::string& n : Configs[i].Notify) {
      // Handlers were checked above and none has an empty name, so an empty notify entry is
      // reported as unknown too.
      if (Handlers.count(n) == 0)
        return fail(
            fmt::format("configs[{}].notify references unknown handler {}", i, core::quote(n)));
    }
  }
  // Finds empty, repeated and self-referring entries; whether the named applications exist cannot
  // be seen from a single record.
  if (auto p = dependsProblem(DependsOn, Name)) return fail(*p);
  return core::ok();
}

}  // namespace vessin::domain
