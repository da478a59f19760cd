#include "model_config_files.hpp"

#include <lorq/agent/desktop_model_check.hpp>
#include <lorq/agent/model_config_validation.hpp>
#include <lorq/contract/codec.hpp>
#include <lorq/contract/command_error_code.hpp>
#include <lorq/platform/file_failure.hpp>
#include <lorq/platform/private_file.hpp>

namespace lorq::desktop {

using contract::CommandErrorCode;
using contract::new_command_error;
using platform::FileAccess;
using platform::PrivateFileErrorCode;
using platform::with_file_failure;

Typed<void> write_model_config_file(const std::filesystem::path& destination, std::string_view content,
                                    platform::FileOps& ops) {
  platform::WriteOptions options;
  options.temp_prefix = ".model-config-";
  options.mode = 0644;
  auto written = platform::write_private_file(destination, content, options, ops);
  // A folder removed and made again during the write takes the file now.
  const auto again = written ? std::nullopt : platform::folder_to_write_again(written.error().io, destination, ops);
  if (again) written = platform::write_private_file(destination, content, options, ops);
  if (written) return {};
  return std::unexpected(
      with_file_failure(new_command_error(CommandErrorCode::kExportFailed, "cannot write the exported file"),
                        destination, platform::file_write_failure_rule(written.error().io, destination, ops, again)));
}

Typed<std::string> read_model_config_file(const std::filesystem::path& source, platform::FileOps& ops) {
  auto read = platform::read_checked_file(
      source, platform::ReadOptions{agent::kMaxModelConfigBytes, platform::FileOwnership::kAny}, ops);
  if (!read && read.error().code == PrivateFileErrorCode::kTooLarge) {
    // What the import says of a text past the limit.
    return std::unexpected(contract::model_config_invalid_error("/", "max_size"));
  }
  if (!read && read.error().code == PrivateFileErrorCode::kWrongType) {
    // The reader refuses a link unopened; a second look tells it from a FIFO or a folder.
    auto seen = ops.lstat(source);
    const bool link = seen && seen->type == platform::FileType::kSymlink;
    return std::unexpected(with_file_failure(
        new_command_error(CommandErrorCode::kInvalidPath,
                          link ? "the chosen file is a link" : "the chosen file is not a regular file"),
        source, link ? "file_link" : "file_not_regular"));
  }
  if (!read || !read->has_value()) {
    const std::string_view rule =
        read ? "file_missing" : platform::file_failure_rule(read.error().io, FileAccess::kRead);
    return std::unexpected(with_file_failure(
        new_command_error(CommandErrorCode::kOpenFailed, "cannot read the chosen file"), source, rule));
  }
  // The page's text is UTF-8; other bytes would reach it changed.
  std::string content((*read)->view());
  if (!contract::is_valid_utf8(content)) return std::unexpected(agent::desktop::model_config_encoding_error());
  return content;
}

}  // namespace lorq::desktop
