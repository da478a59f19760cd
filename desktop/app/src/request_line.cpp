/*
 * Builds one request line for the manager directly in a secure buffer. Without a key the sorted
 * params are written as a whole; with one, the object is written member by member so that the key
 * can be merged in at its sorted place. Any failure gives the same empty error and no partial
 * line.
 */
#include "request_line.hpp"

#include <string>

namespace lorq::desktop {

namespace {

constexpr std::size_t kInitialLineCapacity = 128;

// A JSON string literal of secret bytes, escaped without any intermediate copy.
void append_secret_string(contract::SecureBuffer& out, std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(byte);
    } else if (byte < 0x20) {
      const char escape[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0x0F]};
      out.append(escape, sizeof escape);
    } else {
      // Bytes from 0x80 up are copied unchanged, without the UTF-8 replacement that ordinary
      // values get.
      out.push_back(byte);
    }
  }
  out.push_back('"');
}

}  // namespace

std::expected<contract::SecureBuffer, RequestLineError> write_request_line(std::string_view id, std::string_view method,
                                                                           const contract::Json& params,
                                                                           const contract::SecureBuffer* api_key) {
  if (api_key != nullptr && !params.is_object()) return std::unexpected(RequestLineError{});
  contract::SecureBuffer line;
  line.reserve(kInitialLineCapacity);
  try {
    bool written = true;
    const auto write_value = [&](const contract::Json& value) {
      // The append stands left of the && so that it runs even after an earlier failure; one false
      // result sticks until the check at the end.
      written = contract::append_compact_json(line, value, contract::InvalidUtf8::kReplace) && written;
    };

    line.append("{\"id\":");
    line.append(contract::quote_json_string(id));
    line.append(",\"method\":");
    line.append(contract::quote_json_string(method));
    line.append(",\"params\":");
    const contract::Json sorted = contract::sorted_copy(params);
    if (api_key == nullptr) {
      write_value(sorted);
    } else {
      constexpr std::string_view kKeyName = "api_key";
      bool key_written = false;
      bool first = true;
      const auto separator = [&] {
        if (!first) line.push_back(',');
        first = false;
      };
      const auto write_key = [&] {
        separator();
        line.append("\"api_key\":");
        append_secret_string(line, api_key->view());
        key_written = true;
      };
      line.push_back('{');
      for (const auto& [name, value] : sorted.items()) {
        if (name == kKeyName) continue;
        // The key goes in before the first name that sorts after it: {"a":1,"z":2} becomes a,
        // api_key, z.
        if (!key_written && std::string_view(name) > kKeyName) write_key();
        separator();
        line.append(contract::quote_json_string(name));
        line.push_back(':');
        write_value(value);
      }
      // Reached with the key still unwritten when params is empty or every other name sorts before
      // it.
      if (!key_written) write_key();
      line.push_back('}');
    }
    line.append("}\n");
    if (!written) return std::unexpected(RequestLineError{});
  } catch (...) {
    return std::unexpected(RequestLineError{});
  }
  return line;
}

}  // namespace lorq::desktop
