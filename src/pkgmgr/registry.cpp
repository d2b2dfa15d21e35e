/*
 * Builds the set of managers for a host: the OS family selects the candidates, and each
 * candidate's own Available check then decides whether it is entered. Script is added without
 * either test, so the map is never empty.
 */
#include "pkgmgr/registry.hpp"

#include "pkgmgr/apt.hpp"
#include "pkgmgr/brew.hpp"
#include "pkgmgr/mas.hpp"
#include "pkgmgr/script.hpp"

namespace vessin::pkgmgr {

namespace {

// Sets the members by name, so M must have Logger, Stream and Host. The concrete type is returned
// so that Default can still reach a member that only Script has.
template <typename M>
std::shared_ptr<M> make(const log::Logger& logger, bool stream, const HostQueries& host) {
  auto m = std::make_shared<M>();
  m->Logger = logger;
  m->Stream = stream;
  m->Host = host;
  return m;
}

template <typename M>
void addIfAvailable(std::map<std::string, std::shared_ptr<PackageManager>>& out,
                    const core::Context& ctx, std::shared_ptr<M> m) {
  // std::move is only a cast here, so Name() is read before emplace takes the pointer over.
  if (m->Available(ctx)) out.emplace(m->Name(), std::move(m));
}

}  // namespace

std::map<std::string, std::shared_ptr<PackageManager>> Default(const core::Context& ctx,
                                                               const log::Logger& logger,
                                                               const osinfo::OS& os,
                                                               const HostQueries& host) {
  const bool stream = logger.enabled(log::kDebug);
  std::map<std::string, std::shared_ptr<PackageManager>> out;
  if (os.Family == osinfo::kDarwin) {
    addIfAvailable(out, ctx, make<Brew>(logger, stream, host));
    addIfAvailable(out, ctx, make<Mas>(logger, stream, host));
  } else if (os.Family == osinfo::kDebian || os.Family == osinfo::kUbuntu) {
    addIfAvailable(out, ctx, make<Apt>(logger, stream, host));
  }
  auto script = make<Script>(logger, stream, host);
  // Must be set before the pointer is stored, since the map offers only the base type.
  script->Interactive = false;
  out.emplace(script->Name(), std::move(script));
  return out;
}

}  // namespace vessin::pkgmgr
