// Renders every case of the reference corpus in tests/data/conformance: the
// variables are decoded by our YAML layer, the output must match to the byte,
// and a failing case must fail at the same stage (parse or execute).
#include <gtest/gtest.h>
#include <cstdlib>

#include <fstream>
#include <nlohmann/json.hpp>

#include "secret/env.hpp"
#include "secret/onepassword.hpp"
#include "support/recording_runner.hpp"
#include "tmpl/engine.hpp"
#include "yaml/decode.hpp"

namespace vessin::tmpl {
namespace {

using Json = nlohmann::json;

std::vector<Json> loadCorpus() {
  std::ifstream in(std::string(VESSIN_SOURCE_DIR) + "/tests/data/conformance/templates.jsonl");
  std::vector<Json> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) cases.push_back(Json::parse(line));
  }
  return cases;
}

// Environment variables named by the case, set for its duration.
class CaseEnv {
 public:
  explicit CaseEnv(const Json& Env) {
    for (const auto& [k, v] : Env.items()) {
      names_.push_back(k);
      ::setenv(k.c_str(), v.get<std::string>().c_str(), 1);
    }
  }
  ~CaseEnv() {
    for (const std::string& k : names_)
      ::unsetenv(k.c_str());
  }
  CaseEnv(const CaseEnv&) = delete;
  CaseEnv& operator=(const CaseEnv&) = delete;

 private:
  std::vector<std::string> names_;
};

// "provider/ref/account": provider up to the first slash, account after the
// last, ref in between; with one slash the account is empty.
void fillCache(SecretCache& cache, const Json& secrets) {
  for (const auto& [key, value] : secrets.items()) {
    std::size_t first = key.find('/'), last = key.rfind('/');
    std::string account = first == last ? "" : key.substr(last + 1);
    std::string ref =
        first == last ? key.substr(first + 1) : key.substr(first + 1, last - first - 1);
    cache.Set(key.substr(0, first), ref, account, value.get<std::string>());
  }
}

osinfo::OS hostOf(const Json& os) {
  return osinfo::OS{os.value("family", "debian"), os.value("version", "12"),
                    os.value("codename", "bookworm"), os.value("arch", "amd64")};
}

TEST(Conformance, EveryReferenceCase) {
  std::vector<Json> cases = loadCorpus();
  ASSERT_FALSE(cases.empty());
  // The 1Password tool never runs: its runner fails every call, as the reference's store does.
  testing::RecordingRunner op;
  op.setResponder([](const run::Options&) {
    return testing::RecordingRunner::Answer{{}, "op: exit 1: not available in tests"};
  });
  auto onePassword = std::make_shared<secret::OnePassword>();
  onePassword->Runner = &op;
  secret::Stores stores{{"1password", onePassword}, {"env", std::make_shared<secret::Env>()}};
  int passed = 0;
  for (const Json& c : cases) {
    std::string id = c.at("id");
    SCOPED_TRACE(id);
    core::Result<core::Value> vars = yaml::decodeValue(c.at("vars_yaml").get<std::string>());
    ASSERT_TRUE(vars) << vars.error().message();
    ASSERT_TRUE(vars->isMap() || vars->isNull()) << vars->typeName();
    SecretCache cache;
    fillCache(cache, c.value("secrets", Json::object()));
    Engine e;
    if (vars->isMap()) e.Vars = vars->asMap();
    e.Secrets = &stores;
    e.Cache = &cache;
    e.OS = hostOf(c.value("os", Json::object()));
    CaseEnv env(c.value("env", Json::object()));
    core::Result<std::string> out =
        e.Render(c.value("name", "t.tmpl"), c.at("template").get<std::string>(), nullptr);
    if (c.at("ok").get<bool>()) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, c.at("output").get<std::string>());
      passed += *out == c.at("output").get<std::string>() ? 1 : 0;
    } else {
      ASSERT_FALSE(out) << "rendered: " << *out;
      std::string want = c.at("error");
      std::string stage = want.substr(0, want.find(' ') + 1);
      EXPECT_EQ(out.error().message().rfind(stage, 0), 0u)
          << out.error().message() << "\nwant: " << want;
      passed += out.error().message().rfind(stage, 0) == 0 ? 1 : 0;
    }
  }
  for (const run::Options& call : op.calls())
    EXPECT_EQ(call.Name, "op");
  std::cout << "conformance: " << passed << " of " << cases.size() << " cases pass\n";
}

}  // namespace
}  // namespace vessin::tmpl
