#include "domain/codec.hpp"

namespace vessin::domain {

using yaml::Decoder;
using yaml::Node;

core::Status Decode(std::string_view text, Application& out) {
  return yaml::decodeStrict(text, out);
}
core::Status Decode(std::string_view text, Machine& out) {
  return yaml::decodeStrict(text, out);
}
core::Status Decode(std::string_view text, Profile& out) {
  return yaml::decodeStrict(text, out);
}

core::Status decodeInto(Decoder& d, const Node& n, Application& a) {
  return d.record(n, Application::kYamlType,
                  {{"name", d.field(a.Name)},
                   {"disabled", d.field(a.Disabled)},
                   {"depends_on", d.field(a.DependsOn)},
                   {"vars", d.field(a.Vars)},
                   {"install", d.field(a.Install)},
                   {"configs", d.field(a.Configs)},
                   {"handlers", d.field(a.Handlers)}});
}

core::Status decodeInto(Decoder& d, const Node& n, InstallBlock& b) {
  return d.record(n, InstallBlock::kYamlType,
                  {{"brew", d.field(b.Brew)},
                   {"apt", d.field(b.Apt)},
                   {"mas", d.field(b.Mas)},
                   {"script", d.field(b.Script)}});
}

core::Status decodeInto(Decoder& d, const Node& n, BrewBlock& b) {
  return d.record(
      n, BrewBlock::kYamlType,
      {{"packages", d.field(b.Packages)}, {"cask", d.field(b.Cask)}, {"tap", d.field(b.Tap)}});
}

core::Status decodeInto(Decoder& d, const Node& n, AptBlock& b) {
  return d.record(
      n, AptBlock::kYamlType,
      {{"packages", d.field(b.Packages)}, {"keys", d.field(b.Keys)}, {"repos", d.field(b.Repos)}});
}

core::Status decodeInto(Decoder& d, const Node& n, AptKey& k) {
  return d.record(n, AptKey::kYamlType, {{"url", d.field(k.URL)}, {"path", d.field(k.Path)}});
}

core::Status decodeInto(Decoder& d, const Node& n, AptRepo& r) {
  return d.record(n, AptRepo::kYamlType,
                  {{"name", d.field(r.Name)},
                   {"uri", d.field(r.URI)},
                   {"suite", d.field(r.Suite)},
                   {"component", d.field(r.Component)},
                   {"key_path", d.field(r.KeyPath)}});
}

core::Status decodeInto(Decoder& d, const Node& n, MasBlock& m) {
  return d.record(n, MasBlock::kYamlType, {{"apps", d.field(m.Apps)}});
}

core::Status decodeInto(Decoder& d, const Node& n, ScriptBlock& s) {
  return d.record(n, ScriptBlock::kYamlType,
                  {{"run", d.field(s.Run)},
                   {"creates", d.field(s.Creates)},
                   {"os", d.field(s.OS)},
                   {"sudo", d.field(s.Sudo)}});
}

core::Status decodeInto(Decoder& d, const Node& n, ConfigItem& c) {
  return d.record(n, ConfigItem::kYamlType,
                  {{"strategy", d.field(c.Strategy)},
                   {"src", d.field(c.Src)},
                   {"dst", d.field(c.Dst)},
                   {"url", d.field(c.URL)},
                   {"checksum", d.field(c.Checksum)},
                   {"format", d.field(c.Format)},
                   {"strip", d.field(c.Strip)},
                   {"mode", d.field(c.Mode)},
                   {"drop_in", d.field(c.DropIn)},
                   {"for_each", d.field(c.ForEach)},
                   {"notify", d.field(c.Notify)}});
}

core::Status decodeInto(Decoder& d, const Node& n, DropIn& x) {
  return d.record(n, DropIn::kYamlType, {{"dir", d.field(x.Dir)}});
}

core::Status decodeInto(Decoder& d, const Node& n, ForEach& f) {
  return d.record(
      n, ForEach::kYamlType,
      {{"var", d.field(f.Var)}, {"key_as", d.field(f.KeyAs)}, {"value_as", d.field(f.ValueAs)}});
}

core::Status decodeInto(Decoder& d, const Node& n, Handler& h) {
  return d.record(n, Handler::kYamlType, {{"run", d.field(h.Run)}});
}

core::Status decodeInto(Decoder& d, const Node& n, Machine& m) {
  return d.record(n, Machine::kYamlType,
                  {{"name", d.field(m.Name)},
                   {"profile", d.field(m.Profile)},
                   {"bootstrap", d.field(m.Bootstrap)},
                   {"vars", d.field(m.Vars)},
                   {"overrides", d.field(m.Overrides)},
                   {"only", d.field(m.Only)},
                   {"skip", d.field(m.Skip)}});
}

core::Status decodeInto(Decoder& d, const Node& n, Profile& p) {
  return d.record(n, Profile::kYamlType,
                  {{"name", d.field(p.Name)},
                   {"description", d.field(p.Description)},
                   {"extends", d.field(p.Extends)},
                   {"excludes", d.field(p.Excludes)},
                   {"vars", d.field(p.Vars)},
                   {"applications", d.field(p.Applications)},
                   {"overrides", d.field(p.Overrides)}});
}

core::Status decodeInto(Decoder& d, const Node& n, ExtendsList& out) {
  switch (n.kind) {
    case yaml::Kind::Scalar:
      out.clear();
      if (!n.value.empty()) out.push_back(n.value);
      return core::ok();
    case yaml::Kind::Sequence:
      return yaml::decodeInto(d, n, static_cast<std::vector<std::string>&>(out));
    default:
      return core::errorf("extends: expected string or list, got {}", static_cast<int>(n.kind));
  }
}

}  // namespace vessin::domain
