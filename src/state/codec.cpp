/*
 * Writes the state as indented JSON and reads it back. encodeState appends the members by hand in
 * a fixed order, so equal states give equal bytes. decodeState replaces invalid UTF-8 and then
 * lets the JSON parser drive a Decoder, which keeps a stack of open containers and the slot where
 * the next value lands. Values go straight into the caller's State as they are read, so a failed
 * decode can leave it partly changed. A new member needs a writer in the encoder and, for reading,
 * a slot, a table row, a slotInfo name and a place that stores it.
 */
#include "state/codec.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <vector>

#include "core/format.hpp"
#include "core/unicode.hpp"

namespace vessin::state {

// ---- encoding ----

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Tells appendString which bytes it cannot copy on sight. Bytes from 0x80 up are included because
// their character must be decoded first, even if it is then copied unchanged.
bool needsEscape(unsigned char b) {
  return b < 0x20 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&' || b >= 0x80;
}

void appendEscapedByte(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
    case '\\':
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default:
      out.append("\\u00");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
  }
}

// A JSON string that stays safe inside HTML and JavaScript: the escaping the
// state file has always used, so files written by any version compare equal.
void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (!needsEscape(b)) {
      out.push_back(s[i++]);
    } else if (b < 0x80) {
      appendEscapedByte(out, b);
      i++;
    } else {
      core::DecodedRune r = core::decodeRune(s.substr(i));
      // The size tells an invalid byte, which decodes with size 1, from a real U+FFFD in the text,
      // which takes three bytes and is copied below.
      if (r.Rune == core::kRuneError && r.Size == 1) {
        out.append("\\ufffd");
      } else if (r.Rune == 0x2028 || r.Rune == 0x2029) {
        out.append("\\u202");
        out.push_back(kHex[r.Rune & 0xF]);
      } else {
        out.append(s.substr(i, r.Size));
      }
      i += r.Size;
    }
  }
  out.push_back('"');
}

// RFC 3339 has room for four year digits. The check comes before anything is appended, so a
// refused time adds nothing to out.
core::Status appendTime(std::string& out, const core::Time& t) {
  int64_t year = core::civil(t).Year;
  if (year < 0 || year > 9999) {
    return core::errorf("time {}: year outside of range [0,9999]", core::formatRFC3339Nano(t));
  }
  out.push_back('"');
  out.append(core::formatRFC3339Nano(t));
  out.push_back('"');
  return core::ok();
}

// The key is escaped like any other string, which matters for appendEntry, where it is a
// destination path. The caller supplies the indent for its own nesting level.
void appendKey(std::string& out, std::string_view indent, std::string_view key) {
  out.append(indent);
  appendString(out, key);
  out.append(": ");
}

core::Status appendLastApplied(std::string& out, const AppliedRun& r) {
  out.append("{\n");
  appendKey(out, "    ", "profile");
  appendString(out, r.ProfileName);
  out.append(",\n");
  appendKey(out, "    ", "timestamp");
  VESSIN_TRY(appendTime(out, r.Timestamp));
  out.append(",\n");
  appendKey(out, "    ", "success");
  out.append(r.Success ? "true" : "false");
  // Optional members bring their own leading comma, so leaving any of them out cannot produce a
  // trailing or double one.
  if (r.Changed != 0) {
    out.append(",\n");
    appendKey(out, "    ", "changed");
    out.append(std::to_string(r.Changed));
  }
  if (r.Partial) {
    out.append(",\n");
    appendKey(out, "    ", "partial");
    out.append("true");
  }
  out.append("\n  }");
  return core::ok();
}

// Writes one member of "files". Hash, strategy, source_app and applied_at appear even when empty;
// the rest are left out when empty or false. The decoder starts an entry from FileEntry{}, so a
// left-out member reads back as that default.
core::Status appendEntry(std::string& out, const std::string& dst, const FileEntry& e) {
  appendKey(out, "    ", dst);
  out.append("{\n");
  appendKey(out, "      ", "hash");
  appendString(out, e.Hash);
  out.append(",\n");
  appendKey(out, "      ", "strategy");
  appendString(out, e.Strategy);
  out.append(",\n");
  appendKey(out, "      ", "source_app");
  appendString(out, e.SourceApp);
  out.append(",\n");
  appendKey(out, "      ", "applied_at");
  VESSIN_TRY(appendTime(out, e.AppliedAt));
  if (!e.Mode.empty()) {
    out.append(",\n");
    appendKey(out, "      ", "mode");
    appendString(out, e.Mode);
  }
  if (!e.Keys.empty()) {
    out.append(",\n");
    appendKey(out, "      ", "keys");
    appendString(out, e.Keys);
  }
  if (e.Seeded) {
    out.append(",\n");
    appendKey(out, "      ", "seeded");
    out.append("true");
  }
  if (!e.Stamp.empty()) {
    out.append(",\n");
    appendKey(out, "      ", "stamp");
    appendString(out, e.Stamp);
  }
  if (!e.Merged.empty()) {
    out.append(",\n");
    appendKey(out, "      ", "merged");
    appendString(out, e.Merged);
  }
  if (e.Conflict) {
    out.append(",\n");
    appendKey(out, "      ", "conflict");
    out.append("true");
  }
  if (!e.SourceStamp.empty()) {
    out.append(",\n");
    appendKey(out, "      ", "source_stamp");
    appendString(out, e.SourceStamp);
  }
  out.append("\n    }");
  return core::ok();
}

core::Status appendFiles(std::string& out, const std::map<std::string, FileEntry>& files) {
  if (files.empty()) {
    out.append("{}");
    return core::ok();
  }
  out.append("{\n");
  bool first = true;
  // std::map iterates in key order, so entries come out sorted by destination path, whatever order
  // they were added in.
  for (const auto& [dst, e] : files) {
    if (!first) out.append(",\n");
    first = false;
    VESSIN_TRY(appendEntry(out, dst, e));
  }
  out.append("\n  }");
  return core::ok();
}

// Writes the handlers in list order. encodeState calls this for a non-empty list and otherwise
// leaves the member out.
void appendPending(std::string& out, const std::vector<PendingHandler>& pending) {
  out.append("[\n");
  bool first = true;
  for (const PendingHandler& h : pending) {
    if (!first) out.append(",\n");
    first = false;
    out.append("    {\n");
    appendKey(out, "      ", "app");
    appendString(out, h.App);
    out.append(",\n");
    appendKey(out, "      ", "name");
    appendString(out, h.Name);
    out.append("\n    }");
  }
  out.append("\n  ]");
}

}  // namespace

core::Result<std::string> encodeState(const State& s) {
  std::string out;
  // A rough size to save regrowth, not a limit: three files reserve 256 + 3 * 256 = 1024 bytes.
  out.reserve(256 + s.Files.size() * 256);
  out.append("{\n");
  appendKey(out, "  ", "schema_version");
  out.append(std::to_string(s.SchemaVersion));
  out.append(",\n");
  appendKey(out, "  ", "last_applied");
  // A time that cannot be written ends the encoding here or in appendFiles, and the unfinished
  // text is dropped with it.
  VESSIN_TRY(appendLastApplied(out, s.LastApplied));
  out.append(",\n");
  appendKey(out, "  ", "files");
  VESSIN_TRY(appendFiles(out, s.Files));
  if (!s.PendingHandlers.empty()) {
    out.append(",\n");
    appendKey(out, "  ", "pending_handlers");
    appendPending(out, s.PendingHandlers);
  }
  // The text ends at the brace, without a line feed.
  out.append("\n}");
  return out;
}

// ---- decoding ----

namespace {

using Json = nlohmann::json;

// Where a value lands: a member of one of the three records, an entry of
// "files", the document itself, or nowhere (unknown members, array items).
enum class Slot {
  // Also the resting value of pending_, which open and close go back to.
  Ignore,
  Document,
  // The value under one path, while Files is the object around them; PendingValue and Pending
  // relate in the same way.
  FileValue,
  SchemaVersion,
  LastApplied,
  Files,
  Profile,
  Timestamp,
  Success,
  Changed,
  Partial,
  Hash,
  Strategy,
  SourceApp,
  AppliedAt,
  Mode,
  Seeded,
  Keys,
  Stamp,
  Merged,
  Conflict,
  SourceStamp,
  Pending,
  PendingValue,
  PendingApp,
  PendingName,
};

// A container the parser is inside of. Skip stands for objects and arrays whose content must be
// valid JSON but is not stored; whatever is nested in one is skipped too.
enum class Frame { Document, Run, Files, Entry, PendingList, PendingEntry, Skip };

// Name must be lowercase ASCII, since memberSlot compares it with a folded key.
struct Member {
  std::string_view Name;
  Slot Target;
};

constexpr Member kDocumentMembers[] = {
    {"schema_version", Slot::SchemaVersion},
    {"last_applied", Slot::LastApplied},
    {"files", Slot::Files},
    {"pending_handlers", Slot::Pending},
};
constexpr Member kRunMembers[] = {
    {"profile", Slot::Profile}, {"timestamp", Slot::Timestamp}, {"success", Slot::Success},
    {"changed", Slot::Changed}, {"partial", Slot::Partial},
};
constexpr Member kPendingMembers[] = {
    {"app", Slot::PendingApp},
    {"name", Slot::PendingName},
};
constexpr Member kEntryMembers[] = {
    {"hash", Slot::Hash},
    {"strategy", Slot::Strategy},
    {"source_app", Slot::SourceApp},
    {"applied_at", Slot::AppliedAt},
    {"mode", Slot::Mode},
    {"seeded", Slot::Seeded},
    {"keys", Slot::Keys},
    {"stamp", Slot::Stamp},
    {"merged", Slot::Merged},
    {"conflict", Slot::Conflict},
    {"source_stamp", Slot::SourceStamp},
};

// Nesting deeper than this is refused, so hostile input cannot exhaust memory
// on frames.
constexpr std::size_t kMaxDepth = 10000;

// The key folded for a case-insensitive match with our all-lowercase member
// names: ASCII letters lowered, the Kelvin sign and the long s mapped to the
// letters they fold to. Nothing when another non-ASCII character rules a match out.
std::optional<std::string> foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    core::DecodedRune r = core::decodeRune(key.substr(i));
    i += r.Size;
    if (r.Rune < 0x80) {
      char c = static_cast<char>(r.Rune);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else if (r.Rune == 0x212A) {
      out.push_back('k');
    } else if (r.Rune == 0x17F) {
      out.push_back('s');
    } else {
      return std::nullopt;
    }
  }
  return out;
}

template <std::size_t N>
Slot memberSlot(const Member (&members)[N], std::string_view key) {
  // The exact pass comes first, so keys as encodeState writes them need no folding. "Hash" reaches
  // the slot of "hash" in the second pass; if an object has both, the later value wins. An unknown
  // key gives Ignore, so files with further members still load.
  for (const Member& m : members) {
    if (m.Name == key) return m.Target;
  }
  std::optional<std::string> folded = foldKey(key);
  if (!folded) return Slot::Ignore;
  for (const Member& m : members) {
    if (m.Name == *folded) return m.Target;
  }
  return Slot::Ignore;
}

// The name and type of a slot, for "cannot unmarshal" messages.
struct SlotInfo {
  std::string_view Field;
  std::string_view Type;
};

SlotInfo slotInfo(Slot s) {
  switch (s) {
    case Slot::Document:
      return {"", "State"};
    case Slot::FileValue:
      return {"State.files", "FileEntry"};
    case Slot::SchemaVersion:
      return {"State.schema_version", "int"};
    case Slot::LastApplied:
      return {"State.last_applied", "AppliedRun"};
    case Slot::Files:
      return {"State.files", "map of FileEntry"};
    case Slot::Profile:
      return {"AppliedRun.profile", "string"};
    case Slot::Success:
      return {"AppliedRun.success", "bool"};
    case Slot::Changed:
      return {"AppliedRun.changed", "int64"};
    case Slot::Partial:
      return {"AppliedRun.partial", "bool"};
    case Slot::Hash:
      return {"FileEntry.hash", "string"};
    case Slot::Strategy:
      return {"FileEntry.strategy", "string"};
    case Slot::SourceApp:
      return {"FileEntry.source_app", "string"};
    case Slot::Mode:
      return {"FileEntry.mode", "string"};
    case Slot::Seeded:
      return {"FileEntry.seeded", "bool"};
    case Slot::Keys:
      return {"FileEntry.keys", "string"};
    case Slot::Stamp:
      return {"FileEntry.stamp", "string"};
    case Slot::Merged:
      return {"FileEntry.merged", "string"};
    case Slot::Conflict:
      return {"FileEntry.conflict", "bool"};
    case Slot::SourceStamp:
      return {"FileEntry.source_stamp", "string"};
    case Slot::Pending:
      return {"State.pending_handlers", "list of PendingHandler"};
    case Slot::PendingValue:
      return {"State.pending_handlers", "PendingHandler"};
    case Slot::PendingApp:
      return {"PendingHandler.app", "string"};
    case Slot::PendingName:
      return {"PendingHandler.name", "string"};
    // Covers the time slots and Ignore, which mismatch deals with before it asks for a name.
    default:
      return {"", "time"};
  }
}

// The parser takes any day up to 31; the date must also exist in its month.
bool validDate(std::string_view text) {
  // Reads digits at the fixed places of YYYY-MM-DD without checking them, so the text must already
  // have passed parseRFC3339.
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; i++)
      v = v * 10 + (text[i] - '0');
    return v;
  };
  int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // February 2023 allows 28 days, so 2023-02-29 fails; 2024 is a leap year and allows 28 + 1.
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// Receives the parser's events. key chooses the slot, and the value event that follows takes it
// with takeSlot and stores the value or records a mismatch. A mismatch still returns true, so the
// parser reads on and can find a later syntax error; false stops it. The text and the State are
// held by reference and must outlive the decoder.
class Decoder : public nlohmann::json_sax<Json> {
 public:
  Decoder(std::string_view text, State& doc) : text_(text), doc_(doc) {}

  core::Status result() const {
    // The rank decides, not the order of events: a broken document outweighs a bad time, and a bad
    // time outweighs a value of the wrong type, even one met earlier.
    if (syntaxErr_) return *syntaxErr_;
    if (hardErr_) return *hardErr_;
    if (typeErr_) return *typeErr_;
    return core::ok();
  }

  bool null() override {
    // Null fits every slot. It empties the two containers, resets a file's entry to the default
    // and leaves other fields as they were.
    Slot s = takeSlot();
    if (s == Slot::Files) doc_.Files.clear();
    if (s == Slot::Pending) doc_.PendingHandlers.clear();
    if (s == Slot::FileValue) doc_.Files[fileKey_] = FileEntry{};
    return true;
  }
  bool boolean(bool v) override {
    Slot s = takeSlot();
    if (s == Slot::Success) {
      doc_.LastApplied.Success = v;
    } else if (s == Slot::Seeded) {
      entry_->Seeded = v;
    } else if (s == Slot::Conflict) {
      entry_->Conflict = v;
    } else if (s == Slot::Partial) {
      doc_.LastApplied.Partial = v;
    } else {
      mismatch(s, "bool");
    }
    return true;
  }
  bool number_integer(number_integer_t v) override {
    integer(v, std::to_string(v));
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    // The parser sends non-negative integers here and negative ones to number_integer.
    // 9223372036854775808 is one more than int64_t holds, so it is recorded as a mismatch instead
    // of wrapping to a negative number.
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      integer(static_cast<int64_t>(v), std::to_string(v));
    } else {
      badNumber(takeSlot(), std::to_string(v));
    }
    return true;
  }
  bool number_float(number_float_t, const string_t& text) override {
    // A fraction or exponent brings a number here, so 1.0 and 1e3 are refused although they are
    // whole.
    badNumber(takeSlot(), text);
    return true;
  }
  bool string(string_t& v) override {
    Slot s = takeSlot();
    if (std::string* field = stringField(s)) {
      *field = std::move(v);
    } else if (core::Time* t = timeField(s)) {
      parseTime(v, *t);
    } else {
      mismatch(s, "string");
    }
    return true;
  }
  // JSON text has no binary values; the SAX interface requires the method.
  bool binary(binary_t&) override { return true; }
  // takeSlot has to run before open, which pushes the new frame and resets pending_.
  bool start_object(std::size_t) override { return open(objectFrame(takeSlot())); }
  bool key(string_t& k) override {
    // Keys occur just inside an open object, so the stack is not empty here.
    switch (frames_.back()) {
      case Frame::Document:
        pending_ = memberSlot(kDocumentMembers, k);
        break;
      case Frame::Run:
        pending_ = memberSlot(kRunMembers, k);
        break;
      case Frame::Entry:
        pending_ = memberSlot(kEntryMembers, k);
        break;
      case Frame::PendingEntry:
        pending_ = memberSlot(kPendingMembers, k);
        break;
      case Frame::Files:
        // In "files" the key is data, a path taken without folding, and is held until its value
        // arrives and is stored under it.
        fileKey_ = std::move(k);
        pending_ = Slot::FileValue;
        break;
      case Frame::PendingList:
      case Frame::Skip:
        pending_ = Slot::Ignore;
        break;
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    Slot s = takeSlot();
    if (s == Slot::Pending) {
      // A repeated "pending_handlers" replaces the earlier list, whereas a repeated "files" object
      // adds to the entries already there.
      doc_.PendingHandlers.clear();
      if (!open(Frame::PendingList)) return false;
      // Set after open, which has just cleared it. It then stays in place for scalar items, and
      // close restores it after each object.
      pending_ = Slot::PendingValue;
      return true;
    }
    mismatch(s, "array");
    // The frame is needed even for an unwanted array, so that end_array has something to pop.
    return open(Frame::Skip);
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t pos, const std::string&,
                   const nlohmann::detail::exception&) override {
    // The position counts characters read, the end of input included, so a value beyond the text
    // means it stopped short. For "{x" the position is 2, and the offending x is at offset 1.
    if (pos > text_.size()) {
      syntaxErr_ = core::Error("unexpected end of JSON input");
    } else {
      std::size_t at = pos > 0 ? pos - 1 : 0;
      syntaxErr_ = core::errorf("invalid character {} at offset {}",
                                core::quoteRune(core::decodeRune(text_.substr(at)).Rune), at);
    }
    return false;
  }

 private:
  // The slot of the value that starts now. Inside arrays and skipped objects
  // every value is ignored.
  Slot takeSlot() {
    // Before any container is open the value is the whole document, so a bare 5 is reported as a
    // number that does not fit State.
    if (frames_.empty()) return Slot::Document;
    if (frames_.back() == Frame::Skip) return Slot::Ignore;
    return pending_;
  }

  void integer(int64_t v, const std::string& text) {
    Slot s = takeSlot();
    if (s == Slot::SchemaVersion) {
      doc_.SchemaVersion = v;
    } else if (s == Slot::Changed) {
      doc_.LastApplied.Changed = v;
    } else {
      badNumber(s, text);
    }
  }

  // A number the slot cannot hold: the version names the number it could not
  // take, other slots only its kind.
  void badNumber(Slot s, const std::string& text) {
    mismatch(s, s == Slot::SchemaVersion ? "number " + text : std::string("number"));
  }

  std::string* stringField(Slot s) {
    // Returns null for a slot that takes no string, and the caller then tries timeField. Entry
    // slots come from keys inside an Entry frame, so entry_ is set by then, and the handler slots
    // likewise follow an element that objectFrame appended.
    switch (s) {
      case Slot::Profile:
        return &doc_.LastApplied.ProfileName;
      case Slot::Hash:
        return &entry_->Hash;
      case Slot::Strategy:
        return &entry_->Strategy;
      case Slot::SourceApp:
        return &entry_->SourceApp;
      case Slot::Mode:
        return &entry_->Mode;
      case Slot::Keys:
        return &entry_->Keys;
      case Slot::Stamp:
        return &entry_->Stamp;
      case Slot::Merged:
        return &entry_->Merged;
      case Slot::SourceStamp:
        return &entry_->SourceStamp;
      case Slot::PendingApp:
        return &doc_.PendingHandlers.back().App;
      case Slot::PendingName:
        return &doc_.PendingHandlers.back().Name;
      default:
        return nullptr;
    }
  }

  core::Time* timeField(Slot s) {
    if (s == Slot::Timestamp) return &doc_.LastApplied.Timestamp;
    if (s == Slot::AppliedAt) return &entry_->AppliedAt;
    return nullptr;
  }

  void parseTime(const std::string& text, core::Time& into) {
    std::optional<core::Time> t = core::parseRFC3339(text);
    // parseRFC3339 must succeed before validDate may read the text by position. On failure the
    // field keeps its value and the first bad time is the one reported.
    if (t && validDate(text)) {
      into = *t;
    } else if (!hardErr_) {
      hardErr_ = core::errorf("parsing time {}: not an RFC 3339 date-time", core::quote(text));
    }
  }

  // Records a value that does not fit its slot. Times refuse anything but a
  // string, which ends decoding; other slots keep the first such mismatch.
  void mismatch(Slot s, const std::string& what) {
    if (s == Slot::Ignore) return;
    if (s == Slot::Timestamp || s == Slot::AppliedAt) {
      if (!hardErr_) hardErr_ = core::Error("parsing time: input is not a JSON string");
      return;
    }
    if (typeErr_) return;
    SlotInfo info = slotInfo(s);
    // Document has no field name, so its message names just the type.
    if (info.Field.empty()) {
      typeErr_ = core::errorf("json: cannot unmarshal {} into value of type {}", what, info.Type);
    } else {
      typeErr_ = core::errorf("json: cannot unmarshal {} into field {} of type {}", what,
                              info.Field, info.Type);
    }
  }

  Frame objectFrame(Slot s) {
    switch (s) {
      case Slot::Document:
        return Frame::Document;
      case Slot::LastApplied:
        return Frame::Run;
      case Slot::Files:
        return Frame::Files;
      case Slot::FileValue:
        // Assigning a fresh entry makes a repeated path start over instead of mixing members of
        // both objects. The pointer stays good while more files are added, because std::map does
        // not move its elements.
        entry_ = &(doc_.Files[fileKey_] = FileEntry{});
        return Frame::Entry;
      case Slot::PendingValue:
        // Growing the vector can move its elements, so stringField asks for back() each time
        // instead of keeping a pointer.
        doc_.PendingHandlers.emplace_back();
        return Frame::PendingEntry;
      default:
        mismatch(s, "object");
        return Frame::Skip;
    }
  }

  bool open(Frame f) {
    // The 10000th nested container still opens and the next one is refused. Skipped containers
    // count as well.
    if (frames_.size() >= kMaxDepth) {
      syntaxErr_ = core::Error("exceeded max depth");
      return false;
    }
    frames_.push_back(f);
    pending_ = Slot::Ignore;
    return true;
  }

  bool close() {
    frames_.pop_back();
    // Every value of the pending list is one handler.
    pending_ = !frames_.empty() && frames_.back() == Frame::PendingList ? Slot::PendingValue
                                                                        : Slot::Ignore;
    return true;
  }

  std::string_view text_;
  State& doc_;
  std::vector<Frame> frames_;
  Slot pending_ = Slot::Ignore;
  std::string fileKey_;
  // Points into doc_.Files at the entry last opened; null until the first one.
  FileEntry* entry_ = nullptr;
  std::optional<core::Error> syntaxErr_, hardErr_, typeErr_;
};

// Invalid UTF-8 bytes read as U+FFFD, as the format's own decoder has always
// done; the JSON parser would otherwise refuse the whole document.
std::string_view replaceInvalidUTF8(std::string_view text, std::string& scratch) {
  // The first pass only looks for an invalid byte, so valid text is returned without a copy.
  std::size_t i = 0;
  bool valid = true;
  while (i < text.size() && valid) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      i++;
      continue;
    }
    core::DecodedRune r = core::decodeRune(text.substr(i));
    valid = !(r.Rune == core::kRuneError && r.Size == 1);
    i += r.Size;
  }
  if (valid) return text;
  // The result may be longer than the text, as U+FFFD takes three bytes in place of one; the extra
  // 16 are slack, and the string grows when they run out.
  scratch.reserve(text.size() + 16);
  for (i = 0; i < text.size();) {
    core::DecodedRune r = core::decodeRune(text.substr(i));
    core::appendRune(scratch, r.Rune);
    i += r.Size;
  }
  // The view points into scratch, which the caller must keep alive while using it.
  return scratch;
}

}  // namespace

core::Status decodeState(std::string_view text, State& into) {
  // Declared ahead of the decoder because input may view it until parsing ends. Offsets in syntax
  // errors count in that repaired text.
  std::string scratch;
  std::string_view input = replaceInvalidUTF8(text, scratch);
  Decoder d(input, into);
  try {
    // The parser's verdict is not needed here, since the decoder has recorded each error that made
    // it stop. Members the text lacks keep what into held before the call.
    Json::sax_parse(input.begin(), input.end(), &d);
  } catch (const std::exception& e) {
    return core::Error(e.what());
  }
  return d.result();
}

}  // namespace vessin::state
