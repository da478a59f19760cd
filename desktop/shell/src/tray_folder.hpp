#pragma once
// The folder that holds the tray's icon files for a StatusNotifier host: one per process,
// `lorq-tray-<pid>` in the user's runtime folder, removed at exit, and swept at the next
// start when a crash left it behind.

#include <sys/types.h>

#include <expected>
#include <functional>
#include <string>

namespace lorq::shell::detail {

// `<runtime_dir>/lorq-tray-<pid>`.
[[nodiscard]] std::string tray_folder_path(const std::string& runtime_dir, pid_t pid);

// Removes the icon files (`icon-N.png`) a tray wrote into `folder` and then the folder
// itself; a folder that holds anything else is left, as is anything that is not a plain
// folder of ours.
void remove_tray_folder(const std::string& folder);

// Removes every `lorq-tray-<pid>` folder in `runtime_dir` whose process `alive` says is gone.
void sweep_stale_tray_folders(const std::string& runtime_dir, const std::function<bool(pid_t)>& alive);

// Makes this process's folder (0700) after sweeping the stale ones; an error names the cause.
[[nodiscard]] std::expected<std::string, std::string> make_tray_folder(const std::string& runtime_dir, pid_t pid);

// True while a process with that id exists.
[[nodiscard]] bool process_alive(pid_t pid);

}  // namespace lorq::shell::detail
