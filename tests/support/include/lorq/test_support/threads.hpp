#pragma once
// The names of this process's threads, for tests that check which threads run or have ended.

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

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

}  // namespace lorq::testsupport
