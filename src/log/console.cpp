/*
 * Formats each log record as one text line and hands it to a WriteFn. New builds the standard
 * error logger from the verbose flag, the process-wide quiet flag and ColorEnabled; the handler
 * then puts a source tag, level, message and attributes into a string before taking the lock, so
 * only the write is serialised. Attributes pass through appendAttr, which resolves them and
 * flattens groups into dotted keys, and then appendValue.
 */
#include "log/console.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "core/format.hpp"
#include "core/fsys.hpp"
#include "log/status_line.hpp"

namespace vessin::log {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kSourceColors = {{
    {"vessin", "\33[36m"},
    {"brew", "\33[33m"},
    {"apt", "\33[91m"},
    {"mas", "\33[35m"},
    {"script", "\33[90m"},
}};

constexpr std::array<std::string_view, 6> kPalette = {"\33[32m", "\33[34m", "\33[92m",
                                                      "\33[94m", "\33[95m", "\33[96m"};

struct LevelLabel {
  std::string_view Label;
  std::string_view Code;
};

// Levels between the named ones take the label of the nearest one below: 5 is WARN, 2 is INFO, and
// anything under 0 is DEBUG.
LevelLabel levelLabel(int level) {
  if (level >= kError) return {"ERROR", color::kRed};
  if (level >= kWarn) return {"WARN", color::kYellow};
  if (level >= kInfo) return {"INFO", color::kGreen};
  return {"DEBUG", color::kDim};
}

bool needsQuote(std::string_view s) {
  if (s.empty()) return true;
  for (char c : s) {
    // Where char is signed, a UTF-8 byte of 0x80 or more would be negative and count as <= ' ', so
    // non-ASCII text would be quoted without need.
    auto b = static_cast<unsigned char>(c);
    if (b <= ' ' || b == '"' || b == '=') return true;
  }
  return false;
}

void appendValue(std::string& out, const AttrValue& v) {
  switch (v.kind()) {
    case AttrValue::Kind::String:
      writeMaybeQuoted(out, v.str());
      return;
    case AttrValue::Kind::Int:
      out += std::to_string(v.i64());
      return;
    case AttrValue::Kind::Uint:
      out += std::to_string(v.u64());
      return;
    case AttrValue::Kind::Bool:
      out += v.boolean() ? "true" : "false";
      return;
    case AttrValue::Kind::Float:
      out += core::formatFloatV(v.f64());
      return;
    case AttrValue::Kind::Duration:
      out += core::formatDuration(v.duration());
      return;
    case AttrValue::Kind::Time:
      out += core::formatRFC3339Nano(v.time());
      return;
    case AttrValue::Kind::Any:
      writeMaybeQuoted(out, v.anyText());
      return;
    case AttrValue::Kind::Empty:
      writeMaybeQuoted(out, "<nil>");
      return;
    case AttrValue::Kind::Group:
    case AttrValue::Kind::Valuer:
      return;  // resolved before we get here
  }
}

// With prefix "a", a group "b" holding c=1 comes out as " a.b.c=1". A group with an empty key adds
// its members under the prefix unchanged, and a group with no members writes nothing.
void appendAttr(std::string& out, const std::string& prefix, const Attr& a) {
  // Only an attribute with neither key nor value is dropped; a keyed empty value is written as
  // <nil>.
  if (a.Key.empty() && a.Value.kind() == AttrValue::Kind::Empty) return;
  AttrValue v = a.Value.resolve();
  if (v.kind() == AttrValue::Kind::Group) {
    std::string inner = prefix;
    if (!a.Key.empty()) inner = prefix.empty() ? a.Key : prefix + "." + a.Key;
    for (const Attr& m : v.groupAttrs())
      appendAttr(out, inner, m);
    return;
  }
  out.push_back(' ');
  if (!prefix.empty()) {
    out += prefix;
    out.push_back('.');
  }
  out += a.Key;
  out.push_back('=');
  appendValue(out, v);
}

class ConsoleHandler final : public Handler {
 public:
  ConsoleHandler(std::shared_ptr<std::mutex> mu, WriteFn w, int level, bool color)
      : mu_(std::move(mu)), w_(std::move(w)), level_(level), color_(color) {}

  bool enabled(int level) const override { return level >= level_; }

  // The level is not tested here; Logger::log asks enabled first, and a direct caller has to do
  // the same.
  core::Status handle(const Record& r) const override {
    std::string line = SourceTag("vessin", color_);
    LevelLabel l = levelLabel(r.Level);
    line += Wrap(color_, l.Code, l.Label);
    line.push_back(' ');
    line += r.Message;
    std::string prefix;
    for (const auto& g : groups_)
      prefix += prefix.empty() ? g : "." + g;
    for (const Attr& a : attrs_)
      appendAttr(line, prefix, a);
    for (const Attr& a : r.Attrs)
      appendAttr(line, prefix, a);
    line.push_back('\n');
    std::lock_guard lock(*mu_);
    return w_(line);
  }

  // Works on a copy, so the handler it is called on keeps its own attributes. The copy holds the
  // same mutex pointer, which keeps the writes of related handlers from overlapping.
  std::shared_ptr<Handler> withAttrs(std::vector<Attr> attrs) const override {
    auto h = std::make_shared<ConsoleHandler>(*this);
    h->attrs_.insert(h->attrs_.end(), std::make_move_iterator(attrs.begin()),
                     std::make_move_iterator(attrs.end()));
    return h;
  }

  std::shared_ptr<Handler> withGroup(std::string name) const override {
    auto h = std::make_shared<ConsoleHandler>(*this);
    if (!name.empty()) h->groups_.push_back(std::move(name));
    return h;
  }

 private:
  std::shared_ptr<std::mutex> mu_;
  WriteFn w_;
  int level_;
  bool color_;
  std::vector<Attr> attrs_;
  std::vector<std::string> groups_;
};

std::atomic<bool> quietProcess{false};

}  // namespace

WriteFn fdWriter(int fd) {
  if (fd == STDOUT_FILENO || fd == STDERR_FILENO) {
    return [fd](std::string_view line) { return writeAroundStatus(fd, line); };
  }
  return [fd](std::string_view line) { return core::fsys::writeAll(fd, line); };
}

// Each call makes a new mutex, so two handlers made here do not exclude each other through it;
// only handlers derived from one of them share its lock.
std::shared_ptr<Handler> newHandler(WriteFn w, int level, bool color) {
  return std::make_shared<ConsoleHandler>(std::make_shared<std::mutex>(), std::move(w), level,
                                          color);
}

Logger New(bool verbose) {
  // verbose wins over quiet. The flag is read once, here, so setQuiet leaves existing loggers as
  // they are.
  int level = verbose ? kDebug : (quietProcess.load() ? kWarn : kInfo);
  return Logger(newHandler(fdWriter(STDERR_FILENO), level, ColorEnabled(STDERR_FILENO)));
}

void setQuiet(bool quiet) {
  quietProcess.store(quiet);
}

bool ColorEnabled(int fd) {
  const char* nc = std::getenv("NO_COLOR");
  if (nc != nullptr && *nc != '\0') return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  // Pipes and regular files fail this test, so redirected output stays free of escape codes.
  return S_ISCHR(st.st_mode);
}

std::string_view sourceColor(std::string_view source) {
  for (const auto& [name, code] : kSourceColors) {
    if (name == source) return code;
  }
  // The same name gets the same colour in every run. The product wraps modulo 2^32, as the hash
  // requires; "a" hashes to 3826002220, which modulo 6 picks entry 4, "\33[95m".
  uint32_t h = 2166136261u;
  for (char c : source) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return kPalette[h % kPalette.size()];
}

std::string SourceTag(std::string_view source, bool color) {
  std::string out;
  if (color) out += sourceColor(source);
  out.push_back('[');
  out += source;
  out.push_back(']');
  // The reset precedes the space, so the colour ends at the bracket.
  if (color) out += color::kReset;
  out.push_back(' ');
  return out;
}

std::string Wrap(bool color, std::string_view code, std::string_view text) {
  if (!color) return std::string(text);
  std::string out;
  out.reserve(code.size() + text.size() + color::kReset.size());
  out += code;
  out += text;
  out += color::kReset;
  return out;
}

void writeMaybeQuoted(std::string& out, std::string_view text) {
  if (needsQuote(text)) {
    core::appendQuoted(out, text);
  } else {
    out += text;
  }
}

}  // namespace vessin::log
