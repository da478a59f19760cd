#include <lorq/identity/identity_watch.hpp>

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string_view>

namespace lorq::identity {
namespace {

constexpr unsigned long kZfsSuperMagic = 0x2fc12fc1;

// File systems whose every change passes through this kernel, so the folder's events tell
// all of them; on a network or user-space file system another machine or a daemon may
// change the file unseen.
bool reports_every_change(const std::filesystem::path& dir) {
  struct statfs info {};
  if (::statfs(dir.c_str(), &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case kZfsSuperMagic:
      return true;
    default:
      return false;
  }
}

// Attribute changes are left out: every load puts the owner-only mode and access list back
// on the files it opens, which the kernel reports as such a change. A mode or owner changed
// by someone else is seen by the load that follows within kIdentityWatchMaxAge.
constexpr std::uint32_t kWatchedEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                         IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

}  // namespace

struct IdentityWatch::State {
  ~State() {
    if (fd >= 0) ::close(fd);
  }

  // The answer of a load that nothing changed since.
  struct Remembered {
    std::optional<ActiveIdentitySummary> summary;
    std::int64_t not_after = 0;
    // The load's time: the certificate check that passed then holds up to not_after.
    std::int64_t checked_at = 0;
    std::chrono::steady_clock::time_point loaded_at;
  };

  // Reads every queued event; called with `mutex` held.
  void drain() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (got < 0 && errno != EAGAIN) forget(true);
        return;
      }
      for (const char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        at += sizeof(inotify_event) + event->len;
        const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
        // The lock file holds nothing: every store operation opens it for writing (creating
        // it when missing) and closes it again.
        if (name == kLockFileName) continue;
        // The folder itself went away or moved, or events were lost.
        forget((event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_Q_OVERFLOW)) != 0);
      }
    }
  }

  void forget(bool watch_lost) {
    ++changes;
    remembered.reset();
    if (watch_lost) lost = true;
  }

  int fd = -1;
  std::mutex mutex;
  // Changes seen so far; a load's answer is remembered only when none came while it ran.
  std::uint64_t changes = 0;
  // The watch no longer tells changes of the store's folder; everything goes to the store.
  bool lost = false;
  std::optional<Remembered> remembered;
  std::atomic<std::uint64_t> loads{0};
};

IdentityWatch::IdentityWatch(IdentityStore store) : store_(std::move(store)), state_(std::make_unique<State>()) {
  if (store_.ops != &contract::system_file_ops() || !reports_every_change(store_.dir)) return;
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return;
  if (::inotify_add_watch(fd, store_.dir.c_str(), kWatchedEvents) < 0) {
    ::close(fd);
    return;
  }
  state_->fd = fd;
}

IdentityWatch::~IdentityWatch() = default;

bool IdentityWatch::active() const {
  if (state_->fd < 0) return false;
  std::lock_guard lock(state_->mutex);
  return !state_->lost;
}

std::optional<std::optional<ActiveIdentitySummary>> IdentityWatch::current(std::int64_t now) {
  if (state_->fd < 0) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  state_->drain();
  if (state_->lost || !state_->remembered) return std::nullopt;
  const auto& known = *state_->remembered;
  if (store_.lock_policy.clock->monotonic_now() - known.loaded_at >= kIdentityWatchMaxAge) return std::nullopt;
  if (!known.summary) return std::optional<ActiveIdentitySummary>{};
  // The load's time rules: expired from not_after on, checked for no time before the load's.
  if (now >= known.not_after || now < known.checked_at) return std::nullopt;
  return std::optional<ActiveIdentitySummary>{*known.summary};
}

std::expected<std::optional<LoadedIdentity>, IdentityErrorCode> IdentityWatch::load(std::int64_t now) {
  const auto started = store_.lock_policy.clock->monotonic_now();
  std::optional<std::uint64_t> changes_before;
  if (state_->fd >= 0) {
    std::lock_guard lock(state_->mutex);
    state_->drain();
    if (!state_->lost) changes_before = state_->changes;
  }
  ++state_->loads;
  auto loaded = load_active_identity(store_, now);
  if (!changes_before || !loaded) return loaded;

  State::Remembered known{.summary = std::nullopt, .not_after = 0, .checked_at = now, .loaded_at = started};
  if (*loaded) {
    const auto& certificate = (*loaded)->active.certificate;
    known.summary = ActiveIdentitySummary{(*loaded)->generation, certificate.serial, (*loaded)->rejection_mark};
    known.not_after = certificate.not_after;
  }
  std::lock_guard lock(state_->mutex);
  state_->drain();
  if (!state_->lost && state_->changes == *changes_before) state_->remembered = std::move(known);
  return loaded;
}

std::uint64_t IdentityWatch::store_loads() const { return state_->loads.load(); }

}  // namespace lorq::identity
