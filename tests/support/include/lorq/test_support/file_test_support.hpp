#pragma once
// Helpers of the file, lock and process tests: a scratch folder, small file readers and
// a clock that only moves when the code under test sleeps.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <lorq/contract/time.hpp>
#include <lorq/platform/file_lock.hpp>
#include <lorq/test_support/temp_dir.hpp>

namespace lorq::contract::testing {

namespace fs = std::filesystem;
using ScratchDir = TempDir;

// Byte 0 of a lock file held through an open of its own, as another process would hold it:
// an open-file-description lock, which excludes other opens in this process too. The file
// is made owner-only when missing; close-on-exec, so a child started meanwhile does not share
// the lock. Released by release() or the destructor.
class HeldFileLock {
 public:
  explicit HeldFileLock(const fs::path& file) : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_len = 1;
    held_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &range) == 0;
  }
  ~HeldFileLock() { release(); }
  HeldFileLock(const HeldFileLock&) = delete;
  HeldFileLock& operator=(const HeldFileLock&) = delete;
  [[nodiscard]] bool held() const { return held_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    held_ = false;
  }

 private:
  int fd_;
  bool held_ = false;
};

// Writes `bytes` in place, as an editor that keeps the file does, and gives it `mode` when it
// has another one: a chmod, even to the mode a file has, is a change of its own (its inode's
// change time moves past the content's), which the Agent engine takes for the user's choice.
inline void put_file(const fs::path& path, const std::string& bytes, mode_t mode = 0600) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || (st.st_mode & 07777) != mode) ::chmod(path.c_str(), mode);
}

inline std::optional<std::string> file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The backups made beside `file` (its name followed by ".bak-"), in name order.
inline std::vector<fs::path> backups_of(const fs::path& file) {
  std::vector<fs::path> found;
  for (const auto& name : names_in(file.parent_path())) {
    if (name.starts_with(file.filename().string() + ".bak-")) found.push_back(file.parent_path() / name);
  }
  return found;
}

// A POSIX access list in its extended-attribute form: the owner may read and write,
// uid 4242 may read, the mask allows reading. Such a list grants access beyond the mode.
inline std::string extended_acl_blob() {
  std::string blob;
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto put16 = [&](std::uint16_t v) {
    blob.push_back(static_cast<char>(v & 0xFF));
    blob.push_back(static_cast<char>(v >> 8));
  };
  auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    put16(tag);
    put16(perm);
    put32(id);
  };
  put32(2);                    // format version
  entry(0x01, 6, 0xFFFFFFFF);  // owner: rw
  entry(0x02, 4, 4242);        // named user: r
  entry(0x04, 0, 0xFFFFFFFF);  // owning group: none
  entry(0x10, 4, 0xFFFFFFFF);  // mask: r
  entry(0x20, 0, 0xFFFFFFFF);  // others: none
  return blob;
}

// Sets the list on `path`; false when the file system keeps no access lists.
inline bool set_acl_on(const fs::path& path, const char* name = "system.posix_acl_access") {
  std::string blob = extended_acl_blob();
  return ::setxattr(path.c_str(), name, blob.data(), blob.size(), 0) == 0;
}

inline bool has_xattr(const fs::path& path, const char* name) {
  return ::getxattr(path.c_str(), name, nullptr, 0) >= 0;
}

// Monotonic time that moves only when `sleeper()` is called.
class SteppedClock final : public Clock {
 public:
  [[nodiscard]] Timestamp now() const override { return from_unix_seconds(1'800'000'000) + (mono_ - start_); }
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const override { return mono_; }
  void advance(std::chrono::steady_clock::duration by) { mono_ += by; }

  platform::Sleeper sleeper() {
    return [this](std::chrono::steady_clock::duration pause) {
      ++sleeps_;
      mono_ += pause;
    };
  }
  [[nodiscard]] int sleeps() const { return sleeps_; }

 private:
  std::chrono::steady_clock::time_point start_{std::chrono::hours(5000)};
  std::chrono::steady_clock::time_point mono_{start_};
  int sleeps_ = 0;
};

}  // namespace lorq::contract::testing
