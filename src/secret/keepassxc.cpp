/*
 * Splits a reference at its '#' marks and has keepassxc-cli print one attribute of the entry.
 * Ready checks the tool and the password variable beforehand; Get looks the variable up again, so
 * it does not depend on that call.
 */
#include "secret/keepassxc.hpp"

#include <cstdlib>

#include "core/format.hpp"
#include "secret/tool.hpp"

namespace vessin::secret {

domain::InstallBlock KeePassXC::BootstrapInstall(const osinfo::OS& os) const {
  domain::InstallBlock b;
  if (os.Family == osinfo::kDarwin) {
    b.Brew = domain::BrewBlock{{}, {"keepassxc"}, {}};
  } else if (os.Family == osinfo::kDebian || os.Family == osinfo::kUbuntu) {
    b.Apt = domain::AptBlock{};
    b.Apt->Packages = {"keepassxc"};
  }
  return b;
}

core::Status KeePassXC::Ready(const core::Context& /*ctx*/) const {
  VESSIN_TRY(RequireTool("keepassxc", "keepassxc-cli", "install the keepassxc package"));
  if (std::getenv(kKeePassXCPasswordVar) == nullptr) {
    return core::errorf(
        "keepassxc: the database is locked; unlock it for this shell: run `read -rs {0} && "
        "export {0}`",
        kKeePassXCPasswordVar);
  }
  return core::ok();
}

core::Result<std::string> KeePassXC::Get(const core::Context& ctx, const std::string& ref,
                                         const Options& /*opts*/) const {
  // The outermost marks delimit the parts, so an entry may contain '#' when an attribute follows:
  // "a.kdbx#x#y#Title" gives the entry "x#y" and the attribute "Title".
  std::size_t first = ref.find('#');
  std::size_t last = ref.rfind('#');
  if (first == std::string::npos || first == 0 || first + 1 == ref.size()) {
    return core::errorf("keepassxc: ref must be DATABASE#ENTRY[#ATTRIBUTE] (got {})",
                        core::quote(ref));
  }
  std::string db = ref.substr(0, first);
  std::string entry = ref.substr(first + 1, last == first ? std::string::npos : last - first - 1);
  std::string attribute = last == first ? "Password" : ref.substr(last + 1);
  // "db##Title" and "db#x#" get past the first check; their empty entry or attribute is caught
  // here.
  if (entry.empty() || attribute.empty()) {
    return core::errorf("keepassxc: ref must be DATABASE#ENTRY[#ATTRIBUTE] (got {})",
                        core::quote(ref));
  }
  // No shell runs to expand the tilde. substr(1) keeps the slash, so with HOME=/home/u "~/a.kdbx"
  // becomes "/home/u/a.kdbx".
  if (db.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    db = std::string(home != nullptr ? home : "") + db.substr(1);
  }
  const char* password = std::getenv(kKeePassXCPasswordVar);
  if (password == nullptr) {
    return core::errorf("keepassxc: {} not set", kKeePassXCPasswordVar);
  }
  std::string input = std::string(password) + "\n";
  auto out =
      RunTool(ctx, Runner, "keepassxc-cli", {"show", "-q", "-a", attribute, db, entry}, &input);
  if (!out) return core::wrapf(out.error(), "keepassxc-cli show {}", ref);
  return DropFinalNewline(std::move(*out));
}

}  // namespace vessin::secret
