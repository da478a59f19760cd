#include <lorq/identity/identity_watch.hpp>

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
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

// One inotify instance for the whole process, never closed: closing one waits for a grace
// period of the kernel (often tens of milliseconds), which every router stop would wait for.
// Watches of one folder share its watch descriptor and its count of changes.
class FolderEvents {
 public:
  static FolderEvents& instance() {
    static FolderEvents* events = new FolderEvents();  // never destroyed, like its descriptor
    return *events;
  }

  // A watch of `dir`, or nullopt when the folder cannot be watched.
  std::optional<int> watch(const std::filesystem::path& dir) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return std::nullopt;
    drain_locked();
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), kWatchedEvents);
    if (wd < 0) return std::nullopt;
    ++entries_[wd].refs;
    return wd;
  }

  // The queue's descriptor, or -1.
  int descriptor() {
    std::lock_guard lock(mutex_);
    return fd_;
  }

  void take() {
    std::lock_guard lock(mutex_);
    drain_locked();
  }

  void unwatch(int wd) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(wd);
    if (found == entries_.end() || --found->second.refs > 0) return;
    entries_.erase(found);
    (void)::inotify_rm_watch(fd_, wd);
  }

  struct Seen {
    std::uint64_t changes = 0;
    // The watch no longer tells the folder's changes.
    bool lost = true;
  };
  // Never blocks: reads what the queue holds (unless `drain` is false: a caller that waits
  // on the queue takes its events when they come), then answers for `wd`.
  Seen seen(int wd, bool drain = true) {
    std::lock_guard lock(mutex_);
    if (drain) drain_locked();
    auto found = entries_.find(wd);
    if (found == entries_.end()) return {};
    return {found->second.changes, found->second.lost};
  }

 private:
  struct Entry {
    int refs = 0;
    std::uint64_t changes = 0;
    bool lost = false;
  };

  void drain_locked() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (got < 0 && errno != EAGAIN) lose_all();
        return;
      }
      for (const char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        at += sizeof(inotify_event) + event->len;
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
          lose_all();
          continue;
        }
        auto found = entries_.find(event->wd);
        if (found == entries_.end()) continue;
        const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
        // The lock file holds nothing: every store operation opens it for writing (creating
        // it when missing) and closes it again.
        if (name == kLockFileName) continue;
        ++found->second.changes;
        // The folder itself went away or moved.
        if ((event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) found->second.lost = true;
      }
    }
  }
  // Events were lost: no watch can vouch for its folder any more.
  void lose_all() {
    for (auto& [wd, entry] : entries_) {
      ++entry.changes;
      entry.lost = true;
    }
  }

  int fd_ = -1;
  std::mutex mutex_;
  std::map<int, Entry> entries_;
};

}  // namespace

struct IdentityWatch::State {
  // The answer of a load that no change has come since.
  struct Remembered {
    std::optional<ActiveIdentitySummary> summary;
    std::int64_t not_after = 0;
    // The load's time: the certificate check that passed then holds up to not_after.
    std::int64_t checked_at = 0;
    std::chrono::steady_clock::time_point loaded_at;
    // The folder's count of changes when the load began.
    std::uint64_t changes = 0;
  };

  std::optional<int> wd;
  std::mutex mutex;
  std::optional<Remembered> remembered;
  std::atomic<std::uint64_t> loads{0};
  // A caller waits on the event queue and takes its events as they come.
  std::atomic<bool> driven{false};

  [[nodiscard]] FolderEvents::Seen seen() const { return FolderEvents::instance().seen(*wd, !driven.load()); }
};

IdentityWatch::IdentityWatch(IdentityStore store) : store_(std::move(store)), state_(std::make_unique<State>()) {
  if (store_.ops != &platform::system_file_ops() || !reports_every_change(store_.dir)) return;
  state_->wd = FolderEvents::instance().watch(store_.dir);
}

IdentityWatch::~IdentityWatch() {
  if (state_->wd) FolderEvents::instance().unwatch(*state_->wd);
}

bool IdentityWatch::active() const { return state_->wd && !state_->seen().lost; }

int IdentityWatch::event_descriptor() const { return state_->wd ? FolderEvents::instance().descriptor() : -1; }

void IdentityWatch::set_driven(bool driven) {
  state_->driven = driven && state_->wd;
  // What came before the caller began to wait is counted now.
  if (state_->driven) FolderEvents::instance().take();
}

void IdentityWatch::take_events() {
  if (state_->wd) FolderEvents::instance().take();
}

std::optional<std::optional<ActiveIdentitySummary>> IdentityWatch::current(std::int64_t now) {
  if (!state_->wd) return std::nullopt;
  const auto seen = state_->seen();
  if (seen.lost) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (!state_->remembered || state_->remembered->changes != seen.changes) return std::nullopt;
  const auto& known = *state_->remembered;
  if (store_.lock_policy.clock->monotonic_now() - known.loaded_at >= kIdentityWatchMaxAge) return std::nullopt;
  if (!known.summary) return std::optional<ActiveIdentitySummary>{};
  // The load's time rules: expired from not_after on, checked for no time before the load's.
  if (now >= known.not_after || now < known.checked_at) return std::nullopt;
  return std::optional<ActiveIdentitySummary>{*known.summary};
}

std::expected<std::optional<LoadedIdentity>, IdentityErrorCode> IdentityWatch::load(std::int64_t now) {
  const auto started = store_.lock_policy.clock->monotonic_now();
  std::optional<FolderEvents::Seen> before;
  if (state_->wd) before = state_->seen();
  ++state_->loads;
  auto loaded = load_active_identity(store_, now);
  if (!before || before->lost || !loaded) return loaded;

  State::Remembered known{
      .summary = std::nullopt, .not_after = 0, .checked_at = now, .loaded_at = started, .changes = before->changes};
  if (*loaded) {
    const auto& certificate = (*loaded)->active.certificate;
    known.summary = ActiveIdentitySummary{(*loaded)->generation, certificate.serial, (*loaded)->rejection_mark};
    known.not_after = certificate.not_after;
  }
  const auto after = state_->seen();
  if (after.lost || after.changes != before->changes) return loaded;
  std::lock_guard lock(state_->mutex);
  state_->remembered = std::move(known);
  return loaded;
}

std::uint64_t IdentityWatch::store_loads() const { return state_->loads.load(); }

}  // namespace lorq::identity
