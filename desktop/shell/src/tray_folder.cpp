/*
 * Manages the per-process folders that hold tray icon files: names them by process id, creates
 * them and deletes them. make_tray_folder first sweeps folders whose process has ended, then
 * clears its own path and creates it afresh. Deletion is narrow: only regular files with an icon
 * name are unlinked, and the folder goes only if that leaves it empty.
 */
#include "tray_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

namespace lorq::shell::detail {

namespace {

constexpr std::string_view kPrefix = "lorq-tray-";

bool is_icon_name(std::string_view name) {
  constexpr std::string_view kHead = "icon-";
  constexpr std::string_view kTail = ".png";
  // The size check demands at least one digit: "icon-.png" has 9 characters and is refused,
  // "icon-7.png" has 10 and passes.
  if (name.size() <= kHead.size() + kTail.size() || !name.starts_with(kHead) || !name.ends_with(kTail)) return false;
  for (char c : name.substr(kHead.size(), name.size() - kHead.size() - kTail.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::vector<std::string> entries_of(const std::string& folder) {
  // Names are collected before the caller acts on them, so nothing is deleted while the directory
  // is being read.
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace

std::string tray_folder_path(const std::string& runtime_dir, pid_t pid) {
  return runtime_dir + "/" + std::string(kPrefix) + std::to_string(pid);
}

void remove_tray_folder(const std::string& folder) {
  struct stat info {};
  // lstat does not follow links, so a symlink at this path is not taken for a folder, whatever it
  // points to.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return;
  for (const auto& name : entries_of(folder)) {
    if (!is_icon_name(name)) continue;
    std::string path = folder + "/" + name;
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(path.c_str());
  }
  ::rmdir(folder.c_str());
}

void sweep_stale_tray_folders(const std::string& runtime_dir, const std::function<bool(pid_t)>& alive) {
  for (const auto& name : entries_of(runtime_dir)) {
    std::string_view view = name;
    if (!view.starts_with(kPrefix)) continue;
    view.remove_prefix(kPrefix.size());
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), pid);
    // "lorq-tray-4242" yields 4242; "lorq-tray-42x" stops at the x and is skipped. Zero and
    // negative numbers are skipped too, because kill would take them for process groups.
    if (ec != std::errc{} || end != view.data() + view.size() || pid <= 0) continue;
    if (!alive(pid)) remove_tray_folder(runtime_dir + "/" + name);
  }
}

std::expected<std::string, std::string> make_tray_folder(const std::string& runtime_dir, pid_t pid) {
  sweep_stale_tray_folders(runtime_dir, process_alive);
  std::string folder = tray_folder_path(runtime_dir, pid);
  // A folder under our own id can only be a crashed run's whose id came round again.
  remove_tray_folder(folder);
  if (::mkdir(folder.c_str(), 0700) != 0) {
    return std::unexpected("cannot create the icon folder " + folder + ": " + std::strerror(errno));
  }
  return folder;
}

// Signal 0 delivers nothing and only tests for the process. EPERM means it exists but belongs to
// another user, so its folder is kept.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace lorq::shell::detail
