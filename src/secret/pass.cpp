/*
 * Reads the first line of a password store entry. Ready looks for the program alone, so a locked
 * gpg key first shows when Get runs, and Get's error therefore carries the unlock command.
 */
#include "secret/pass.hpp"

#include "core/format.hpp"
#include "secret/tool.hpp"

namespace vessin::secret {

domain::InstallBlock Pass::BootstrapInstall(const osinfo::OS& os) const {
  domain::InstallBlock b;
  if (os.Family == osinfo::kDarwin) {
    b.Brew = domain::BrewBlock{{"pass"}, {}, {}};
  } else if (os.Family == osinfo::kDebian || os.Family == osinfo::kUbuntu) {
    b.Apt = domain::AptBlock{};
    b.Apt->Packages = {"pass"};
  }
  return b;
}

core::Status Pass::Ready(const core::Context& /*ctx*/) const {
  return RequireTool("pass", "pass", "install the pass package");
}

core::Result<std::string> Pass::Get(const core::Context& ctx, const std::string& ref,
                                    const Options& /*opts*/) const {
  // `pass show` with an empty name would list the store, and a leading '-' would be read as an
  // option.
  if (ref.empty() || ref.starts_with('-')) {
    return core::errorf("pass: not an entry name: {}", core::quote(ref));
  }
  auto out = RunTool(ctx, Runner, "pass", {"show", ref});
  if (!out) {
    // gpg without a cached passphrase cannot ask for it here, without a terminal.
    return core::wrapf(out.error(),
                       "pass show {} (if the gpg key is locked, unlock it first: run `pass show "
                       "{} >/dev/null` in a terminal)",
                       ref, ref);
  }
  std::string text = std::move(*out);
  std::size_t eol = text.find('\n');
  if (eol != std::string::npos) text.resize(eol);
  // The cut at '\n' leaves the '\r' of a CRLF line: "pw\r\nuser: x" is now "pw\r", and
  // DropFinalNewline returns "pw".
  return DropFinalNewline(text + "\n");
}

}  // namespace vessin::secret
