#include "base/file_revision.hpp"

#include <fcntl.h>

#include <vector>

#include <lorq/contract/digest.hpp>
#include <lorq/contract/unicode_text.hpp>
#include "base/file_reading.hpp"

namespace lorq::agent_engine {
namespace {

using platform::FileOps;
using platform::FileStat;
using platform::FileType;

std::unexpected<OperationError> revision_error() {
  return std::unexpected(operation_error(contract::ErrorCode::kModelStateInvalid, std::string(kRevisionStateInvalid)));
}

bool unchanged(const FileStat& a, const FileStat& b) {
  return a.type == b.type && a.size == b.size && a.mtime_ns == b.mtime_ns && a.inode == b.inode && a.device == b.device;
}

// The content and metadata of a regular file that stayed the same file while it was
// read; nullopt content for an absent file.
struct Snapshot {
  std::optional<FileStat> stat;
  contract::SecureBuffer content;
};

// One read of `path`; `changed` is set when the path was replaced by another file while it
// was read (another program's atomic rename), which a second read may get past.
std::expected<Snapshot, OperationError> snapshot_once(const std::filesystem::path& path, FileOps& ops, bool& changed) {
  changed = false;
  auto before = ops.lstat(path);
  if (!before) {
    if (before.error().is_not_found()) return Snapshot{};
    return revision_error();
  }
  // Checked before any open: a FIFO or device is refused without touching it.
  if (before->type != FileType::kRegular) return revision_error();
  auto fd = ops.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
  if (!fd) {
    changed = fd.error().is_not_found();
    return revision_error();
  }
  auto opened = ops.fstat(fd->get());
  if (!opened) return revision_error();
  if (!unchanged(*opened, *before)) {
    changed = true;
    return revision_error();
  }
  auto content = read_fd_capped(fd->get(), opened->size, ops);
  if (!content) return revision_error();
  auto after = ops.lstat(path);
  if (!after || !unchanged(*after, *before) || content->size() != before->size) {
    changed = true;
    return revision_error();
  }
  return Snapshot{*before, std::move(*content)};
}

// A file another program replaces whole (write beside, then rename) is read again, a few
// times, rather than answered as unreadable; a file that keeps changing still fails.
std::expected<Snapshot, OperationError> snapshot(const std::filesystem::path& path, FileOps& ops) {
  constexpr int kAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    bool changed = false;
    auto snap = snapshot_once(path, ops, changed);
    if (snap || !changed || attempt == kAttempts) return snap;
  }
}

template <class Digest>
std::expected<RevisionRead, OperationError> read_revision(const std::filesystem::path& path, FileOps& ops,
                                                          Digest&& digest) {
  auto snap = snapshot(path, ops);
  if (!snap) return std::unexpected(snap.error());
  RevisionRead read;
  if (!snap->stat) return read;
  const std::uint32_t mode = snap->stat->mode & 0777;
  auto text = digest(snap->content.view());
  if (!text) return revision_error();
  read.revision = FileRevision{true, snap->content.size(), mode, std::move(*text)};
  read.content = std::move(snap->content);
  read.write_mode = mode;
  return read;
}

}  // namespace

std::expected<RevisionRead, OperationError> read_file_revision(const RevisionMac& mac,
                                                               const std::filesystem::path& path, FileOps& ops) {
  const std::string path_text = normalize_path_text(path);
  return read_revision(path, ops, [&](std::string_view content) { return mac(path_text, content); });
}

std::expected<RevisionRead, OperationError> read_plain_file_revision(const std::filesystem::path& path, FileOps& ops) {
  return read_revision(
      path, ops, [](std::string_view content) -> std::optional<std::string> { return contract::sha256_hex(content); });
}

std::expected<void, OperationError> check_file_revision(const RevisionMac& mac, const std::filesystem::path& path,
                                                        const FileRevision& expected, FileOps& ops) {
  auto current = read_file_revision(mac, path, ops);
  if (!current) return std::unexpected(current.error());
  if (current->revision != expected) return revision_error();
  return {};
}

std::expected<FileRevision, OperationError> revision_of_content(const RevisionMac& mac, std::string_view content,
                                                                std::uint32_t mode, const std::filesystem::path& path) {
  auto digest = mac(normalize_path_text(path), content);
  if (!digest) return revision_error();
  return FileRevision{true, content.size(), mode & 0777, std::move(*digest)};
}

std::string normalize_path_text(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty()) return ".";
  const bool rooted = text.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  // Not `out = "."`: after the appends g++ 12 warns a false -Wrestrict on that assignment.
  if (out.empty()) out.push_back('.');
  return contract::to_valid_utf8(out);
}

std::string hex_digest(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

}  // namespace lorq::agent_engine
