/*
 * Tests archive unpacking in memory, from picking a format by URL to the list of leaves with path,
 * body and mode. The small path helpers are checked first, since extraction depends on their
 * rules: components are stripped, and what remains must be a local relative path. The extraction
 * cases then build zip, tar and tar.gz data and expect the same leaves from each, apart from
 * links. The rest feeds in damaged, oversized or random input, where a failure has to be an error
 * that starts with "extract" and the format, never a partial list.
 */
#include "fetch/archive.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/archive_builder.hpp"

namespace vessin::fetch {
namespace {

using testing::ArchiveMember;
using testing::buildArchive;
using Kind = ArchiveMember::Kind;

const char* const kFormats[] = {"zip", "tar", "tar.gz"};

// The archive in format: zip and tar are built as is, tar.gz too.
std::string build(const std::string& format, const std::vector<ArchiveMember>& members) {
  return buildArchive(format, members);
}

// "path|body|mode" per leaf, for whole-list comparisons.
std::vector<std::string> describe(const std::vector<ArchiveLeaf>& leaves) {
  std::vector<std::string> out;
  for (const ArchiveLeaf& l : leaves) {
    // Permission modes need four octal digits and a terminator, which fits in eight bytes.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(l.Mode));
    out.push_back(l.Path + "|" + l.Body + "|" + mode);
  }
  return out;
}

// Overwrites four bytes at the offset in little-endian order, as zip headers store numbers: 100
// becomes 64 00 00 00 in hex. The caller must make sure that all four bytes lie inside the string.
void put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// One ustar header block whose size field holds the 12 octal digits given.
std::string tarHeader(const std::string& name, const std::string& octalSize) {
  // Starting from zero bytes terminates the name and leaves the fields that are not set empty.
  std::string h(512, '\0');
  name.copy(h.data(), 100);
  std::memcpy(&h[100], "0000644", 7);
  std::memcpy(&h[108], "0000000", 7);
  std::memcpy(&h[116], "0000000", 7);
  // Twelve digits fill the size field completely, with no room for a terminator. That is what
  // allows sizes of 8 GiB and more in octal.
  octalSize.copy(&h[124], 12);
  std::memcpy(&h[136], "14531234567", 11);
  h[156] = '0';
  // The literal is split because "\0" followed directly by "00" would be read as one octal escape.
  // The eight bytes are the magic with its terminator and the version.
  std::memcpy(&h[257],
              "ustar\0"
              "00",
              8);
  // The checksum is taken over the whole header with its own field counted as spaces, so the
  // blanks must be in place before the bytes are added up.
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (char c : h)
    sum += static_cast<unsigned char>(c);
  // At most 512 times 255 is 130560, or 377000 in octal, so six digits always suffice. The digits,
  // a zero byte and a space make up the field.
  std::snprintf(&h[148], 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

// Only the ending decides. A query string after ".zip" hides it and gives no format, and ".gz"
// without ".tar" is not accepted either.
TEST(DetectArchiveFormat, LooksAtTheEndOfTheLowerCasedURL) {
  struct Case {
    const char* Url;
    const char* Format;
  } cases[] = {
      {"https://example.com/tool.zip", "zip"},
      {"https://example.com/TOOL.ZIP", "zip"},
      {"https://example.com/tool-1.0.tar.gz", "tar.gz"},
      {"https://example.com/tool-1.0.TGZ", "tar.gz"},
      {"https://example.com/tool.tar", "tar"},
      {"https://example.com/tool.zip?download=1", ""},
      {"https://example.com/tool.tar.bz2", ""},
      {"https://example.com/tool.gz", ""},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detectArchiveFormat(c.Url), c.Format) << c.Url;
}

// No value means that nothing is left after stripping, as for a directory entry "pkg-1.0/" with
// one component removed. The function does not judge what it returns: "a//b" stripped once gives
// the absolute "/b", and "../x" passes through, so the result still has to go through safeRel.
TEST(StripPath, DropsLeadingComponentsOrSkipsTheEntry) {
  struct Case {
    const char* Name;
    int Strip;
    std::optional<std::string> Want;
  } cases[] = {
      {"pkg-1.0/bin/tool", 1, "bin/tool"},
      {"pkg-1.0/", 1, std::nullopt},
      {"README", 1, std::nullopt},
      {"a/b/c", 2, "c"},
      {"a/b", 2, std::nullopt},
      {"a/b/", 2, std::nullopt},
      {"a//b", 1, "/b"},
      {"a/b", 0, "a/b"},
      {"../x", 0, "../x"},
      {"", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + " strip " + std::to_string(c.Strip));
    EXPECT_EQ(stripPath(c.Name, c.Strip), c.Want);
  }
}

// A segment counts as traversal only when it is exactly "..", so "a/..b/c.." is accepted. "a/.."
// is refused although it would not leave the root.
TEST(SafeRel, RejectsAbsoluteEmptyAndTraversingPaths) {
  struct Case {
    const char* Path;
    const char* Error;  // "" when accepted
  } cases[] = {
      {"bin/tool", ""},
      {"./a", ""},
      {"a/..b/c..", ""},
      {"", "archive entry \"\" is not a local relative path"},
      {"/etc/passwd", "archive entry \"/etc/passwd\" is not a local relative path"},
      {"../evil", "archive entry \"../evil\" contains traversal segment (zip-slip protection)"},
      {"a/../../b", "archive entry \"a/../../b\" contains traversal segment (zip-slip protection)"},
      {"a/..", "archive entry \"a/..\" contains traversal segment (zip-slip protection)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    core::Status st = safeRel(c.Path);
    if (*c.Error == '\0') {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.Error);
    }
  }
}

TEST(JoinDst, AppendsSegmentsOtherThanEmptyAndDot) {
  EXPECT_EQ(joinDst("/d", "a/b"), "/d/a/b");
  EXPECT_EQ(joinDst("/d", "a//b/"), "/d/a/b");
  EXPECT_EQ(joinDst("/d", "./a/./b.txt"), "/d/a/b.txt");
  // The destination itself is not normalised, so its trailing slash remains and the result has
  // two.
  EXPECT_EQ(joinDst("/d/", "a"), "/d//a");
}

// Shared input with entries at different depths and a directory entry, which yields no leaf of its
// own.
const std::vector<ArchiveMember> kTree = {
    {"pkg-1.0/", "", 0755, Kind::Dir},
    {"pkg-1.0/bin/tool", "#!/bin/sh\n", 0755},
    {"pkg-1.0/README", "read me\n", 0644},
    {"pkg-1.0/share/doc/notes.txt", "notes", 0600},
    {"top.txt", "top", 0640},
};

TEST(ExtractArchive, StripsEveryFormatAlike) {
  // Indexed by the strip count. One component removes top.txt, which has no directory; two also
  // remove README and shorten share/doc/notes.txt to doc/notes.txt.
  const std::vector<std::string> want[] = {
      {"pkg-1.0/bin/tool|#!/bin/sh\n|0755", "pkg-1.0/README|read me\n|0644",
       "pkg-1.0/share/doc/notes.txt|notes|0600", "top.txt|top|0640"},
      {"bin/tool|#!/bin/sh\n|0755", "README|read me\n|0644", "share/doc/notes.txt|notes|0600"},
      {"tool|#!/bin/sh\n|0755", "doc/notes.txt|notes|0600"},
  };
  for (const char* format : kFormats) {
    const std::string bytes = build(format, kTree);
    for (int strip = 0; strip <= 2; ++strip) {
      SCOPED_TRACE(std::string(format) + " strip " + std::to_string(strip));
      auto leaves = extractArchive(bytes, format, strip);
      ASSERT_TRUE(leaves) << leaves.error().message();
      EXPECT_EQ(describe(*leaves), want[strip]);
    }
  }
}

TEST(ExtractArchive, ModesKeepOnlyPermissionBits) {
  // The setuid, setgid and sticky bits are cut off, so 04755 becomes 0755. A mode of 0 turns into
  // 0644, because the file would otherwise be unreadable.
  const std::vector<ArchiveMember> members = {
      {"none", "a", 0},       {"private", "b", 0600}, {"setuid", "c", 04755},
      {"setgid", "d", 02750}, {"sticky", "e", 01777},
  };
  const std::vector<std::string> want = {"none|a|0644", "private|b|0600", "setuid|c|0755",
                                         "setgid|d|0750", "sticky|e|0777"};
  for (const char* format : kFormats) {
    SCOPED_TRACE(format);
    auto leaves = extractArchive(build(format, members), format, 0);
    ASSERT_TRUE(leaves) << leaves.error().message();
    EXPECT_EQ(describe(*leaves), want);
  }
}

TEST(ExtractArchive, LinksAreTargetTextInZipAndSkippedInTar) {
  const std::vector<ArchiveMember> members = {
      {"d/tool", "bin", 0755},
      {"d/link", "../lib/tool.so", 0777, Kind::Symlink},
      {"d/hard", "d/tool", 0644, Kind::Hardlink},
      {"d/caf\xc3\xa9.txt", "utf-8 name", 0644},
  };
  // The hard link is left out of the zip input. The symlink comes back as an ordinary leaf whose
  // body is the target path.
  auto zip = extractArchive(build("zip", {members[0], members[1], members[3]}), "zip", 1);
  ASSERT_TRUE(zip) << zip.error().message();
  EXPECT_EQ(describe(*zip), (std::vector<std::string>{"tool|bin|0755", "link|../lib/tool.so|0777",
                                                      "caf\xc3\xa9.txt|utf-8 name|0644"}));
  // In tar both kinds of link disappear without an error, and the members around them keep their
  // order.
  for (const char* format : {"tar", "tar.gz"}) {
    SCOPED_TRACE(format);
    auto tar = extractArchive(build(format, members), format, 1);
    ASSERT_TRUE(tar) << tar.error().message();
    EXPECT_EQ(describe(*tar),
              (std::vector<std::string>{"tool|bin|0755", "caf\xc3\xa9.txt|utf-8 name|0644"}));
  }
}

// Names are checked after stripping, and the error quotes the stripped form: "pkg/../evil" with
// one component removed is reported as "../evil", and "pkg//evil" as "/evil".
TEST(ExtractArchive, UnsafeNamesAbortTheWholeArchive) {
  struct Case {
    const char* Format;
    const char* Name;
    int Strip;
    const char* Error;
  } cases[] = {
      {"zip", "../evil", 0,
       "extract zip: archive entry \"../evil\" contains traversal segment (zip-slip protection)"},
      {"zip", "pkg/../evil", 1,
       "extract zip: archive entry \"../evil\" contains traversal segment (zip-slip protection)"},
      {"tar.gz", "a/b/../../../x", 0,
       "extract tar.gz: archive entry \"a/b/../../../x\" contains traversal segment (zip-slip "
       "protection)"},
      {"tar", "/etc/evil", 0,
       "extract tar: archive entry \"/etc/evil\" is not a local relative path"},
      {"zip", "/etc/evil", 0,
       "extract zip: archive entry \"/etc/evil\" is not a local relative path"},
      {"zip", "pkg//evil", 1, "extract zip: archive entry \"/evil\" is not a local relative path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Format) + " " + c.Name);
    // A harmless entry comes first: nothing at all is returned.
    auto got = extractArchive(build(c.Format, {{"pkg/ok.txt", "fine"}, {c.Name, "pwned"}}),
                              c.Format, c.Strip);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.Error);
  }
  // The traversal test applies to what stripping leaves.
  auto stripped = extractArchive(build("zip", {{"../pkg/ok.txt", "fine"}}), "zip", 1);
  ASSERT_TRUE(stripped) << stripped.error().message();
  EXPECT_EQ(describe(*stripped), std::vector<std::string>{"pkg/ok.txt|fine|0644"});
}

TEST(ExtractArchive, FailuresNameTheirStage) {
  // The members are stored without compression, so their text can be found and changed directly in
  // the archive bytes.
  std::string storedZip = buildArchive("zip", {{"a.txt", "first"}, {"b.txt", "second"}}, true);
  std::string badCrc = storedZip;
  // Reads a little-endian 16-bit number from the intact archive; the shift binds tighter than the
  // bitwise or.
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned char>(storedZip[at]) | static_cast<unsigned char>(storedZip[at + 1])
                                                           << 8;
  };
  // A local header has 30 fixed bytes, with the name length at 26 and the extra length at 28, and
  // the data follows both. The third byte of "first" turns from r into R, so all sizes still match
  // and just the checksum is wrong.
  badCrc[30 + u16(26) + u16(28) + 2] ^= 0x20;  // inside the first member's stored data
  std::string badSecondHeader = storedZip;
  // Searching from offset 4 passes the first header and finds the second, whose signature is then
  // broken. The expected prefix shows that this is noticed on opening, before any member is read.
  badSecondHeader[storedZip.find("PK\x03\x04", 4) + 1] = 'X';
  std::string bigTar = build("tar", {{"pkg/big", std::string(5000, 'x')}});
  struct Case {
    const char* Format;
    std::string Bytes;
    std::string Prefix;
  } cases[] = {
      {"zip", "definitely not an archive", "extract zip: open zip: "},
      {"zip", badCrc, "extract zip: read zip entry a.txt: "},
      {"zip", badSecondHeader, "extract zip: open zip: "},
      {"tar.gz", build("tar", kTree), "extract tar.gz: open gzip: not in gzip format"},
      {"tar.gz", testing::gzipBytes(std::string(2048, 'x')), "extract tar.gz: read tar: "},
      {"tar", build("tar.gz", kTree), "extract tar: read tar: "},
      {"tar", bigTar.substr(0, std::size_t{512} * 4), "extract tar: read tar entry pkg/big: "},
      {"rar", "", "extract rar: unsupported format \"rar\" (want zip|tar.gz|tar)"},
      {"ZIP", storedZip, "extract ZIP: unsupported format \"ZIP\" (want zip|tar.gz|tar)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Format) + " " + c.Prefix);
    auto got = extractArchive(c.Bytes, c.Format, 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message().rfind(c.Prefix, 0), 0u) << got.error().message();
  }
}

TEST(ExtractArchive, EmptyArchivesHaveNoLeaves) {
  for (const char* format : kFormats) {
    SCOPED_TRACE(format);
    auto got = extractArchive(build(format, {}), format, 0);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->empty());
  }
  // A tar of zero bytes, without even the closing zero blocks, counts as empty and not as
  // truncated.
  auto zeroBytes = extractArchive("", "tar", 0);
  ASSERT_TRUE(zeroBytes) << zeroBytes.error().message();
  EXPECT_TRUE(zeroBytes->empty());
}

TEST(ExtractArchive, ExtractedSizeAndEntryCountAreBounded) {
  // Two members of 600 KiB make 1200 KiB and pass the limit of 1024 KiB, though either alone would
  // fit. The sum is what counts, and the error names the member that crosses it.
  const std::string half(600 << 10, 'h');
  // The first number limits the extracted bytes, the second the entries.
  ExtractLimits small{1 << 20, 4};
  struct Case {
    const char* Format;
    std::vector<ArchiveMember> Members;
    std::string Error;  // "" when accepted
  } cases[] = {
      {"zip",
       {{"a", half}, {"b", half}},
       "extract zip: archive entry \"b\": extracted files exceed limit (1 MiB)"},
      {"tar.gz",
       {{"a", half}, {"b", half}},
       "extract tar.gz: archive entry \"b\": extracted files exceed limit (1 MiB)"},
      {"tar", {{"a", std::string(1 << 19, 'a')}, {"b", std::string(1 << 19, 'b')}}, ""},
      {"zip",
       {{"d1/", "", 0755, Kind::Dir}, {"d2/", "", 0755, Kind::Dir}, {"a", "1"}, {"b", "2"}},
       ""},
      {"zip",
       {{"d1/", "", 0755, Kind::Dir},
        {"d2/", "", 0755, Kind::Dir},
        {"a", "1"},
        {"b", "2"},
        {"c", "3"}},
       "extract zip: archive has more than 4 entries"},
      {"tar",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"l", "a", 0777, Kind::Symlink}},
       "extract tar: archive has more than 4 entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Format) + " " + std::to_string(c.Members.size()));
    auto got = extractArchive(build(c.Format, c.Members), c.Format, 0, small);
    if (c.Error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.Error);
    }
  }
}

TEST(ExtractArchive, InflationBeyondTheLimitStopsEvenWhenHeadersUnderstate) {
  // 64 MiB of zeros deflate to about 64 KiB; the headers are rewritten to
  // claim 100 bytes, so only counting what comes out can stop it.
  std::string bomb = buildArchive("zip", {{"bomb", std::string(64 << 20, '\0')}});
  // The uncompressed size is written in three places: the local header at 22, the data descriptor
  // at 12 and the central directory at 24. All must agree on the false value, or a mismatch
  // between them could end the extraction for another reason.
  put32(bomb, bomb.find("PK\x03\x04", 0, 4) + 22, 100);
  put32(bomb, bomb.find("PK\x07\x08", 0, 4) + 12, 100);
  put32(bomb, bomb.find("PK\x01\x02", 0, 4) + 24, 100);
  // The limit of 8 MiB lies far above the claimed 100 bytes and far below the real 64 MiB.
  auto got = extractArchive(bomb, "zip", 0, ExtractLimits{8 << 20, 10});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "extract zip: archive entry \"bomb\": extracted files exceed limit (8 MiB)");
}

TEST(ExtractArchive, HugeDeclaredSizesFailBeforeReading) {
  // 10 GiB announced, a few bytes present: only the announcement can fail it.
  std::string tar = tarHeader("huge", "120000000000") + std::string(1024, 'x');
  std::string zip = buildArchive("zip", {{"huge", "tiny"}}, true);
  // The value lies 16 bytes below 4 GiB. 0xFFFFFFFF is avoided because zip reserves it to say that
  // the real size is in a zip64 field.
  put32(zip, zip.find("PK\x03\x04", 0, 4) + 22, 0xFFFFFFF0u);
  put32(zip, zip.find("PK\x01\x02", 0, 4) + 24, 0xFFFFFFF0u);
  struct Case {
    const char* Format;
    std::string Bytes;
  } cases[] = {{"tar", tar}, {"tar.gz", testing::gzipBytes(tar)}, {"zip", zip}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Format);
    // No limits are passed, so the default applies, which the message gives as 1024 MiB.
    auto got = extractArchive(c.Bytes, c.Format, 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), std::string("extract ") + c.Format +
                                         ": archive entry \"huge\": extracted files exceed limit "
                                         "(1024 MiB)");
  }
}

TEST(ExtractArchive, HundredThousandSmallEntriesFitTheDefaults) {
  // 100000 entries exceed 65535, the highest number that the 16-bit count in a plain zip end
  // record can hold, so the reader cannot rely on that field alone.
  std::vector<ArchiveMember> members;
  members.reserve(100000);
  for (int i = 0; i < 100000; ++i)
    members.push_back({"pkg/f" + std::to_string(i), std::to_string(i), 0644});
  for (const char* format : {"zip", "tar.gz"}) {
    SCOPED_TRACE(format);
    auto got = extractArchive(build(format, members), format, 1);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 100000u);
    // Checking the last member shows that order, stripping and contents hold to the end of the
    // list.
    EXPECT_EQ((*got)[99999].Path, "f99999");
    EXPECT_EQ((*got)[99999].Body, "99999");
  }
}

TEST(ExtractArchive, JunkNeverCrashesAndFailsInsideItsFormat) {
  // The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
  std::mt19937 rng(20240611);
  auto randomBytes = [&](std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s)
      c = static_cast<char>(rng());
    return s;
  };
  for (const char* format : kFormats) {
    const std::string valid = build(format, kTree);
    // The 300 rounds split evenly into random bytes, a cut-off valid archive and a valid archive
    // with overwritten bytes.
    for (int i = 0; i < 300; ++i) {
      std::string input;
      switch (i % 3) {
        case 0:
          input = randomBytes(rng() % 2048);
          break;
        case 1:
          // The remainder is smaller than the size, so at least one byte is always missing and the
          // input may even be empty.
          input = valid.substr(0, rng() % valid.size());
          break;
        default:
          input = valid;
          // The four positions can coincide or receive the value they already had, so the archive
          // may remain readable.
          for (int k = 0; k < 4; ++k)
            input[rng() % input.size()] = static_cast<char>(rng());
      }
      auto got = extractArchive(input, format, static_cast<int>(rng() % 3));
      // Both outcomes are allowed. A failure must carry the prefix of its format.
      if (!got) {
        EXPECT_EQ(got.error().message().rfind(std::string("extract ") + format + ": ", 0), 0u)
            << got.error().message();
        continue;
      }
      // When damaged input is still accepted, each returned path has to satisfy safeRel, whatever
      // the changed bytes did to the names.
      for (const ArchiveLeaf& l : *got)
        EXPECT_TRUE(safeRel(l.Path)) << l.Path;
    }
  }
}

}  // namespace
}  // namespace vessin::fetch
