// Copy floor: for every manifest pair, read the source, write a temporary
// sibling of the destination and rename it into place.
//   floor_copy <manifest> <home>
#include "floor_common.hpp"

int main(int argc, char** argv) {
  if (argc != 3) floors::die("usage: floor_copy <manifest> <home>");
  floors::Parents parents;
  for (const auto& [src, dst] : floors::manifest(argv[1], argv[2])) {
    std::string bytes = floors::readAll(src);
    parents.make(dst);
    std::string tmp = dst + ".tmp";
    floors::writeAll(tmp, bytes, 0644);
    if (rename(tmp.c_str(), dst.c_str()) != 0) floors::die("rename " + tmp);
  }
  return 0;
}
