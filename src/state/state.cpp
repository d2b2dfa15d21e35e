#include "state/state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>

#include "core/fsys.hpp"
#include "core/path.hpp"
#include "state/codec.hpp"
#include "state/drift.hpp"

namespace vessin::state {

Store::Store(std::string path, State data) : path_(std::move(path)), data_(std::move(data)) {}

Store::~Store() {
  (void)Release();
}

std::optional<FileEntry> Store::Get(const std::string& dst) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = data_.Files.find(dst);
  if (it == data_.Files.end()) return std::nullopt;
  return it->second;
}

void Store::Set(const std::string& dst, FileEntry entry) {
  std::optional<int64_t> stamped =
      std::max(StampChangeTime(entry.Stamp), StampChangeTime(entry.SourceStamp));
  std::lock_guard<std::mutex> lock(mu_);
  if (stamped) newestStamp_ = std::max(newestStamp_, *stamped);
  data_.Files.insert_or_assign(dst, std::move(entry));
}

void Store::Delete(const std::string& dst) {
  std::lock_guard<std::mutex> lock(mu_);
  data_.Files.erase(dst);
}

std::map<std::string, FileEntry> Store::Files() const {
  std::lock_guard<std::mutex> lock(mu_);
  return data_.Files;
}

void Store::SetLastApplied(AppliedRun run) {
  std::lock_guard<std::mutex> lock(mu_);
  data_.LastApplied = std::move(run);
}

AppliedRun Store::LastApplied() const {
  std::lock_guard<std::mutex> lock(mu_);
  return data_.LastApplied;
}

std::vector<PendingHandler> Store::PendingHandlers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return data_.PendingHandlers;
}

void Store::SetPendingHandlers(std::vector<PendingHandler> pending) {
  std::lock_guard<std::mutex> lock(mu_);
  data_.PendingHandlers = std::move(pending);
}

namespace {

// A stamp is trusted only when its change time is older than the state file,
// and file times come from a clock that moves in ticks of a few milliseconds.
// A file written in the tick of the save would be read again by every status
// until the next save, so the save waits until that tick is over (briefly:
// a clock set back must not hold it up).
void waitPastTick(int64_t changeTime) {
  for (int tries = 0; tries < 20; tries++) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec > changeTime) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The state file is the record every later run trusts, so it is flushed to
// stable storage before it replaces the previous one.
core::Status replaceFile(const std::string& path, std::string_view bytes) {
  core::fsys::AtomicStep step{};
  core::Status st = core::fsys::writeAtomic(path, bytes, {0600, true}, &step);
  if (st) return core::ok();
  std::string tmp = path + ".vessin-tmp";
  switch (step) {
    case core::fsys::AtomicStep::Open:
      return core::wrapf(st.error(), "open {}", tmp);
    case core::fsys::AtomicStep::Write:
    case core::fsys::AtomicStep::Sync:
      return core::wrapf(st.error(), "write {}", tmp);
    case core::fsys::AtomicStep::Close:
      return core::wrapf(st.error(), "close {}", tmp);
    case core::fsys::AtomicStep::Rename:
      break;
  }
  return core::wrapf(st.error(), "rename {} -> {}", tmp, path);
}

}  // namespace

core::Status Store::Save() {
  if (path_.empty()) return core::Error("state: store has no path");
  if (core::Status st = core::fsys::mkdirAll(core::path::dir(path_), 0755); !st) {
    return core::wrap(st.error(), "mkdir state dir");
  }
  int64_t newestStamp = 0;
  core::Result<std::string> bytes = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    newestStamp = newestStamp_;
    return encodeState(data_);
  }();
  if (!bytes) return core::wrap(bytes.error(), "marshal state");
  waitPastTick(newestStamp);
  return replaceFile(path_, *bytes);
}

core::Status Store::Release() {
  if (!lockFd_) return core::ok();
  core::fsys::UniqueFd fd = std::move(lockFd_);
  // Our pid goes with the lock: the next holder's waiters must not name us.
  (void)ftruncate(fd.get(), 0);
  // The unlock comes before the close because a forked child may share the
  // open file description; closing alone would leave the lock held.
  (void)flock(fd.get(), LOCK_UN);
  if (core::Status st = fd.close(); !st) {
    return core::wrapf(st.error(), "close {}", path_ + ".lock");
  }
  return core::ok();
}

std::string DefaultPath() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg != nullptr && *xdg != '\0') return core::path::join({xdg, "vessin", "state.json"});
  if (core::Result<std::string> home = core::fsys::homeDir()) {
    return core::path::join({*home, ".local", "state", "vessin", "state.json"});
  }
  return "vessin.state.json";
}

core::Result<std::unique_ptr<Store>> Load(const std::string& path) {
  auto store = std::make_unique<Store>(path);
  // Taken before the read: a document replaced in between then looks older
  // than it is, which only makes fewer stamps trusted.
  if (auto st = core::fsys::statPath(path)) store->writtenAt_ = st->st_mtim;
  core::Result<std::string> text = core::fsys::readFile(path);
  if (!text) {
    if (core::isNotExist(text.error())) return store;
    return core::wrapf(text.error(), "read {}", path);
  }
  State& doc = store->data_;
  if (core::Status st = decodeState(*text, doc); !st) {
    return core::wrapf(st.error(), "decode {}", path);
  }
  if (doc.SchemaVersion == 0) doc.SchemaVersion = kSchemaVersion;
  if (doc.SchemaVersion != kSchemaVersion) {
    return core::errorf("state {}: schema version {} not supported (want {})", path,
                        doc.SchemaVersion, kSchemaVersion);
  }
  return store;
}

namespace {

constexpr auto kLockPoll = std::chrono::milliseconds(100);
// How long a wait may go unannounced while the holder's pid is not yet known.
constexpr auto kLockNotice = std::chrono::seconds(1);

// The pid the holder wrote into the lock file, or 0.
long holderPid(int fd) {
  char buf[32] = {0};
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  return std::strtol(buf, nullptr, 10);
}

// Leaves this process's pid in the lock file for a waiting process to name.
void recordPid(int fd) {
  std::string pid = std::to_string(static_cast<long>(getpid())) + "\n";
  if (ftruncate(fd, 0) != 0) return;
  [[maybe_unused]] ssize_t n = pwrite(fd, pid.data(), pid.size(), 0);
}

// A blocking flock would not wake for an interrupt (signals restart it), so
// the wait polls a non-blocking attempt and the context together.
core::Result<core::fsys::UniqueFd> lockFile(const core::Context& ctx, const std::string& lockPath,
                                            const LockWaitFn& onWait) {
  core::fsys::UniqueFd fd(open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    return core::wrapf(core::pathError("open", lockPath, errno), "open lock {}", lockPath);
  }
  auto noticeAt = std::chrono::steady_clock::now() + kLockNotice;
  bool told = false;
  while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      return core::wrapf(core::sysError(err), "flock {}", lockPath);
    }
    // The wait is told at once, naming the holder. A holder that has just
    // taken the lock may not have written its pid yet: a few polls give it
    // the time, and a holder that never writes one is told about unnamed.
    if (!told && onWait) {
      long pid = holderPid(fd.get());
      if (pid > 0 || std::chrono::steady_clock::now() >= noticeAt) {
        told = true;
        onWait(pid);
      }
    }
    if (ctx.waitFor(kLockPoll)) {
      return *ctx.err();
    }
  }
  // An interrupt that came while the lock was being granted still counts.
  if (auto cancelled = ctx.err()) {
    (void)flock(fd.get(), LOCK_UN);
    return *cancelled;
  }
  recordPid(fd.get());
  return fd;
}

}  // namespace

core::Result<std::unique_ptr<Store>> LoadAndLock(const core::Context& ctx, const std::string& path,
                                                 const LockWaitFn& onWait) {
  if (core::Status st = core::fsys::mkdirAll(core::path::dir(path), 0755); !st) {
    return core::wrap(st.error(), "mkdir state dir");
  }
  VESSIN_TRY_ASSIGN(core::fsys::UniqueFd fd, lockFile(ctx, path + ".lock", onWait));
  core::Result<std::unique_ptr<Store>> store = Load(path);
  if (!store) {
    (void)flock(fd.get(), LOCK_UN);
    return store;
  }
  (*store)->lockFd_ = std::move(fd);
  return store;
}

core::Result<std::unique_ptr<Store>> LoadAndLock(const std::string& path) {
  return LoadAndLock(core::Context::background(), path);
}

}  // namespace vessin::state
