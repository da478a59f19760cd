#pragma once
// A `FileOps` for tests that passes every call to an inner `FileOps` (the real one by
// default). A test's own stand-in derives from it and overrides only the calls it changes,
// ending each with the base's call to go on as the real one would.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <lorq/platform/file_ops.hpp>

namespace lorq::platform {

class ForwardingFileOps : public FileOps {
 public:
  explicit ForwardingFileOps(FileOps& inner = system_file_ops()) : inner_(inner) {}

  IoResult<UniqueFd> open(const std::filesystem::path& path, int flags, mode_t mode) override {
    return inner_.open(path, flags, mode);
  }
  IoResult<std::size_t> read(int fd, std::span<std::uint8_t> into) override { return inner_.read(fd, into); }
  IoResult<std::size_t> write(int fd, std::span<const std::uint8_t> bytes) override { return inner_.write(fd, bytes); }
  IoResult<void> fsync(int fd) override { return inner_.fsync(fd); }
  IoResult<void> close(UniqueFd fd) override { return inner_.close(std::move(fd)); }
  IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return inner_.rename(from, to);
  }
  IoResult<void> link(const std::filesystem::path& existing, const std::filesystem::path& created) override {
    return inner_.link(existing, created);
  }
  IoResult<void> unlink(const std::filesystem::path& path) override { return inner_.unlink(path); }
  IoResult<void> mkdir(const std::filesystem::path& path, mode_t mode) override { return inner_.mkdir(path, mode); }
  IoResult<FileStat> fstat(int fd) override { return inner_.fstat(fd); }
  IoResult<FileStat> lstat(const std::filesystem::path& path) override { return inner_.lstat(path); }
  IoResult<void> fchmod(int fd, mode_t mode) override { return inner_.fchmod(fd, mode); }
  IoResult<std::optional<std::string>> get_acl(int fd, AclKind kind) override { return inner_.get_acl(fd, kind); }
  IoResult<void> set_acl(int fd, AclKind kind, const std::string& value) override {
    return inner_.set_acl(fd, kind, value);
  }
  IoResult<void> remove_acl(int fd, AclKind kind) override { return inner_.remove_acl(fd, kind); }
  IoResult<void> lock_byte_zero(int fd) override { return inner_.lock_byte_zero(fd); }
  IoResult<void> unlock_byte_zero(int fd) override { return inner_.unlock_byte_zero(fd); }

 private:
  FileOps& inner_;
};

}  // namespace lorq::platform
