#include "keyed/inifile.hpp"

#include <fmt/format.h>
#include <ini.h>

#include <cstring>

namespace vessin::keyed::inifile {

namespace {

// inih keeps section names (and the names continuation lines report) in
// buffers of this size, NUL included.
constexpr std::size_t kMaxName = 50;

enum class Kind { Blank, Comment, Section, Key, More, Other };

struct Line {
  std::size_t Begin = 0;  // the line's bytes, without its newline
  std::size_t End = 0;
  std::size_t Text = 0;  // where its text starts: after the first line's byte order mark
  std::size_t Next = 0;  // where the next line starts
  Kind K = Kind::Blank;
  std::string Section;  // of a key or a continuation; a section line's own name
  std::string Name;
  std::size_t NameEnd = 0;
  std::size_t ValBegin = 0;
  std::size_t ValEnd = 0;
  std::size_t Owner = 0;  // a continuation: the line of its key
};

struct Event {
  std::string Section;
  std::string Name;
  std::string Value;
  bool operator==(const Event&) const = default;
};

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Where inih stops looking for one of chars: at one of them, at a ";" after a
// blank (an inline comment), or at the end.
std::size_t findCharsOrComment(std::string_view t, std::size_t p, std::size_t end,
                               const char* chars) {
  bool wasSpace = false;
  while (p < end && !(chars != nullptr && std::strchr(chars, t[p]) != nullptr) &&
         !(wasSpace && t[p] == ';')) {
    wasSpace = space(t[p]);
    ++p;
  }
  return p;
}

std::size_t rstrip(std::string_view t, std::size_t from, std::size_t end) {
  while (end > from && space(t[end - 1]))
    --end;
  return end;
}

std::size_t lskip(std::string_view t, std::size_t p, std::size_t end) {
  while (p < end && space(t[p]))
    ++p;
  return p;
}

struct File {
  std::vector<Line> Lines;
  std::vector<Event> Events;
};

// The lines as inih classifies them, and the calls its handler would get.
core::Result<File> scan(std::string_view t) {
  if (t.find('\0') != std::string_view::npos) return core::Error("ini: the file holds a NUL byte");
  File f;
  std::string section;
  std::string prevName;
  std::size_t prevKey = 0;
  for (std::size_t b = 0, n = 1; b < t.size(); ++n) {
    Line l;
    l.Begin = b;
    std::size_t nl = t.find('\n', b);
    l.End = nl == std::string_view::npos ? t.size() : nl;
    l.Next = nl == std::string_view::npos ? t.size() : nl + 1;
    b = l.Next;
    if (l.End - l.Begin + 2 > INI_MAX_LINE)
      return core::errorf("ini: line {} is longer than {} bytes", n, INI_MAX_LINE - 2);
    std::size_t s = l.Begin;
    if (n == 1 && t.substr(s, 3) == "\xEF\xBB\xBF") s += 3;
    l.Text = s;
    std::size_t re = rstrip(t, s, l.End);
    std::size_t st = lskip(t, s, re);
    if (st == re) {
      l.K = Kind::Blank;
    } else if (t[st] == ';' || t[st] == '#') {
      l.K = Kind::Comment;
    } else if (!prevName.empty() && st > l.Begin) {
      l.K = Kind::More;
      l.Owner = prevKey;
      l.Section = section;
      l.ValBegin = st;
      l.ValEnd = re;  // this inih keeps a " ;" on a continuation line
      f.Events.push_back(Event{section, prevName, std::string(t.substr(st, l.ValEnd - st))});
    } else if (t[st] == '[') {
      std::size_t close = findCharsOrComment(t, st + 1, re, "]");
      if (close < re && t[close] == ']') {
        l.K = Kind::Section;
        l.Section = std::string(t.substr(st + 1, close - st - 1));
        if (l.Section.size() >= kMaxName)
          return core::errorf("ini: line {}: section name longer than {} bytes", n, kMaxName - 1);
        section = l.Section;
        prevName.clear();
      } else {
        l.K = Kind::Other;
      }
    } else {
      std::size_t delim = findCharsOrComment(t, st, re, "=:");
      if (delim < re && (t[delim] == '=' || t[delim] == ':')) {
        l.K = Kind::Key;
        l.Section = section;
        l.NameEnd = rstrip(t, st, delim);
        l.Name = std::string(t.substr(st, l.NameEnd - st));
        std::size_t ve = findCharsOrComment(t, delim + 1, re, nullptr);
        l.ValBegin = lskip(t, delim + 1, ve);
        l.ValEnd = rstrip(t, l.ValBegin, ve);
        prevName = l.Name.substr(0, kMaxName - 1);
        prevKey = f.Lines.size();
        f.Events.push_back(
            Event{section, l.Name, std::string(t.substr(l.ValBegin, l.ValEnd - l.ValBegin))});
      } else {
        l.K = Kind::Other;
      }
    }
    f.Lines.push_back(std::move(l));
  }
  return f;
}

int record(void* user, const char* section, const char* name, const char* value) {
  static_cast<std::vector<Event>*>(user)->push_back(Event{section, name, value});
  return 1;
}

// The file as scanned, after checking that inih reads it the same way.
core::Result<File> read(std::string_view t) {
  VESSIN_TRY_ASSIGN(File f, scan(t));
  std::vector<Event> events;
  std::string copy(t);
  ini_parse_string(copy.c_str(), record, &events);
  if (events != f.Events) return core::Error("ini: the file does not read the same way twice");
  return f;
}

// The last line of the key, or -1.
long find(const File& f, const KeyPath& key) {
  for (std::size_t i = f.Lines.size(); i-- > 0;) {
    const Line& l = f.Lines[i];
    if (l.K == Kind::Key && l.Section == key[0] && l.Name == key[1]) return static_cast<long>(i);
  }
  return -1;
}

std::string newline(std::string_view t) {
  std::size_t nl = t.find('\n');
  return nl != std::string_view::npos && nl > 0 && t[nl - 1] == '\r' ? "\r\n" : "\n";
}

// The text between a name and its value, as the file writes it.
std::string separator(std::string_view t, const File& f) {
  for (const Line& l : f.Lines) {
    if (l.K == Kind::Key && l.ValEnd > l.ValBegin && l.NameEnd > l.Begin)
      return std::string(t.substr(l.NameEnd, l.ValBegin - l.NameEnd));
  }
  return " = ";
}

// The text without the lines for which drop is true.
std::string without(std::string_view t, const File& f, const std::vector<bool>& drop) {
  std::string out;
  for (std::size_t i = 0; i < f.Lines.size(); ++i) {
    if (drop[i]) continue;
    const Line& l = f.Lines[i];
    // inih skips a byte order mark on the first line only: a later line that
    // starts with one keeps a line above it, or the mark would leave its key.
    if (out.empty() && i > 0 && t.substr(l.Begin, 3) == "\xEF\xBB\xBF") out += newline(t);
    out += t.substr(l.Begin, l.Next - l.Begin);
  }
  return out;
}

// Marks the key's continuation lines.
void dropContinuations(const File& f, std::size_t key, std::vector<bool>& drop) {
  for (std::size_t i = key + 1; i < f.Lines.size(); ++i) {
    if (f.Lines[i].K == Kind::More && f.Lines[i].Owner == key) drop[i] = true;
  }
}

core::Result<std::string> setOne(std::string_view t, const KeyPath& key, const std::string& value) {
  VESSIN_TRY_ASSIGN(File f, read(t));
  std::string nl = newline(t);
  long at = find(f, key);
  if (at >= 0) {
    const Line& l = f.Lines[static_cast<std::size_t>(at)];
    std::vector<bool> drop(f.Lines.size(), false);
    dropContinuations(f, static_cast<std::size_t>(at), drop);
    std::string line(t.substr(l.Begin, l.ValBegin - l.Begin));
    line += value;
    // A comment right after the old value needs a blank before it.
    if (l.ValEnd < l.End && !space(t[l.ValEnd])) line += ' ';
    line += t.substr(l.ValEnd, l.Next - l.ValEnd);
    std::string out;
    for (std::size_t i = 0; i < f.Lines.size(); ++i) {
      if (i == static_cast<std::size_t>(at)) {
        out += line;
      } else if (!drop[i]) {
        out += t.substr(f.Lines[i].Begin, f.Lines[i].Next - f.Lines[i].Begin);
      }
    }
    return out;
  }
  std::string kv = key[1] + separator(t, f) + value + nl;
  // The last [section] of that name; the keys before any section are at the top.
  std::optional<std::size_t> header;
  if (key[0].empty()) header = 0;
  std::size_t sectionLine = 0;
  for (std::size_t i = 0; i < f.Lines.size(); ++i) {
    if (!key[0].empty() && f.Lines[i].K == Kind::Section && f.Lines[i].Section == key[0]) {
      header = i + 1;
      sectionLine = i + 1;
    }
  }
  if (!header) {
    std::string out(t);
    if (!out.empty() && out.back() != '\n') out += nl;
    if (!out.empty() && f.Lines.back().K != Kind::Blank) out += nl;
    return out + "[" + key[0] + "]" + nl + kv;
  }
  // After the last line of the section that is not blank or a comment, so that
  // no indented line after the new key turns into a continuation of it.
  std::size_t top = t.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  std::size_t insert = key[0].empty() ? top : f.Lines[sectionLine - 1].Next;
  for (std::size_t i = sectionLine; i < f.Lines.size() && f.Lines[i].K != Kind::Section; ++i) {
    Kind k = f.Lines[i].K;
    if (k == Kind::Key || k == Kind::More || k == Kind::Other) insert = f.Lines[i].Next;
  }
  for (const Line& l : f.Lines) {
    if (l.Text < insert || l.K == Kind::Blank || l.K == Kind::Comment) continue;
    if (l.Text < t.size() && space(t[l.Text]))
      return core::errorf(
          "ini: {} would be added before an indented line, which would then "
          "continue its value",
          key[1]);
    break;
  }
  std::string out(t.substr(0, insert));
  if (insert > top && out.back() != '\n') out += nl;
  return out + kv + std::string(t.substr(insert));
}

core::Result<std::string> unsetOne(std::string_view t, const KeyPath& key) {
  VESSIN_TRY_ASSIGN(File f, read(t));
  std::vector<bool> drop(f.Lines.size(), false);
  for (std::size_t i = 0; i < f.Lines.size(); ++i) {
    const Line& l = f.Lines[i];
    if (l.K == Kind::Key && l.Section == key[0] && l.Name == key[1]) {
      drop[i] = true;
      dropContinuations(f, i, drop);
    }
  }
  return without(t, f, drop);
}

}  // namespace

core::Result<std::vector<std::optional<std::string>>> Get(std::string_view text,
                                                          const std::vector<KeyPath>& keys) {
  VESSIN_TRY_ASSIGN(File f, read(text));
  std::vector<std::optional<std::string>> out;
  for (const auto& key : keys) {
    long at = key.size() == 2 ? find(f, key) : -1;
    if (at < 0) {
      out.emplace_back();
      continue;
    }
    auto i = static_cast<std::size_t>(at);
    const Line& l = f.Lines[i];
    std::string value(text.substr(l.ValBegin, l.ValEnd - l.ValBegin));
    for (std::size_t j = i + 1; j < f.Lines.size(); ++j) {
      const Line& m = f.Lines[j];
      if (m.K == Kind::More && m.Owner == i) {
        value += '\n';
        value += text.substr(m.ValBegin, m.ValEnd - m.ValBegin);
      }
    }
    out.emplace_back(std::move(value));
  }
  return out;
}

core::Result<std::string> Apply(std::string_view text,
                                const std::vector<std::pair<KeyPath, std::string>>& set,
                                const std::vector<KeyPath>& unset) {
  std::string out(text);
  std::vector<KeyPath> keys;
  for (const auto& [key, value] : set) {
    if (key.size() != 2) return core::errorf("ini: a key is [section.]name");
    VESSIN_TRY_ASSIGN(out, setOne(out, key, value));
    keys.push_back(key);
  }
  for (const auto& key : unset) {
    if (key.size() != 2) return core::errorf("ini: a key is [section.]name");
    VESSIN_TRY_ASSIGN(out, unsetOne(out, key));
    keys.push_back(key);
  }
  VESSIN_TRY_ASSIGN(auto found, Get(out, keys));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::string name = keys[i][0].empty() ? keys[i][1] : keys[i][0] + "." + keys[i][1];
    if (i < set.size() && found[i] != set[i].second)
      return core::errorf("ini: {} cannot be written so that it reads back as {}", name,
                          set[i].second);
    if (i >= set.size() && found[i]) return core::errorf("ini: {} cannot be removed", name);
  }
  return out;
}

}  // namespace vessin::keyed::inifile
