/*
 * Writes JSON into a SecureBuffer and overwrites the text held in JSON trees once it is no longer
 * needed. SecureOutput lets the library's serializer append to the buffer directly, without first
 * building a std::string.
 */
#include "secure_json.hpp"

#include <memory>

namespace lorq::identity::detail {
namespace {

class SecureOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit SecureOutput(contract::SecureBuffer& out) : out_(out) {}
  void write_character(char c) override { out_.push_back(static_cast<std::uint8_t>(c)); }
  void write_characters(const char* s, std::size_t length) override { out_.append(s, length); }

 private:
  contract::SecureBuffer& out_;
};

}  // namespace

bool append_compact(const contract::Json& value, contract::SecureBuffer& out) {
  try {
    // The strict handler throws on invalid UTF-8. The catch then empties the whole buffer,
    // including what it held before the call, so no partial output remains.
    nlohmann::detail::serializer<contract::Json> writer(std::make_shared<SecureOutput>(out), ' ',
                                                        nlohmann::detail::error_handler_t::strict);
    writer.dump(value, false, false, 0);
    return true;
  } catch (const std::exception&) {
    out.clear();
    return false;
  }
}

void wipe_json(contract::Json& value) {
  if (value.is_string()) {
    contract::secure_wipe(value.get_ref<std::string&>());
  } else if (value.is_array()) {
    for (auto& item : value) wipe_json(item);
  } else if (value.is_object()) {
    for (auto& [name, member] : value.items()) wipe_json(member);
  }
  // Comes last, since dropping the value first would free its strings without overwriting them.
  value = nullptr;
}

void wipe_node(contract::JsonNode& node) {
  contract::secure_wipe(node.text);
  for (auto& item : node.items) wipe_node(item);
  for (auto& member : node.members) wipe_node(member.second);
}

}  // namespace lorq::identity::detail
