#pragma once
// The names of this process's threads, for tests that check which threads run or have ended.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <lorq/test_support/eventually.hpp>

namespace lorq::testsupport {

inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

inline int count_threads_named(const std::string& name) {
  int count = 0;
  for (const auto& n : thread_names()) count += n == name ? 1 : 0;
  return count;
}

// After a join: true once `count` threads named `name` are left. A joined thread still shows
// in /proc/self/task for a moment (the kernel wakes the joiner before it lets the thread go),
// so this waits up to a second; a thread left running shows for longer.
inline bool threads_named_back_to(const std::string& name, int count) {
  return eventually([&] { return count_threads_named(name) == count; }, std::chrono::seconds(1));
}

}  // namespace lorq::testsupport
