// Re-apply floor: for every manifest pair, hash the source and the
// destination and skip when they are equal (copy otherwise).
//   floor_reapply <manifest> <home>
#include "floor_common.hpp"

int main(int argc, char** argv) {
  if (argc != 3) floors::die("usage: floor_reapply <manifest> <home>");
  floors::Parents parents;
  int copied = 0;
  for (const auto& [src, dst] : floors::manifest(argv[1], argv[2])) {
    std::string bytes = floors::readAll(src);
    if (floors::sha256(bytes) == floors::sha256File(dst)) continue;
    parents.make(dst);
    std::string tmp = dst + ".tmp";
    floors::writeAll(tmp, bytes, 0644);
    if (rename(tmp.c_str(), dst.c_str()) != 0) floors::die("rename " + tmp);
    copied++;
  }
  std::printf("%d copied\n", copied);
  return 0;
}
