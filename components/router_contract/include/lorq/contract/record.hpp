#pragma once
// The record codec: a record declares its fields once and gets its reader and writer.
//
// Declaring a record:
//
//   struct Point { std::uint32_t x = 0; std::optional<std::string> label; };
//   template <> struct lorq::contract::Record<Point> {
//     static constexpr std::string_view kName = "Point";
//     static constexpr auto kFields = std::make_tuple(
//         field("x", &Point::x),
//         field("label", &Point::label, FieldMode::kOptional));
//     // optional: static constexpr bool kAllowArray = false;   (default true)
//     // optional: static constexpr bool kDenyUnknown = false;  (default true)
//   };
//
// Reading follows one set of rules, with the messages the system speaks:
//   - an object gives the fields by name, an array (where allowed) by position, every
//     position present except defaulted fields at its end (kDefaulted, kOmitDefaulted);
//     anything else is "invalid type: {found}, expected struct Point";
//   - "unknown field `k`, expected one of `x`, `label`" for an undeclared name;
//   - "duplicate field `x`" for a repeated name (only JSON text can carry one);
//   - "missing field `x`" for the first absent required field in declaration order;
//   - "invalid length 1, expected struct Point with 2 elements" for an array of the wrong
//     length; a long one read from a value is "invalid length 3, expected fewer elements
//     in array" instead;
//   - a value is described as "unit value", "boolean `true`", "integer `5`",
//     "floating point `1.5`", "string \"x\"", "sequence" or "map".
// From a Json value the members are visited in ascending byte order of their names; from
// JSON text in document order, and every message then ends " at line L column C".
//
// Writing gives an object with the fields in declaration order. An unset optional field
// is written as null (FieldMode::kOptional) or left out (FieldMode::kOmitUnset).

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <lorq/contract/json.hpp>

namespace lorq::contract {

struct DecodeError {
  std::string message;
  // True when the text was no JSON at all (or broke the reader's limits).
  bool syntax = false;
  // Where reading JSON text stopped, as the message's " at line L column C" says it (the
  // column 0 before any byte); line 0 when the value was not read from text.
  std::size_t line = 0;
  std::size_t column = 0;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

enum class FieldMode : std::uint8_t {
  kRequired,   // must be present and not null
  kOptional,   // std::optional member: absent or null is unset; unset is written as null
  kOmitUnset,  // as kOptional, but unset is left out when writing
  kDefaulted,  // absent keeps the member's default value; always written
  // As kOmitUnset, and like kDefaulted it may be left off at the end of the array form.
  kOmitDefaulted,
};

// Fields that may be missing at the end of the array form; they keep their default.
constexpr bool trailing_default(FieldMode mode) {
  return mode == FieldMode::kDefaulted || mode == FieldMode::kOmitDefaulted;
}

template <class C, class M>
struct FieldSpec {
  std::string_view name;
  M C::*member;
  FieldMode mode;
};

template <class C, class M>
constexpr FieldSpec<C, M> field(std::string_view name, M C::*member, FieldMode mode = FieldMode::kRequired) {
  return FieldSpec<C, M>{name, member, mode};
}

// Specialise for every record type (see above).
template <class T>
struct Record;

// Specialise for every string-valued enumeration:
//   template <> struct EnumNames<Agent> {
//     static constexpr std::string_view kName = "Agent";
//     static constexpr std::array kValues = {std::pair{Agent::kClaude, std::string_view{"claude"}}, ...};
//   };
template <class E>
struct EnumNames;

template <class T>
concept RecordType = requires {
  Record<T>::kName;
  Record<T>::kFields;
};

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  EnumNames<E>::kValues;
};

namespace codec {

// Where a node came from: with text, messages carry positions and repeated names count.
struct Source {
  std::string_view text;
  bool from_text = false;
};

// "integer `5`", "string \"x\"", "unit value", ...
std::string describe_found(const JsonNode& node);
// Rust's debug form of a string: quoted, with \" \\ \n \r \t \0 and \u{..} escapes.
std::string debug_string(std::string_view text);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(const std::vector<std::string_view>& names);
// The message with " at line L column C" of byte offset `offset` when read from text.
DecodeError error_at(const Source& source, std::size_t offset, std::string message);
// The offset where a type fault of `node` is reported: after a scalar, before a container.
std::size_t found_offset(const JsonNode& node);
DecodeError invalid_type(const Source& source, const JsonNode& node, std::string_view expected);
DecodeError invalid_value(const Source& source, const JsonNode& node, std::string_view expected);

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1)
      return "i8";
    else if constexpr (sizeof(I) == 2)
      return "i16";
    else if constexpr (sizeof(I) == 4)
      return "i32";
    else
      return "i64";
  } else {
    if constexpr (sizeof(I) == 1)
      return "u8";
    else if constexpr (sizeof(I) == 2)
      return "u16";
    else if constexpr (sizeof(I) == 4)
      return "u32";
    else
      return "u64";
  }
}

}  // namespace codec

template <class T, class Enable = void>
struct JsonCodec;

template <>
struct JsonCodec<bool> {
  static Decoded<bool> decode(const JsonNode& node, const codec::Source& source) {
    if (node.type != JsonNode::Type::kBoolean) return std::unexpected(codec::invalid_type(source, node, "a boolean"));
    return node.boolean;
  }
  static Json encode(bool value) { return value; }
};

template <>
struct JsonCodec<std::string> {
  static Decoded<std::string> decode(const JsonNode& node, const codec::Source& source) {
    if (node.type != JsonNode::Type::kString) return std::unexpected(codec::invalid_type(source, node, "a string"));
    return node.text;
  }
  static Json encode(const std::string& value) { return value; }
};

template <std::integral I>
requires(!std::same_as<I, bool> && !std::same_as<I, char>) struct JsonCodec<I> {
  static Decoded<I> decode(const JsonNode& node, const codec::Source& source) {
    constexpr std::string_view name = codec::integer_name<I>();
    if (node.type == JsonNode::Type::kUnsigned) {
      if (node.unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        return std::unexpected(codec::invalid_value(source, node, name));
      }
      return static_cast<I>(node.unsigned_integer);
    }
    if (node.type == JsonNode::Type::kInteger) {
      if constexpr (std::is_unsigned_v<I>) {
        if (node.integer < 0) return std::unexpected(codec::invalid_value(source, node, name));
        if (static_cast<std::uint64_t>(node.integer) > std::numeric_limits<I>::max()) {
          return std::unexpected(codec::invalid_value(source, node, name));
        }
      } else {
        if (node.integer < std::numeric_limits<I>::min() || node.integer > std::numeric_limits<I>::max()) {
          return std::unexpected(codec::invalid_value(source, node, name));
        }
      }
      return static_cast<I>(node.integer);
    }
    return std::unexpected(codec::invalid_type(source, node, name));
  }
  static Json encode(I value) { return value; }
};

template <>
struct JsonCodec<double> {
  static Decoded<double> decode(const JsonNode& node, const codec::Source& source) {
    switch (node.type) {
      case JsonNode::Type::kFloat:
        return node.floating;
      case JsonNode::Type::kInteger:
        return static_cast<double>(node.integer);
      case JsonNode::Type::kUnsigned:
        return static_cast<double>(node.unsigned_integer);
      default:
        return std::unexpected(codec::invalid_type(source, node, "f64"));
    }
  }
  static Json encode(double value) { return value; }
};

// A free value: any JSON is accepted and kept as it is.
template <>
struct JsonCodec<Json> {
  static Decoded<Json> decode(const JsonNode& node, const codec::Source& /*source*/) { return json_from_node(node); }
  static Json encode(const Json& value) { return value; }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  static Decoded<std::optional<T>> decode(const JsonNode& node, const codec::Source& source) {
    if (node.type == JsonNode::Type::kNull) return std::optional<T>{};
    auto inner = JsonCodec<T>::decode(node, source);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>{std::move(*inner)};
  }
  static Json encode(const std::optional<T>& value) {
    if (!value.has_value()) return nullptr;
    return JsonCodec<T>::encode(*value);
  }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static Decoded<std::vector<T>> decode(const JsonNode& node, const codec::Source& source) {
    if (node.type != JsonNode::Type::kArray) return std::unexpected(codec::invalid_type(source, node, "a sequence"));
    if (node.packed) {
      // Every element is a byte already; only a narrower element type needs the long road.
      if constexpr (std::same_as<T, std::uint8_t>) return node.bytes;
      return decode(unpacked(node), source);
    }
    std::vector<T> out;
    out.reserve(node.items.size());
    for (const auto& item : node.items) {
      auto value = JsonCodec<T>::decode(item, source);
      if (!value) return std::unexpected(std::move(value.error()));
      out.push_back(std::move(*value));
    }
    return out;
  }
  // The array-of-bytes reader's result moves into the record instead of being copied.
  static Decoded<std::vector<T>> take(JsonNode& node, const codec::Source& source) {
    if constexpr (std::same_as<T, std::uint8_t>) {
      if (node.type == JsonNode::Type::kArray && node.packed) return std::move(node.bytes);
    }
    return decode(node, source);
  }
  static Json encode(const std::vector<T>& values) {
    Json out = Json::array();
    for (const auto& value : values) out.push_back(JsonCodec<T>::encode(value));
    return out;
  }
};

// A map with free names; a name repeated in JSON text keeps its later value.
template <class T>
struct JsonCodec<std::map<std::string, T>> {
  static Decoded<std::map<std::string, T>> decode(const JsonNode& node, const codec::Source& source) {
    if (node.type != JsonNode::Type::kObject) return std::unexpected(codec::invalid_type(source, node, "a map"));
    std::map<std::string, T> out;
    for (const auto& [name, member] : node.members) {
      auto value = JsonCodec<T>::decode(member, source);
      if (!value) return std::unexpected(std::move(value.error()));
      out.insert_or_assign(name, std::move(*value));
    }
    return out;
  }
  static Json encode(const std::map<std::string, T>& values) {
    Json out = Json::object();
    for (const auto& [name, value] : values) out[name] = JsonCodec<T>::encode(value);
    return out;
  }
};

template <NamedEnum E>
struct JsonCodec<E> {
  static std::vector<std::string_view> names() {
    std::vector<std::string_view> out;
    for (const auto& entry : EnumNames<E>::kValues) out.push_back(entry.second);
    return out;
  }
  static Decoded<E> decode(const JsonNode& node, const codec::Source& source) {
    if (node.type != JsonNode::Type::kString) {
      if (source.from_text) return std::unexpected(codec::error_at(source, node.begin + 1, "expected value"));
      return std::unexpected(codec::invalid_type(source, node, "string or map"));
    }
    for (const auto& [value, name] : EnumNames<E>::kValues) {
      if (node.text == name) return value;
    }
    return std::unexpected(
        codec::error_at(source, node.end, "unknown variant `" + node.text + "`, expected " + codec::one_of(names())));
  }
  static Json encode(E value) {
    for (const auto& [candidate, name] : EnumNames<E>::kValues) {
      if (candidate == value) return std::string(name);
    }
    return nullptr;
  }
};

// The name of an enumeration value, or "" for a value without one.
template <NamedEnum E>
std::string_view enum_name(E value) {
  for (const auto& [candidate, name] : EnumNames<E>::kValues) {
    if (candidate == value) return name;
  }
  return {};
}

// The enumeration value of a name.
template <NamedEnum E>
std::optional<E> enum_from_name(std::string_view text) {
  for (const auto& [candidate, name] : EnumNames<E>::kValues) {
    if (name == text) return candidate;
  }
  return std::nullopt;
}

namespace codec {

template <class T>
constexpr bool allow_array() {
  if constexpr (requires { Record<T>::kAllowArray; }) {
    return Record<T>::kAllowArray;
  } else {
    return true;
  }
}

template <class T>
constexpr bool deny_unknown() {
  if constexpr (requires { Record<T>::kDenyUnknown; }) {
    return Record<T>::kDenyUnknown;
  } else {
    return true;
  }
}

template <class T>
std::string expecting() {
  return "struct " + std::string(Record<T>::kName);
}

template <class T>
std::vector<std::string_view> field_names() {
  std::vector<std::string_view> out;
  std::apply([&](const auto&... spec) { (out.push_back(spec.name), ...); }, Record<T>::kFields);
  return out;
}

template <class T>
std::vector<FieldMode> field_modes() {
  std::vector<FieldMode> out;
  std::apply([&](const auto&... spec) { (out.push_back(spec.mode), ...); }, Record<T>::kFields);
  return out;
}

// Runs `fn(spec)` on field `index`; answers what `fn` answers.
template <class T, class Fn, std::size_t... I>
std::optional<DecodeError> visit_field(std::size_t index, Fn&& fn, std::index_sequence<I...> /*seq*/) {
  std::optional<DecodeError> result;
  ((I == index ? (void)(result = fn(std::get<I>(Record<T>::kFields))) : (void)0), ...);
  return result;
}

// From a mutable node a codec with `take` may move the value out of it.
template <class T, class Spec, class Node>
std::optional<DecodeError> decode_field(T& out, const Spec& spec, Node& value, const Source& source) {
  using Member = std::remove_cvref_t<decltype(out.*(spec.member))>;
  auto decoded = [&] {
    if constexpr (!std::is_const_v<Node> && requires { JsonCodec<Member>::take(value, source); }) {
      return JsonCodec<Member>::take(value, source);
    } else {
      return JsonCodec<Member>::decode(value, source);
    }
  }();
  if (!decoded) return std::move(decoded.error());
  out.*(spec.member) = std::move(*decoded);
  return std::nullopt;
}

template <class T, class Node>
Decoded<T> decode_record(Node& node, const Source& source) {
  static_assert(std::same_as<std::remove_const_t<Node>, JsonNode>);
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::kFields)>>;
  using Seq = std::make_index_sequence<count>;
  T out{};
  if (node.type == JsonNode::Type::kObject) {
    std::array<bool, count> seen{};
    const auto names = field_names<T>();
    for (std::size_t m = 0; m < node.members.size(); ++m) {
      auto& [name, value] = node.members[m];
      std::size_t key_end = m < node.key_ends.size() ? node.key_ends[m] : 0;
      std::size_t index = count;
      for (std::size_t f = 0; f < count; ++f) {
        if (names[f] == name) {
          index = f;
          break;
        }
      }
      if (index == count) {
        if (deny_unknown<T>()) {
          return std::unexpected(error_at(source, key_end, "unknown field `" + name + "`, expected " + one_of(names)));
        }
        continue;
      }
      if (seen[index]) {
        return std::unexpected(error_at(source, key_end, "duplicate field `" + name + "`"));
      }
      seen[index] = true;
      auto failure = visit_field<T>(
          index, [&](const auto& spec) { return decode_field(out, spec, value, source); }, Seq{});
      if (failure) return std::unexpected(std::move(*failure));
    }
    std::optional<DecodeError> missing;
    std::apply(
        [&](const auto&... spec) {
          std::size_t f = 0;
          ((missing || seen[f] || spec.mode != FieldMode::kRequired
                ? (void)0
                : (void)(missing = error_at(source, node.end, "missing field `" + std::string(spec.name) + "`")),
            ++f),
           ...);
        },
        Record<T>::kFields);
    if (missing) return std::unexpected(std::move(*missing));
    return out;
  }
  if (node.type == JsonNode::Type::kArray && allow_array<T>()) {
    if (node.packed) {
      const JsonNode items = unpacked(node);
      return decode_record<T>(items, source);
    }
    const std::size_t given = node.items.size();
    const auto wrong_length = [&] {
      std::string fields = count == 1 ? "1 element" : std::to_string(count) + " elements";
      return std::unexpected(
          error_at(source, node.end,
                   "invalid length " + std::to_string(given) + ", expected " + expecting<T>() + " with " + fields));
    };
    const auto modes = field_modes<T>();
    for (std::size_t f = 0; f < count; ++f) {
      if (f >= given && trailing_default(modes[f])) continue;
      if (f >= given) return wrong_length();
      auto failure = visit_field<T>(
          f, [&](const auto& spec) { return decode_field(out, spec, node.items[f], source); }, Seq{});
      if (failure) return std::unexpected(std::move(*failure));
    }
    if (given > count) {
      if (source.from_text) return wrong_length();
      return std::unexpected(
          DecodeError{"invalid length " + std::to_string(given) + ", expected fewer elements in array", false, 0, 0});
    }
    return out;
  }
  return std::unexpected(invalid_type(source, node, expecting<T>()));
}

template <class T>
Json encode_record(const T& value) {
  Json out = Json::object();
  std::apply(
      [&](const auto&... spec) {
        (
            [&] {
              const auto& member = value.*(spec.member);
              using Member = std::remove_cvref_t<decltype(member)>;
              if constexpr (requires { member.has_value(); }) {
                if ((spec.mode == FieldMode::kOmitUnset || spec.mode == FieldMode::kOmitDefaulted) &&
                    !member.has_value()) {
                  return;
                }
              }
              out[std::string(spec.name)] = JsonCodec<Member>::encode(member);
            }(),
            ...);
      },
      Record<T>::kFields);
  return out;
}

}  // namespace codec

template <RecordType T>
struct JsonCodec<T> {
  static Decoded<T> decode(const JsonNode& node, const codec::Source& source) {
    return codec::decode_record<T>(node, source);
  }
  static Json encode(const T& value) { return codec::encode_record(value); }
};

// Reads a T from a Json value (members visited in ascending name order).
template <class T>
Decoded<T> decode_json(const Json& value) {
  return JsonCodec<T>::decode(node_from_json(value, true), codec::Source{});
}

// Reads a record T from a node read from text exactly as `decode_json` reads the node's Json
// value (see normalize_as_value), without making that value: byte arrays the reader packed
// move into the record.
template <RecordType T>
Decoded<T> decode_json_node(JsonNode node) {
  normalize_as_value(node);
  return codec::decode_record<T>(node, codec::Source{});
}

// Reads a T from JSON text: strict JSON (no byte-order mark, only white space after the
// value, at most `max_depth` levels), messages with line and column.
template <class T>
Decoded<T> decode_json_text(std::string_view text, std::size_t max_depth = 127) {
  JsonReadOptions options;
  options.refuse_duplicate_keys = false;
  options.max_depth = max_depth;
  auto node = read_json_node(text, options);
  if (!node) return std::unexpected(DecodeError{node.error().describe(), true, node.error().line, node.error().column});
  return JsonCodec<T>::decode(*node, codec::Source{text, true});
}

template <class T>
Json encode_json(const T& value) {
  return JsonCodec<T>::encode(value);
}

}  // namespace lorq::contract
