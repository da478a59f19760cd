#pragma once
// The files of a model configuration's export and import, where the user's dialog chose:
// the exported text written whole, and the chosen file read for the page. A failed file
// call names the file and why in the error's details (platform/file_failure.hpp), so the
// page can say it in the user's words. Internal to the desktop library; both block.

#include <filesystem>
#include <string>
#include <string_view>

#include <lorq/platform/file_ops.hpp>

#include "command_support.hpp"

namespace lorq::desktop {

// Replaces `destination` whole with `content` (0644, through a temporary file beside it).
// EXPORT_FAILED "cannot write the exported file" with the destination's {path, rule}.
Typed<void> write_model_config_file(const std::filesystem::path& destination, std::string_view content,
                                    platform::FileOps& ops = platform::system_file_ops());

// The text of `source` when it is a regular file (no link, folder or FIFO; no open can
// block) of UTF-8 text up to the model configuration's limit:
//   a link, or anything but a regular file   INVALID_PATH "the chosen file is a link" or
//                                            "... is not a regular file", with {path, rule}
//   a file that is gone or cannot be read    OPEN_FAILED "cannot read the chosen file",
//                                            with {path, rule}
//   past the limit, not UTF-8                MODEL_CONFIG_INVALID ("/", max_size), ("/", encoding)
Typed<std::string> read_model_config_file(const std::filesystem::path& source,
                                          platform::FileOps& ops = platform::system_file_ops());

}  // namespace lorq::desktop
