// Verification floor: read state.json and hash every recorded file again
// (for links, the link's target text), counting those that differ or are gone.
//   floor_verify <state.json>
#include <nlohmann/json.hpp>

#include "floor_common.hpp"

namespace {

std::string onDiskHash(const std::string& path, const std::string& strategy) {
  if (strategy != "symlink") return floors::sha256File(path);
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return "";
  return floors::sha256(std::string(buf, static_cast<std::size_t>(n)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) floors::die("usage: floor_verify <state.json>");
  nlohmann::json doc = nlohmann::json::parse(floors::readAll(argv[1]));
  int drifted = 0;
  for (const auto& [dst, entry] : doc.at("files").items()) {
    if (onDiskHash(dst, entry.at("strategy").get<std::string>()) != entry.at("hash")) drifted++;
  }
  std::printf("%d\n", drifted);
  return 0;
}
