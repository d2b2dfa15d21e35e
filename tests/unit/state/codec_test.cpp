/*
 * Pins down the JSON form of the state document: the exact text encodeState writes, what
 * decodeState accepts, and the wording of its errors. decodeState fills a State the caller already
 * has, so members missing from the text keep their earlier values, and several tests preset fields
 * to show this. Round-trip tests encode a State, decode the text into another one and compare the
 * two. Expected texts are spelled out in full where layout and order matter, so a change of format
 * has to be made here as well.
 */
#include "state/codec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vessin::state {
namespace {

core::Time at(const char* rfc3339) {
  std::optional<core::Time> t = core::parseRFC3339(rfc3339);
  // EXPECT is used because ASSERT can only appear in a function that returns void. A bad literal
  // still fails the test, which goes on with a zero time.
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(core::Time{});
}

TEST(Codec, EncodesTheExactDocument) {
  State s;
  s.LastApplied = {"work<&>", at("2026-12-15T07:06:08.123Z"), true};
  // Added first but expected last: entries are written in path order, whatever the order of
  // insertion.
  s.Files["/z"] = {"h", "template", "t", at("2026-01-02T03:04:05-05:30")};
  // Trailing zeros of the fraction are dropped, so .500 becomes .5, and the offset +01:00 is kept
  // instead of being converted to UTC.
  s.Files["/home/u/.bashrc"] = {"ab", "copy", "shell", at("2026-12-15T08:06:08.500+01:00")};
  s.Files["/home/u/a\"b\\c\n\t\r\x01\x7f\u2028\u2029\xff \u00e9\x08\x0c"] = {"", "symlink", "x",
                                                                             core::Time{}};
  const std::string want = R"({
  "schema_version": 1,
  "last_applied": {
    "profile": "work\u003c\u0026\u003e",
    "timestamp": "2026-12-15T07:06:08.123Z",
    "success": true
  },
  "files": {
    "/home/u/.bashrc": {
      "hash": "ab",
      "strategy": "copy",
      "source_app": "shell",
      "applied_at": "2026-12-15T08:06:08.5+01:00"
    },
    "/home/u/a\"b\\c\n\t\r\u0001)"
                           "\x7f"
                           R"(\u2028\u2029\ufffd )"
                           "\u00e9"
                           R"(\u0008\u000c": {
      "hash": "",
      "strategy": "symlink",
      "source_app": "x",
      "applied_at": "0001-01-01T00:00:00Z"
    },
    "/z": {
      "hash": "h",
      "strategy": "template",
      "source_app": "t",
      "applied_at": "2026-01-02T03:04:05-05:30"
    }
  }
})";
  core::Result<std::string> got = encodeState(s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, want);
}

// Pending handlers are written only when there are some, as a list after
// "files"; a document without them (any older one) reads as none.
TEST(Codec, PendingHandlersRoundTripAndAreOptional) {
  State s;
  s.PendingHandlers = {{"git", "reload"}, {"zsh", "re\"hash"}};
  core::Result<std::string> text = encodeState(s);
  ASSERT_TRUE(text) << text.error().message();
  // The match begins at "files" and runs to the final brace, which fixes the position of the list
  // as well as its content.
  EXPECT_NE(text->find(R"(  "files": {},
  "pending_handlers": [
    {
      "app": "git",
      "name": "reload"
    },
    {
      "app": "zsh",
      "name": "re\"hash"
    }
  ]
})"),
            std::string::npos)
      << *text;
  State back;
  ASSERT_TRUE(decodeState(*text, back));
  EXPECT_EQ(back.PendingHandlers, s.PendingHandlers);

  State old;
  // A leftover entry makes the difference visible: a missing member leaves it in place, and an
  // explicit null clears the list.
  old.PendingHandlers = {{"stale", "x"}};
  ASSERT_TRUE(decodeState(R"({"schema_version": 1, "files": {}})", old));
  EXPECT_EQ(old.PendingHandlers.size(), 1u);  // absent members keep their values
  ASSERT_TRUE(decodeState(R"({"pending_handlers": null})", old));
  EXPECT_TRUE(old.PendingHandlers.empty());
  // The key itself must be missing, not merely hold an empty list.
  auto noPending = encodeState(State{});
  ASSERT_TRUE(noPending);
  EXPECT_EQ(noPending->find("pending"), std::string::npos);

  State bad;
  core::Status st = decodeState(R"({"pending_handlers": [{"app": 1}]})", bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal number into field PendingHandler.app of type string");
}

// The changed count and the partial mark are written only when set, after
// "success"; older documents without them read as 0 and false.
TEST(Codec, LastAppliedChangedAndPartialAreOptional) {
  State s;
  // The last two values are the changed count and the partial mark.
  s.LastApplied = {"work", at("2026-12-15T07:06:08Z"), true, 7, true};
  core::Result<std::string> text = encodeState(s);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_NE(text->find(R"(    "success": true,
    "changed": 7,
    "partial": true
  },)"),
            std::string::npos)
      << *text;
  State back;
  ASSERT_TRUE(decodeState(*text, back));
  EXPECT_EQ(back.LastApplied.Changed, 7);
  EXPECT_TRUE(back.LastApplied.Partial);

  State old;
  ASSERT_TRUE(decodeState(
      R"({"last_applied": {"profile": "p", "timestamp": "2026-01-01T00:00:00Z", "success": true}})",
      old));
  EXPECT_EQ(old.LastApplied.Changed, 0);
  EXPECT_FALSE(old.LastApplied.Partial);
  // Encoding the old document again must not add the two keys with their default values.
  auto plain = encodeState(old);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->find("changed"), std::string::npos);
  EXPECT_EQ(plain->find("partial"), std::string::npos);

  struct Case {
    const char* Text;
    const char* Want;
  };
  // Nothing is converted: a quoted number, a fraction and a 1 in place of true are all errors that
  // name the field and its type.
  const Case bad[] = {
      {R"({"last_applied":{"changed":"3"}})",
       "json: cannot unmarshal string into field AppliedRun.changed of type int64"},
      {R"({"last_applied":{"changed":1.5}})",
       "json: cannot unmarshal number into field AppliedRun.changed of type int64"},
      {R"({"last_applied":{"partial":1}})",
       "json: cannot unmarshal number into field AppliedRun.partial of type bool"},
  };
  for (const Case& c : bad) {
    State d;
    core::Status st = decodeState(c.Text, d);
    ASSERT_FALSE(st) << c.Text;
    EXPECT_EQ(st.error().message(), c.Want);
  }
}

// An empty State still writes its version, an all-default last run and "files" as {}, never as
// null or left out.
TEST(Codec, EncodesAnEmptyDocumentWithAnEmptyFilesObject) {
  core::Result<std::string> got = encodeState(State{});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({
  "schema_version": 1,
  "last_applied": {
    "profile": "",
    "timestamp": "0001-01-01T00:00:00Z",
    "success": false
  },
  "files": {}
})");
}

TEST(Codec, RefusesATimeOutsideFourDigitYears) {
  State s;
  // One second past 9999-12-31T23:59:59Z, the first moment whose year no longer fits the four
  // digits of RFC 3339.
  s.LastApplied.Timestamp = core::fromUnix(253402300800, 0);  // 10000-01-01
  core::Result<std::string> got = encodeState(s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "time 10000-01-01T00:00:00Z: year outside of range [0,9999]");
}

TEST(Codec, RoundTripKeepsEveryField) {
  State s;
  // Nine nanoseconds use all nine digits of the fraction, so any loss of precision would show.
  s.LastApplied = {"laptop", at("2026-03-04T05:06:07.000000009Z"), true};
  s.Files["/a/<b> \u00e9"] = {std::string(64, 'f'), "symlink", "git",
                              at("2026-03-04T06:06:07+01:00")};
  s.Files["/c"] = {"00", "download", "tools", core::Time{}};
  core::Result<std::string> text = encodeState(s);
  ASSERT_TRUE(text);
  State back;
  // A new State already has version 1, so without this reset the later check would pass even if
  // the version were never read.
  back.SchemaVersion = 0;
  ASSERT_TRUE(decodeState(*text, back));
  core::Result<std::string> again = encodeState(back);
  ASSERT_TRUE(again);
  // Equal text covers all written fields at once; the checks below then tell which field is wrong.
  EXPECT_EQ(*again, *text);
  EXPECT_EQ(back.SchemaVersion, 1);
  EXPECT_EQ(back.LastApplied.ProfileName, "laptop");
  EXPECT_EQ(back.LastApplied.Timestamp, s.LastApplied.Timestamp);
  EXPECT_TRUE(back.LastApplied.Success);
  ASSERT_EQ(back.Files.size(), 2u);
  const FileEntry& e = back.Files.at("/a/<b> \u00e9");
  EXPECT_EQ(e.Hash, std::string(64, 'f'));
  EXPECT_EQ(e.Strategy, "symlink");
  EXPECT_EQ(e.SourceApp, "git");
  EXPECT_EQ(e.AppliedAt, s.Files["/a/<b> \u00e9"].AppliedAt);
  // +01:00 is 3600 seconds. The offset has to survive along with the moment itself.
  EXPECT_EQ(e.AppliedAt.OffsetSec, 3600);
  // The zero time is written as 0001-01-01T00:00:00Z and must be recognized as zero again after
  // reading.
  EXPECT_TRUE(back.Files.at("/c").AppliedAt.isZero());
}

// The replacement loses information: the path read back contains U+FFFD and no longer equals the
// bytes that were stored.
TEST(Codec, InvalidUTF8IsWrittenAndReadAsTheReplacementCharacter) {
  State s;
  s.Files["/a/\xff"] = {};
  core::Result<std::string> text = encodeState(s);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("/a/\ufffd")"), std::string::npos);
  State back;
  ASSERT_TRUE(decodeState(*text, back));
  EXPECT_EQ(back.Files.count("/a/\uFFFD"), 1u);
}

TEST(Codec, DecodesHandWrittenDocuments) {
  struct Case {
    const char* Name;
    std::string Text;
    // A value of -7 here means that the document must leave the preset version alone.
    int64_t Schema;
    std::string Profile;
    bool Success;
    std::vector<std::string> Files;
  };
  // A null member changes nothing, yet a null entry inside "files" still creates its path with
  // default fields, hence "/n". Unknown keys are skipped together with whatever is nested in them.
  const Case cases[] = {
      {"unknown keys at every level",
       R"({"x":[1,{"y":null}],"schema_version":1,"last_applied":{"profile":"p","extra":{}},
          "files":{"/a":{"hash":"h","mode":"0644","nested":{"deep":[true]}}},"tail":"t"})",
       1,
       "p",
       false,
       {"/a"}},
      {"null files", R"({"schema_version":1,"files":null})", 1, "", false, {}},
      {"absent members keep their values", "{}", -7, "", false, {}},
      {"null members change nothing",
       R"({"schema_version":null,"last_applied":null,"files":{"/n":null}})",
       -7,
       "",
       false,
       {"/n"}},
      {"member names match whatever their case",
       R"({"Schema_Version":3,"LAST_APPLIED":{"Profile":"k","SUCCESS":true},"FILES":{"/a":{}}})",
       3,
       "k",
       true,
       {"/a"}},
      {"a later duplicate wins", R"({"schema_version":4,"schema_version":5})", 5, "", false, {}},
      {"top-level null is no document change", "null", -7, "", false, {}},
      {"escapes are decoded",
       R"({"last_applied":{"profile":"a\u003cb\u0026\u2028\n"}})",
       -7,
       "a<b&\u2028\n",
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    State s;
    // No document in the table contains this number, so finding it afterwards proves the version
    // was not written.
    s.SchemaVersion = -7;
    core::Status st = decodeState(c.Text, s);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(s.SchemaVersion, c.Schema);
    EXPECT_EQ(s.LastApplied.ProfileName, c.Profile);
    EXPECT_EQ(s.LastApplied.Success, c.Success);
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.Files)
      keys.push_back(k);
    // The paths are compared in the order in which Files yields them.
    EXPECT_EQ(keys, c.Files);
  }
}

TEST(Codec, FilesEntriesCarryTheirFields) {
  State s;
  ASSERT_TRUE(decodeState(R"({"files":{"/b":{"hash":"x","strategy":"copy","source_app":"a",
      "applied_at":"2026-05-06T07:08:09.25+02:00"},"/b2":{"hash":"y"}}})",
                          s));
  const FileEntry& b = s.Files.at("/b");
  EXPECT_EQ(b.Hash, "x");
  EXPECT_EQ(b.Strategy, "copy");
  EXPECT_EQ(b.SourceApp, "a");
  EXPECT_EQ(core::formatRFC3339Nano(b.AppliedAt), "2026-05-06T07:08:09.25+02:00");
  // The second entry sets only its hash. Its zero time shows that nothing carries over from the
  // entry read just before.
  EXPECT_EQ(s.Files.at("/b2").Hash, "y");
  EXPECT_TRUE(s.Files.at("/b2").AppliedAt.isZero());
}

TEST(Codec, MergeAndSourceFieldsAreWrittenOnlyWhenSet) {
  State s;
  s.Files["/m"] = {"h", "template", "a", core::Time{}};
  // Set one by one after the four basic fields; "/plain" leaves them at their defaults for
  // comparison.
  s.Files["/m"].Merged = "t";
  s.Files["/m"].Conflict = true;
  s.Files["/m"].SourceStamp = "4 1 2 3 5 abc";
  s.Files["/plain"] = {"p", "copy", "a", core::Time{}};
  core::Result<std::string> text = encodeState(s);
  ASSERT_TRUE(text);
  // The expected text ends with the closing brace of the entry, so source_stamp must be the last
  // member and the three must come in this order.
  EXPECT_NE(text->find("\"merged\": \"t\",\n      \"conflict\": true,\n      \"source_stamp\": "
                       "\"4 1 2 3 5 abc\"\n    }"),
            std::string::npos)
      << *text;
  // The first and last match are at the same place only if the word occurs once; the check above
  // has already shown that it occurs.
  EXPECT_EQ(text->find("merged"), text->rfind("merged")) << "only the merged entry has one";
  EXPECT_EQ(text->find("source_stamp"), text->rfind("source_stamp"));
  State back;
  ASSERT_TRUE(decodeState(*text, back));
  EXPECT_EQ(back.Files.at("/m").Merged, "t");
  EXPECT_TRUE(back.Files.at("/m").Conflict);
  EXPECT_EQ(back.Files.at("/m").SourceStamp, "4 1 2 3 5 abc");
  EXPECT_TRUE(back.Files.at("/plain").Merged.empty());
  EXPECT_FALSE(back.Files.at("/plain").Conflict);
  EXPECT_TRUE(back.Files.at("/plain").SourceStamp.empty());
  State bad;
  // Text is not accepted as a boolean, even when it reads like one.
  EXPECT_FALSE(decodeState(R"({"files":{"/x":{"conflict":"yes"}}})", bad));
}

TEST(Codec, RejectsBadDocuments) {
  struct Case {
    const char* Name;
    std::string Text;
    std::string Want;
  };
  // Offsets count from zero: in {"schema_version":x} the brace is 0, the quoted name fills 1 to
  // 16, the colon is 17 and x is 18. When a document has several faults, a syntax error is
  // reported before any type mismatch, a bad time before an earlier mismatch, and otherwise the
  // first mismatch. 18446744073709551615 is 2^64-1, too large for a signed 64-bit integer.
  const Case cases[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"blank", " \n", "unexpected end of JSON input"},
      {"truncated", R"({"files":{"/a":{"hash":"h")", "unexpected end of JSON input"},
      {"truncated literal", R"({"last_applied":{"success":tru)", "unexpected end of JSON input"},
      {"stray character", R"({"schema_version":x})", "invalid character 'x' at offset 18"},
      {"trailing data", "{} z", "invalid character 'z' at offset 3"},
      {"syntax beats types", R"({"schema_version":"1",})", "invalid character '}' at offset 22"},
      {"string version", R"({"schema_version":"1"})",
       "json: cannot unmarshal string into field State.schema_version of type int"},
      {"fractional version", R"({"schema_version":1.5})",
       "json: cannot unmarshal number 1.5 into field State.schema_version of type int"},
      {"huge version", R"({"schema_version":18446744073709551615})",
       "json: cannot unmarshal number 18446744073709551615 into field State.schema_version of "
       "type int"},
      {"files as a list", R"({"files":[]})",
       "json: cannot unmarshal array into field State.files of type map of FileEntry"},
      {"entry as a string", R"({"files":{"/a":"h"}})",
       "json: cannot unmarshal string into field State.files of type FileEntry"},
      {"number as hash", R"({"files":{"/a":{"hash":5}}})",
       "json: cannot unmarshal number into field FileEntry.hash of type string"},
      {"text as success", R"({"last_applied":{"success":"yes"}})",
       "json: cannot unmarshal string into field AppliedRun.success of type bool"},
      {"document as a list", "[]", "json: cannot unmarshal array into value of type State"},
      {"first mismatch wins", R"({"schema_version":"a","files":5})",
       "json: cannot unmarshal string into field State.schema_version of type int"},
      {"bad time", R"({"last_applied":{"timestamp":"yesterday"}})",
       "parsing time \"yesterday\": not an RFC 3339 date-time"},
      {"time beats an earlier mismatch",
       R"({"schema_version":"a","files":{"/a":{"applied_at":"2026-02-30T00:00:00Z"}}})",
       "parsing time \"2026-02-30T00:00:00Z\": not an RFC 3339 date-time"},
      {"time as a number", R"({"last_applied":{"timestamp":0}})",
       "parsing time: input is not a JSON string"},
      {"nesting too deep", std::string(20000, '[') + std::string(20000, ']'), "exceeded max depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    State s;
    core::Status st = decodeState(c.Text, s);
    ASSERT_FALSE(st);
    // Whole messages are compared, so rewording an error means changing this table.
    EXPECT_EQ(st.error().message(), c.Want);
  }
}

TEST(Codec, AcceptsALeapDayAndInvalidUTF8InStrings) {
  State s;
  ASSERT_TRUE(
      decodeState("{\"last_applied\":{\"profile\":\"a\xc3(\",\"timestamp\":"
                  "\"2028-02-29T23:59:59Z\"}}",
                  s));
  EXPECT_EQ(s.LastApplied.ProfileName, "a\uFFFD(");
  // 2028 is a leap year, so February 29 is valid; the table above has February 30 refused.
  EXPECT_EQ(core::formatRFC3339Nano(s.LastApplied.Timestamp), "2028-02-29T23:59:59Z");
}

}  // namespace
}  // namespace vessin::state
