/*
 * Writes, backs up and deletes single files through the FileOps it is given. Both writers end in
 * replace_file, and Protection alone decides which access the new file gets.
 * create_verified_backup makes a new file beside the source and has verify_backup_readback read it
 * again. If that check fails, it takes the file away through remove_journal_file, so a returned
 * path has passed the check. No state is kept between calls.
 */
#include "apply/atomic_file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <lorq/contract/codec.hpp>
#include <lorq/contract/uuid.hpp>
#include <lorq/platform/private_file.hpp>
#include "base/file_reading.hpp"

namespace lorq::agent_engine {
namespace {

using platform::FileOps;
using platform::FileStat;
using platform::FileType;
using platform::IoError;

// Only a name that is already taken uses up an attempt; other failures end the loop at once.
constexpr int kBackupAttempts = 16;

std::unexpected<FileStepError> os_error(IoError io) { return std::unexpected(FileStepError::os(io)); }
std::unexpected<FileStepError> text_error(std::string_view text) {
  return std::unexpected(FileStepError::message(text));
}

// Inode and device say which file it is; size and mtime also show a rewrite of that same file.
bool same_file(const FileStat& a, const FileStat& b) {
  return a.type == b.type && a.size == b.size && a.mtime_ns == b.mtime_ns && a.inode == b.inode && a.device == b.device;
}

FileStepResult<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  // "/a/b.json" gives "/a". A bare "b.json" has no parent and "/a/b/" has no file name, so both
  // are refused.
  if (parent.empty() || !path.has_filename()) {
    return std::unexpected(FileStepError::message(kMissingParent, IoError::invalid_input()));
  }
  return parent;
}

}  // namespace

std::string rollback_label(std::string_view transaction_id) { return "rollback-" + std::string(transaction_id); }

std::string name_for_derived_file(const std::filesystem::path& path, std::string_view fallback) {
  std::string name = path.filename().native();
  // The result becomes part of a new file name, so an empty name (a path ending in a slash) and
  // the folder names "." and ".." fall back too.
  if (name.empty() || name == "." || name == ".." || !contract::is_valid_utf8(name)) return std::string(fallback);
  return name;
}

std::string backup_timestamp(contract::Timestamp at) {
  using namespace std::chrono;
  // floor goes to the earlier midnight, so the time of day is not negative even before 1970.
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  // Four-digit years need 25 characters and the terminator: 8 for the date, 1, 6 for the time, 1,
  // and 9 for the zero-padded fraction.
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02u%02u-%02lld%02lld%02lld.%09lld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long long>(time.hours().count()), static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()), static_cast<long long>(time.subseconds().count()));
  return text;
}

namespace {

// kOwnerOnly ignores the caller's mode, kKeepTarget copies the access of a file already there, and
// kExactMode takes the mode as given.
enum class Protection : std::uint8_t { kOwnerOnly, kKeepTarget, kExactMode };

FileStepResult<void> replace_file(const std::filesystem::path& target, std::string_view content, std::uint32_t mode,
                                  Protection protection, FileOps& ops) {
  auto parent = parent_of(target);
  if (!parent) return std::unexpected(parent.error());
  // The temporary file is made in this folder, so the folder has to exist before the write.
  if (auto made = platform::create_dirs(*parent, 0700, ops); !made) return os_error(made.error());

  platform::WriteOptions options;
  // For "config.toml" the temporary name starts with ".config.toml-", and the UUID follows without
  // hyphens.
  options.temp_prefix = "." + name_for_derived_file(target, "tmp") + "-";
  options.plain_uuid = true;
  // The mask keeps the permission bits only: 04755 becomes 0755, without the set-user-ID bit.
  options.mode = protection == Protection::kOwnerOnly ? 0600 : (mode & 0777);
  // A missing target keeps options.mode from above. Another lstat error stops here, because the
  // access to carry over is then unknown and the target must stay as it is.
  if (protection == Protection::kKeepTarget) {
    auto existing = ops.lstat(target);
    if (existing) {
      options.access_from = target;
    } else if (!existing.error().is_not_found()) {
      return os_error(existing.error());
    }
  }
  auto written = platform::write_private_file(target, content, options, ops);
  if (!written) return os_error(written.error().io);
  return {};
}

}  // namespace

FileStepResult<void> write_file_atomically(const std::filesystem::path& target, std::string_view content,
                                           std::uint32_t mode, bool keep_owner_only, FileOps& ops) {
  return replace_file(target, content, mode, keep_owner_only ? Protection::kOwnerOnly : Protection::kKeepTarget, ops);
}

FileStepResult<void> write_file_with_mode(const std::filesystem::path& target, std::string_view content,
                                          std::uint32_t mode, FileOps& ops) {
  return replace_file(target, content, mode, Protection::kExactMode, ops);
}

FileStepResult<void> verify_backup_readback(const std::filesystem::path& backup, std::string_view expected,
                                            FileOps& ops) {
  auto seen = ops.lstat(backup);
  if (!seen) return os_error(seen.error());
  // Checked before the open, so a link, FIFO or device found here is not opened at all.
  if (seen->type != FileType::kRegular) return text_error(kBackupIdentityUnsafe);
  // The path can change after the lstat: O_NOFOLLOW makes the open fail on a link, O_NONBLOCK
  // keeps it from waiting on a FIFO, and O_NOCTTY keeps a terminal from becoming the controlling
  // one.
  auto fd = ops.open(backup, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
  if (!fd) return os_error(fd.error());
  auto opened = ops.fstat(fd->get());
  if (!opened) return os_error(opened.error());
  if (!same_file(*opened, *seen)) return text_error(kBackupIdentityChanged);
  // The descriptor stays with the opened file even if the name is moved to another one, so the
  // path is looked up again to show that it still leads there.
  auto again = ops.lstat(backup);
  if (!again) return os_error(again.error());
  if (!same_file(*again, *opened)) return text_error(kBackupPathIdentityChanged);
  auto bytes = read_fd_capped(fd->get(), opened->size, ops);
  if (!bytes) return text_error(kBackupReadBackFailed);
  if (bytes->view() != expected) return text_error(kBackupContentMismatch);
  return {};
}

FileStepResult<std::filesystem::path> create_verified_backup(const std::filesystem::path& source,
                                                             std::string_view content, std::string_view label,
                                                             FileOps& ops, const contract::Clock& clock) {
  auto parent = parent_of(source);
  if (!parent) return std::unexpected(parent.error());
  const std::string name = name_for_derived_file(source, "backup");
  for (int attempt = 0; attempt < kBackupAttempts; ++attempt) {
    std::string uuid = contract::new_uuid_text();
    // Without a UUID the name would not be unique, so this ends before a file is made.
    if (uuid.empty()) return os_error(IoError::invalid_data());
    // Removing the four hyphens leaves 32 hex digits of the 36 characters.
    std::erase(uuid, '-');
    const std::string backup_name = name + "." + std::string(label) + "-" + backup_timestamp(clock.now()) + "-" + uuid;
    const std::filesystem::path backup = *parent / backup_name;

    platform::WriteOptions options;
    options.temp_prefix = "." + backup_name + "-";
    options.plain_uuid = true;
    options.mode = 0600;
    // Linked into place only once complete and flushed: the name never shows part of
    // the old content, and an existing name is never replaced.
    auto written = platform::write_new_private_file(backup, content, options, ops);
    if (!written) {
      // EEXIST means the name belongs to another file, which must not be removed; the next turn
      // takes a new time and UUID.
      if (written.error().io.is_os(EEXIST)) continue;
      // The folder's flush fails after the link: the name is ours (a fresh UUID) and
      // must not stay behind unverified.
      (void)remove_journal_file(backup, ops);
      return os_error(written.error().io);
    }
    // The caller relies on the returned path to restore from, so a backup that cannot be confirmed
    // is deleted and the check's error is the one returned.
    if (auto verified = verify_backup_readback(backup, content, ops); !verified) {
      (void)remove_journal_file(backup, ops);
      return std::unexpected(verified.error());
    }
    return backup;
  }
  return text_error(kNoUniqueBackupPath);
}

FileStepResult<void> remove_journal_file(const std::filesystem::path& path, FileOps& ops) {
  // unlink removes a link itself and not the file it points to. A missing file is a success, so
  // cleanup can be repeated.
  auto removed = ops.unlink(path);
  if (removed || removed.error().is_not_found()) return {};
  return os_error(removed.error());
}

}  // namespace lorq::agent_engine
