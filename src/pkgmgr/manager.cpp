/*
 * Builds the run options and argument lists that the managers hand to the runner; labelledCommand
 * starts from quietCommand, so a setting made there reaches both.
 */
#include "pkgmgr/manager.hpp"

#include <utility>

namespace vessin::pkgmgr {

run::Options quietCommand(std::string name, std::vector<std::string> args) {
  run::Options o;
  o.Name = std::move(name);
  o.Args = std::move(args);
  return o;
}

run::Options labelledCommand(std::string name, std::vector<std::string> args, bool stream,
                             std::string label) {
  run::Options o = quietCommand(std::move(name), std::move(args));
  o.Stream = stream;
  o.StreamPrefix = std::move(label);
  return o;
}

// head is a copy or a moved temporary, so extending it leaves the caller's list unchanged.
std::vector<std::string> concat(std::vector<std::string> head,
                                const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace vessin::pkgmgr
