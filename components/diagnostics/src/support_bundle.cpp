/*
 * Exports a support bundle: asks for a destination, builds a zip in memory from the diagnostic
 * snapshot and the log folder, and moves it into place through a temporary file. Each log is
 * filtered by path, type and encoding and passes through redact_text before it enters the archive.
 * Logs that cannot be listed or read are left out, while failures of the archive or of the output
 * file end the attempt. An output failure may earn one more attempt; what remains is turned into a
 * CommandError for the caller.
 */
#include <lorq/diagnostics/support_bundle.hpp>

#include <fcntl.h>
#include <zip.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include <lorq/contract/codec.hpp>
#include <lorq/contract/command_error_code.hpp>
#include <lorq/contract/redaction.hpp>
#include <lorq/contract/uuid.hpp>
#include <lorq/platform/file_failure.hpp>
#include <lorq/platform/private_file.hpp>

namespace lorq::diagnostics {

using contract::as_bytes;
using contract::CommandError;
using contract::is_valid_utf8;
using contract::new_command_error;
using contract::new_uuid_text;
using contract::redact_text;
using platform::FileOps;
using platform::FileOwnership;
using platform::FileType;
using platform::read_checked_file;
using platform::ReadOptions;
using platform::UniqueFd;

namespace {

namespace fs = std::filesystem;

// Files are read whole; this only keeps a runaway file from exhausting memory.
constexpr std::size_t kMaxLogFile = std::size_t{1} << 30;

// 1980-01-01 00:00:00, the zip format's earliest time, in MS-DOS form.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
// Every entry gets this fixed time and date, so the archive does not carry the logs' own
// modification times.
constexpr zip_uint16_t kDosTime = 0;

CommandError export_failed() {
  return new_command_error(contract::CommandErrorCode::kExportFailed, "cannot write support bundle");
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The archive being built in memory; its entries' bytes stay alive until it is closed.
class Archive {
 public:
  Archive() {
    zip_error_t error;
    zip_error_init(&error);
    source_ = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (source_ != nullptr) {
      // An open archive takes over one reference, which closing or discarding it gives up. This
      // extra one lets finish() read the buffer after zip_close, and the destructor drops it.
      zip_source_keep(source_);
      zip_ = zip_open_from_source(source_, ZIP_TRUNCATE, &error);
    }
    zip_error_fini(&error);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive() {
    if (zip_ != nullptr) zip_discard(zip_);
    if (source_ != nullptr) zip_source_free(source_);
  }

  [[nodiscard]] bool ok() const { return zip_ != nullptr; }

  bool add(const std::string& name, std::string bytes) {
    // libzip does not copy the data and reads it as late as zip_close. Each string sits behind its
    // own pointer because growth of the vector would otherwise move short strings, whose
    // characters lie inside the object, and leave libzip with a dangling address.
    contents_.push_back(std::make_unique<std::string>(std::move(bytes)));
    const std::string& kept = *contents_.back();
    zip_source_t* entry = zip_source_buffer(zip_, kept.data(), kept.size(), 0);
    if (entry == nullptr) return false;
    zip_int64_t index = zip_file_add(zip_, name.c_str(), entry, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // zip_file_add owns the source only when it succeeds.
      zip_source_free(entry);
      return false;
    }
    auto at = static_cast<zip_uint64_t>(index);
    // The upper 16 bits hold the Unix mode: 0100644 is a regular file with rw-r--r--.
    return zip_set_file_compression(zip_, at, ZIP_CM_DEFLATE, 0) == 0 &&
           zip_file_set_dostime(zip_, at, kDosTime, kDosDate, 0) == 0 &&
           zip_file_set_external_attributes(zip_, at, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(0100644) << 16) == 0;
  }

  // Writes the central directory and answers the archive's bytes.
  std::optional<std::string> finish() {
    // On failure the archive is still open and zip_ stays set, so the destructor discards it; on
    // success libzip has freed it, hence the null below.
    if (zip_close(zip_) != 0) return std::nullopt;
    zip_ = nullptr;
    contents_.clear();
    if (zip_source_open(source_) != 0) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    while (true) {
      zip_int64_t n = zip_source_read(source_, buffer, sizeof buffer);
      if (n < 0) {
        zip_source_close(source_);
        return std::nullopt;
      }
      if (n == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    zip_source_close(source_);
    return bytes;
  }

 private:
  zip_source_t* source_ = nullptr;
  zip_t* zip_ = nullptr;
  std::vector<std::unique_ptr<std::string>> contents_;
};

// Adds the admitted files below `folder`; false only when an entry could not be added.
bool add_log_dir_to_bundle(Archive& archive, const fs::path& root, const fs::path& log_dir, const fs::path& folder,
                           FileOps& ops) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return true;
    const fs::path path = it->path();
    std::string listed = path.lexically_relative(log_dir).generic_string();
    // The listed path is tested before the type, so an excluded folder is skipped with all that
    // lies below it.
    if (is_bundle_excluded(listed)) continue;
    auto stat = ops.lstat(path);
    if (!stat || stat->type == FileType::kSymlink) continue;
    if (stat->type == FileType::kDirectory) {
      if (!add_log_dir_to_bundle(archive, root, log_dir, path, ops)) return false;
      continue;
    }
    if (stat->type != FileType::kRegular) continue;
    std::error_code canonical_ec;
    fs::path canonical = fs::canonical(path, canonical_ec);
    if (canonical_ec) continue;
    // Both sides are real paths, so this is the file's true place relative to the log root. A file
    // that resolves outside it gives a leading ".." and is dropped; the exclusion test is repeated
    // because the real path can differ from the listed one.
    fs::path below = canonical.lexically_relative(root);
    if (below.empty() || below.is_absolute()) continue;
    std::string relative;
    bool escapes = false;
    for (const auto& part : below) {
      if (part == "..") escapes = true;
      if (part.empty() || part == ".") continue;
      if (!relative.empty()) relative += '/';
      relative += part.string();
    }
    if (escapes || relative.empty() || is_bundle_excluded(relative)) continue;
    ReadOptions options;
    options.max_bytes = kMaxLogFile;
    options.ownership = FileOwnership::kAny;
    auto bytes = read_checked_file(path, options, ops);
    if (!bytes || !bytes->has_value()) continue;
    std::string_view text = (*bytes)->view();
    if (!is_valid_utf8(text)) continue;
    if (!archive.add("lorq-router-logs/" + relative, redact_text(text))) return false;
  }
  return true;
}

platform::IoResult<void> write_all(FileOps& ops, int fd, std::string_view bytes) {
  auto data = as_bytes(bytes);
  while (!data.empty()) {
    // A write may take only part of the data. With 100 bytes left and 60 taken, the loop goes on
    // with the last 40; an interrupted call is repeated from the same place.
    auto written = ops.write(fd, data);
    if (!written) {
      if (written.error().is_os(EINTR)) continue;
      return std::unexpected(written.error());
    }
    // A write that takes nothing is a full disk that said nothing.
    if (*written == 0) return std::unexpected(platform::IoError::from_errno(ENOSPC));
    data = data.subspan(*written);
  }
  return {};
}

// One try at the bundle's file: a temporary beside `destination`, filled and renamed over
// it. The folder is the user's choice and must be there: a folder that went after the dialog
// is named, not made again, as the export names it. On failure nothing of the try is left,
// and the error is the failed file call's (none for the archive's own failures).
std::expected<void, std::optional<platform::IoError>> write_bundle_file(const DiagnosticSnapshot& snapshot,
                                                                        const fs::path& log_dir,
                                                                        const fs::path& destination, FileOps& ops) {
  const fs::path parent = destination.parent_path();
  std::string uuid = new_uuid_text();
  if (uuid.empty()) return std::unexpected(std::nullopt);
  const fs::path temporary = parent / (".bundle-" + uuid + ".tmp");
  // Opened before the logs are read, so a missing folder is reported without building the archive.
  // O_EXCL with the fresh UUID means that no existing file is reused.
  auto fd = ops.open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (!fd) return std::unexpected(fd.error());

  // Closes and removes the temporary. An error left out marks a failure that no file call caused,
  // which the caller reports without file details.
  auto fail = [&](UniqueFd& open, std::optional<platform::IoError> io = std::nullopt) {
    if (open.valid()) (void)ops.close(std::move(open));
    (void)ops.unlink(temporary);
    return std::unexpected(io);
  };

  std::optional<std::string> bytes;
  {
    Archive archive;
    auto diagnostics = diagnostic_snapshot_to_json(snapshot);
    if (!archive.ok() || !diagnostics || !archive.add("last-diagnostics.json", std::move(*diagnostics))) {
      return fail(*fd);
    }
    std::error_code dir_ec;
    if (fs::is_directory(log_dir, dir_ec)) {
      fs::path root = fs::canonical(log_dir, dir_ec);
      // A log folder whose real path cannot be found leaves the logs out.
      if (!dir_ec && !add_log_dir_to_bundle(archive, root, log_dir, log_dir, ops)) return fail(*fd);
    }
    bytes = archive.finish();
  }
  if (!bytes) return fail(*fd);
  if (auto written = write_all(ops, fd->get(), *bytes); !written) return fail(*fd, written.error());
  // Synced before the rename: otherwise a crash could leave the final name on a file whose data
  // never reached the disk.
  if (auto synced = ops.fsync(fd->get()); !synced) return fail(*fd, synced.error());
  if (auto renamed = ops.rename(temporary, destination); !renamed) return fail(*fd, renamed.error());
  (void)ops.close(std::move(*fd));
  return {};
}

}  // namespace

std::string default_bundle_name() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &local);
  return std::string("vornelith-router-diagnostics-") + buffer + ".zip";
}

bool is_bundle_excluded(std::string_view path) {
  std::string lower = lower_ascii(path);
  std::string_view rest = lower;
  std::string_view last;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty()) continue;
    // Whole parts are compared, at any depth: Logs/Journal/a.log is excluded through its second
    // part, journal.log is not. After the loop, last holds the final non-empty part, and only that
    // is tested for the names and endings below.
    if (part == "journal" || part == "identity" || part == "enroll-state" || part == "router-identity") return true;
    last = part;
  }
  if (last.starts_with(".identity-stage-") || last == "credentials.json") return true;
  // When the destination is in the log folder, .tmp also keeps out the temporary of this very
  // export, and .zip the bundles exported earlier.
  for (std::string_view suffix :
       {".zip", ".tmp", ".pem", ".key", ".csr", ".p8", ".p12", ".pfx", ".der", ".sqlite3", ".bak"}) {
    if (last.ends_with(suffix)) return true;
  }
  return false;
}

std::expected<fs::path, CommandError> write_support_bundle(const DiagnosticSnapshot& snapshot, const fs::path& log_dir,
                                                           const BundleChooser& choose, FileOps& ops) {
  auto chosen = choose(default_bundle_name());
  // Three outcomes: an error means the dialog failed, an empty optional means the user cancelled,
  // and otherwise there is a path. Only cancelling is marked recoverable here.
  if (!chosen)
    return std::unexpected(new_command_error(contract::CommandErrorCode::kExportFailed, "cannot open the save dialog"));
  if (!*chosen) {
    CommandError cancelled = new_command_error(contract::CommandErrorCode::kDialogCancelled, "export cancelled");
    cancelled.recoverable = true;
    return std::unexpected(std::move(cancelled));
  }
  const fs::path destination = **chosen;
  if (destination.empty())
    return std::unexpected(new_command_error(contract::CommandErrorCode::kInvalidPath, "export destination is empty"));
  if (!destination.has_parent_path() || !destination.has_filename()) return std::unexpected(export_failed());
  // A folder removed and made again during the write takes the file now.
  auto written = write_bundle_file(snapshot, log_dir, destination, ops);
  // A second attempt needs a file error for which folder_to_write_again gives a value; archive
  // failures carry no such error. The same value is passed on to the failure rule, and there is no
  // third attempt.
  const auto again =
      !written && written.error() ? platform::folder_to_write_again(*written.error(), destination, ops) : std::nullopt;
  if (again) written = write_bundle_file(snapshot, log_dir, destination, ops);
  if (!written && !written.error()) return std::unexpected(export_failed());
  if (!written) {
    return std::unexpected(platform::with_file_failure(
        export_failed(), destination, platform::file_write_failure_rule(*written.error(), destination, ops, again)));
  }
  return destination;
}

}  // namespace lorq::diagnostics
