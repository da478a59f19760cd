/*
 * Sets environment variables that this process's libraries need and remembers each one, so that an
 * environment for another program can be built without them. Additions are recorded as whole
 * entries, and a later walk over `environ` leaves out what matches the record. One mutex guards
 * both the record and the walk.
 */
#include <lorq/platform/library_environment.hpp>

// `environ`, declared as the C library declares it.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace lorq::platform {

namespace {

std::mutex& set_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The "NAME=VALUE" entries this program added.
std::vector<std::string>& set_entries() {
  static std::vector<std::string> entries;
  return entries;
}

}  // namespace

bool set_library_variable(const std::string& name, const std::string& value) {
  std::lock_guard lock(set_mutex());
  // A variable that is already set, even to an empty value, is kept and not recorded, so other
  // programs still receive it.
  if (std::getenv(name.c_str()) != nullptr) return false;
  if (::setenv(name.c_str(), value.c_str(), 0) != 0) return false;
  set_entries().push_back(name + "=" + value);
  return true;
}

std::vector<std::string> other_program_environment() {
  std::lock_guard lock(set_mutex());
  const auto& ours = set_entries();
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    // Name and value must both match: a variable changed since it was recorded is passed on.
    if (std::ranges::find(ours, std::string_view(*entry)) == ours.end()) entries.emplace_back(*entry);
  }
  return entries;
}

OtherProgramEnvironment::OtherProgramEnvironment() : entries_(other_program_environment()) {
  pointers_.reserve(entries_.size() + 1);
  // The pointers lead into the strings of entries_, so entries_ must not change after this.
  for (auto& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

std::vector<std::string> library_variable_names() {
  std::lock_guard lock(set_mutex());
  std::vector<std::string> names;
  for (const auto& entry : set_entries()) names.push_back(entry.substr(0, entry.find('=')));
  return names;
}

}  // namespace lorq::platform
