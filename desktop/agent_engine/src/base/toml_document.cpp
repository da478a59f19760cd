#include "base/toml_document.hpp"

#include <exception>
#include <sstream>

#include <lorq/contract/codec.hpp>

namespace lorq::agent_engine {

std::optional<TomlTable> parse_toml_document(std::string_view bytes) {
  if (bytes.size() > kMaxTomlInputBytes) return std::nullopt;
  // The reader does not look inside comments, where a stray byte would survive a rewrite.
  if (!contract::is_valid_utf8(bytes)) return std::nullopt;
  try {
    return toml::parse(bytes);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::expected<std::string, std::string> serialize_toml_document(const TomlTable& table) {
  std::string text;
  try {
    std::ostringstream out;
    out << toml::toml_formatter(table);
    text = std::move(out).str();
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  if (text.size() > kMaxTomlOutputBytes) return std::unexpected(std::string(kTomlOutputTooLarge));
  return text;
}

std::vector<std::string> collect_table_keys(const TomlTable& table) {
  std::vector<std::string> keys;
  keys.reserve(table.size());
  for (const auto& [key, value] : table) keys.emplace_back(key.str());
  return keys;
}

}  // namespace lorq::agent_engine
