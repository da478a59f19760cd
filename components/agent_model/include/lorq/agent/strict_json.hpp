#pragma once
// The strict JSON value: what the manager trusts of a JSON text. Decoding goes through the
// contract library's reader with fixed limits and reports one finding, a JSON Pointer and a
// rule word, instead of a message.
//
// Limits of decoding (values built in code are not held to them): strings of at most 16384
// decoded bytes, arrays of at most 1024 elements, 127 levels of nesting (the outermost value
// counting as one), no byte-order mark, only space, tab, line feed and carriage return
// around the value, numbers finite as doubles.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <lorq/contract/json.hpp>

namespace lorq::agent {

// Rule words of the decoder and the canonical writer.
inline constexpr std::string_view kRuleJson = "json";
inline constexpr std::string_view kRuleTrailingJson = "trailing_json";
inline constexpr std::string_view kRuleArraySize = "array_size";
inline constexpr std::string_view kRuleStringSize = "string_size";
inline constexpr std::string_view kRuleNumber = "number";
inline constexpr std::string_view kRuleDuplicateKey = "duplicate_key";
inline constexpr std::string_view kRuleDepth = "depth";

inline constexpr std::size_t kStrictStringBytes = 16384;
inline constexpr std::size_t kStrictArrayItems = 1024;
inline constexpr std::size_t kStrictDepth = 127;

// One fault: `path` is a JSON Pointer ("" is the whole document), `rule` a lower-case word.
struct JsonFinding {
  std::string path;
  std::string rule;

  bool operator==(const JsonFinding&) const = default;
};

JsonFinding json_finding(std::string path, std::string_view rule);

struct StrictJsonValue {
  enum class Kind : std::uint8_t { kNull, kBool, kString, kNumber, kArray, kObject };
  using Member = std::pair<std::string, StrictJsonValue>;

  Kind kind = Kind::kNull;
  bool boolean = false;
  // A string's UTF-8 text, or a number's literal text exactly as written ("1.50", "-0").
  std::string text;
  std::vector<StrictJsonValue> items;
  // Unique names. Their order carries no meaning; only the canonical writer orders them.
  std::vector<Member> members;

  StrictJsonValue();
  StrictJsonValue(const StrictJsonValue&);
  StrictJsonValue(StrictJsonValue&&) noexcept;
  StrictJsonValue& operator=(const StrictJsonValue&);
  StrictJsonValue& operator=(StrictJsonValue&&) noexcept;
  ~StrictJsonValue();

  static StrictJsonValue null();
  static StrictJsonValue boolean_value(bool value);
  static StrictJsonValue string(std::string value);
  // `literal` is kept as given; the canonical writer refuses one that is no finite number.
  static StrictJsonValue number(std::string literal);
  static StrictJsonValue array(std::vector<StrictJsonValue> items = {});
  static StrictJsonValue object();

  [[nodiscard]] bool is_null() const { return kind == Kind::kNull; }
  [[nodiscard]] bool is_bool() const { return kind == Kind::kBool; }
  [[nodiscard]] bool is_string() const { return kind == Kind::kString; }
  [[nodiscard]] bool is_number() const { return kind == Kind::kNumber; }
  [[nodiscard]] bool is_array() const { return kind == Kind::kArray; }
  [[nodiscard]] bool is_object() const { return kind == Kind::kObject; }

  // The member named `name` of an object, or null.
  [[nodiscard]] const StrictJsonValue* find(std::string_view name) const;
  [[nodiscard]] StrictJsonValue* find(std::string_view name);
  // Sets a member of an object, replacing one of the same name.
  void set(std::string name, StrictJsonValue value);
};

// Decodes one JSON text, or gives the first fault.
std::expected<StrictJsonValue, JsonFinding> decode_json_value(std::string_view bytes);

using lorq::contract::json_pointer_append;

// Same kind and content; numbers compare by literal text (1 and 1.0 differ), objects by
// their members whatever their order.
bool strict_json_value_eq(const StrictJsonValue& a, const StrictJsonValue& b);

// The value as a Json: numbers become JSON numbers (their literal text is lost).
contract::Json strict_value_to_json(const StrictJsonValue& value);
// A Json value as a strict value; numbers keep the text Json writes for them.
StrictJsonValue strict_value_from_json(const contract::Json& value);

}  // namespace lorq::agent
