// Symlink floor: for every manifest pair, create the destination's parent
// directory (once) and a link to the source.
//   floor_symlink <manifest> <home>
#include "floor_common.hpp"

int main(int argc, char** argv) {
  if (argc != 3) floors::die("usage: floor_symlink <manifest> <home>");
  floors::Parents parents;
  for (const auto& [src, dst] : floors::manifest(argv[1], argv[2])) {
    parents.make(dst);
    if (symlink(src.c_str(), dst.c_str()) != 0) floors::die("symlink " + dst);
  }
  return 0;
}
