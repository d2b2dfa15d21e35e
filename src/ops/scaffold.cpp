/*
 * Checks the name and bucket given to `add` and builds its install block from flags or from typed
 * answers. Both ways meet in parseMasFlags, so a bad mas id fails alike in either. The prompt path
 * asks for the manager first and then puts only that manager's questions, reading each reply
 * through answer. No state is kept between calls, and a check ends at the first broken rule.
 */
#include "ops/scaffold.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

#include "core/format.hpp"
#include "core/unicode.hpp"

namespace vessin::ops {

namespace {

// Fixed ASCII ranges rather than isalnum, whose result depends on the locale, so an accented
// letter is refused everywhere.
bool allowedChar(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The first character of s outside [a-zA-Z0-9._-], if any.
std::optional<char32_t> firstBadChar(std::string_view s) {
  while (!s.empty()) {
    // Decodes a whole character, not a byte, so that segmentProblem can quote a character such as
    // é as one piece.
    core::DecodedRune r = core::decodeRune(s);
    if (!allowedChar(r.Rune)) return r.Rune;
    s.remove_prefix(r.Size);
  }
  return std::nullopt;
}

// Keeps empty pieces: "a//b" gives "a", "" and "b", and an empty string gives one empty piece.
// validateBucket needs them to notice doubled slashes.
std::vector<std::string> splitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    size_t at = s.find(sep);
    // Without a further separator, at is npos and substr returns the whole rest, so the last piece
    // needs no case of its own.
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// The order of the tests decides the message: ".." also starts with a dot, and a backslash is also
// an invalid character, so the specific rules come before the general ones.
core::Status segmentProblem(std::string_view bucket, std::string_view seg) {
  const std::string q = core::quote(bucket);
  if (seg.empty()) return core::errorf("--in {}: empty path segment", q);
  if (seg == "." || seg == "..")
    return core::errorf("--in {}: traversal segments are not allowed", q);
  if (seg.front() == '.') {
    return core::errorf("--in {}: segment {} must not start with '.'", q, core::quote(seg));
  }
  if (seg.find('\\') != std::string_view::npos)
    return core::errorf("--in {}: backslash not allowed", q);
  if (auto bad = firstBadChar(seg)) {
    return core::errorf(
        "--in {}: segment {} contains invalid character {} (allowed: [a-zA-Z0-9._-])", q,
        core::quote(seg), core::quoteRune(*bad));
  }
  return core::ok();
}

// An answer split at commas, pieces trimmed, empty pieces dropped.
std::vector<std::string> splitList(const std::string& answer) {
  std::vector<std::string> out;
  for (const std::string& piece : splitAll(answer, ',')) {
    std::string t = trimSpace(piece);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// A failed read, the end of input and a blank line all give "", and callers cannot tell them
// apart; each simply means that nothing was listed.
std::string answer(const Asker& ask, const std::string& question) {
  auto line = ask(question);
  if (!line || line->Eof) return "";
  return trimSpace(line->Text);
}

core::Result<domain::InstallBlock> promptBrew(const Asker& ask) {
  domain::BrewBlock b;
  b.Packages = splitList(answer(ask, "brew formulas (comma-separated, blank for none): "));
  b.Cask = splitList(answer(ask, "brew casks (comma-separated, blank for none): "));
  b.Tap = splitList(answer(ask, "brew taps (comma-separated, blank for none): "));
  domain::InstallBlock block;
  if (!b.IsEmpty()) block.Brew = std::move(b);
  return block;
}

core::Result<domain::InstallBlock> promptApt(const Asker& ask) {
  domain::InstallBlock block;
  auto packages = splitList(answer(ask, "apt packages (comma-separated): "));
  if (!packages.empty()) block.Apt = domain::AptBlock{std::move(packages), {}, {}};
  return block;
}

core::Result<domain::InstallBlock> promptMas(const Asker& ask) {
  domain::InstallBlock block;
  std::string text = answer(ask, "mas apps (comma-separated label=id pairs): ");
  if (text.empty()) return block;
  // splitAll keeps empty pieces, so "a=1," passes an empty second value on and fails with
  // "expected label=id", whereas the brew and apt answers drop such pieces.
  VESSIN_TRY_ASSIGN(auto apps, parseMasFlags(splitAll(text, ',')));
  if (!apps.empty()) block.Mas = domain::MasBlock{std::move(apps)};
  return block;
}

}  // namespace

core::Status validateAppName(std::string_view name) {
  if (name.empty()) return core::Error("app name is required");
  // "." and ".." consist of allowed characters, so the character rule below would let them
  // through.
  if (name.find_first_of("/\\") != std::string_view::npos || name == "." || name == "..") {
    return core::errorf("invalid app name {} (no separators or traversal segments)",
                        core::quote(name));
  }
  if (firstBadChar(name)) {
    return core::errorf("invalid app name {} (allowed: [a-zA-Z0-9._-])", core::quote(name));
  }
  return core::ok();
}

core::Status validateBucket(std::string_view bucket) {
  if (bucket.empty()) return core::ok();
  // A leading slash would also fail as an empty first segment; testing it here gives the more
  // exact message.
  if (bucket.front() == '/') {
    return core::errorf("--in {}: bucket must be a relative path under apps/", core::quote(bucket));
  }
  for (const std::string& seg : splitAll(bucket, '/')) {
    VESSIN_TRY(segmentProblem(bucket, seg));
  }
  return core::ok();
}

// Gathers the magnitude unsigned and applies the sign last, because the magnitude of
// -9223372036854775808 does not fit a signed 64-bit value.
core::Result<int64_t> parseInt64(std::string_view text) {
  auto fail = [&](const char* why) {
    return core::errorf("strconv.ParseInt: parsing {}: {}", core::quote(text), why);
  };
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  uint64_t un = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so un cannot wrap. With un at 1844674407370955161, a next digit of
    // 5 still fits the unsigned maximum 18446744073709551615, and 6 sets overflow. The loop then
    // continues, so that a later non-digit is still reported as invalid syntax.
    if (un > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
    if (!overflow) un = un * 10 + d;
  }
  const uint64_t cutoff = uint64_t{1} << 63;
  // The cutoff 9223372036854775808 is one too large without a minus sign and just fits with one.
  if (overflow || (!neg && un >= cutoff) || (neg && un > cutoff)) return fail("value out of range");
  // The subtraction wraps in unsigned arithmetic: for 5 it gives 2^64 - 5, which converts to -5.
  // Negating after the conversion would overflow at the cutoff.
  return neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
}

core::Result<std::map<std::string, int64_t>> parseMasFlags(const std::vector<std::string>& values) {
  std::map<std::string, int64_t> apps;
  for (const std::string& v : values) {
    // The first "=" splits, so "a=b=3" has the id text "b=3" and is refused as not numeric.
    size_t eq = v.find('=');
    if (eq == std::string::npos) return core::errorf("--mas {}: expected label=id", core::quote(v));
    const std::string idText = v.substr(eq + 1);
    auto id = parseInt64(trimSpace(idText));
    if (!id) {
      return core::wrapf(id.error(), "--mas {}: id {} is not numeric", core::quote(v),
                         core::quote(idText));
    }
    apps[trimSpace(v.substr(0, eq))] = *id;
  }
  return apps;
}

core::Result<domain::InstallBlock> blockFromFlags(const PackageFlags& f) {
  domain::InstallBlock block;
  // A manager without flags stays unset. Several managers can be filled in one call, unlike the
  // prompts, which describe a single one.
  if (!f.Brew.empty() || !f.Cask.empty() || !f.Tap.empty()) {
    block.Brew = domain::BrewBlock{f.Brew, f.Cask, f.Tap};
  }
  if (!f.Apt.empty()) block.Apt = domain::AptBlock{f.Apt, {}, {}};
  if (!f.Mas.empty()) {
    VESSIN_TRY_ASSIGN(auto apps, parseMasFlags(f.Mas));
    block.Mas = domain::MasBlock{std::move(apps)};
  }
  return block;
}

core::Result<domain::InstallBlock> promptForBlock(const Asker& ask) {
  auto line = ask("Package manager? [brew/apt/mas]: ");
  // A typed empty answer is a choice: an application without packages, for
  // configs only. The end of the input is not.
  if (line && !line->Eof && trimSpace(line->Text).empty()) return domain::InstallBlock{};
  // A failed read or the end of input leaves manager empty and so ends in the error below, not in
  // an application without packages.
  std::string manager = line && !line->Eof ? trimSpace(line->Text) : "";
  // tolower is undefined for negative values other than EOF, which is why the lambda takes an
  // unsigned char.
  std::transform(manager.begin(), manager.end(), manager.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (manager == "brew") return promptBrew(ask);
  if (manager == "apt") return promptApt(ask);
  if (manager == "mas") return promptMas(ask);
  return core::errorf("unknown package manager {} (want brew/apt/mas)", core::quote(manager));
}

}  // namespace vessin::ops
