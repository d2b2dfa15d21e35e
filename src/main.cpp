#include "cli/main_entry.hpp"

int main(int argc, char** argv) {
  return vessin::cli::Main(argc, argv);
}
