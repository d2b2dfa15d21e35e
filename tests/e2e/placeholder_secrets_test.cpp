// apply with placeholder secrets through the binary: only into a sandbox or
// as a dry run, never onto the real home directory.

#include <gtest/gtest.h>

#include <string>

#include "e2e/harness.hpp"
#include "e2e/repo_world.hpp"

namespace vessin::e2e {
namespace {

// Runs the same apply three times with different destinations. The real home is checked after each
// run, since a placeholder written there would replace a working token.
TEST(PlaceholderSecrets, OnlyIntoASandboxOrADryRun) {
  RepoWorld w({{"profiles/work.yaml", "applications: [npm]\n"},
               {"apps/npm/app.yaml",
                "name: npm\nvars:\n    token:\n        secret:\n            provider: env\n"
                "            ref: NPM_TOKEN\nconfigs:\n    - strategy: template\n"
                "      src: npmrc.tmpl\n      dst: ~/.npmrc\n"},
               {"apps/npm/npmrc.tmpl", "token={{ resolve .token }}\n"}});
  // Lies beside the home inside the sandbox root, so rendered files and home files cannot be
  // confused.
  const std::string sandbox = w.Sb.root() + "/render";

  RunResult r = w.Sb.run({"apply", "--configs-only", "--no-pull", "--no-resolve-secrets"});
  EXPECT_EQ(r.Status, 1);
  // The whole of stderr is compared, so an additional warning would fail this too.
  EXPECT_EQ(r.Err,
            "vessin: --no-resolve-secrets writes placeholders instead of secrets; use it with "
            "--render-to <dir> or --dry-run\n");
  EXPECT_FALSE(w.Sb.exists(w.Sb.home() + "/.npmrc"));

  r = w.Sb.run({"apply", "--configs-only", "--no-pull", "--no-resolve-secrets", "--dry-run"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_FALSE(w.Sb.exists(w.Sb.home() + "/.npmrc"));

  r = w.Sb.run(
      {"apply", "--configs-only", "--no-pull", "--no-resolve-secrets", "--render-to", sandbox});
  ASSERT_EQ(r.Status, 0) << r.Err;
  // The placeholder is built from provider and ref, here env and NPM_TOKEN. The "~" of dst stands
  // for the render directory, so ~/.npmrc arrives as .npmrc directly below it.
  EXPECT_EQ(w.Sb.readFile(sandbox + "/.npmrc"), "token=<secret:env:NPM_TOKEN>\n");
  EXPECT_FALSE(w.Sb.exists(w.Sb.home() + "/.npmrc"));
}

}  // namespace
}  // namespace vessin::e2e
