#include "state/drift.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include "core/fsys.hpp"
#include "state/hash.hpp"
#include "support/temp_dir.hpp"

namespace vessin::state {
namespace {

using testing::TempDir;

TEST(Drift, StatusText) {
  const std::pair<DriftStatus, std::string_view> cases[] = {
      {DriftUntracked, "unknown"},
      {DriftNone, "none"},
      {DriftMissing, "missing"},
      {DriftModified, "modified"},
      {static_cast<DriftStatus>(9), "unknown"},
  };
  for (const auto& [s, want] : cases)
    EXPECT_EQ(String(s), want);
}

TEST(Drift, DetectComparesTheDiskWithTheEntry) {
  struct Case {
    const char* Name;
    const char* Strategy;  // nullptr: no entry
    // Changes the disk after the entry was recorded; dst and the link's source.
    std::function<void(const TempDir&, const std::string& dst, const std::string& src)> Change;
    DriftStatus Want;
  };
  auto none = [](const TempDir&, const std::string&, const std::string&) {};
  const Case cases[] = {
      {"no entry", nullptr, none, DriftUntracked},
      {"copy untouched", "copy", none, DriftNone},
      {"copy edited", "template",
       [](const TempDir& t, const std::string&, const std::string&) { t.write("dst", "edited"); },
       DriftModified},
      {"copy deleted", "copy",
       [](const TempDir&, const std::string& dst, const std::string&) { unlink(dst.c_str()); },
       DriftMissing},
      {"link untouched", "symlink", none, DriftNone},
      {"link target edited", "symlink",
       [](const TempDir& t, const std::string&, const std::string&) { t.write("src", "edited"); },
       DriftNone},
      {"link retargeted", "symlink",
       [](const TempDir& t, const std::string& dst, const std::string&) {
         unlink(dst.c_str());
         (void)!symlink((t / "other").c_str(), dst.c_str());
       },
       DriftModified},
      {"link removed", "symlink",
       [](const TempDir&, const std::string& dst, const std::string&) { unlink(dst.c_str()); },
       DriftMissing},
      // Editors that save by writing a new file and renaming it over the old one.
      {"link saved over as a file", "symlink",
       [](const TempDir& t, const std::string& dst, const std::string& src) {
         unlink(dst.c_str());
         t.write("dst", src);
       },
       DriftModified},
      {"file replaced by a directory", "copy",
       [](const TempDir& t, const std::string& dst, const std::string&) {
         unlink(dst.c_str());
         t.write("dst/content", "content");
       },
       DriftModified},
      {"file replaced by a link to the same content", "copy",
       [](const TempDir&, const std::string& dst, const std::string& src) {
         unlink(dst.c_str());
         (void)!symlink(src.c_str(), dst.c_str());
       },
       DriftNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir tmp;
    std::string src = tmp.write("src", "content");
    std::string dst = tmp / "dst";
    Store store;
    if (c.Strategy != nullptr && std::string(c.Strategy) == "symlink") {
      ASSERT_EQ(symlink(src.c_str(), dst.c_str()), 0);
      store.Set(dst, {HashBytes(src), c.Strategy, "app", {}});
    } else if (c.Strategy != nullptr) {
      tmp.write("dst", "content");
      store.Set(dst, {HashBytes("content"), c.Strategy, "app", {}});
    }
    c.Change(tmp, dst, src);
    core::Result<DriftStatus> got = Detect(store, dst);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(String(*got), String(c.Want));
  }
}

TEST(Drift, PathThatCannotBeExaminedIsAnError) {
  TempDir tmp;
  std::string dst = tmp / "dst";
  ASSERT_EQ(symlink(dst.c_str(), dst.c_str()), 0);
  Store store;
  store.Set(dst, {HashBytes("content"), "copy", "app", {}});
  core::Result<DriftStatus> got = Detect(store, dst);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("stat " + dst + ": ", 0), 0u) << got.error().message();
}

}  // namespace
}  // namespace vessin::state
