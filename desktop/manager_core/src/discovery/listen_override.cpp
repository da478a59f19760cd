/*
 * Stores a user's choice of loopback port in listen-override.json and reads it back as the listen
 * configuration. Reading and saving share one validator, so a hand-edited file meets the same
 * rules as a new choice. The factory address is never saved as an override: saving it removes the
 * file, and finding it in a file gives the default configuration. An absent file therefore means
 * the factory address, while a damaged one is an error and not a silent fallback.
 */
#include <lorq/manager/listen_override.hpp>

#include <cerrno>

#include <lorq/contract/command_error_code.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/contract/record.hpp>
#include <lorq/platform/private_file.hpp>

#include "discovery/record_file.hpp"

namespace lorq::manager {
// Version 0 is not accepted by read_listen_override, so a record whose version was never filled in
// is refused.
struct OverrideRecord {
  std::uint32_t schema_version = 0;
  std::string listen_addr;
};
}  // namespace lorq::manager

namespace lorq::contract {
template <>
struct Record<manager::OverrideRecord> {
  static constexpr std::string_view kName = "OverrideRecord";
  static constexpr bool kAllowArray = false;
  static constexpr bool kDenyUnknown = false;
  static constexpr auto kFields = std::make_tuple(field("schema_version", &manager::OverrideRecord::schema_version),
                                                  field("listen_addr", &manager::OverrideRecord::listen_addr));
};
}  // namespace lorq::contract

namespace lorq::manager {
namespace {

using contract::CommandError;

constexpr std::string_view kFileName = "listen-override.json";
constexpr std::string_view kHostPrefix = "127.0.0.1:";
constexpr std::string_view kFormatMessage = "listen override must be 127.0.0.1:<port>";
constexpr std::string_view kPortMessage = "listen port must be between 1 and 65535";

CommandError listen_override_invalid(std::string_view message) {
  return contract::new_command_error(contract::CommandErrorCode::kListenOverrideInvalid, message);
}

// Returns a view into the caller's text, which must outlive the result; blank text gives an empty
// view.
std::string_view trim_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

ListenConfig overridden_config(std::string addr) {
  return ListenConfig{
      .listen_addr = std::move(addr), .factory_default = std::string(kFactoryListenAddr), .overridden = true};
}

contract::Json record_json(const std::string& addr) {
  contract::Json record = contract::Json::object();
  record["schema_version"] = 1;
  record["listen_addr"] = addr;
  return record;
}

}  // namespace

ListenConfig default_listen_config() {
  return ListenConfig{.listen_addr = std::string(kFactoryListenAddr),
                      .factory_default = std::string(kFactoryListenAddr),
                      .overridden = false};
}

// Port 0 is the one value of the 16-bit range to refuse, since it asks the system to pick a port
// and names no fixed address.
std::expected<std::string, CommandError> override_listen_addr(std::uint16_t port) {
  if (port == 0) return std::unexpected(contract::new_command_error("INVALID_PARAMS", kPortMessage));
  return std::string(kHostPrefix) + std::to_string(port);
}

std::expected<std::string, std::string> validate_override_listen_addr(std::string_view text) {
  const std::string_view addr = trim_space(text);
  if (addr.size() < kHostPrefix.size() || !addr.starts_with(kHostPrefix)) {
    return std::unexpected(std::string(kFormatMessage));
  }
  const std::string_view port = addr.substr(kHostPrefix.size());
  // Five digits at most keeps the sum below at 99999 or less, so it cannot overflow. A leading
  // zero is refused, which leaves each port a single spelling: "08080" fails, while "0" passes
  // here and fails the range check.
  if (port.empty() || port.size() > 5 || (port.size() > 1 && port.front() == '0')) {
    return std::unexpected(std::string(kPortMessage));
  }
  unsigned value = 0;
  // Signs and inner blanks fail here as well. For "8080" the value grows 8, 80, 808, 8080.
  for (char c : port) {
    if (c < '0' || c > '9') return std::unexpected(std::string(kPortMessage));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::unexpected(std::string(kPortMessage));
  return std::string(kHostPrefix) + std::to_string(value);
}

std::expected<ListenConfig, CommandError> read_listen_override(const std::filesystem::path& data_dir,
                                                               platform::FileOps& ops) {
  auto bytes = read_record_file(data_dir / kFileName, ops);
  if (!bytes) {
    // An oversized file counts as corrupt, as does one that does not decode; unreadable is kept
    // for other read failures.
    return std::unexpected(listen_override_invalid(bytes.error() == RecordReadFailure::kTooLarge
                                                       ? "desktop listen override is corrupt"
                                                       : "desktop listen override is unreadable"));
  }
  if (!*bytes) return default_listen_config();
  auto record = contract::decode_json_text<OverrideRecord>(**bytes);
  if (!record) return std::unexpected(listen_override_invalid("desktop listen override is corrupt"));
  if (record->schema_version != 1)
    return std::unexpected(listen_override_invalid("desktop listen override is incompatible"));
  auto addr = validate_override_listen_addr(record->listen_addr);
  if (!addr) return std::unexpected(listen_override_invalid("desktop listen override is corrupt"));
  // Compared after normalising, so blanks around the factory address in the file do not make it
  // count as an override.
  if (*addr == kFactoryListenAddr) return default_listen_config();
  return overridden_config(std::move(*addr));
}

std::expected<ListenConfig, CommandError> save_listen_override(const std::filesystem::path& data_dir,
                                                               std::string_view addr, platform::FileOps& ops) {
  auto normalised = validate_override_listen_addr(addr);
  // A bad address is the caller's mistake and gets INVALID_PARAMS, whereas the same text found in
  // the file is reported by read_listen_override as a corrupt override.
  if (!normalised) return std::unexpected(contract::new_command_error("INVALID_PARAMS", normalised.error()));
  // Must come before the directory is created and the record written, because clearing needs
  // neither.
  if (*normalised == kFactoryListenAddr) return clear_listen_override(data_dir, ops);
  if (!platform::create_private_dir(data_dir, ops)) {
    return std::unexpected(listen_override_invalid("cannot create listen override directory"));
  }
  const auto path = data_dir / kFileName;
  const contract::Json record = record_json(*normalised);
  // The same record again leaves the file (and its time stamps) alone.
  if (auto existing = read_record_file(path, ops); existing && *existing && **existing == contract::to_pretty(record)) {
    return overridden_config(std::move(*normalised));
  }
  if (!write_record_file(path, "listen-override", record, ops)) {
    return std::unexpected(listen_override_invalid("cannot persist listen override"));
  }
  return overridden_config(std::move(*normalised));
}

std::expected<ListenConfig, CommandError> clear_listen_override(const std::filesystem::path& data_dir,
                                                                platform::FileOps& ops) {
  auto removed = ops.unlink(data_dir / kFileName);
  // A missing file is the wanted end state, so clearing twice succeeds; other failures are
  // reported because the override would still apply at the next read.
  if (!removed && !removed.error().is_not_found())
    return std::unexpected(listen_override_invalid("cannot clear listen override"));
  return default_listen_config();
}

// Splits the text at blanks and looks for one whole word equal to the marker. "x
// listen_refusal=access_denied y" matches, but "listen_refusal=access_denied," does not, because
// the comma belongs to the word.
bool mentions_access_denied_refusal(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  std::size_t at = 0;
  while (at < text.size()) {
    const auto begin = text.find_first_not_of(kSpace, at);
    if (begin == std::string_view::npos) break;
    auto end = text.find_first_of(kSpace, begin);
    // The last word has no blank after it and runs to the end of the text.
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(begin, end - begin) == "listen_refusal=access_denied") return true;
    // Continues at the blank after the word, so at grows on each pass and the loop ends.
    at = end;
  }
  return false;
}

}  // namespace lorq::manager
