#pragma once
// For `lorq-dev invoke --record-requests FILE`: a manager link that appends every request
// line the desktop sends to FILE, as sent but with the value of `params.api_key` replaced,
// so a test can check what the commands ask of the manager without the key reaching disk.

#include <filesystem>
#include <memory>

#include <lorq/desktop/manager_link.hpp>

namespace lorq_dev {

inline constexpr std::string_view kRecordedKeyText = "<api-key>";

std::unique_ptr<lorq::desktop::ManagerLink> recording_link(std::unique_ptr<lorq::desktop::ManagerLink> inner,
                                                           std::filesystem::path file);

}  // namespace lorq_dev
