#pragma once
// listen-override.json in the desktop data folder: the loopback port the user chose after the
// router was refused access to its own. A change takes effect at the next start-up.
//
// Every function blocks on the file system; nothing is kept between calls and no lock is
// taken (saves and clears happen only after the desktop has begun its exit).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <lorq/contract/command_error.hpp>
#include <lorq/platform/file_ops.hpp>

namespace lorq::manager {

inline constexpr std::string_view kFactoryListenAddr = "127.0.0.1:19099";

struct ListenConfig {
  std::string listen_addr;
  std::string factory_default;
  bool overridden = false;

  bool operator==(const ListenConfig&) const = default;
};

ListenConfig default_listen_config();

// "127.0.0.1:<port>"; port 0 is INVALID_PARAMS "listen port must be between 1 and 65535".
std::expected<std::string, contract::CommandError> override_listen_addr(std::uint16_t port);

// The normalised address, or the bare message "listen override must be 127.0.0.1:<port>"
// or "listen port must be between 1 and 65535". White space around the text is ignored.
std::expected<std::string, std::string> validate_override_listen_addr(std::string_view text);

// The configuration of `data_dir`: the default without a file. Errors are
// LISTEN_OVERRIDE_INVALID ("... is unreadable", "... is corrupt", "... is incompatible").
// The file is never rewritten by a read.
std::expected<ListenConfig, contract::CommandError> read_listen_override(
    const std::filesystem::path& data_dir, platform::FileOps& ops = platform::system_file_ops());

// Saves `addr` (the factory default clears instead). A refused address is INVALID_PARAMS
// with the validation message; file failures are LISTEN_OVERRIDE_INVALID. A file that
// already holds this very record is left untouched.
std::expected<ListenConfig, contract::CommandError> save_listen_override(
    const std::filesystem::path& data_dir, std::string_view addr, platform::FileOps& ops = platform::system_file_ops());

// Removes the file; an absent file is success. Other failures: LISTEN_OVERRIDE_INVALID
// "cannot clear listen override".
std::expected<ListenConfig, contract::CommandError> clear_listen_override(
    const std::filesystem::path& data_dir, platform::FileOps& ops = platform::system_file_ops());

// True when a white-space separated word of `text` is exactly "listen_refusal=access_denied".
bool mentions_access_denied_refusal(std::string_view text);

}  // namespace lorq::manager
