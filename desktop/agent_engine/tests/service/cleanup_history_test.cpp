// Histories of one Agent's files through the whole service: writes with varied model
// configurations, the user's edits, deletes, remakes, mode changes and re-saves between
// them, and a cleanup at the end. Each is checked against a small model of what a write
// owns. For every member a write sets or removes the model holds what our last write left
// there ("ours", a value or absent) and its origin, the user's value just before the write
// that last took the member from them. A write takes a member that does not hold ours; a
// write that stops owning one hands it back; the cleanup gives every member still ours its
// origin and keeps the others as the user left them. A file's mode follows the same
// history: 0600 while it may hold our key, the user's own mode once it holds none. Some
// histories start from a record of the version before numbers were digested by value
// (earlier_record.hpp); the model is the same for them, members being judged by value.
//
// Members an Agent reads together (Claude Code's token and the address it is sent to,
// opencode's provider key and its baseURL, Codex's key and its login mode, with the other
// credentials of a login) are one unit: the cleanup gives back the pair that was, or, where
// the user changed one, keeps it and takes ours beside it away; a write that takes such a
// unit from the user takes it as it stands. A member of ours taken as it stood, or taken
// away beside the user's partner, is not given back: the cleanup's preview names the backup
// that holds the value it replaced. A secret, an API key or token of anyone's, never ends
// wider than the user last allowed: a file the user made anew or gave a mode since our last
// write keeps the mode it has; any other gets the user's last mode, wider than its own only
// where nothing changed the file since the write that saw that mode (an edit in place may
// hide a chmod before it, a file made anew may get the old one's inode, and a record of the
// previous version kept no identity of the files at all) and each secret it is left with is
// the value the file held at that mode (as our write found it then). A byte-order mark the
// user saved stays; opencode's own "$schema" is nothing of the user's. The backups of the
// versions of a file that held only what our writes wrote (one a write made from no file, and
// each one a later write found just as the write before left it) go with the cleanup, the
// preview listing them; every other backup stays as it is.
// An origin lives only in the backup a write took of the file it found. The user may delete
// or change a file's backups: a member whose origin no backup holds any longer is not
// guessed. A write's hand-back and the cleanup take out what we wrote there and put nothing
// back, and the cleanup's preview names exactly those members, the write's preview each of
// its own.
//
// The random histories come from a printed seed, a fixed one unless LORQ_HISTORY_SEED names
// another: LORQ_HISTORY_SEED and LORQ_HISTORY_COUNT replay one (or run more). A failing
// history prints its steps, and the smallest list of them that still fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <lorq/agent/warnings.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/contract/record.hpp>
#include "base/state_files.hpp"
#include "desktop_claims.hpp"
#include "service/cleanup_operations.hpp"
#include "service/earlier_record.hpp"
#include "service/service.hpp"
#include "service/service_operations.hpp"
#include "service/written_home.hpp"

#include <lorq/test_support/file_test_support.hpp>
#include <lorq/test_support/forwarding_file_ops.hpp>

namespace lorq::agent_engine::cleanup_history {
namespace {

namespace fs = std::filesystem;
using contract::ErrorCode;
using contract::Json;
using lorq::agent::Agent;

constexpr std::string_view kKey = "sk-history-5d1e9a";
constexpr std::string_view kRouterUrl = "http://127.0.0.1:19099";
constexpr std::string_view kApiUrl = "http://127.0.0.1:19099/v1";
constexpr std::string_view kProvider = "lorq-router";
// An address of the user's own on loopback, which looks like a router address.
constexpr std::string_view kUsersLoopbackUrl = "http://127.0.0.1:19111/v1";

// ---- a seeded generator ----

struct Random {
  std::uint64_t state;
  explicit Random(std::uint64_t seed) : state(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  template <class T>
  T pick(const std::vector<T>& items) {
    return items[below(items.size())];
  }
};

// ---- the Agents' files ----

enum class FileId : std::uint8_t { kClaude, kOpencode, kCodexConfig, kCodexAuth };

std::string file_label(FileId file) {
  switch (file) {
    case FileId::kClaude:
      return "settings.json";
    case FileId::kOpencode:
      return "opencode.json";
    case FileId::kCodexConfig:
      return "config.toml";
    case FileId::kCodexAuth:
      return "auth.json";
  }
  return "?";
}

bool is_toml(FileId file) { return file == FileId::kCodexConfig; }
// The files our key goes into; our writes leave them at 0600.
bool holds_key(FileId file) { return file != FileId::kCodexConfig; }

std::vector<FileId> files_of(Agent agent) {
  switch (agent) {
    case Agent::kClaude:
      return {FileId::kClaude};
    case Agent::kOpencode:
      return {FileId::kOpencode};
    case Agent::kCodex:
      return {FileId::kCodexConfig, FileId::kCodexAuth};
  }
  return {};
}

// ---- values as the Agents read them ----

using Value = std::optional<Json>;  // nullopt: the member is absent
using Path = std::vector<std::string>;

std::string number_text(double value) {
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, written.ptr);
}

// A value written out as its Agent reads it: object members by name, JSON numbers by
// value, TOML values with their type (1 and 1.0 differ there), strings by their text.
std::string canonical(const Json& value, bool toml) {
  switch (value.type()) {
    case Json::value_t::object: {
      std::map<std::string, std::string> members;
      for (auto it = value.begin(); it != value.end(); ++it) members[it.key()] = canonical(it.value(), toml);
      std::string out;
      for (const auto& [name, text] : members)
        out += (out.empty() ? "" : ",") + contract::quote_json_string(name) + ":" + text;
      return "{" + out + "}";
    }
    case Json::value_t::array: {
      std::string out;
      for (const auto& item : value) out += (out.empty() ? "" : ",") + canonical(item, toml);
      return "[" + out + "]";
    }
    case Json::value_t::string:
      return contract::quote_json_string(value.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return toml ? "int " + value.dump() : number_text(value.get<double>());
    case Json::value_t::number_float:
      return (toml ? "float " : "") + number_text(value.get<double>());
    default:
      return "null";
  }
}

bool same(const Value& left, const Value& right, bool toml) {
  if (!left || !right) return !left && !right;
  return canonical(*left, toml) == canonical(*right, toml);
}

std::string shown(const Value& value, bool toml) { return value ? canonical(*value, toml) : "absent"; }

Value get_at(const Json& document, const Path& path) {
  const Json* node = &document;
  for (const auto& name : path) {
    if (!node->is_object()) return std::nullopt;
    const auto found = node->find(name);
    if (found == node->end()) return std::nullopt;
    node = &*found;
  }
  return *node;
}

// Sets the member at `path` (absent: removes it), making the objects on the way.
void set_at(Json& document, const Path& path, const Value& value) {
  Json* node = &document;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    if (!value) {
      if (!node->is_object()) return;
      const auto found = node->find(path[i]);
      if (found == node->end()) return;
      node = &*found;
      continue;
    }
    if (!node->is_object()) *node = Json::object();
    node = &(*node)[path[i]];
  }
  if (!value) {
    if (node->is_object()) node->erase(path.back());
    return;
  }
  if (!node->is_object()) *node = Json::object();
  (*node)[path.back()] = *value;
}

// An empty object of the ones our members live in says nothing the Agent reads.
Json normalized(Json document) {
  if (!document.is_object()) return document;
  if (const auto providers = document.find("provider"); providers != document.end() && providers->is_object()) {
    for (auto& entry : *providers) {
      const auto options = entry.is_object() ? entry.find("options") : entry.end();
      if (entry.is_object() && options != entry.end() && options->is_object() && options->empty()) {
        entry.erase(options);
      }
    }
  }
  for (const char* parent : {"env", "provider", "model_providers"}) {
    const auto found = document.find(parent);
    if (found != document.end() && found->is_object() && found->empty()) document.erase(found);
  }
  return document;
}

// Every leaf of a document by its dotted path (an empty object is a leaf), for messages.
void leaves(const Json& value, const std::string& at, bool toml, std::map<std::string, std::string>& out) {
  if (value.is_object() && !value.empty()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      leaves(it.value(), at.empty() ? it.key() : at + "." + it.key(), toml, out);
    }
    return;
  }
  // An empty file says nothing of its own: its members' lines say what differs.
  if (!at.empty()) out[at] = canonical(value, toml);
}

// What differs between the file and the model, one line a path.
std::string differences(const Json& file, const Json& model, bool toml) {
  std::map<std::string, std::string> got;
  std::map<std::string, std::string> want;
  leaves(normalized(file), "", toml, got);
  leaves(normalized(model), "", toml, want);
  std::set<std::string> paths;
  for (const auto& [path, text] : got) paths.insert(path);
  for (const auto& [path, text] : want) paths.insert(path);
  std::string out;
  for (const auto& path : paths) {
    const auto in_file = got.find(path);
    const auto in_model = want.find(path);
    const std::string file_text = in_file == got.end() ? "absent" : in_file->second;
    const std::string model_text = in_model == want.end() ? "absent" : in_model->second;
    if (file_text != model_text) out += "\n      " + path + ": file " + file_text + ", model " + model_text;
  }
  return out;
}

// ---- how users write these files ----

enum class NumberSpelling : std::uint8_t { kPlain, kScript, kExponent };  // 1.0, 1 (JSON.stringify), 1E0

struct JsonStyle {
  bool pretty = true;
  bool reversed = false;  // members in the other order
  NumberSpelling numbers = NumberSpelling::kPlain;
  bool bom = false;  // saved with a byte-order mark before the text
};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string float_text(double value, NumberSpelling spelling) {
  std::string text = number_text(value);
  const bool integral = std::nearbyint(value) == value && std::fabs(value) < 1e15;
  if (spelling == NumberSpelling::kExponent && integral) return std::to_string(static_cast<long long>(value)) + "E0";
  if (spelling == NumberSpelling::kPlain && text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

void put_json(const Json& value, const JsonStyle& style, int depth, std::string& out) {
  const std::string pad = style.pretty ? "\n" + std::string(2 * (depth + 1), ' ') : "";
  const std::string close = style.pretty ? "\n" + std::string(2 * depth, ' ') : "";
  if (value.is_object() || value.is_array()) {
    std::vector<std::pair<std::string, const Json*>> members;
    for (auto it = value.begin(); it != value.end(); ++it) {
      members.emplace_back(value.is_object() ? it.key() : "", &it.value());
    }
    if (style.reversed && value.is_object()) std::reverse(members.begin(), members.end());
    out += value.is_object() ? "{" : "[";
    for (std::size_t i = 0; i < members.size(); ++i) {
      out += (i ? "," : "") + pad;
      if (value.is_object()) out += contract::quote_json_string(members[i].first) + (style.pretty ? ": " : ":");
      put_json(*members[i].second, style, depth + 1, out);
    }
    out += (members.empty() ? "" : close) + (value.is_object() ? "}" : "]");
    return;
  }
  if (value.is_number_float()) {
    out += float_text(value.get<double>(), style.numbers);
    return;
  }
  out += value.dump();
}

std::string json_text(const Json& document, const JsonStyle& style = {}) {
  std::string out(style.bom ? kBom : "");
  put_json(document, style, 0, out);
  return out + "\n";
}

struct TomlStyle {
  // Tables this deep (a root member is 1) and deeper are written inline.
  std::size_t inline_from = 99;
  bool reversed = false;
};

std::string toml_key(std::string_view key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return bare ? std::string(key) : contract::quote_json_string(key);
}

std::string toml_value(const Json& value, const TomlStyle& style) {
  if (value.is_string()) return contract::quote_json_string(value.get_ref<const std::string&>());
  if (value.is_number_float()) return float_text(value.get<double>(), NumberSpelling::kPlain);
  if (value.is_array()) {
    std::string out = "[";
    for (const auto& item : value) out += (out.size() > 1 ? ", " : "") + toml_value(item, style);
    return out + "]";
  }
  if (value.is_object()) {
    std::vector<std::string> parts;
    for (auto it = value.begin(); it != value.end(); ++it) {
      parts.push_back(toml_key(it.key()) + " = " + toml_value(it.value(), style));
    }
    if (style.reversed) std::reverse(parts.begin(), parts.end());
    std::string out = "{";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : " ") + parts[i];
    return out + (parts.empty() ? "}" : " }");
  }
  return value.dump();
}

void put_toml_table(const Json& table, const std::string& at, std::size_t depth, const TomlStyle& style,
                    std::string& out) {
  std::vector<std::pair<std::string, const Json*>> members;
  for (auto it = table.begin(); it != table.end(); ++it) members.emplace_back(it.key(), &it.value());
  if (style.reversed) std::reverse(members.begin(), members.end());
  const auto section = [&](const Json& value) { return value.is_object() && depth + 1 < style.inline_from; };
  for (const auto& [key, value] : members) {
    if (!section(*value)) out += toml_key(key) + " = " + toml_value(*value, style) + "\n";
  }
  for (const auto& [key, value] : members) {
    if (!section(*value)) continue;
    const std::string name = at.empty() ? toml_key(key) : at + "." + toml_key(key);
    out += "\n[" + name + "]\n";
    put_toml_table(*value, name, depth + 1, style, out);
  }
}

std::string toml_text(const Json& document, const TomlStyle& style = {}) {
  std::string out;
  put_toml_table(document, "", 0, style, out);
  return out;
}

std::string document_text(FileId file, const Json& document, bool bom = false) {
  JsonStyle style;
  style.bom = bom;
  return is_toml(file) ? toml_text(document) : json_text(document, style);
}

// ---- reading the files back ----

Json json_of_toml(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    Json out = Json::object();
    for (const auto& [key, value] : *table) out[std::string(key.str())] = json_of_toml(value);
    return out;
  }
  if (const auto* array = node.as_array()) {
    Json out = Json::array();
    for (const auto& item : *array) out.push_back(json_of_toml(item));
    return out;
  }
  if (const auto* text = node.as_string()) return text->get();
  if (const auto* number = node.as_integer()) return number->get();
  if (const auto* number = node.as_floating_point()) return number->get();
  if (const auto* flag = node.as_boolean()) return flag->get();
  return "<date or time>";
}

struct Reading {
  bool exists = false;
  std::optional<Json> document;  // none: it does not read as its Agent's file
  std::string bytes;
  mode_t mode = 0;
};

// The document `bytes` hold as the file's Agent reads them; none when they do not read so.
std::optional<Json> document_of(FileId file, const std::string& bytes) {
  if (is_toml(file)) {
    try {
      return json_of_toml(toml::parse(bytes));
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }
  // As the Agents' readers take a member written twice: the last one; and the text after a
  // byte-order mark.
  contract::JsonReadOptions options;
  options.refuse_duplicate_keys = false;
  std::string_view text = bytes;
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  auto value = contract::read_json(text, options);
  if (value && value->is_object()) return std::move(*value);
  return std::nullopt;
}

Reading read_file(const fs::path& path, FileId file) {
  Reading reading;
  auto bytes = contract::testing::file_text(path);
  if (!bytes || !fs::is_regular_file(fs::symlink_status(path))) return reading;
  reading.exists = true;
  reading.bytes = std::move(*bytes);
  reading.mode = contract::testing::mode_of(path);
  reading.document = document_of(file, reading.bytes);
  return reading;
}

// ---- the members a write owns ----

struct MemberKey {
  FileId file = FileId::kClaude;
  Path path;
  auto operator<=>(const MemberKey&) const = default;
};

// The member's name in a cleanup preview's lists.
std::string preview_name(const MemberKey& key) {
  std::string name = key.file == FileId::kCodexAuth ? "auth." : "";
  for (std::size_t i = 0; i < key.path.size(); ++i) name += (i ? "." : "") + key.path[i];
  return name;
}

// A write's model configuration and what it leaves at each member it owns.
struct WriteConfig {
  std::string text;
  std::map<MemberKey, Value> ours;
};

MemberKey env_member(const std::string& name) { return {FileId::kClaude, {"env", name}}; }

WriteConfig claude_config(Random& random) {
  const std::vector<std::string> models = {"m1", "m2"};
  WriteConfig config;
  auto& ours = config.ours;
  Json section = Json::object();
  const std::string primary = random.pick(models);
  std::optional<std::string> primary_name;
  if (random.chance(30)) primary_name = "Primary " + primary;
  section["primary"] = Json{{"model", primary}};
  if (primary_name) section["primary"]["name"] = *primary_name;
  const auto put = [&](const std::string& name, const std::optional<std::string>& value) {
    ours[env_member(name)] = value ? Value(Json(*value)) : std::nullopt;
  };
  put("ANTHROPIC_BASE_URL", std::string(kRouterUrl));
  put("ANTHROPIC_AUTH_TOKEN", std::string(kKey));
  put("ANTHROPIC_MODEL", primary);
  put("ANTHROPIC_CUSTOM_MODEL_OPTION", primary);
  put("ANTHROPIC_CUSTOM_MODEL_OPTION_NAME", primary_name);
  put("ENABLE_TOOL_SEARCH", "true");
  put("DISABLE_AUTOUPDATER", "1");
  std::vector<std::pair<std::string, std::string>> roles = {{"haiku", "HAIKU"}, {"sonnet", "SONNET"}, {"opus", "OPUS"}};
  if (random.chance(15)) roles.emplace_back("fable", "FABLE");
  for (const auto& [role, word] : roles) {
    std::string model = primary;
    std::optional<std::string> name = primary_name;
    if (random.chance(50)) {
      section[role] = Json{{"inherit_primary", true}};
    } else {
      model = random.pick(models);
      name = random.chance(30) ? std::optional<std::string>("Role " + role) : std::nullopt;
      section[role] = Json{{"model", model}};
      if (name) section[role]["name"] = *name;
    }
    put("ANTHROPIC_DEFAULT_" + word + "_MODEL", model);
    put("ANTHROPIC_DEFAULT_" + word + "_MODEL_NAME", name);
  }
  if (random.chance(20)) {
    section["context_window"] = 200000;
    put("CLAUDE_CODE_MAX_CONTEXT_TOKENS", "200000");
    if (random.chance(50)) {
      section["max_output_tokens"] = 32000;
      put("CLAUDE_CODE_MAX_OUTPUT_TOKENS", "32000");
    }
  }
  Json extra = Json::object();
  for (const std::string name :
       {"ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION", "ANTHROPIC_DEFAULT_HAIKU_MODEL_DESCRIPTION",
        "ANTHROPIC_DEFAULT_SONNET_MODEL_DESCRIPTION", "ANTHROPIC_CUSTOM_MODEL_OPTION_DESCRIPTION"}) {
    if (!random.chance(25)) continue;
    extra[name] = "ours: " + name.substr(18, 8);
    put(name, extra[name].get<std::string>());
  }
  if (!extra.empty()) section["extra"] = extra;
  config.text = contract::to_compact(Json{{"version", 1}, {"claude", section}});
  return config;
}

WriteConfig opencode_config(Random& random) {
  const std::vector<std::string> numbers = {"1.0", "0.5", "1E2", "3", "2.50"};
  WriteConfig config;
  std::vector<std::string> ids = {"m1"};
  if (random.chance(30)) ids.emplace_back("m2");
  Json models = Json::object();
  std::string models_text;
  for (const auto& id : ids) {
    Json model = Json::object();
    std::string model_text;
    if (random.chance(30)) {
      model["name"] = "Model " + id;
      model_text += R"("name":"Model )" + id + "\"";
    } else {
      model["name"] = id;
    }
    if (random.chance(50)) {
      std::string options_text;
      Json options = Json::object();
      for (const char* name : {"temperature", "top_p"}) {
        if (!options.empty() && random.chance(50)) continue;
        const std::string number = random.pick(numbers);
        options[name] = *contract::read_json(number);
        options_text += (options_text.empty() ? "" : ",") + std::string("\"") + name + "\":" + number;
      }
      model["options"] = options;
      model_text += (model_text.empty() ? "" : ",") + std::string(R"("options":{)") + options_text + "}";
    }
    models[id] = model;
    models_text += (models_text.empty() ? "" : ",") + ("\"" + id + "\":{") + model_text + "}";
  }
  const std::string default_model = ids.size() > 1 && random.chance(30) ? ids[1] : ids[0];
  config.text =
      R"({"version":1,"opencode":{"default_model":")" + default_model + R"(","models":{)" + models_text + "}}}";
  config.ours[{FileId::kOpencode, {"model"}}] = Json(std::string(kProvider) + "/" + default_model);
  config.ours[{FileId::kOpencode, {"provider", std::string(kProvider)}}] =
      Json{{"models", models},
           {"name", "VornelithRouter"},
           {"npm", "@ai-sdk/openai-compatible"},
           {"options", {{"apiKey", kKey}, {"baseURL", kApiUrl}}}};
  return config;
}

// Our login in auth.json: our key as an API-key login, every other credential taken out.
void put_login(std::map<MemberKey, Value>& ours) {
  ours[{FileId::kCodexAuth, {"OPENAI_API_KEY"}}] = Json(kKey);
  ours[{FileId::kCodexAuth, {"auth_mode"}}] = Json("apikey");
  for (const char* other : {"tokens", "last_refresh", "agent_identity", "personal_access_token", "bedrock_api_key"}) {
    ours[{FileId::kCodexAuth, {other}}] = std::nullopt;
  }
}

WriteConfig codex_config(Random& random) {
  WriteConfig config;
  auto& ours = config.ours;
  const auto put = [&](const std::string& key, Json value) { ours[{FileId::kCodexConfig, {key}}] = std::move(value); };
  Json section = Json::object();
  const std::string model = random.pick(std::vector<std::string>{"m1", "m2"});
  section["model"] = model;
  put("model_provider", std::string(kProvider));
  put("model", model);
  put("cli_auth_credentials_store", "file");
  ours[{FileId::kCodexConfig, {"model_providers", std::string(kProvider)}}] = Json{
      {"base_url", kApiUrl}, {"name", "VornelithRouter"}, {"requires_openai_auth", true}, {"wire_api", "responses"}};
  if (random.chance(50)) {
    section["reasoning_effort"] = random.pick(std::vector<std::string>{"low", "medium", "xhigh"});
    put("model_reasoning_effort", section["reasoning_effort"]);
  }
  if (random.chance(20)) {
    section["reasoning_summary"] = random.pick(std::vector<std::string>{"auto", "concise"});
    put("model_reasoning_summary", section["reasoning_summary"]);
  }
  if (random.chance(20)) {
    section["verbosity"] = "low";
    put("model_verbosity", "low");
  }
  if (random.chance(20)) {
    section["context_window"] = 200000;
    put("model_context_window", std::int64_t{200000});
    if (random.chance(50)) {
      section["auto_compact_token_limit"] = 150000;
      put("model_auto_compact_token_limit", std::int64_t{150000});
    }
  }
  if (random.chance(15)) {
    section["extra"] = Json{{"model_auto_compact_token_limit_scope", "total"}};
    put("model_auto_compact_token_limit_scope", "total");
  }
  put_login(ours);
  config.text = contract::to_compact(Json{{"version", 1}, {"codex", section}});
  return config;
}

WriteConfig random_config(Agent agent, Random& random) {
  switch (agent) {
    case Agent::kClaude:
      return claude_config(random);
    case Agent::kOpencode:
      return opencode_config(random);
    case Agent::kCodex:
      return codex_config(random);
  }
  return {};
}

// ---- the steps of a history ----

struct Step {
  enum class Kind : std::uint8_t {
    kMake,        // the user (re)makes the file: removed, then created at `mode` holding `value`
    kWrite,       // models, preview and write of `config`, every approval given
    kSet,         // the user's editor sets `path` to `value` (absent: removes it), in place
    kDelete,      // the user deletes the file
    kChmod,       // the user gives the file `mode`
    kResave,      // the user's editor writes the same data in another spelling, in place
    kBreak,       // the file holds `bytes` of another shape; a write (or cleanup preview) refuses it;
                  // then the user puts the file back
    kDuplicate,   // a member written twice: `path`'s top-level member appended again with `value`
    kReplaceKey,  // the token-signing key replaced by another valid one
    // The record our last write left rewritten as the version before numbers were digested
    // by value wrote it (earlier_record.hpp); made just after a first write, so that the
    // history starts from a record of that version's.
    kEarlierRecord,
    kOwnSecret,    // the user's own `value` at `path` (a token), the file ending at 0600 `secret_way`
    kLoseBackups,  // every backup of the file deleted, or (`changed`) each given one more byte
    // The user removes the file and makes it anew at `mode` holding `value` (`copy`: the file
    // as it was with `path` set to `value`), and the new file gets the old one's inode number,
    // as the system may give it: the same device and inode, a new change time.
    kRemakeSameInode,
    // The record our last write left rewritten as the version before this one wrote it: no
    // device, inode or change time of the files it wrote, no version the user's mode was
    // seen on (earlier_record.hpp).
    kPreviousRecord,
    kSchema,    // opencode adds its "$schema" to the file, in place
    kSaveAnew,  // the user's editor saves the file anew: a copy renamed over it (cp f t && mv t f)
  };
  // How a file comes to hold the user's own secret at 0600.
  enum class SecretWay : std::uint8_t {
    kRemade,           // a copy made anew at 0600
    kRemadeThenChmod,  // a copy made anew at 0640, then chmod 600
    kInPlaceThenChmod  // set in place, then chmod 600 (the mode it may have already)
  };
  Kind kind = Kind::kWrite;
  FileId file = FileId::kClaude;
  Path path;
  Value value;
  mode_t mode = 0600;
  JsonStyle json_style;
  TomlStyle toml_style;
  std::string bytes;
  bool at_cleanup = false;  // kBreak: try the cleanup preview, not a write
  WriteConfig config;
  SecretWay secret_way = SecretWay::kRemade;
  bool changed = false;  // kLoseBackups: changed, not deleted
  bool copy = false;     // kRemakeSameInode: a copy of the file with one member set
};

std::string mode_text(mode_t mode) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%04o", static_cast<unsigned>(mode));
  return buffer;
}

std::string dotted(const Path& path) {
  std::string out;
  for (const auto& name : path) out += (out.empty() ? "" : ".") + name;
  return out;
}

std::string describe(const Step& step) {
  const std::string file = file_label(step.file);
  const bool toml = is_toml(step.file);
  switch (step.kind) {
    case Step::Kind::kMake:
      return "make " + file + " at " + mode_text(step.mode) + ": " +
             (toml ? contract::quote_json_string(toml_text(*step.value)) : contract::to_compact(*step.value));
    case Step::Kind::kWrite:
      return "write " + step.config.text;
    case Step::Kind::kSet:
      return step.value ? "set " + file + " " + dotted(step.path) + " = " + shown(step.value, toml)
                        : "remove " + file + " " + dotted(step.path);
    case Step::Kind::kDelete:
      return "delete " + file;
    case Step::Kind::kChmod:
      return "chmod " + file + " " + mode_text(step.mode);
    case Step::Kind::kResave: {
      std::string how = toml ? (step.toml_style.inline_from == 1   ? "tables inline at the top"
                                : step.toml_style.inline_from == 2 ? "[model_providers] with its entries inline"
                                                                   : "as sections")
                             : (step.json_style.numbers == NumberSpelling::kScript     ? "numbers as JSON.stringify"
                                : step.json_style.numbers == NumberSpelling::kExponent ? "integral numbers as 1E0"
                                                                                       : "numbers as 1.0");
      const bool reversed = toml ? step.toml_style.reversed : step.json_style.reversed;
      if (reversed) how += ", members reversed";
      if (!toml) how += step.json_style.pretty ? ", indented" : ", compact";
      if (step.json_style.bom) how += ", with a byte-order mark";
      return "re-save " + file + ": " + how;
    }
    case Step::Kind::kBreak:
      return "put " + contract::quote_json_string(step.bytes) + " in " + file + ", try " +
             (step.at_cleanup ? "a cleanup preview" : "a write") + " (refused), put the file back";
    case Step::Kind::kDuplicate:
      return "append a second " + contract::quote_json_string(dotted(step.path)) + ": " + shown(step.value, false) +
             " to " + file;
    case Step::Kind::kReplaceKey:
      return "replace the token-signing key with another valid one";
    case Step::Kind::kLoseBackups:
      return std::string(step.changed ? "change" : "delete") + " every backup of " + file;
    case Step::Kind::kEarlierRecord:
      return "rewrite the record as the version before wrote it (numbers digested by their spelling, no origins, "
             "no modes)";
    case Step::Kind::kRemakeSameInode:
      return "remove " + file + " and make it anew at " + mode_text(step.mode) + " on the same inode: " +
             (step.copy ? "a copy with " + dotted(step.path) + " = " + shown(step.value, toml)
              : toml    ? contract::quote_json_string(toml_text(*step.value))
                        : contract::to_compact(*step.value));
    case Step::Kind::kPreviousRecord:
      return "rewrite the record as the version before this one wrote it (no device, inode or change time)";
    case Step::Kind::kSchema:
      return "opencode adds \"$schema\" to " + file;
    case Step::Kind::kSaveAnew:
      return "save " + file + " anew (cp && mv)";
    case Step::Kind::kOwnSecret: {
      const std::string what = "set " + file + " " + dotted(step.path) + " = " + shown(step.value, toml);
      switch (step.secret_way) {
        case Step::SecretWay::kRemade:
          return what + " in a copy made anew at 0600";
        case Step::SecretWay::kRemadeThenChmod:
          return what + " in a copy made anew at 0640, then chmod 600";
        case Step::SecretWay::kInPlaceThenChmod:
          return what + " in place, then chmod 600";
      }
      break;
    }
  }
  return "?";
}

std::string describe(const std::vector<Step>& steps) {
  std::string out;
  for (std::size_t i = 0; i < steps.size(); ++i) out += "\n    " + std::to_string(i + 1) + ". " + describe(steps[i]);
  return out + "\n    " + std::to_string(steps.size() + 1) + ". cleanup (preview, then write)";
}

// The user's edits of one Agent's files: members of ours, members some writes own, and
// members of the user's own.
struct Edit {
  FileId file;
  Path path;
  Json value;
};

std::vector<Edit> edits_of(Agent agent) {
  const std::string provider(kProvider);
  switch (agent) {
    case Agent::kClaude:
      return {{FileId::kClaude, {"env", "ANTHROPIC_AUTH_TOKEN"}, "tok-mine"},
              {FileId::kClaude, {"env", "ANTHROPIC_BASE_URL"}, "https://mine.example.test"},
              {FileId::kClaude, {"env", "ANTHROPIC_MODEL"}, "model-mine"},
              {FileId::kClaude, {"env", "ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION"}, "my opus"},
              {FileId::kClaude, {"env", "ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME"}, "my haiku"},
              {FileId::kClaude, {"env", "CLAUDE_CODE_MAX_CONTEXT_TOKENS"}, "100000"},
              {FileId::kClaude, {"env", "DISABLE_AUTOUPDATER"}, "0"},
              {FileId::kClaude, {"env", "USER_VAR"}, "2"},
              {FileId::kClaude, {"theme"}, "light"},
              {FileId::kClaude, {"ratio"}, 2.5}};
    case Agent::kOpencode:
      return {{FileId::kOpencode, {"model"}, "other/mine"},
              {FileId::kOpencode, {"provider", provider, "options", "apiKey"}, "sk-mine"},
              {FileId::kOpencode, {"provider", provider, "options", "baseURL"}, "https://mine.example.test/v1"},
              {FileId::kOpencode, {"provider", provider, "models", "m1", "options", "temperature"}, 0.7},
              {FileId::kOpencode, {"provider", "mine", "name"}, "Mine 2"},
              {FileId::kOpencode, {"theme"}, "light"},
              {FileId::kOpencode, {"$schema"}, "https://example.test/my-schema.json"},
              {FileId::kOpencode, {"ratio"}, 3.0}};
    case Agent::kCodex:
      return {{FileId::kCodexConfig, {"model"}, "gpt-mine"},
              {FileId::kCodexConfig, {"model_reasoning_effort"}, "high"},
              {FileId::kCodexConfig, {"model_verbosity"}, "high"},
              {FileId::kCodexConfig, {"model_providers", provider, "base_url"}, "https://mine.example.test/v1"},
              {FileId::kCodexConfig, {"model_context_window"}, std::int64_t{100000}},
              {FileId::kCodexConfig, {"approval_policy"}, "on-request"},
              {FileId::kCodexConfig, {"profiles", "fast", "model"}, "o3"},
              {FileId::kCodexConfig, {"big"}, std::int64_t{7}},
              {FileId::kCodexAuth, {"OPENAI_API_KEY"}, "sk-mine2"},
              {FileId::kCodexAuth, {"tokens"}, Json{{"id_token", "y-mine"}}},
              {FileId::kCodexAuth, {"note"}, "mine 2"}};
  }
  return {};
}

// A file of the user's own, in the shapes users keep these files.
Json user_document(FileId file, Random& random) {
  Json document = Json::object();
  switch (file) {
    case FileId::kClaude: {
      Json env = Json::object();
      if (random.chance(40)) env["ANTHROPIC_BASE_URL"] = "https://api.example.test";
      if (random.chance(40)) env["ANTHROPIC_AUTH_TOKEN"] = "tok-first";
      if (random.chance(30)) env["ANTHROPIC_MODEL"] = "user/own";
      if (random.chance(20)) env["ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION"] = "my first opus";
      if (random.chance(15)) env["ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME"] = "my first haiku";
      if (random.chance(40)) env["USER_VAR"] = "1";
      if (!env.empty() || random.chance(30)) document["env"] = env;
      if (random.chance(50)) document["theme"] = "dark";
      if (random.chance(30)) document["ratio"] = 1.5;
      break;
    }
    case FileId::kOpencode:
      if (random.chance(50)) document["theme"] = "dark";
      if (random.chance(40)) document["model"] = "other/x";
      if (random.chance(40)) document["provider"] = Json{{"mine", {{"name", "Mine"}, {"options", {{"timeout", 1.5}}}}}};
      if (random.chance(30)) document["ratio"] = 2.0;
      break;
    case FileId::kCodexConfig:
      if (random.chance(50)) document["approval_policy"] = "never";
      if (random.chance(40)) document["model"] = "gpt-first";
      if (random.chance(30)) document["model_reasoning_effort"] = "high";
      if (random.chance(15)) document["model_verbosity"] = "medium";
      if (random.chance(30)) document["big"] = std::int64_t{5};
      if (random.chance(30)) document["ratio"] = 0.5;
      if (random.chance(30)) document["profiles"] = Json{{"fast", {{"model", "o4-mini"}}}};
      if (random.chance(25)) {
        document["model_providers"] = Json{{"mine", {{"name", "Mine"}, {"base_url", "https://mine.example.test/v1"}}}};
      }
      break;
    case FileId::kCodexAuth:
      if (random.chance(25)) {
        document["auth_mode"] = "chatgpt";
        document["tokens"] = Json{{"id_token", "x"}, {"access_token", "at-first"}};
        document["last_refresh"] = "2026-01-02T03:04:05Z";
      } else if (random.chance(70)) {
        document["OPENAI_API_KEY"] = "sk-first";
        document["auth_mode"] = "apikey";
      }
      if (random.chance(30)) document["note"] = "mine";
      break;
  }
  return document;
}

const std::vector<mode_t> kModes = {0600, 0640, 0644};

// Files of another shape than their Agent reads.
std::vector<std::string> broken_shapes(FileId file) {
  switch (file) {
    case FileId::kClaude:
      return {"[1,2]\n", "\"text\"\n", "{\"env\": \"x\"}\n", "{\"env\":"};
    case FileId::kOpencode:
      return {"[1,2]\n", "{\"provider\": 5}\n", "{,}"};
    case FileId::kCodexConfig:
      return {"model = = 1\n", "[a]\nx = 1\n[a]\ny = 2\n"};
    case FileId::kCodexAuth:
      return {"[1,2]\n", "\"text\"\n", "{\"OPENAI_API_KEY\":"};
  }
  return {};
}

// A fifth of the histories start from a record of the version before numbers were digested
// by value: its first write is followed by that record. That version kept no mode of its
// writes, so a mode the user gives a file is not seen until the next write: the user
// neither remakes nor chmods a file until then. Chosen by a generator of its own, so that
// the other histories of a seed stay as they were.
void starts_from_earlier_record(std::vector<Step>& steps, std::uint64_t seed) {
  Random random(seed ^ 0xE0A1'1E12'5EC0'12D5ULL);
  if (!random.chance(20)) return;
  auto at = std::find_if(steps.begin(), steps.end(), [](const Step& step) { return step.kind == Step::Kind::kWrite; });
  if (at == steps.end()) return;
  at = steps.insert(at + 1, Step{Step::Kind::kEarlierRecord});
  for (++at; at != steps.end() && at->kind != Step::Kind::kWrite;) {
    const bool remakes_or_chmods = at->kind == Step::Kind::kChmod || at->kind == Step::Kind::kMake ||
                                   at->kind == Step::Kind::kSaveAnew || at->kind == Step::Kind::kOwnSecret ||
                                   at->kind == Step::Kind::kRemakeSameInode;
    at = remakes_or_chmods ? steps.erase(at) : at + 1;
  }
}

// Some histories go on from a record of the version before this one, which kept no identity
// of the files it wrote: after one of the writes, the record is rewritten so. A file the
// user makes anew before the next write would be told only by its members; such a remake
// waits for the cleanup. opencode now and then adds its "$schema" after a write. From a
// generator of their own, so that the other steps of a seed stay as they were.
void starts_from_previous_record(Agent agent, std::vector<Step>& steps, std::uint64_t seed) {
  Random random(seed ^ 0x9E3D'10C5'7A11'0B1DULL);
  std::vector<std::size_t> writes;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].kind == Step::Kind::kWrite) writes.push_back(i);
  }
  if (agent == Agent::kOpencode && !writes.empty() && random.chance(20)) {
    const std::size_t at = writes[random.below(writes.size())] + 1;
    steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(at), Step{Step::Kind::kSchema, FileId::kOpencode});
    for (auto& write : writes) write += write >= at ? 1 : 0;
  }
  const bool earlier =
      std::any_of(steps.begin(), steps.end(), [](const Step& step) { return step.kind == Step::Kind::kEarlierRecord; });
  if (earlier || writes.empty() || !random.chance(15)) return;
  auto at = steps.begin() + static_cast<std::ptrdiff_t>(writes[random.below(writes.size())]) + 1;
  at = steps.insert(at, Step{Step::Kind::kPreviousRecord});
  const auto next_write =
      std::find_if(at, steps.end(), [](const Step& step) { return step.kind == Step::Kind::kWrite; });
  if (next_write == steps.end()) return;
  for (++at; at->kind != Step::Kind::kWrite;) {
    const bool remakes = at->kind == Step::Kind::kMake || (at->kind == Step::Kind::kRemakeSameInode && !at->copy) ||
                         (at->kind == Step::Kind::kOwnSecret && at->secret_way != Step::SecretWay::kInPlaceThenChmod);
    at = remakes ? steps.erase(at) : at + 1;
  }
}

// Secrets and pairs, from a generator of their own so that the other steps of a seed stay
// as they were: the user's own token put in at 0600 (made anew, made anew and chmodded, or
// set in place and chmodded) after a write, now and then a token of the user's in their
// file before the first one, and a change of one member of a pair beside ours.
void add_secret_steps(Agent agent, std::uint64_t seed, std::vector<Step>& steps) {
  Random random(seed ^ 0x5EC2E75EC2E7ULL);
  const std::string provider(kProvider);
  Path token;
  FileId file = FileId::kClaude;
  std::vector<std::string> values = {"tok-secret"};
  switch (agent) {
    case Agent::kClaude:
      token = {"env", "ANTHROPIC_AUTH_TOKEN"};
      values.emplace_back("tok-first");
      break;
    case Agent::kOpencode:
      file = FileId::kOpencode;
      token = random.chance(50) ? Path{"provider", provider, "options", "apiKey"}
                                : Path{"provider", "mine", "options", "apiKey"};
      values.emplace_back("tok-first");
      break;
    case Agent::kCodex:
      file = FileId::kCodexAuth;
      token = {"OPENAI_API_KEY"};
      values.emplace_back("sk-first");
      break;
  }
  const auto first_write = static_cast<std::size_t>(
      std::find_if(steps.begin(), steps.end(), [](const Step& step) { return step.kind == Step::Kind::kWrite; }) -
      steps.begin());
  const auto after_first = [&] { return first_write + 1 + random.below(steps.size() - first_write); };
  if (agent == Agent::kOpencode && random.chance(30)) {
    Step own{Step::Kind::kSet, file};
    own.path = {"provider", "mine", "options", "apiKey"};
    own.value = Json("tok-first");
    steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(first_write), std::move(own));
  }
  if (random.chance(40)) {
    Step own{Step::Kind::kOwnSecret, file};
    own.path = token;
    own.value = Json(random.pick(values));
    own.secret_way = random.pick(std::vector<Step::SecretWay>{
        Step::SecretWay::kRemade, Step::SecretWay::kRemadeThenChmod, Step::SecretWay::kInPlaceThenChmod});
    steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(after_first()), std::move(own));
  }
  if (random.chance(25)) {
    Step pair{Step::Kind::kSet, file};
    switch (agent) {
      case Agent::kClaude:
        pair.path = random.chance(50) ? Path{"env", "ANTHROPIC_BASE_URL"} : token;
        if (random.chance(75)) pair.value = Json(pair.path == token ? "tok-pair" : "https://pair.example.test");
        break;
      case Agent::kCodex:
        pair.path = {"auth_mode"};
        if (random.chance(75)) pair.value = Json("chatgpt");
        break;
      case Agent::kOpencode: {
        const bool address = random.chance(60);
        pair.path = {"provider", provider, "options", address ? "baseURL" : "apiKey"};
        if (random.chance(75)) pair.value = Json(address ? "https://oc-mine.example.test" : "ocsec-mine");
        break;
      }
    }
    steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(after_first()), std::move(pair));
  }
}

// The user's own loopback address put in our opencode provider, beside our key or beside a
// key of theirs, and the time of the last refresh of Codex's login set by the user alone,
// after a write; from a generator of their own so that the other steps of a seed stay as
// they were.
void add_address_and_refresh_steps(Agent agent, std::uint64_t seed, std::vector<Step>& steps) {
  Random random(seed ^ 0xADD2'E55F'2E5B'0B1EULL);
  if (agent == Agent::kClaude || !random.chance(30)) return;
  const auto first_write = static_cast<std::size_t>(
      std::find_if(steps.begin(), steps.end(), [](const Step& step) { return step.kind == Step::Kind::kWrite; }) -
      steps.begin());
  // Before a member written twice: an edit rewrites the file from what the Agent reads.
  const auto before_duplicate = static_cast<std::size_t>(
      std::find_if(steps.begin(), steps.end(), [](const Step& step) { return step.kind == Step::Kind::kDuplicate; }) -
      steps.begin());
  const std::size_t at = first_write + 1 + random.below(before_duplicate - first_write);
  std::vector<Step> added;
  if (agent == Agent::kOpencode) {
    const std::string provider(kProvider);
    Step address{Step::Kind::kSet, FileId::kOpencode};
    address.path = {"provider", provider, "options", "baseURL"};
    address.value = Json(kUsersLoopbackUrl);
    added.push_back(std::move(address));
    if (random.chance(40)) {
      Step key{Step::Kind::kSet, FileId::kOpencode};
      key.path = {"provider", provider, "options", "apiKey"};
      key.value = Json("ocsec-mine");
      added.push_back(std::move(key));
    }
  } else {
    Step refresh{Step::Kind::kSet, FileId::kCodexAuth};
    refresh.path = {"last_refresh"};
    refresh.value = Json("b");
    added.push_back(std::move(refresh));
  }
  steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
}

// Now and then the user's editor saves a file anew (a copy renamed over it) after a write,
// from a generator of its own so that the other steps of a seed stay as they were.
void saves_anew(Agent agent, std::uint64_t seed, std::vector<Step>& steps) {
  Random random(seed ^ 0x5A7E'A4E3'C0B1'0F11ULL);
  if (!random.chance(20)) return;
  const auto files = files_of(agent);
  const auto first_write = static_cast<std::size_t>(
      std::find_if(steps.begin(), steps.end(), [](const Step& step) { return step.kind == Step::Kind::kWrite; }) -
      steps.begin());
  const std::size_t at = first_write + 1 + random.below(steps.size() - first_write);
  steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(at),
               Step{Step::Kind::kSaveAnew, files[random.below(files.size())]});
}

std::vector<Step> random_history(Agent agent, std::uint64_t seed) {
  Random random(seed);
  std::vector<Step> steps;
  const auto files = files_of(agent);
  for (const auto file : files) {
    if (!random.chance(55)) continue;
    Step make{Step::Kind::kMake, file};
    make.value = user_document(file, random);
    make.mode = random.pick(kModes);
    steps.push_back(std::move(make));
  }
  Step first{Step::Kind::kWrite};
  first.config = random_config(agent, random);
  steps.push_back(std::move(first));
  const auto edits = edits_of(agent);
  const std::size_t count = 1 + random.below(5);
  for (std::size_t i = 0; i < count; ++i) {
    const FileId file = files[random.below(files.size())];
    const std::size_t roll = random.below(100);
    Step step{Step::Kind::kWrite, file};
    if (roll < 28) {
      step.config = random_config(agent, random);
    } else if (roll < 58) {
      const Edit& edit = edits[random.below(edits.size())];
      step.kind = Step::Kind::kSet;
      step.file = edit.file;
      step.path = edit.path;
      if (random.chance(75)) step.value = edit.value;
    } else if (roll < 64) {
      step.kind = Step::Kind::kDelete;
    } else if (roll < 68) {
      step.kind = Step::Kind::kMake;
      step.value = user_document(file, random);
      step.mode = random.pick(kModes);
    } else if (roll < 71) {
      step.kind = Step::Kind::kRemakeSameInode;
      step.mode = random.pick(kModes);
      step.copy = random.chance(60);
      if (step.copy) {
        const Edit& edit = edits[random.below(edits.size())];
        step.file = edit.file;
        step.path = edit.path;
        step.value = edit.value;
      } else {
        step.value = user_document(file, random);
      }
    } else if (roll < 79) {
      step.kind = Step::Kind::kChmod;
      step.mode = random.pick(kModes);
    } else if (roll < 93) {
      step.kind = Step::Kind::kResave;
      step.json_style.pretty = random.chance(50);
      step.json_style.reversed = random.chance(50);
      step.json_style.numbers = random.pick(
          std::vector<NumberSpelling>{NumberSpelling::kPlain, NumberSpelling::kScript, NumberSpelling::kExponent});
      step.toml_style.inline_from = random.pick(std::vector<std::size_t>{1, 2, 99});
      step.toml_style.reversed = random.chance(50);
      // Editors on some systems save JSON with a byte-order mark; Codex reads none.
      step.json_style.bom = file != FileId::kCodexAuth && random.chance(20);
    } else {
      step.kind = Step::Kind::kBreak;
      step.at_cleanup = random.chance(40);
      step.bytes = random.pick(broken_shapes(file));
    }
    steps.push_back(std::move(step));
  }
  add_secret_steps(agent, seed, steps);
  // Now and then a member written twice before the cleanup (JSON files only).
  if (random.chance(6)) {
    Step step{Step::Kind::kDuplicate};
    switch (agent) {
      case Agent::kClaude:
        step.file = FileId::kClaude;
        step.path = {"env"};
        step.value = Json{{"U", "2"}};
        break;
      case Agent::kOpencode:
        step.file = FileId::kOpencode;
        step.path = {"model"};
        step.value = Json("other/dup");
        break;
      case Agent::kCodex:
        step.file = FileId::kCodexAuth;
        step.path = {"OPENAI_API_KEY"};
        step.value = Json("sk-mine");
        break;
    }
    steps.push_back(std::move(step));
  }
  // Now and then the user deletes or changes a file's backups, somewhere after the first write.
  if (random.chance(25)) {
    const auto first_write =
        std::find_if(steps.begin(), steps.end(), [](const Step& step) { return step.kind == Step::Kind::kWrite; });
    const auto after = static_cast<std::size_t>(first_write - steps.begin()) + 1;
    Step step{Step::Kind::kLoseBackups, files[random.below(files.size())]};
    step.changed = random.chance(40);
    steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(after + random.below(steps.size() - after + 1)),
                 std::move(step));
  }
  saves_anew(agent, seed, steps);
  add_address_and_refresh_steps(agent, seed, steps);
  starts_from_earlier_record(steps, seed);
  starts_from_previous_record(agent, steps, seed);
  return steps;
}

// ---- the model ----

struct FileModel {
  bool exists = false;
  Json document = Json::object();
  // The mode the user last gave the file; none for a file our write made and the user
  // never changed the mode of.
  std::optional<mode_t> user_mode;
  // Our write made it (found no file there) and the user has not made it anew since.
  bool ours_created = false;
  // The mode our last write left it with.
  std::optional<mode_t> written_mode;
  // The secrets the file held when the user's mode was last seen by a write.
  std::map<std::string, Json> user_mode_secrets;
  // The bytes the file had then, which the backup of that write holds: without it those
  // secrets cannot be shown to be the ones the file held at that mode.
  std::optional<std::string> user_mode_version;
  // Since our last write the user made the file anew, or gave it a mode; a chmod to the mode
  // it has is seen only until the next edit of its content in place (then the file shows an
  // edit as its last change).
  bool made_anew = false;
  bool chmod_seen = false;
  // Something may have changed the file since the write that last saw the user's mode: an
  // edit, a chmod or a remake of the user's, or a record that kept no identity of the file,
  // which cannot tell. Our own writes do not count.
  bool touched = false;
  // The record holds the device, inode and change time of the file as our last write left
  // it; a record of the version before this one does not, until the next write.
  bool identity_known = true;
  bool bom = false;  // the text starts with a byte-order mark
  // The user changed the file (its content or mode) since our last write; opencode's own
  // "$schema" does not count.
  bool edited = false;
};

// ---- secrets and pairs ----

// Our key inside our opencode provider: a member of its own, with an origin of its own (the
// key of an earlier provider the user had, or made, there).
MemberKey provider_key_member() {
  return {FileId::kOpencode, {"provider", std::string(kProvider), "options", "apiKey"}};
}
MemberKey provider_member() { return {FileId::kOpencode, {"provider", std::string(kProvider)}}; }
// The address the key is sent to, beside it in our provider's options: the two are a pair.
MemberKey provider_url_member() {
  return {FileId::kOpencode, {"provider", std::string(kProvider), "options", "baseURL"}};
}
bool in_provider(const MemberKey& key) { return key == provider_key_member() || key == provider_url_member(); }

// The members that hold an API key or a token, anyone's, by their path: Claude Code's env
// entries named as keys, tokens, secrets or passwords (and its custom headers), each
// opencode provider's apiKey and headers, Codex's key and logins in auth.json.
std::map<std::string, Json> secrets_in(FileId file, const Json& document) {
  std::map<std::string, Json> found;
  if (!document.is_object()) return found;
  switch (file) {
    case FileId::kClaude:
      if (const auto env = document.find("env"); env != document.end() && env->is_object()) {
        for (auto it = env->begin(); it != env->end(); ++it) {
          std::string name = it.key();
          for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          static const std::vector<std::string_view> kEndings = {"KEY", "TOKEN", "SECRET", "PASSWORD"};
          const bool secret = name == "ANTHROPIC_CUSTOM_HEADERS" ||
                              std::any_of(kEndings.begin(), kEndings.end(),
                                          [&](auto end) { return std::string_view(name).ends_with(end); });
          if (secret) found["env." + it.key()] = it.value();
        }
      }
      break;
    case FileId::kOpencode:
      if (const auto providers = document.find("provider"); providers != document.end() && providers->is_object()) {
        for (auto it = providers->begin(); it != providers->end(); ++it) {
          for (const char* name : {"apiKey", "headers"}) {
            if (const Value value = get_at(it.value(), {"options", name})) {
              found["provider." + it.key() + ".options." + name] = *value;
            }
          }
        }
      }
      break;
    case FileId::kCodexAuth:
      for (const char* name :
           {"OPENAI_API_KEY", "tokens", "agent_identity", "personal_access_token", "bedrock_api_key"}) {
        if (const auto value = document.find(name); value != document.end()) found[name] = *value;
      }
      break;
    case FileId::kCodexConfig:
      break;
  }
  return found;
}

// The member read together with `key`: the token or key and the address it is sent to, the
// key and the kind of login it is.
std::optional<MemberKey> partner_of(const MemberKey& key) {
  if (key == provider_key_member()) return provider_url_member();
  if (key == provider_url_member()) return provider_key_member();
  const Path url = {"env", "ANTHROPIC_BASE_URL"};
  const Path token = {"env", "ANTHROPIC_AUTH_TOKEN"};
  const Path api_key = {"OPENAI_API_KEY"};
  const Path login = {"auth_mode"};
  if (key.file == FileId::kClaude && (key.path == url || key.path == token)) {
    return MemberKey{key.file, key.path == url ? token : url};
  }
  if (key.file == FileId::kCodexAuth && (key.path == api_key || key.path == login)) {
    return MemberKey{key.file, key.path == api_key ? login : api_key};
  }
  return std::nullopt;
}

// Codex's other credentials in auth.json, which our login takes out: the ChatGPT login and
// the rest. They belong to the login the key and its mode make: judged beside those.
bool other_credential(const MemberKey& key) {
  static const std::set<std::string> kOthers = {"tokens", "last_refresh", "agent_identity", "personal_access_token",
                                                "bedrock_api_key"};
  return key.file == FileId::kCodexAuth && key.path.size() == 1 && kOthers.contains(key.path[0]);
}

// The time Codex last refreshed a login's tokens is no credential: alone, set by the user,
// it does not make the login theirs; it stays as they set it beside the login that comes
// back.
bool last_refresh(const MemberKey& key) { return other_credential(key) && key.path[0] == "last_refresh"; }
bool login_credential(const MemberKey& key) { return other_credential(key) && !last_refresh(key); }

// What a router address looks like in our provider: plain HTTP to the loopback IP with a
// port, then "/v1". A record that keeps no digest of the address judges it by that look.
bool router_look(const Value& value) {
  if (!value || !value->is_string()) return false;
  const std::string& text = value->get_ref<const std::string&>();
  constexpr std::string_view kStart = "http://127.0.0.1:";
  if (!text.starts_with(kStart) || !text.ends_with("/v1")) return false;
  const std::string port = text.substr(kStart.size(), text.size() - kStart.size() - 3);
  return !port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The members judged together with `key`: its partner, and for another credential of
// Codex's the key and its mode.
std::vector<MemberKey> partners_of(const MemberKey& key) {
  if (other_credential(key)) return {{FileId::kCodexAuth, {"OPENAI_API_KEY"}}, {FileId::kCodexAuth, {"auth_mode"}}};
  if (const auto partner = partner_of(key)) return {*partner};
  return {};
}

using FoundModes = std::map<FileId, mode_t>;

struct Owned {
  Value ours;
  Value origin;
  // The bytes of the file the origin was read from, which the backup of the write that took
  // the member holds; none when there was no file.
  std::optional<std::string> version;
  // A member of a pair taken as it stands, ours beside the user's partner, gets the origin
  // absent; the value it replaced (its origin until then, absent too) stays in the backup
  // that holds it, and the cleanup's preview names that backup. Without that backup, whether
  // it held a value cannot be told: the preview may name the member as not given back.
  Value earlier;
  std::optional<std::string> earlier_version;
  // The address inside our provider under a record that keeps no digest of it (one of an
  // earlier version, until the next write): ours while it looks like a router address.
  bool by_look = false;
  // Our provider under a record of the version that digested numbers by their spelling:
  // ours too with any router address in it, as that version rendered it with the router's
  // address it found.
  bool any_router_address = false;
};

// The bytes the backups of each file hold.
using Backups = std::map<FileId, std::vector<std::string>>;

// Whether an origin can be read: there was no file, or a backup holds the version.
bool readable(const Backups& backups, FileId file, const std::optional<std::string>& version) {
  if (!version) return true;
  const auto found = backups.find(file);
  return found != backups.end() &&
         std::find(found->second.begin(), found->second.end(), *version) != found->second.end();
}

// Whether the member still holds what our last write left there. Codex's login mode
// describes the key beside it: beside a key of the user's it is the user's too.
bool holds_ours(const std::map<FileId, FileModel>& files, const std::map<MemberKey, Owned>& record,
                const MemberKey& key) {
  const auto found = record.find(key);
  if (found == record.end()) return false;
  const auto file = files.find(key.file);
  const Json empty = Json::object();
  const Json& document = file == files.end() ? empty : file->second.document;
  if (found->second.by_look) return router_look(get_at(document, key.path));
  if (found->second.any_router_address && found->second.ours) {
    const Value current = get_at(document, key.path);
    const Path url = {"options", "baseURL"};
    if (current && current->is_object() && router_look(get_at(*current, url))) {
      Json rendered = *current;
      set_at(rendered, url, get_at(*found->second.ours, url));
      return same(rendered, *found->second.ours, false);
    }
  }
  if (!same(get_at(document, key.path), found->second.ours, is_toml(key.file))) return false;
  if (key.file == FileId::kCodexAuth && key.path == Path{"auth_mode"}) {
    const MemberKey api_key{FileId::kCodexAuth, {"OPENAI_API_KEY"}};
    const Value beside = get_at(document, api_key.path);
    const auto ours = record.find(api_key);
    if (beside && (ours == record.end() || !same(beside, ours->second.ours, false))) return false;
  }
  return true;
}

// Whether the user gave the file the mode it has since our last write, as it can be seen: a
// mode other than our write left, or a file made anew (another inode) or chmodded (its change
// time past that of its content). Without the file's identity in the record neither of the
// last two shows; a file none of whose members of ours is left (`whole`) counts as made anew.
bool mode_given(const FileModel& file, mode_t found, bool whole = false) {
  if (file.written_mode && found != *file.written_mode) return true;
  if (!file.identity_known) return whole;
  return file.made_anew || file.chmod_seen;
}

// What a write learns of the user's mode: the mode of a file of the user's that no write of
// ours has left yet, or one the user gave since our last write, with the secrets the file
// holds now (`found_bytes`, which the write's backup keeps). A file found at the mode our
// last write left, none of whose members of ours is left (`taken_whole`), under a record
// that kept no identity of it, may have been chmodded to that mode before an edit in place:
// the user's mode is the narrower of the two, seen on the file as found.
void take_users_modes(std::map<FileId, FileModel>& files, const FoundModes& found,
                      const std::map<FileId, std::string>& found_bytes, const std::set<FileId>& taken_whole) {
  for (auto& [id, file] : files) {
    const auto mode = found.find(id);
    if (!file.exists || mode == found.end()) continue;
    const bool at_ours_unproven = file.written_mode && mode->second == *file.written_mode && !file.identity_known &&
                                  file.user_mode && taken_whole.contains(id);
    if (!file.written_mode || mode_given(file, mode->second) || at_ours_unproven) {
      file.user_mode = at_ours_unproven ? (*file.user_mode & mode->second) : mode->second;
      file.touched = false;
      file.user_mode_secrets = secrets_in(id, file.document);
      const auto bytes = found_bytes.find(id);
      file.user_mode_version = bytes == found_bytes.end() ? std::nullopt : std::optional<std::string>(bytes->second);
    }
  }
}

// opencode adds this to a file it opens; it says nothing of the user's.
constexpr std::string_view kOpencodeSchema = "https://opencode.ai/config.json";

// A document without opencode's "$schema", for telling whether anything of the user's is left.
Json without_schema(FileId file, Json document) {
  if (file == FileId::kOpencode && document.is_object() &&
      same(get_at(document, {"$schema"}), Json(kOpencodeSchema), false)) {
    document.erase("$schema");
  }
  return normalized(std::move(document));
}

// Takes out the member at `path` and each object that leaves empty on the way up.
void erase_emptying(Json& document, const Path& path, std::size_t at = 0) {
  if (!document.is_object() || at >= path.size()) return;
  const auto found = document.find(path[at]);
  if (found == document.end()) return;
  if (at + 1 == path.size()) {
    document.erase(found);
    return;
  }
  erase_emptying(*found, path, at + 1);
  if (found->is_object() && found->empty()) document.erase(path[at]);
}

struct Model {
  std::map<FileId, FileModel> files;
  std::map<MemberKey, Owned> record;
  Backups backups;
  // The bytes of each file's versions that held only what our writes wrote, as the record
  // keeps them; those a record rewritten as an earlier version lost, whose backups may stay
  // or go; the bytes our last write left in each file, and whether they are ours alone.
  std::map<FileId, std::set<std::string>> ours_alone;
  std::map<FileId, std::set<std::string>> maybe_ours_alone;
  std::map<FileId, std::string> written_bytes;
  // Every value our writes wrote under each member, kept while a version of the file on
  // disk holds it (a backup, or the file as a write found it), as the record keeps their
  // digests; those a record rewritten as an earlier version lost, which may count or not.
  std::map<MemberKey, std::vector<Json>> written_values;
  std::map<MemberKey, std::vector<Json>> maybe_written;
  // The record says our write made the file (found none there): kept until a write finds
  // it made anew.
  std::map<FileId, bool> record_created;
  bool managed = false;
  bool key_replaced = false;
  std::optional<Step> duplicate;
  // The record keeps the origin of Codex's login as its own (a record of an earlier version
  // does not, until a write of this one takes the login): what it says of it is then certain.
  bool login_recorded = true;

  // A write of `ours`: members it no longer owns handed back, those that do not hold ours
  // taken from the user (their origin is what they hold now), then ours set. `found_bytes`
  // holds the bytes of each file the write finds, which its backup keeps.
  // What a write owns: the members it sets, and inside opencode's provider its key and the
  // address beside it, each with a history of its own.
  static std::map<MemberKey, Value> owned_by(const std::map<MemberKey, Value>& written) {
    std::map<MemberKey, Value> ours = written;
    if (const auto provider = ours.find(provider_member()); provider != ours.end() && provider->second) {
      ours[provider_key_member()] = get_at(*provider->second, {"options", "apiKey"});
      ours[provider_url_member()] = get_at(*provider->second, {"options", "baseURL"});
    }
    return ours;
  }

  // The members a write of `written` stops owning that still hold ours but whose origin no
  // backup holds any longer: its preview names them.
  [[nodiscard]] std::set<MemberKey> unreadable_hand_backs(const std::map<MemberKey, Value>& written) const {
    const auto ours = owned_by(written);
    std::set<MemberKey> out;
    for (const auto& [key, owned] : record) {
      const auto file = files.find(key.file);
      if (ours.contains(key) || file == files.end() || !file->second.exists) continue;
      if (holds_ours(files, record, key) && !readable(backups, key.file, owned.version)) out.insert(key);
    }
    return out;
  }

  // Whether none of the members of ours with a value in the file holds what we wrote.
  [[nodiscard]] bool taken_whole(FileId id) const {
    bool any = false;
    for (const auto& [key, owned] : record) {
      if (key.file != id || !owned.ours) continue;
      if (holds_ours(files, record, key)) return false;
      any = true;
    }
    return any;
  }

  void write(Agent agent, const std::map<MemberKey, Value>& written, const FoundModes& found,
             const std::map<FileId, std::string>& found_bytes) {
    const std::map<MemberKey, Value> ours = owned_by(written);
    std::set<FileId> whole;
    for (const auto& [id, file] : files) {
      if (file.exists && taken_whole(id)) whole.insert(id);
    }
    take_users_modes(files, found, found_bytes, whole);
    for (auto& [id, file] : files) {
      file.made_anew = file.chmod_seen = file.edited = false;
      file.identity_known = true;
    }
    // A file the user deleted takes every member of ours with it, an absent one too.
    std::set<FileId> deleted;
    for (const auto file : files_of(agent)) {
      auto& model = files[file];
      if (!model.exists) {
        deleted.insert(file);
        model = FileModel{true, Json::object(), std::nullopt, true};
      }
    }
    // Codex's login is one member: as our last write left it only while none of its
    // credentials is there; the user's own in any of them makes the whole login theirs.
    const bool login_held =
        std::any_of(record.begin(), record.end(), [](const auto& entry) { return other_credential(entry.first); }) &&
        std::all_of(record.begin(), record.end(), [&](const auto& entry) {
          return !other_credential(entry.first) ||
                 (!deleted.contains(entry.first.file) &&
                  (last_refresh(entry.first) || holds_ours(files, record, entry.first)));
        });
    const auto still_held = [&](const MemberKey& key) {
      if (deleted.contains(key.file) || !record.contains(key)) return false;
      return other_credential(key) ? login_held : holds_ours(files, record, key);
    };
    // A file in which no member of ours holds what we wrote (the user changed or removed
    // each) is the user's from now on, as one they made anew.
    for (const auto id : files_of(agent)) {
      bool any = false;
      bool held = false;
      for (const auto& [key, owned] : record) {
        if (key.file != id || !owned.ours) continue;
        any = true;
        held = held || still_held(key);
      }
      if (any && !held && !deleted.contains(id)) files[id].ours_created = false;
    }
    for (auto it = record.begin(); it != record.end();) {
      if (ours.contains(it->first)) {
        ++it;
        continue;
      }
      Json& document = files[it->first.file].document;
      // An origin no backup holds is not guessed: what we wrote goes.
      if (still_held(it->first)) {
        const bool lost = !readable(backups, it->first.file, it->second.version);
        set_at(document, it->first.path, lost ? std::nullopt : it->second.origin);
      }
      it = record.erase(it);
    }
    // Judged against the file as the write finds it, before any member is set.
    std::set<MemberKey> still_ours;
    std::map<MemberKey, Value> found_values;
    for (const auto& [key, value] : ours) {
      if (still_held(key)) still_ours.insert(key);
      found_values[key] = get_at(files[key.file].document, key.path);
    }
    for (const auto& [key, value] : ours) {
      Json& document = files[key.file].document;
      const Value& current = found_values[key];
      if (!still_ours.contains(key)) {
        const auto bytes = found_bytes.find(key.file);
        record[key] = Owned{value, current,
                            bytes == found_bytes.end() ? std::nullopt : std::optional<std::string>(bytes->second)};
      } else {
        record[key].ours = value;
        record[key].by_look = record[key].any_router_address = false;
        // Beside a partner the user changed, ours holds no value of the user's to give back:
        // the value it replaced is kept as the earlier one, with the backup that holds it.
        const auto partners = partners_of(key);
        if (std::any_of(partners.begin(), partners.end(), [&](const MemberKey& partner) {
              return ours.contains(partner) && !still_ours.contains(partner);
            })) {
          auto& owned = record[key];
          if (owned.version) {
            owned.earlier = owned.origin;
            owned.earlier_version = owned.version;
          }
          owned.origin = std::nullopt;
          owned.version = std::nullopt;
        }
      }
      set_at(document, key.path, value);
    }
    for (const auto& [file, bytes] : found_bytes) backups[file].push_back(bytes);
    remember_written(ours);
    for (const auto file : files_of(agent)) record_created[file] = files[file].ours_created;
    managed = true;
    // After a record of an earlier version, whose login had no origin of its own, the login
    // is certain once a write takes it anew (what the earlier one took is found in its
    // backup, while that is there).
    login_recorded = login_recorded || !login_held;
  }

  // Whether Codex's login, one member, still holds what our last write left (none of it).
  [[nodiscard]] bool login_holds_ours() const {
    return std::all_of(record.begin(), record.end(), [&](const auto& entry) {
      return !login_credential(entry.first) || holds_ours(files, record, entry.first);
    });
  }

  // A record rewritten as an earlier version wrote it keeps no digest of the address inside
  // our provider.
  void address_by_look(bool spelled) {
    if (const auto url = record.find(provider_url_member()); url != record.end()) url->second.by_look = true;
    if (const auto provider = record.find(provider_member()); provider != record.end() && spelled) {
      provider->second.any_router_address = true;
    }
  }

  // Whether `bytes` are the file as our last write left it (opencode's own "$schema" added
  // aside).
  [[nodiscard]] bool as_last_written(FileId file, const std::string& bytes) const {
    const auto last = written_bytes.find(file);
    if (last == written_bytes.end()) return false;
    if (bytes == last->second) return true;
    if (file != FileId::kOpencode) return false;
    const auto now = Json::parse(bytes, nullptr, false);
    const auto then = Json::parse(last->second, nullptr, false);
    return !now.is_discarded() && !then.is_discarded() && now.is_object() && get_at(now, {"$schema"}) &&
           without_schema(file, now) == normalized(then);
  }

  // After a write that found `found_bytes` and left `left` (the bytes of each file after it):
  // what it found is ours alone when our last write left bytes that are, and it is as that
  // write left it (opencode's own "$schema" aside); what it leaves is when it made the file
  // or found ours alone. Bytes once ours alone stay so.
  void written(Agent agent, const std::map<FileId, std::string>& found_bytes,
               const std::map<FileId, std::string>& left) {
    for (const auto file : files_of(agent)) {
      const auto found = found_bytes.find(file);
      bool found_alone = false;
      if (found != found_bytes.end() && ours_alone[file].contains(written_bytes[file])) {
        found_alone = as_last_written(file, found->second);
      }
      if (found_alone) ours_alone[file].insert(found->second);
      const auto after = left.find(file);
      if (after == left.end()) continue;
      written_bytes[file] = after->second;
      if (found == found_bytes.end() || found_alone) ours_alone[file].insert(after->second);
    }
  }

  // After a write of `ours`: its values join those of the writes before, each of which stays
  // while a backup of its file holds it (the file as this write found it is one).
  void remember_written(const std::map<MemberKey, Value>& ours) {
    for (auto& [key, values] : written_values) {
      const auto kept = backups.find(key.file);
      std::erase_if(values, [&](const Json& value) {
        const auto mine = ours.find(key);
        if (mine != ours.end() && same(mine->second, value, is_toml(key.file))) return false;
        if (kept == backups.end()) return true;
        return std::none_of(kept->second.begin(), kept->second.end(), [&](const std::string& bytes) {
          const auto document = document_of(key.file, bytes);
          return document && same(get_at(*document, key.path), value, is_toml(key.file));
        });
      });
    }
    for (const auto& [key, value] : ours) {
      // The address inside opencode's provider is judged with the provider, as a member of
      // its own only by its look.
      if (!value || key == provider_url_member()) continue;
      auto& values = written_values[key];
      if (std::none_of(values.begin(), values.end(),
                       [&](const Json& one) { return same(one, *value, is_toml(key.file)); })) {
        values.push_back(*value);
      }
    }
  }

  // Whether `bytes`, a version of `file`, hold nothing of the user's: once every member one
  // of our writes wrote is taken out (and each object that leaves empty), nothing is left
  // but opencode's own "$schema". Yes, no, or either (nullopt) where values a record
  // rewritten as an earlier version lost decide it.
  [[nodiscard]] std::optional<bool> nothing_of_users(FileId file, const std::string& bytes) const {
    const auto document = document_of(file, bytes);
    if (!document) return false;
    return nothing_of_users(file, *document);
  }
  [[nodiscard]] std::optional<bool> nothing_of_users(FileId file, const Json& document) const {
    const auto left_empty = [&](bool with_lost) {
      std::map<MemberKey, std::vector<Json>> values;
      for (const auto& [key, list] : written_values) {
        if (key.file == file) values[key].insert(values[key].end(), list.begin(), list.end());
      }
      if (with_lost) {
        for (const auto& [key, list] : maybe_written) {
          if (key.file == file) values[key].insert(values[key].end(), list.begin(), list.end());
        }
      }
      Json left = document;
      for (const auto& [key, list] : values) {
        const Value now = get_at(left, key.path);
        if (!now ||
            std::none_of(list.begin(), list.end(), [&](const Json& one) { return same(now, one, is_toml(file)); })) {
          continue;
        }
        erase_emptying(left, key.path);
      }
      if (file == FileId::kOpencode && same(get_at(left, {"$schema"}), Json(kOpencodeSchema), false)) {
        left.erase("$schema");
      }
      return left.empty();
    };
    if (left_empty(false)) return true;
    if (maybe_written.empty() || !left_empty(true)) return false;
    return std::nullopt;
  }

  // A record rewritten as an earlier version wrote it keeps no versions of ours alone.
  // One of the version before this one still digests the last write's values by value.
  void versions_forgotten(bool last_by_value = false) {
    for (auto& [key, values] : written_values) {
      const auto owned = record.find(key);
      const Value last = owned == record.end() ? std::nullopt : owned->second.ours;
      auto& lost = maybe_written[key];
      for (auto& value : values) {
        if (last_by_value && same(last, value, is_toml(key.file))) continue;
        lost.push_back(value);
      }
      std::erase_if(values, [&](const Json& value) { return !last_by_value || !same(last, value, is_toml(key.file)); });
    }
    std::erase_if(written_values, [](const auto& entry) { return entry.second.empty(); });
    for (auto& [file, versions] : ours_alone) maybe_ours_alone[file].insert(versions.begin(), versions.end());
    ours_alone.clear();
  }
};

// What a cleanup does, by the model.
struct CleanupOutcome {
  std::map<FileId, FileModel> files;
  std::set<std::string> kept;
  std::set<std::string> removed;
  std::set<std::string> restored;
  // Members of files the user deleted: nothing is done to them; they may be listed kept.
  std::set<std::string> gone;
  // Names each list may hold or not: the key and address inside opencode's provider, which
  // have histories of their own inside the provider's, and removals of our key.
  std::set<std::string> maybe_removed;
  std::set<std::string> maybe_restored;
  std::set<std::string> maybe_kept;
  std::set<std::string> maybe_unreadable;
  std::set<FileId> deleted;
  // Files that may be deleted or left as `files` says (their judgment rests on values a
  // record of an earlier version lost).
  std::set<FileId> either_deleted;
  // Files deleted that held nothing but what our last write left there (and opencode's
  // "$schema"): no backup of them keeps our key.
  std::set<FileId> ours_alone;
  // The mode of each file the cleanup leaves.
  std::map<FileId, mode_t> modes;
  // For each file, the versions whose backups the preview names: a member of ours that goes
  // where it is not given back (beside the user's own partner, or a pair member taken as it
  // stood) while the value it replaced is in a backup.
  std::map<FileId, std::set<std::string>> pair_in_backup;
  // Members still ours whose origin no backup holds: the preview names them.
  std::set<std::string> unreadable;
};

// The mode a file gets from the cleanup that leaves it as `file` holds it, `found` its mode
// before: the one the user gave it since our last write stays; else the user's last mode.
// A file left holding a secret gets a mode wider than `found` only where nothing changed it
// since the write that saw that mode (an edit in place may hide a chmod before it) and each
// secret is the value the file held at it, as a backup still shows; else the narrower.
mode_t mode_after_cleanup(FileId id, const FileModel& file, mode_t found, const Backups& backups, bool whole) {
  if (mode_given(file, found, whole) || !file.user_mode) return found;
  const mode_t mode = *file.user_mode;
  if ((mode & ~found) == 0) return mode;
  const auto secrets = secrets_in(id, file.document);
  if (!secrets.empty() && file.touched) return mode & found;
  if (!secrets.empty() && (!file.user_mode_version || !readable(backups, id, file.user_mode_version))) {
    return mode & found;
  }
  for (const auto& [path, value] : secrets) {
    const auto held = file.user_mode_secrets.find(path);
    if (held == file.user_mode_secrets.end() || !same(held->second, value, false)) return mode & found;
  }
  return mode;
}

// A provider entry without the key and the address in its options.
Json bare_provider(Json provider) {
  set_at(provider, {"options", "apiKey"}, std::nullopt);
  set_at(provider, {"options", "baseURL"}, std::nullopt);
  if (provider.is_object() && provider.contains("options") && provider["options"].is_object() &&
      provider["options"].empty()) {
    provider.erase("options");
  }
  return provider;
}

// A member's origin as the cleanup can tell it: under a record that judges the address by
// its look, an address of the user's that looks like a router address reads as ours.
Value users_value(const Owned& owned) {
  if (owned.by_look && router_look(owned.origin)) return std::nullopt;
  return owned.origin;
}

// `as_written`: the files whose bytes are now as our last write left them.
CleanupOutcome model_cleanup(const Model& model, const FoundModes& found, const std::set<FileId>& as_written) {
  CleanupOutcome out;
  out.files = model.files;
  // The preview names the backup that holds a value a member of ours replaced and that is
  // not given back.
  const auto name_backup = [&](FileId file, const Value& value, const std::optional<std::string>& version) {
    if (value && version && readable(model.backups, file, version)) out.pair_in_backup[file].insert(*version);
  };
  for (const auto& [key, owned] : model.record) {
    if (in_provider(key)) continue;  // with its provider, below
    auto& file = out.files[key.file];
    const std::string name = preview_name(key);
    if (!file.exists) {
      out.gone.insert(name);
      continue;
    }
    const Value current = get_at(file.document, key.path);
    // The time of a refresh the user set beside a login still ours stays as they set it.
    if (last_refresh(key) && current && model.login_holds_ours()) {
      (model.login_recorded ? out.kept : out.maybe_kept).insert(name);
      continue;
    }
    // Changed by the user since our last write: it stays as they left it, and is listed as
    // kept while it holds anything (one they removed keeps nothing). Codex's login is one
    // member: the user's own in any of its credentials keeps all of them as they are.
    const bool credential = other_credential(key);
    if (credential ? !model.login_holds_ours() : !holds_ours(model.files, model.record, key)) {
      if (current) (credential && !model.login_recorded ? out.maybe_kept : out.kept).insert(name);
      // Codex's login mode as our write put it, beside a key the user put in since: theirs
      // with that key, and the mode of theirs it replaced is named in its backup.
      if (key.file == FileId::kCodexAuth && key.path == Path{"auth_mode"} && current &&
          same(current, owned.ours, false) && owned.origin && !same(owned.origin, current, false)) {
        name_backup(key.file, owned.origin, owned.version);
      }
      continue;
    }
    // Beside its partner changed by the user, ours goes rather than get its origin back.
    const bool lost = !readable(model.backups, key.file, owned.version);
    // A credential of Codex's login whose value is lost is named; one it did not hold may be.
    if (lost) {
      (credential && (!model.login_recorded || !owned.origin) ? out.maybe_unreadable : out.unreadable).insert(name);
    }
    const auto partners = partners_of(key);
    if (std::any_of(partners.begin(), partners.end(), [&](const MemberKey& partner) {
          return model.record.contains(partner) && !holds_ours(model.files, model.record, partner);
        })) {
      if (current) {
        set_at(file.document, key.path, std::nullopt);
        out.removed.insert(name);
      }
      name_backup(key.file, owned.origin, owned.version);
      name_backup(key.file, owned.earlier, owned.earlier_version);
      if (!readable(model.backups, key.file, owned.earlier_version)) out.maybe_unreadable.insert(name);
      continue;
    }
    if (owned.origin && !lost) {
      // Our provider that comes back holding nothing of the user's but the key in it: what
      // comes back of theirs is that key, which the preview may list in its place.
      // So too one the user gave only its key or address: what comes back is those.
      const Json bare_origin = bare_provider(*owned.origin);
      const bool ours_but_the_key =
          key == provider_member() && current &&
          (same(bare_origin, bare_provider(*current), false) || (bare_origin.is_object() && bare_origin.empty()));
      set_at(file.document, key.path, owned.origin);
      (ours_but_the_key ? out.maybe_restored : out.restored).insert(name);
    } else if (current) {
      set_at(file.document, key.path, std::nullopt);
      out.removed.insert(name);
    }
    // Taken as it stood beside the user's partner: what it replaced stays in its backup. A
    // backup of it that is gone may be named as such or not.
    if (!owned.origin) {
      name_backup(key.file, owned.earlier, owned.earlier_version);
      if (!readable(model.backups, key.file, owned.earlier_version)) out.maybe_unreadable.insert(name);
    }
  }
  // Our provider that comes back holds the key and the address their own histories give, as
  // a pair; our key does not stay inside a provider the user kept as theirs, nor does the key
  // of before come back into it.
  const std::string provider = "provider." + std::string(kProvider);
  const Path key_path = provider_key_member().path;
  auto& opencode = out.files[FileId::kOpencode];
  for (const auto& member : {provider_key_member(), provider_url_member()}) {
    for (auto* list : {&out.maybe_restored, &out.maybe_kept, &out.maybe_unreadable}) list->insert(preview_name(member));
  }
  out.maybe_removed.insert(preview_name(provider_url_member()));
  if (const auto key = model.record.find(provider_key_member()); key != model.record.end() && opencode.exists) {
    const bool provider_held =
        model.record.contains(provider_member()) && holds_ours(model.files, model.record, provider_member());
    if (provider_held) {
      const Value options = get_at(opencode.document, {"provider", std::string(kProvider), "options"});
      for (const auto& member : {provider_key_member(), provider_url_member()}) {
        const auto owned = model.record.find(member);
        if (owned == model.record.end()) continue;
        if (options && options->is_object()) set_at(opencode.document, member.path, users_value(owned->second));
        if (!owned->second.origin) name_backup(FileId::kOpencode, owned->second.earlier, owned->second.earlier_version);
      }
    } else {
      // The router address in a provider the user kept is read with the key beside it:
      // beside our key it gets its origin, beside the user's key or none it goes, and the
      // backup of the user's address before it, if there was one, is named.
      const auto url = model.record.find(provider_url_member());
      const Value key_now = get_at(opencode.document, key_path);
      if (url != model.record.end() && get_at(opencode.document, url->first.path) &&
          holds_ours(model.files, model.record, url->first)) {
        if (key_now && holds_ours(model.files, model.record, key->first)) {
          const bool lost = !readable(model.backups, FileId::kOpencode, url->second.version);
          set_at(opencode.document, url->first.path, lost ? std::nullopt : users_value(url->second));
        } else {
          set_at(opencode.document, url->first.path, std::nullopt);
          name_backup(FileId::kOpencode, users_value(url->second), url->second.version);
          name_backup(FileId::kOpencode, url->second.earlier, url->second.earlier_version);
        }
      }
    }
    if (!provider_held && holds_ours(model.files, model.record, key->first)) {
      set_at(opencode.document, key_path, std::nullopt);
      (out.kept.contains(provider) ? out.removed : out.maybe_removed).insert(provider + ".options.apiKey");
      name_backup(FileId::kOpencode, key->second.origin, key->second.version);
      name_backup(FileId::kOpencode, key->second.earlier, key->second.earlier_version);
    }
  }
  if (opencode.exists && same(get_at(opencode.document, key_path), Json(kKey), false)) {
    set_at(opencode.document, key_path, std::nullopt);
    (out.kept.contains(provider) ? out.removed : out.maybe_removed).insert(provider + ".options.apiKey");
  }
  // The key taken out of a provider that stays is named with the removals (the address may
  // be, as above).
  if (opencode.exists && !out.removed.contains(provider) && get_at(opencode.document, provider_member().path) &&
      get_at(model.files.at(FileId::kOpencode).document, key_path) && !get_at(opencode.document, key_path)) {
    out.removed.insert(provider + ".options.apiKey");
  }
  // A file with no member of ours left in it was taken over (or made anew, empty too) by
  // the user: it stays.
  std::set<FileId> held;
  std::set<FileId> changed;
  for (const auto& [key, owned] : model.record) {
    if (!model.files.contains(key.file) || !model.files.at(key.file).exists) continue;
    if (!holds_ours(model.files, model.record, key)) {
      changed.insert(key.file);
    } else if (owned.ours) {
      held.insert(key.file);
    }
  }
  for (auto& [id, file] : out.files) {
    // A file made anew since our last write (as far as the record can tell) is ours only
    // while it holds exactly what that write left.
    const bool anew_changed = file.identity_known && file.made_anew && !as_written.contains(id);
    if (file.exists && file.ours_created && !anew_changed && held.contains(id) &&
        without_schema(id, file.document).empty()) {
      file.exists = false;
      out.deleted.insert(id);
      if (!changed.contains(id) && !model.files.at(id).edited) out.ours_alone.insert(id);
      continue;
    }
    // A file our write made that holds nothing of the user's by its data goes, whatever its
    // bytes (a re-save, a copy made anew); one whose judgment rests on values a record of an
    // earlier version lost may go or stay.
    const auto created = model.record_created.find(id);
    if (!file.exists || created == model.record_created.end() || !created->second) continue;
    const auto now = model.files.find(id);
    if (now == model.files.end() || !now->second.exists) continue;
    // Nothing comes back into it either.
    if (!without_schema(id, file.document).empty()) continue;
    const auto nothing = model.nothing_of_users(id, now->second.document);
    if (nothing && *nothing) {
      file.exists = false;
      out.deleted.insert(id);
    } else if (!nothing) {
      out.either_deleted.insert(id);
    }
  }
  // A "$schema" of the user's own choosing is theirs: a file left holding it alone is named.
  const Value schema = get_at(opencode.document, {"$schema"});
  if (opencode.exists && schema && !same(schema, Json(kOpencodeSchema), false)) {
    (opencode.document.size() == 1 ? out.kept : out.maybe_kept).insert("$schema");
  }
  for (const auto& [id, file] : out.files) {
    const auto mode = found.find(id);
    if (file.exists && mode != found.end()) {
      out.modes[id] = mode_after_cleanup(id, file, mode->second, model.backups, model.taken_whole(id));
    }
  }
  return out;
}

// ---- a home driven through the service ----

// fsync skipped: the histories check what the service leaves, not what survives a crash,
// and a few thousand of them would otherwise wait on the disk.
class NoSyncFileOps final : public platform::ForwardingFileOps {
 public:
  platform::IoResult<void> fsync(int /*fd*/) override { return {}; }
};

std::string error_text(const OperationError& error) {
  return std::string(contract::enum_name(error.code)) + " \"" + error.message + "\"";
}

std::int64_t nanoseconds(const struct timespec& at) {
  return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
}

// A chmod as the system tells it from an edit: the inode's change time moves past that of
// the content. Within one tick of the clock it would not, so the chmod is given again a
// moment later until it does.
bool chmod_seen_as_chmod(const fs::path& path, mode_t mode) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return false;
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (::chmod(path.c_str(), mode) != 0) return false;
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0) return false;
    const auto changed = nanoseconds(now.st_ctim);
    if (changed != nanoseconds(before.st_ctim) && changed != nanoseconds(now.st_mtim)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool write_bytes(const fs::path& path, std::string_view bytes, std::optional<mode_t> created_mode) {
  const int flags = O_WRONLY | O_CLOEXEC | (created_mode ? O_CREAT | O_EXCL : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, created_mode.value_or(0600));
  if (fd < 0) return false;
  bool done = !created_mode || ::fchmod(fd, *created_mode) == 0;
  std::size_t at = 0;
  while (done && at < bytes.size()) {
    const auto wrote = ::write(fd, bytes.data() + at, bytes.size() - at);
    done = wrote > 0;
    if (done) at += static_cast<std::size_t>(wrote);
  }
  return ::close(fd) == 0 && done;
}

class HistoryRun {
 public:
  explicit HistoryRun(Agent agent) : agent_(agent) {
    for (const char* folder : {".claude", ".config/opencode", ".codex"}) fs::create_directories(home_ / folder);
  }

  // The failures of `steps` and the cleanup after them; empty when the history follows the model.
  std::vector<std::string> run(const std::vector<Step>& steps) {
    if (!open()) return failures_;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      at_ = "step " + std::to_string(i + 1) + " (" + describe(steps[i]).substr(0, 40) + "...)";
      if (!apply(steps[i])) return failures_;
    }
    at_ = "cleanup";
    cleaned_ = true;
    cleanup();
    return failures_;
  }

  // Whether the history went as far as its cleanup.
  [[nodiscard]] bool cleaned() const { return cleaned_; }

  [[nodiscard]] fs::path path_of(FileId file) const {
    switch (file) {
      case FileId::kClaude:
        return home_ / ".claude" / "settings.json";
      case FileId::kOpencode:
        return home_ / ".config" / "opencode" / "opencode.json";
      case FileId::kCodexConfig:
        return home_ / ".codex" / "config.toml";
      case FileId::kCodexAuth:
        return home_ / ".codex" / "auth.json";
    }
    return {};
  }

 private:
  void fail(const std::string& text) { failures_.push_back(at_ + ": " + text); }

  bool open() {
    auto opened = testing::open_home_service(state_dir_, home_, ops_, clock_);
    if (!opened) {
      fail("the service does not open: " + error_text(opened.error()));
      return false;
    }
    service_ = *opened;
    const CatalogClaims claims = testing::desktop_claims({agent_}, {"m1", "m2"});
    auto models = agent_service_models(*service_, claims.agents, claims.models, claims, std::nullopt);
    if (!models) {
      fail("models: " + error_text(models.error()));
      return false;
    }
    catalog_token_ = models->catalog_token;
    return true;
  }

  bool apply(const Step& step) {
    FileModel& file = model_.files[step.file];
    const fs::path path = path_of(step.file);
    switch (step.kind) {
      case Step::Kind::kMake:
        retire(path);
        if (!write_bytes(path, document_text(step.file, *step.value), step.mode)) fail("cannot make " + path.string());
        renew(file, FileModel{true, *step.value, step.mode, false});
        file.made_anew = file.touched = file.edited = true;
        return true;
      case Step::Kind::kWrite:
        return write(step.config);
      case Step::Kind::kSet:
        if (!file.exists) return true;
        set_at(file.document, step.path, step.value);
        write_bytes(path, document_text(step.file, file.document, file.bom), std::nullopt);
        file.chmod_seen = false;
        file.touched = file.edited = true;
        return true;
      case Step::Kind::kSchema:
        if (!file.exists) return true;
        file.document["$schema"] = kOpencodeSchema;
        write_bytes(path, document_text(step.file, file.document, file.bom), std::nullopt);
        file.chmod_seen = false;
        file.touched = true;
        return true;
      case Step::Kind::kRemakeSameInode:
        return remake_same_inode(step);
      case Step::Kind::kSaveAnew: {
        if (!file.exists) return true;
        const auto bytes = contract::testing::file_text(path);
        const mode_t mode = contract::testing::mode_of(path);
        retire(path);
        if (!bytes || !write_bytes(path, *bytes, mode)) fail("cannot save " + path.string() + " anew");
        file.made_anew = file.touched = true;
        // A copy of the file exactly as our last write left it holds nothing of the user's:
        // its content, not its new inode, says whose it is (a crash recovery puts a file back
        // the same way).
        if (!bytes || !model_.as_last_written(step.file, *bytes)) {
          file.edited = true;
          if (file.identity_known) file.ours_created = false;
        }
        if (!file.written_mode) file.user_mode = mode;
        return true;
      }
      case Step::Kind::kDelete:
        if (!file.exists) return true;
        retire(path);
        renew(file, FileModel{});
        return true;
      case Step::Kind::kChmod:
        if (!file.exists) return true;
        // Seen at the next write or cleanup, as the file's mode then (take_users_modes); one
        // to the mode it has too, by its change time, where the record keeps that.
        if (!chmod_seen_as_chmod(path, step.mode)) fail("cannot chmod " + path.string());
        if (!file.written_mode) file.user_mode = step.mode;
        file.chmod_seen = true;
        file.touched = file.edited = true;
        return true;
      case Step::Kind::kResave:
        if (!file.exists) return true;
        write_bytes(
            path,
            is_toml(step.file) ? toml_text(file.document, step.toml_style) : json_text(file.document, step.json_style),
            std::nullopt);
        file.chmod_seen = false;
        file.touched = file.edited = true;
        file.bom = !is_toml(step.file) && step.json_style.bom;
        return true;
      case Step::Kind::kBreak:
        return try_broken(step);
      case Step::Kind::kDuplicate: {
        if (!file.exists || is_toml(step.file)) return true;
        std::string text = contract::to_compact(file.document);
        text.pop_back();
        text += (file.document.empty() ? "" : ",") + contract::quote_json_string(step.path.front()) + ":" +
                contract::to_compact(*step.value) + "}";
        write_bytes(path, text, std::nullopt);
        model_.duplicate = step;
        file.chmod_seen = false;
        file.touched = file.edited = true;
        file.bom = false;
        return true;
      }
      case Step::Kind::kReplaceKey:
        return replace_signing_key();
      case Step::Kind::kLoseBackups: {
        auto& kept = model_.backups[step.file];
        for (auto& bytes : kept) bytes += "\n";
        if (!step.changed) kept.clear();
        const std::string prefix = path.filename().string() + ".bak-";
        for (const auto& entry : fs::directory_iterator(path.parent_path())) {
          if (!entry.path().filename().string().starts_with(prefix)) continue;
          if (step.changed) {
            write_bytes(entry.path(), contract::testing::file_text(entry.path()).value_or("") + "\n", std::nullopt);
          } else {
            fs::remove(entry.path());
          }
        }
        return true;
      }
      case Step::Kind::kEarlierRecord:
        if (!model_.managed) return true;  // no record yet
        if (auto made = testing::rewrite_as_earlier_record(state_dir_); !made) {
          fail("the record could not be rewritten as the earlier version wrote it: " + std::string(made.message()));
          return false;
        }
        model_.versions_forgotten();
        model_.login_recorded = false;
        model_.address_by_look(true);
        return true;
      case Step::Kind::kPreviousRecord:
        if (!model_.managed) return true;  // no record yet
        if (auto made = testing::rewrite_as_previous_record(state_dir_); !made) {
          fail("the record could not be rewritten as the previous version wrote it: " + std::string(made.message()));
          return false;
        }
        model_.versions_forgotten(true);
        model_.address_by_look(false);
        // Nothing since tells a chmod or a remake that keeps the mode, until the next write.
        for (auto& [id, one] : model_.files) {
          one.identity_known = false;
          one.touched = true;
        }
        return true;
      case Step::Kind::kOwnSecret:
        return own_secret(step);
    }
    return true;
  }

  // A file's model replaced by `made`, but for what the record keeps of our last write.
  static void renew(FileModel& file, FileModel made) {
    made.written_mode = file.written_mode;
    made.identity_known = file.identity_known;
    file = std::move(made);
  }

  // The file at `path` moved out of the home, not freed: a file made there later can never
  // get its inode number and pass for the file a write of ours left.
  void retire(const fs::path& path) {
    if (!fs::exists(fs::symlink_status(path))) return;
    fs::create_directories(retired_);
    fs::rename(path, retired_ / std::to_string(retired_count_++));
  }

  // The file removed and made anew, the new one on the old one's inode: to the system the same
  // file with its content and mode replaced at one moment, its change time that of its content.
  bool remake_same_inode(const Step& step) {
    FileModel& file = model_.files[step.file];
    const fs::path path = path_of(step.file);
    if (!file.exists) return true;
    Json document = step.copy ? file.document : *step.value;
    if (step.copy) set_at(document, step.path, step.value);
    const std::string text = document_text(step.file, document);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    bool done = fd >= 0 && ::fchmod(fd, step.mode) == 0 && ::ftruncate(fd, 0) == 0;
    for (std::size_t at = 0; done && at < text.size();) {
      const auto wrote = ::write(fd, text.data() + at, text.size() - at);
      done = wrote > 0;
      if (done) at += static_cast<std::size_t>(wrote);
    }
    if (fd >= 0) done = ::close(fd) == 0 && done;
    if (!done) fail("cannot make " + path.string() + " anew on its inode");
    file.document = std::move(document);
    if (!file.written_mode) file.user_mode = step.mode;
    file.chmod_seen = false;
    file.touched = file.edited = true;
    file.bom = false;
    return true;
  }

  bool own_secret(const Step& step) {
    FileModel& file = model_.files[step.file];
    const fs::path path = path_of(step.file);
    if (!file.exists) return true;
    set_at(file.document, step.path, step.value);
    const std::string text = document_text(step.file, file.document);
    bool done = true;
    switch (step.secret_way) {
      case Step::SecretWay::kRemade:
        retire(path);
        done = write_bytes(path, text, mode_t{0600});
        file.made_anew = true;
        // Without the file's identity in the record a copy still holding ours is not seen
        // as made anew.
        if (file.identity_known) file.ours_created = false;
        break;
      case Step::SecretWay::kRemadeThenChmod:
        retire(path);
        done = write_bytes(path, text, mode_t{0640}) && chmod_seen_as_chmod(path, 0600);
        file.made_anew = true;
        if (file.identity_known) file.ours_created = false;
        break;
      case Step::SecretWay::kInPlaceThenChmod:
        done = write_bytes(path, document_text(step.file, file.document, file.bom), std::nullopt) &&
               chmod_seen_as_chmod(path, 0600);
        file.chmod_seen = true;
        break;
    }
    file.touched = file.edited = true;
    if (step.secret_way != Step::SecretWay::kInPlaceThenChmod) file.bom = false;
    if (!done) fail("cannot put the user's secret in " + path.string());
    if (!file.written_mode) file.user_mode = 0600;
    return true;
  }

  bool write(const WriteConfig& config) {
    const std::vector<Agent> agents = {agent_};
    auto shown = agent_service_preview(*service_, AgentConfigRequest{agents, {}, catalog_token_, config.text}, {});
    if (!shown) {
      fail("the write's preview refuses: " + error_text(shown.error()));
      return false;
    }
    check_hand_backs_named(*shown, model_.unreadable_hand_backs(config.ours));
    AgentWriteRequest request;
    request.agents = agents;
    request.catalog_token = catalog_token_;
    request.model_config = config.text;
    request.revision_token = shown->revision_token;
    request.approve_managed_overwrite = shown->managed_config_drift;
    request.approve_codex_auth_change = shown->requires_codex_auth_approval;
    request.api_key = contract::SecureBuffer(kKey);
    const FoundModes found = disk_modes();
    // What the write's backups will hold: each file as the write finds it.
    std::map<FileId, std::string> found_bytes;
    for (const auto file : files_of(agent_)) {
      if (auto bytes = contract::testing::file_text(path_of(file)); bytes && fs::exists(path_of(file))) {
        found_bytes[file] = std::move(*bytes);
      }
    }
    if (auto written = agent_service_write(*service_, request, std::nullopt); !written) {
      fail("the write refuses: " + error_text(written.error()));
      return false;
    }
    // A file made anew since our last write that no longer holds exactly what that write
    // left is the user's from now on: nothing tells a copy edited after it was made from one
    // made with the edit.
    for (const auto file : files_of(agent_)) {
      FileModel& known = model_.files[file];
      const auto bytes = found_bytes.find(file);
      if (known.identity_known && known.made_anew &&
          (bytes == found_bytes.end() || !model_.as_last_written(file, bytes->second))) {
        known.ours_created = false;
      }
    }
    model_.write(agent_, config.ours, found, found_bytes);
    std::map<FileId, std::string> left;
    for (const auto file : files_of(agent_)) {
      if (auto bytes = contract::testing::file_text(path_of(file)); bytes && fs::exists(path_of(file))) {
        left[file] = std::move(*bytes);
      }
    }
    model_.written(agent_, found_bytes, left);
    for (const auto file : files_of(agent_)) {
      if (!fs::exists(path_of(file))) continue;
      model_.files[file].written_mode = contract::testing::mode_of(path_of(file));
      model_.files[file].bom = contract::testing::file_text(path_of(file)).value_or("").starts_with(kBom);
    }
    bool same_files = true;
    for (const auto file : files_of(agent_)) {
      same_files = check_file(file, model_.files[file], std::nullopt) && same_files;
      const auto mode = contract::testing::mode_of(path_of(file));
      if (holds_key(file) && mode != 0600) fail(file_label(file) + " holds our key at mode " + mode_text(mode));
    }
    // Once a file differs from the model, later steps would only repeat it.
    return same_files;
  }

  // A write that stops owning a member of ours whose origin no backup holds takes ours out
  // and puts nothing back: its preview names the member and the backup looked for.
  void check_hand_backs_named(const lorq::agent::AgentPreview& preview, const std::set<MemberKey>& members) {
    for (const auto& key : members) {
      const std::string path = path_of(key.file).string();
      const auto effect =
          std::find_if(preview.files.begin(), preview.files.end(), [&](const auto& one) { return one.path == path; });
      const std::string member = dotted(key.path);
      bool named = false;
      if (effect != preview.files.end()) {
        for (const auto& warning : effect->warnings) {
          bool names_member = false;
          bool names_backup = false;
          for (const auto& [name, value] : warning.params) {
            names_member = names_member || value.find(member) != std::string::npos;
            names_backup = names_backup || value.find(path + ".bak-") != std::string::npos;
          }
          named = named || (names_member && names_backup && lorq::agent::is_warning_code(warning.code));
        }
      }
      if (!named) {
        fail("the write's preview does not name " + preview_name(key) + ", which it takes out of " +
             file_label(key.file) +
             " with nothing put back, no backup holding its value from before, nor the backup "
             "looked for: \"" +
             (effect == preview.files.end() ? std::string() : effect->warning) + "\"");
      }
    }
  }

  // Whether the file is as `want` says (its mode too, when given); says what differs.
  bool check_file(FileId file, const FileModel& want, std::optional<mode_t> mode) {
    const Reading got = read_file(path_of(file), file);
    const std::string label = file_label(file);
    if (got.exists != want.exists) {
      fail(label + (want.exists ? " is gone, the model has it" : " is there, the model has none"));
      return false;
    }
    if (!got.exists) return true;
    if (!got.document) {
      fail(label + " does not read as its Agent's file: " + contract::quote_json_string(got.bytes));
      return false;
    }
    bool good = true;
    const std::string differ = differences(*got.document, want.document, is_toml(file));
    if (!differ.empty()) {
      fail(label + " differs from the model:" + differ);
      good = false;
    }
    if (mode && got.mode != *mode) {
      fail(label + " has mode " + mode_text(got.mode) + ", the model " + mode_text(*mode));
      good = false;
    }
    return good;
  }

  bool try_broken(const Step& step) {
    const fs::path path = path_of(step.file);
    const FileModel& file = model_.files[step.file];
    if (file.exists) {
      write_bytes(path, step.bytes, std::nullopt);
    } else {
      write_bytes(path, step.bytes, mode_t{0600});
    }
    const std::string label = file_label(step.file);
    if (!step.at_cleanup) {
      auto shown = agent_service_preview(
          *service_, AgentConfigRequest{{agent_}, {}, catalog_token_, accepted_config_text()}, std::nullopt);
      if (shown) {
        fail("a write's preview over " + label + " of another shape plans a write");
      } else if (shown.error().code != ErrorCode::kConfigInvalid) {
        fail("a write's preview over " + label + " of another shape answers " + error_text(shown.error()) +
             ", not CONFIG_INVALID");
      }
    } else if (model_.managed) {
      auto shown = agent_service_cleanup_preview(*service_, agent_, std::nullopt);
      if (shown) {
        for (const auto& effect : shown->files) {
          if (effect.path == path.string()) fail("a cleanup preview plans to change " + label + " of another shape");
        }
      } else if (shown.error().code != ErrorCode::kConfigInvalid) {
        fail("a cleanup preview over " + label + " of another shape answers " + error_text(shown.error()) +
             ", not CONFIG_INVALID");
      }
    }
    if (contract::testing::file_text(path).value_or("") != step.bytes) fail(label + " of another shape was changed");
    if (file.exists) {
      write_bytes(path, document_text(step.file, file.document, file.bom), std::nullopt);
      model_.files[step.file].chmod_seen = false;
      model_.files[step.file].touched = model_.files[step.file].edited = true;
    } else {
      fs::remove(path);
    }
    return true;
  }

  // A configuration every write would accept, for the refused ones.
  std::string accepted_config_text() const {
    Random random(7);
    return random_config(agent_, random).text;
  }

  bool replace_signing_key() {
    const fs::path other = scratch_ / "other-state";
    {
      AgentServiceOptions options;
      options.state_dir = other;
      options.environment.home = scratch_ / "other-home";
      options.environment.get_env = [](std::string_view) { return std::string(); };
      options.lock_env = OperationLockEnv{&ops_, &clock_, clock_.sleeper()};
      auto opened = AgentService::open(std::move(options));
      const CatalogClaims claims = testing::desktop_claims({agent_}, {"m1"});
      if (!opened || !agent_service_models(**opened, claims.agents, claims.models, claims, std::nullopt)) {
        fail("no other signing key could be made");
        return false;
      }
    }
    const fs::path key = state_dir_ / kSigningKeyFileName;
    const auto bytes = contract::testing::file_text(other / kSigningKeyFileName);
    if (!bytes || !write_bytes(key, *bytes, std::nullopt)) {
      fail("the signing key could not be replaced");
      return false;
    }
    model_.key_replaced = true;
    // A session that starts now reads the replaced key.
    service_.reset();
    auto opened = testing::open_home_service(state_dir_, home_, ops_, clock_);
    if (!opened) {
      fail("the service does not open with the replaced key: " + error_text(opened.error()));
      return false;
    }
    service_ = *opened;
    return true;
  }

  // Every file of the home but the backups that holds our key.
  std::vector<std::string> files_with_key() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(home_)) {
      if (!entry.is_regular_file() || entry.path().filename().string().find(".bak-") != std::string::npos) continue;
      if (contract::testing::file_text(entry.path()).value_or("").find(kKey) != std::string::npos) {
        found.push_back(entry.path().lexically_relative(home_).string());
      }
    }
    return found;
  }

  bool still_managed() {
    auto again = agent_service_cleanup_preview(*service_, agent_, std::nullopt);
    return again || again.error().code != ErrorCode::kAgentNotManaged;
  }

  void cleanup() {
    auto preview = agent_service_cleanup_preview(*service_, agent_, std::nullopt);
    if (!model_.managed) {
      if (preview || preview.error().code != ErrorCode::kAgentNotManaged) {
        fail("with no write made the cleanup preview answers " +
             (preview ? std::string("a plan") : error_text(preview.error())) + ", not AGENT_NOT_MANAGED");
      }
      return;
    }
    if (model_.key_replaced) {
      if (preview) {
        fail("the cleanup preview plans a cleanup with a signing key that did not sign the record");
      } else if (preview.error().code != ErrorCode::kModelStateInvalid) {
        fail("the cleanup preview answers " + error_text(preview.error()) + ", not MODEL_STATE_INVALID");
      }
      if (!fs::exists(state_dir_ / kModelStateFileName)) fail("the record is gone");
      for (const auto file : files_of(agent_)) check_file(file, model_.files[file], std::nullopt);
      return;
    }
    if (model_.duplicate) {
      cleanup_duplicate(preview);
      return;
    }
    if (!preview) {
      fail("the cleanup preview refuses: " + error_text(preview.error()));
      return;
    }
    const FoundModes found = disk_modes();
    std::set<FileId> as_written;
    for (const auto file : files_of(agent_)) {
      const auto bytes = contract::testing::file_text(path_of(file));
      if (bytes && fs::exists(path_of(file)) && model_.as_last_written(file, *bytes)) as_written.insert(file);
    }
    const CleanupOutcome want = model_cleanup(model_, found, as_written);
    check_lists(*preview, want);
    std::map<FileId, mode_t> modes_before;
    for (const auto file : files_of(agent_)) modes_before[file] = contract::testing::mode_of(path_of(file));
    check_planned_files(*preview, want, modes_before);
    check_named_backups(*preview, want);
    // What the cleanup keeps of each file: a byte-order mark the user saved stays.
    std::map<FileId, bool> bom_before;
    for (const auto file : files_of(agent_)) {
      bom_before[file] = contract::testing::file_text(path_of(file)).value_or("").starts_with(kBom);
    }
    const auto backups_before = backup_names();
    std::map<FileId, std::string> bytes_before;
    for (const auto file : files_of(agent_)) {
      if (auto bytes = contract::testing::file_text(path_of(file))) bytes_before[file] = std::move(*bytes);
    }
    std::map<std::string, std::string> backup_bytes;
    for (const auto& name : backups_before) backup_bytes[name] = contract::testing::file_text(name).value_or("");
    check_listed_backups(*preview, backup_bytes);

    auto done = agent_service_cleanup_write(*service_, agent_, preview->revision_token, preview->managed_config_drift,
                                            std::nullopt);
    if (!done) {
      fail("the cleanup refuses: " + error_text(done.error()));
      return;
    }
    for (const auto file : files_of(agent_)) {
      const FileModel& after = want.files.at(file);
      const auto mode = want.modes.find(file);
      if (want.either_deleted.contains(file) && !fs::exists(fs::symlink_status(path_of(file)))) continue;
      check_file(file, after, mode == want.modes.end() ? std::nullopt : std::optional<mode_t>(mode->second));
      const auto bytes = contract::testing::file_text(path_of(file));
      if (bom_before[file] && after.exists && bytes && !bytes->starts_with(kBom)) {
        fail(file_label(file) + " lost the byte-order mark the user saved it with");
      }
    }
    for (const auto& left : files_with_key()) fail(left + " holds our key after the cleanup");
    // A file that held only what we wrote goes without a backup that would keep our key.
    for (const auto& name : backup_names()) {
      if (backups_before.contains(name)) continue;
      for (const auto file : want.ours_alone) {
        if (!name.starts_with(path_of(file).string() + ".bak-")) continue;
        if (contract::testing::file_text(name).value_or("").find(kKey) != std::string::npos) {
          fail("the cleanup deletes " + file_label(file) +
               ", ours alone, and keeps a backup of it with our key: " + name);
        }
      }
    }
    check_backups_left(backup_bytes);
    check_own_backups(backups_before, bytes_before, *done);
    if (still_managed()) fail("the Agent is still managed after the cleanup");
  }

  // Whether a backup of `file` holding `bytes` goes with the cleanup by the model: yes, no,
  // or either (nullopt).
  std::optional<bool> backup_goes(FileId file, const std::string& bytes) {
    return model_.nothing_of_users(file, bytes);
  }

  std::optional<FileId> backup_file(const std::string& name) const {
    for (const auto file : files_of(agent_)) {
      if (name.starts_with(path_of(file).string() + ".bak-")) return file;
    }
    return std::nullopt;
  }

  // The preview lists on the file's effect exactly the backups of ours alone.
  void check_listed_backups(const lorq::agent::AgentCleanupPreview& preview,
                            const std::map<std::string, std::string>& backups) {
    std::set<std::string> listed;
    for (const auto& effect : preview.files) {
      for (const auto& warning : effect.warnings) {
        if (warning.code != "backups_ours_alone") continue;
        const std::string& names = warning.params.at("backups");
        for (std::size_t at = 0; at <= names.size();) {
          const auto next = std::min(names.find(", ", at), names.size());
          const std::string name = names.substr(at, next - at);
          if (!name.starts_with(effect.path + ".bak-")) {
            fail("the preview lists " + name + " among the backups of " + effect.path);
          }
          listed.insert(name);
          at = next + 2;
        }
      }
    }
    for (const auto& [name, bytes] : backups) {
      const auto file = backup_file(name);
      if (!file) continue;
      const auto goes = backup_goes(*file, bytes);
      if (goes && *goes != listed.contains(name)) {
        fail("the preview " + std::string(*goes ? "does not list " : "lists ") + name + ", which " +
             (*goes ? "holds only what our writes wrote" : "holds something of the user's"));
      }
    }
  }

  // After the cleanup: no backup of ours alone is left, and every other stays as it was.
  void check_backups_left(const std::map<std::string, std::string>& backups) {
    for (const auto& [name, bytes] : backups) {
      const auto file = backup_file(name);
      if (!file) continue;
      const auto goes = backup_goes(*file, bytes);
      const auto now = contract::testing::file_text(name);
      const bool there = fs::exists(fs::symlink_status(name));
      if (goes && *goes && there) fail("the cleanup keeps " + name + ", which holds only what our writes wrote");
      if (goes && !*goes && (!there || now != bytes)) {
        fail("the cleanup " + std::string(there ? "changes " : "deletes ") + name +
             ", which holds something of the user's");
      }
    }
  }

  // The backup the cleanup takes of a file that holds nothing of the user's goes with it; the
  // result names every backup deleted, and each it names is gone.
  void check_own_backups(const std::set<std::string>& before, const std::map<FileId, std::string>& bytes_before,
                         const ApplyOutcome& done) {
    for (const auto& name : backup_names()) {
      if (before.contains(name)) continue;
      const auto file = backup_file(name);
      const auto bytes = file ? bytes_before.find(*file) : bytes_before.end();
      if (bytes == bytes_before.end()) continue;
      const auto nothing = model_.nothing_of_users(*file, bytes->second);
      if (nothing && *nothing) {
        fail("the cleanup keeps its backup " + name + " of " + file_label(*file) +
             ", which held nothing of the user's");
      }
    }
    const std::set<std::string> named(done.removed_backups.begin(), done.removed_backups.end());
    for (const auto& name : named) {
      if (fs::exists(fs::symlink_status(name))) fail("the cleanup names " + name + " as deleted, and it is there");
    }
    for (const auto& name : before) {
      if (!fs::exists(fs::symlink_status(name)) && !named.contains(name)) {
        fail("the cleanup deletes " + name + " without naming it");
      }
    }
  }

  // Every backup of the Agent's files, by its path.
  std::set<std::string> backup_names() const {
    std::set<std::string> names;
    for (const auto file : files_of(agent_)) {
      const fs::path folder = path_of(file).parent_path();
      if (!fs::exists(folder)) continue;
      const std::string prefix = path_of(file).filename().string() + ".bak-";
      for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(prefix)) names.insert(entry.path().string());
      }
    }
    return names;
  }

  // The backups a preview names of each file: every one the model says holds a value of the
  // user's that a member of ours replaced and the cleanup does not give back, named by a
  // warning of the file as the backup that holds that version.
  void check_named_backups(const lorq::agent::AgentCleanupPreview& preview, const CleanupOutcome& want) {
    for (const auto& [file, versions] : want.pair_in_backup) {
      const auto effect = std::find_if(preview.files.begin(), preview.files.end(),
                                       [&](const auto& one) { return one.path == path_of(file).string(); });
      std::vector<std::string> named;
      if (effect != preview.files.end()) {
        for (const auto& warning : effect->warnings) {
          const auto backup = warning.params.find("backup");
          if (backup != warning.params.end() && effect->warning.find(backup->second) != std::string::npos) {
            named.push_back(backup->second);
          }
        }
      }
      for (const auto& version : versions) {
        const bool found = std::any_of(named.begin(), named.end(), [&](const std::string& backup) {
          return contract::testing::file_text(backup).value_or("") == version && fs::exists(backup);
        });
        if (found) continue;
        fail("the cleanup preview of " + file_label(file) +
             " does not name the backup that holds the value a member of ours replaced, which the cleanup does not "
             "give back (the file as " +
             contract::quote_json_string(version) + "): \"" +
             (effect == preview.files.end() ? std::string() : effect->warning) + "\"");
      }
    }
  }

  // The modes of the Agent's files that exist.
  FoundModes disk_modes() {
    FoundModes modes;
    for (const auto file : files_of(agent_)) {
      if (fs::exists(path_of(file))) modes[file] = contract::testing::mode_of(path_of(file));
    }
    return modes;
  }

  void check_lists(const lorq::agent::AgentCleanupPreview& preview, const CleanupOutcome& want) {
    const auto compare = [&](const char* list, const std::vector<std::string>& given,
                             const std::set<std::string>& expected, const std::set<std::string>& allowed) {
      std::set<std::string> got(given.begin(), given.end());
      for (const auto& name : allowed) got.erase(name);
      if (got == expected) return;
      std::string text = std::string(list) + " lists";
      for (const auto& name : got) text += (expected.contains(name) ? " " : " +") + name;
      for (const auto& name : expected) text += got.contains(name) ? "" : " -" + name;
      fail(text + " (+ listed, not by the model; - by the model, not listed)");
    };
    std::set<std::string> may_keep = want.gone;
    may_keep.insert(want.maybe_kept.begin(), want.maybe_kept.end());
    compare("kept_paths", preview.kept_paths, want.kept, may_keep);
    compare("removed_paths", preview.removed_paths, want.removed, want.maybe_removed);
    compare("restored_paths", preview.restored_paths, want.restored, want.maybe_restored);
    // The members named as not given back, each with the backup of its own file. The key
    // inside opencode's provider has an origin of its own, which the model keeps inside the
    // provider's: named or not.
    std::vector<std::string> unreadable;
    for (const auto& effect : preview.files) {
      for (const auto& warning : effect.warnings) {
        if (warning.code != "origin_unreadable") continue;
        if (warning.params.at("backup") != effect.path + ".bak-<timestamp>-<random>") {
          fail("the preview names the backup " + warning.params.at("backup") + " for " + effect.path);
        }
        const std::string& members = warning.params.at("members");
        for (std::size_t at = 0; at <= members.size();) {
          const auto next = std::min(members.find(", ", at), members.size());
          unreadable.push_back(members.substr(at, next - at));
          at = next + 2;
        }
      }
    }
    compare("origin_unreadable", unreadable, want.unreadable, want.maybe_unreadable);
  }

  void check_planned_files(const lorq::agent::AgentCleanupPreview& preview, const CleanupOutcome& want,
                           const std::map<FileId, mode_t>& modes_before) {
    for (const auto file : files_of(agent_)) {
      const auto effect = std::find_if(preview.files.begin(), preview.files.end(),
                                       [&](const auto& one) { return one.path == path_of(file).string(); });
      const bool listed = effect != preview.files.end();
      const bool deletes = listed && effect->operation == lorq::agent::FileOperation::kDelete;
      const FileModel& before = model_.files[file];
      const FileModel& after = want.files.at(file);
      const std::string label = file_label(file);
      if (!before.exists) {
        // Only for the backups of ours alone that go with the cleanup.
        const bool for_backups = listed && deletes &&
                                 std::any_of(effect->warnings.begin(), effect->warnings.end(),
                                             [](const auto& warning) { return warning.code == "backups_ours_alone"; });
        if (listed && !for_backups) fail("the cleanup preview lists " + label + ", which is not there");
        continue;
      }
      if (want.deleted.contains(file) != deletes && !want.either_deleted.contains(file)) {
        fail("the cleanup preview " + std::string(deletes ? "deletes " : "does not delete ") + label +
             (want.deleted.contains(file) ? "; the model deletes it" : "; the model keeps it"));
        continue;
      }
      const bool changed = !after.exists ||
                           canonical(normalized(before.document), is_toml(file)) !=
                               canonical(normalized(after.document), is_toml(file)) ||
                           (want.modes.contains(file) && want.modes.at(file) != modes_before.at(file));
      if (changed && !listed) fail("the cleanup preview does not list " + label + ", which the model changes");
    }
  }

  // A member written twice: the cleanup leaves none of ours in the bytes, or it refuses and
  // names the member, and the record stays.
  void cleanup_duplicate(const std::expected<lorq::agent::AgentCleanupPreview, OperationError>& preview) {
    const Step& step = *model_.duplicate;
    const std::string label = file_label(step.file);
    const std::string member = dotted(step.path);
    std::map<FileId, std::string> before;
    for (const auto file : files_of(agent_)) before[file] = contract::testing::file_text(path_of(file)).value_or("");
    bool refused = !preview;
    bool named = false;
    if (preview) {
      for (const auto& kept : preview->kept_paths) named = named || kept.find(member) != std::string::npos;
      for (const auto& effect : preview->files) named = named || effect.warning.find(member) != std::string::npos;
      auto done = agent_service_cleanup_write(*service_, agent_, preview->revision_token, preview->managed_config_drift,
                                              std::nullopt);
      refused = !done;
    }
    const bool managed = still_managed();
    if (refused) {
      if (!managed) fail("the cleanup refused and the record is gone");
      for (const auto file : files_of(agent_)) {
        if (contract::testing::file_text(path_of(file)).value_or("") != before[file]) {
          fail(file_label(file) + " changed under a refused cleanup");
        }
      }
      return;
    }
    const auto with_key = files_with_key();
    if (!with_key.empty() && (!managed || !named)) {
      for (const auto& left : with_key) {
        fail(left + " holds our key after the cleanup of " + label + " with " + member +
             " written twice, and the preview " + (named ? "names" : "does not name") + " it, the record " +
             (managed ? "stays" : "is gone"));
      }
    }
    if (with_key.empty()) {
      // The copy the Agent reads is judged member by member as any other: a member of ours
      // in it that holds what our last write left there (absent too) gets its origin.
      Json read = Json::object();
      set_at(read, step.path, step.value);
      for (const auto& [key, owned] : model_.record) {
        if (key.file != step.file || key.path.size() < step.path.size() ||
            !std::equal(step.path.begin(), step.path.end(), key.path.begin())) {
          continue;
        }
        if (same(get_at(read, key.path), owned.ours, false)) {
          set_at(read, key.path, readable(model_.backups, key.file, owned.version) ? owned.origin : std::nullopt);
        }
      }
      const Value want = get_at(read, step.path);
      const Reading got = read_file(path_of(step.file), step.file);
      if (!got.exists || !got.document || !same(get_at(*got.document, step.path), want, false)) {
        fail(label + ": the user's " + member + " written last (" + shown(step.value, false) + ", " +
             shown(want, false) +
             " once cleaned) is not what the Agent reads after the cleanup: " + contract::quote_json_string(got.bytes));
      }
    }
  }

  Agent agent_;
  contract::testing::ScratchDir scratch_;
  fs::path home_ = scratch_ / "home";
  fs::path state_dir_ = scratch_ / "data" / "agent-transactions";
  contract::testing::SteppedClock clock_;
  NoSyncFileOps ops_;
  fs::path retired_ = scratch_ / "retired";
  std::size_t retired_count_ = 0;
  std::shared_ptr<AgentService> service_;
  std::string catalog_token_;
  Model model_;
  std::string at_;
  bool cleaned_ = false;
  std::vector<std::string> failures_;
};

// The shortest list of `steps` found that still fails: steps taken out one at a time while
// the history goes on failing.
std::vector<Step> shrink(Agent agent, std::vector<Step> steps) {
  for (bool smaller = true; smaller;) {
    smaller = false;
    for (std::size_t i = 0; i < steps.size();) {
      auto fewer = steps;
      fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
      if (!HistoryRun(agent).run(fewer).empty()) {
        steps = std::move(fewer);
        smaller = true;
      } else {
        ++i;
      }
    }
  }
  return steps;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += "\n    " + line;
  return out;
}

Agent agent_of_seed(std::uint64_t seed) {
  constexpr Agent kAgents[] = {Agent::kClaude, Agent::kOpencode, Agent::kCodex};
  return kAgents[seed % 3];
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

// The count that runs in about a minute of one core in the sanitizer build.
constexpr std::uint64_t kDefaultHistories = 600;
constexpr std::uint64_t kDefaultFirstSeed = 4'200'000;
// Failing histories shown whole, with their smallest failing step lists.
constexpr std::size_t kShownFailures = 6;

TEST(CleanupHistory, RandomHistoriesFollowTheModel) {
  // A run of the suite takes the same histories every time, so that its verdict is the
  // tree's; other seeds are one variable away, and longer runs explore them.
  const std::uint64_t seed = env_number("LORQ_HISTORY_SEED", kDefaultFirstSeed);
  const std::uint64_t count = env_number("LORQ_HISTORY_COUNT", kDefaultHistories);
  std::printf("cleanup histories: seeds %llu to %llu (LORQ_HISTORY_SEED=%llu LORQ_HISTORY_COUNT=%llu)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed + count - 1),
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(count));
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::uint64_t> failed;
  std::chrono::steady_clock::duration shrinking{};
  std::chrono::steady_clock::duration passing{};
  for (std::uint64_t one = seed; one < seed + count; ++one) {
    const Agent agent = agent_of_seed(one);
    const auto steps = random_history(agent, one);
    const auto run_started = std::chrono::steady_clock::now();
    const auto failures = HistoryRun(agent).run(steps);
    if (failures.empty()) {
      passing += std::chrono::steady_clock::now() - run_started;
      continue;
    }
    failed.push_back(one);
    if (failed.size() > kShownFailures) continue;
    const auto shrink_started = std::chrono::steady_clock::now();
    const auto smallest = shrink(agent, steps);
    shrinking += std::chrono::steady_clock::now() - shrink_started;
    ADD_FAILURE() << "history " << one << " of " << lorq::agent::agent_name(agent) << " (LORQ_HISTORY_SEED=" << one
                  << " LORQ_HISTORY_COUNT=1 replays it alone):" << describe(steps) << "\n  fails:" << joined(failures)
                  << "\n  smallest history that still fails:" << describe(smallest)
                  << "\n  fails:" << joined(HistoryRun(agent).run(smallest));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double shrunk = std::chrono::duration<double>(shrinking).count();
  std::string seeds;
  for (std::size_t i = 0; i < failed.size() && i < 40; ++i) seeds += " " + std::to_string(failed[i]);
  const std::size_t passed = count - failed.size();
  std::printf("%zu of %llu histories failed (%.1f s, %.1f s of it shrinking; a passing history takes %.0f ms)%s%s\n",
              failed.size(), static_cast<unsigned long long>(count), seconds, shrunk,
              passed ? 1000 * std::chrono::duration<double>(passing).count() / static_cast<double>(passed) : 0.0,
              failed.empty() ? "" : ": seeds", seeds.c_str());
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << count << " histories failed; seeds" << seeds;
}

// ---- named histories ----

// A value a named history must end with (absent: no such member), and the file's mode
// (none: no file).
struct Expectation {
  FileId file;
  Path path;
  Value value;
};

struct NamedHistory {
  std::string name;
  Agent agent;
  std::vector<Step> steps;
  std::vector<Expectation> values;
  std::vector<std::pair<FileId, std::optional<mode_t>>> modes;
};

Step make(FileId file, Json document, mode_t mode = 0644) {
  Step step{Step::Kind::kMake, file};
  step.value = std::move(document);
  step.mode = mode;
  return step;
}

Step set(FileId file, Path path, Value value) {
  Step step{Step::Kind::kSet, file};
  step.path = std::move(path);
  step.value = std::move(value);
  return step;
}

Step remove_file(FileId file) { return Step{Step::Kind::kDelete, file}; }

Step chmod(FileId file, mode_t mode) {
  Step step{Step::Kind::kChmod, file};
  step.mode = mode;
  return step;
}

// A write of the default configuration, with `section` merged into the Agent's section.
Step write_with(Agent agent, const Json& section = Json::object()) {
  WriteConfig written;
  switch (agent) {
    case Agent::kClaude: {
      Json claude = {{"primary", {{"model", "m1"}}},
                     {"haiku", {{"inherit_primary", true}}},
                     {"sonnet", {{"inherit_primary", true}}},
                     {"opus", {{"model", "m1"}}}};
      for (auto it = section.begin(); it != section.end(); ++it) claude[it.key()] = it.value();
      written.text = contract::to_compact(Json{{"version", 1}, {"claude", claude}});
      const auto put = [&](const std::string& name, std::optional<std::string> value) {
        written.ours[env_member(name)] = value ? Value(Json(*value)) : std::nullopt;
      };
      put("ANTHROPIC_BASE_URL", std::string(kRouterUrl));
      put("ANTHROPIC_AUTH_TOKEN", std::string(kKey));
      for (const char* name : {"ANTHROPIC_MODEL", "ANTHROPIC_CUSTOM_MODEL_OPTION", "ANTHROPIC_DEFAULT_HAIKU_MODEL",
                               "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL"}) {
        put(name, "m1");
      }
      for (const char* name : {"ANTHROPIC_CUSTOM_MODEL_OPTION_NAME", "ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME",
                               "ANTHROPIC_DEFAULT_SONNET_MODEL_NAME", "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME"}) {
        put(name, std::nullopt);
      }
      put("ENABLE_TOOL_SEARCH", "true");
      put("DISABLE_AUTOUPDATER", "1");
      // A fable role that inherits the primary: its model, no name.
      if (section.contains("fable")) {
        put("ANTHROPIC_DEFAULT_FABLE_MODEL", "m1");
        put("ANTHROPIC_DEFAULT_FABLE_MODEL_NAME", std::nullopt);
      }
      if (const auto extras = section.find("extra"); extras != section.end()) {
        for (auto it = extras->begin(); it != extras->end(); ++it) put(it.key(), it.value().get<std::string>());
      }
      break;
    }
    case Agent::kOpencode: {
      // The section's text is given whole here, numbers as written.
      const std::string models = section.contains("models_text") ? section["models_text"].get<std::string>() : "{}";
      written.text = R"({"version":1,"opencode":{"default_model":"m1","models":{"m1":)" + models + "}}}";
      Json model = *contract::read_json(models);
      if (!model.contains("name")) model["name"] = "m1";
      written.ours[{FileId::kOpencode, {"model"}}] = Json("lorq-router/m1");
      written.ours[{FileId::kOpencode, {"provider", std::string(kProvider)}}] =
          Json{{"models", {{"m1", model}}},
               {"name", "VornelithRouter"},
               {"npm", "@ai-sdk/openai-compatible"},
               {"options", {{"apiKey", kKey}, {"baseURL", kApiUrl}}}};
      break;
    }
    case Agent::kCodex: {
      Json codex = {{"model", "m1"}};
      for (auto it = section.begin(); it != section.end(); ++it) codex[it.key()] = it.value();
      written.text = contract::to_compact(Json{{"version", 1}, {"codex", codex}});
      const auto put = [&](const std::string& key, Json value) {
        written.ours[{FileId::kCodexConfig, {key}}] = std::move(value);
      };
      put("model_provider", std::string(kProvider));
      put("model", "m1");
      put("cli_auth_credentials_store", "file");
      written.ours[{FileId::kCodexConfig, {"model_providers", std::string(kProvider)}}] =
          Json{{"base_url", kApiUrl},
               {"name", "VornelithRouter"},
               {"requires_openai_auth", true},
               {"wire_api", "responses"}};
      if (section.contains("reasoning_effort")) put("model_reasoning_effort", section["reasoning_effort"]);
      put_login(written.ours);
      break;
    }
  }
  Step step{Step::Kind::kWrite};
  step.config = std::move(written);
  return step;
}

Step resave_as_script(FileId file) {
  Step step{Step::Kind::kResave, file};
  step.json_style.numbers = NumberSpelling::kScript;
  step.json_style.pretty = false;
  return step;
}

Step lose_backups(FileId file, bool changed = false) {
  Step step{Step::Kind::kLoseBackups, file};
  step.changed = changed;
  return step;
}

Step duplicate(FileId file, Path path, Json value) {
  Step step{Step::Kind::kDuplicate, file};
  step.path = std::move(path);
  step.value = std::move(value);
  return step;
}

Step own_secret(FileId file, Path path, Json value, Step::SecretWay way) {
  Step step{Step::Kind::kOwnSecret, file};
  step.path = std::move(path);
  step.value = std::move(value);
  step.secret_way = way;
  return step;
}

// Secrets at 0600 and members that go together, each with and without a second write
// before the cleanup.
void add_secret_rows(std::vector<NamedHistory>& rows) {
  const FileId claude = FileId::kClaude;
  const FileId opencode = FileId::kOpencode;
  const FileId auth = FileId::kCodexAuth;
  const Path token = {"env", "ANTHROPIC_AUTH_TOKEN"};
  const Path url = {"env", "ANTHROPIC_BASE_URL"};
  const Path provider_key = {"provider", std::string(kProvider), "options", "apiKey"};
  using Way = Step::SecretWay;
  for (const bool again : {false, true}) {
    const std::string second = again ? ", then a second write" : "";
    const auto with_second = [&](std::vector<Step> steps, Agent agent) {
      if (again) steps.push_back(write_with(agent));
      return steps;
    };
    // A copy of ours with the user's own token at 0600 never gets the 0644 of a file that
    // held no token.
    for (const auto& [way, how] : {std::pair{Way::kRemade, "made anew at 0600"},
                                   std::pair{Way::kRemadeThenChmod, "made anew at 0640, then chmod 600"}}) {
      rows.push_back(
          {std::string("Claude Code settings.json with the user's own token in a copy of ours ") + how + second,
           Agent::kClaude,
           with_second({make(claude, Json{{"env", {{"U", "1"}}}}), write_with(Agent::kClaude),
                        own_secret(claude, token, Json("tok-secret"), way)},
                       Agent::kClaude),
           {{claude, token, Json("tok-secret")}, {claude, {"env", "U"}, Json("1")}},
           {{claude, 0600}}});
      rows.push_back({std::string("opencode.json with the user's own provider key in a copy of ours ") + how + second,
                      Agent::kOpencode,
                      with_second({make(opencode, Json{{"theme", "dark"}}), write_with(Agent::kOpencode),
                                   own_secret(opencode, provider_key, Json("tok-secret"), way)},
                                  Agent::kOpencode),
                      {{opencode, provider_key, Json("tok-secret")}},
                      {{opencode, 0600}}});
    }
    // The token the file held at 0644 comes back at 0644 only where nothing changed the file
    // since: an edit in place may follow a chmod 600 that it hides, so the narrower.
    const Json first_token = {{"env", {{"ANTHROPIC_AUTH_TOKEN", "tok-first"}}}};
    rows.push_back({"Claude Code token of the file before given back, the file unchanged since our write" + second,
                    Agent::kClaude,
                    with_second({make(claude, first_token), write_with(Agent::kClaude)}, Agent::kClaude),
                    {{claude, token, Json("tok-first")}},
                    {{claude, 0644}}});
    rows.push_back(
        {"Claude Code token of the file before set back in place" + second,
         Agent::kClaude,
         with_second({make(claude, first_token), write_with(Agent::kClaude), set(claude, token, Json("tok-first"))},
                     Agent::kClaude),
         {{claude, token, Json("tok-first")}},
         {{claude, 0600}}});
    for (const auto& [way, how] : {std::pair{Way::kRemade, "in a copy made anew at 0600"},
                                   std::pair{Way::kInPlaceThenChmod, "in place, then chmod 600"}}) {
      rows.push_back({std::string("Claude Code token of the file before set back ") + how + second,
                      Agent::kClaude,
                      with_second({make(claude, first_token), write_with(Agent::kClaude),
                                   own_secret(claude, token, Json("tok-first"), way)},
                                  Agent::kClaude),
                      {{claude, token, Json("tok-first")}},
                      {{claude, 0600}}});
    }
    // The login mode the user set beside our key stays and our key goes: never the key of
    // before beside a mode it never had (the preview names the backup that keeps it).
    rows.push_back({"Codex auth.json login mode set to chatgpt beside our key" + second,
                    Agent::kCodex,
                    with_second({make(auth, Json{{"OPENAI_API_KEY", "sk-first"}, {"auth_mode", "apikey"}}),
                                 write_with(Agent::kCodex), set(auth, {"auth_mode"}, Json("chatgpt"))},
                                Agent::kCodex),
                    {{auth, {"OPENAI_API_KEY"}, std::nullopt}, {auth, {"auth_mode"}, Json("chatgpt")}},
                    {{auth, 0644}}});
    // The URL the user set beside our token stays and our token goes, the user's earlier
    // token with it: it was never sent to that URL.
    rows.push_back({"Claude Code base URL set by the user beside our token" + second,
                    Agent::kClaude,
                    with_second({make(claude, Json{{"env",
                                                    {{"ANTHROPIC_BASE_URL", "https://api.example.test"},
                                                     {"ANTHROPIC_AUTH_TOKEN", "tok-first"}}}}),
                                 write_with(Agent::kClaude), set(claude, url, Json("https://mine.example.test"))},
                                Agent::kClaude),
                    {{claude, url, Json("https://mine.example.test")}, {claude, token, std::nullopt}},
                    {{claude, 0644}}});
  }
}

Step remake_same_inode(FileId file, Path path, Json value, mode_t mode) {
  Step step{Step::Kind::kRemakeSameInode, file};
  step.copy = true;
  step.path = std::move(path);
  step.value = std::move(value);
  step.mode = mode;
  return step;
}

Step resave_with_bom(FileId file) {
  Step step{Step::Kind::kResave, file};
  step.json_style.bom = true;
  return step;
}

// The holes of one file's cleanup after several writes: a secret widened after a change the
// mode cannot show, a record with no identity of the files, a pair member's earlier value
// dropped in silence, a login given back over the user's own member, a byte-order mark lost,
// a file of ours alone that opencode marked with its "$schema".
void add_history_rows(std::vector<NamedHistory>& rows) {
  const FileId claude = FileId::kClaude;
  const FileId opencode = FileId::kOpencode;
  const FileId auth = FileId::kCodexAuth;
  const Path token = {"env", "ANTHROPIC_AUTH_TOKEN"};
  const Path url = {"env", "ANTHROPIC_BASE_URL"};
  const Path mine_key = {"provider", "mine", "options", "apiKey"};
  const Path provider_key = {"provider", std::string(kProvider), "options", "apiKey"};
  const Path provider_url = {"provider", std::string(kProvider), "options", "baseURL"};
  struct SecretFile {
    std::string name;
    Agent agent;
    FileId file;
    Json document;
    Path secret;
    Json value;
    Path other;  // a member the user adds
  };
  const std::vector<SecretFile> secret_files = {
      {"Claude Code settings.json",
       Agent::kClaude,
       claude,
       {{"env",
         {{"ANTHROPIC_BASE_URL", "https://api.example.test"}, {"ANTHROPIC_AUTH_TOKEN", "tok-first"}, {"U", "1"}}}},
       token,
       "tok-first",
       {"env", "V"}},
      {"Codex auth.json",
       Agent::kCodex,
       auth,
       {{"OPENAI_API_KEY", "sk-first"}, {"auth_mode", "apikey"}},
       {"OPENAI_API_KEY"},
       "sk-first",
       {"note"}},
      {"opencode.json with a provider key of the user's",
       Agent::kOpencode,
       opencode,
       {{"theme", "dark"}, {"provider", {{"mine", {{"options", {{"apiKey", "tok-first"}}}}}}}},
       mine_key,
       "tok-first",
       {"share"}},
  };
  for (const auto& one : secret_files) {
    for (const bool again : {false, true}) {
      const std::string second = again ? ", then a write" : "";
      const auto history = [&](std::vector<Step> between) {
        std::vector<Step> steps = {make(one.file, one.document), write_with(one.agent)};
        steps.insert(steps.end(), between.begin(), between.end());
        if (again) steps.push_back(write_with(one.agent));
        return steps;
      };
      rows.push_back({one.name + " at 0644, chmod 600 and an edit in place" + second,
                      one.agent,
                      history({chmod(one.file, 0600), set(one.file, one.other, Json("2"))}),
                      {{one.file, one.secret, one.value}, {one.file, one.other, Json("2")}},
                      {{one.file, 0600}}});
      rows.push_back({one.name + " at 0644, removed and made anew at 0600 on its inode" + second,
                      one.agent,
                      history({remake_same_inode(one.file, one.other, Json("2"), 0600)}),
                      {{one.file, one.secret, one.value}, {one.file, one.other, Json("2")}},
                      {{one.file, 0600}}});
    }
    // A record that kept no identity of the file cannot tell a chmod to the mode it has, or
    // a file made anew at it: a file narrower than the user's mode keeps the narrower.
    rows.push_back({one.name + " at 0644 under a record of the previous version, chmod 600",
                    one.agent,
                    {make(one.file, one.document), write_with(one.agent), Step{Step::Kind::kPreviousRecord},
                     chmod(one.file, 0600)},
                    {{one.file, one.secret, one.value}},
                    {{one.file, 0600}}});
    Json remade = one.document;
    set_at(remade, one.other, Json("2"));
    rows.push_back({one.name + " at 0644 under a record of the previous version, made anew at 0600",
                    one.agent,
                    {make(one.file, one.document), write_with(one.agent), Step{Step::Kind::kPreviousRecord},
                     make(one.file, remade, 0600)},
                    {{one.file, one.secret, one.value}, {one.file, one.other, Json("2")}},
                    {{one.file, 0600}}});
    rows.push_back({one.name + " at 0644 under a record of the previous version, unchanged",
                    one.agent,
                    {make(one.file, one.document), write_with(one.agent), Step{Step::Kind::kPreviousRecord}},
                    {{one.file, one.secret, one.value}},
                    {{one.file, 0600}}});
  }
  // A pair member taken as it stood beside the user's partner at a second write: nothing of
  // it comes back, and the preview names the backup that holds its earlier value (the model
  // checks the backup named holds it).
  rows.push_back({"Claude Code base URL re-pointed between two writes",
                  Agent::kClaude,
                  {make(claude, secret_files[0].document), write_with(Agent::kClaude),
                   set(claude, url, Json("https://mine.example.test")), write_with(Agent::kClaude)},
                  {{claude, url, Json("https://mine.example.test")},
                   {claude, token, std::nullopt},
                   {claude, {"env", "U"}, Json("1")}},
                  {}});
  // opencode's key and the address it is sent to are a pair: the user's key never comes
  // back beside an address it did not stand with.
  rows.push_back(
      {"opencode provider key of the user's, then their address beside it, a write after each",
       Agent::kOpencode,
       {make(opencode, Json{{"theme", "dark"}, {"model", "first/a"}}), write_with(Agent::kOpencode),
        own_secret(opencode, provider_key, Json("ocsec-mine"), Step::SecretWay::kRemade), write_with(Agent::kOpencode),
        set(opencode, provider_url, Json("https://oc-mine.example.test")), write_with(Agent::kOpencode)},
       {{opencode, provider_key, std::nullopt},
        {opencode, provider_url, Json("https://oc-mine.example.test")},
        {opencode, {"theme"}, Json("dark")}},
       {}});
  // Our model and our provider's key removed by the user, our router address left: the
  // provider stays as the user changed it, and the address in it, read with the key that is
  // gone, goes; it shows the file is still ours in part, not taken over whole; no secret is
  // left, and the file gets the user's mode back, with or without the files' identities.
  for (const bool previous : {false, true}) {
    std::vector<Step> steps = {make(opencode, Json{{"theme", "dark"}}), write_with(Agent::kOpencode)};
    if (previous) steps.push_back(Step{Step::Kind::kPreviousRecord});
    steps.push_back(set(opencode, {"model"}, std::nullopt));
    steps.push_back(set(opencode, provider_key, std::nullopt));
    rows.push_back({std::string("opencode model and provider key removed by the user, our address left") +
                        (previous ? ", under a record of the previous version" : ""),
                    Agent::kOpencode,
                    steps,
                    {{opencode, provider_url, std::nullopt},
                     {opencode, provider_key, std::nullopt},
                     {opencode, {"theme"}, Json("dark")}},
                    {{opencode, 0644}}});
  }
  // The user's address in a provider of our provider's name before our first write: the
  // user then changes a model option of our provider, our key and address left. The address
  // keeps its own origin beside our key, with or without a write between that takes the
  // changed provider.
  const Path temperature = {"provider", std::string(kProvider), "models", "m1", "options", "temperature"};
  for (const bool again : {false, true}) {
    std::vector<Step> steps = {make(opencode,
                                    Json{{"theme", "dark"},
                                         {"model", "other/x"},
                                         {"provider", {{"mine", {{"name", "Mine"}, {"options", {{"timeout", 1.5}}}}}}}},
                                    0600),
                               set(opencode, provider_url, Json("https://oc-mine.example.test")),
                               write_with(Agent::kOpencode), set(opencode, temperature, Json(0.7))};
    if (again) steps.push_back(write_with(Agent::kOpencode));
    rows.push_back({std::string("opencode address of the user's in a provider of our name, then a model option of "
                                "ours changed") +
                        (again ? ", then a write" : ""),
                    Agent::kOpencode,
                    steps,
                    {{opencode, provider_url, Json("https://oc-mine.example.test")},
                     {opencode, provider_key, std::nullopt},
                     {opencode, temperature, Json(0.7)},
                     {opencode, {"model"}, Json("other/x")}},
                    {{opencode, 0600}}});
  }
  // The ChatGPT login comes back member by member: a member the user added stays, in place
  // or in a copy of auth.json the user made anew holding our key and its mode as we left
  // them (the login comes back from the file the key took it out of).
  const Json chatgpt = {{"auth_mode", "chatgpt"}, {"tokens", {{"id_token", "x"}}}};
  const std::vector<std::pair<std::string, Step>> added = {
      {"beside a member the user added", set(auth, {"user_note"}, Json("mine"))},
      {"after the user made a copy of auth.json anew",
       own_secret(auth, {"user_note"}, Json("mine"), Step::SecretWay::kRemade)},
  };
  for (const auto& [how, step] : added) {
    for (const bool again : {false, true}) {
      std::vector<Step> steps = {make(auth, chatgpt, 0600), write_with(Agent::kCodex), step};
      if (again) steps.push_back(write_with(Agent::kCodex));
      rows.push_back({"Codex ChatGPT login given back " + how + (again ? ", then a write" : ""),
                      Agent::kCodex,
                      steps,
                      {{auth, {"user_note"}, Json("mine")},
                       {auth, {"auth_mode"}, Json("chatgpt")},
                       {auth, {"tokens"}, Json{{"id_token", "x"}}},
                       {auth, {"OPENAI_API_KEY"}, std::nullopt}},
                      {{auth, 0600}}});
    }
  }
  // Taken as it stood at a second write, beside the user's own key: the login, or the user's
  // address beside our key, is not given back, and the preview names the backup holding it.
  rows.push_back(
      {"Codex ChatGPT login taken as it stood beside the user's own key at a second write",
       Agent::kCodex,
       {make(auth, Json{{"auth_mode", "chatgpt"}, {"tokens", {{"id_token", "x"}}}}, 0644), write_with(Agent::kCodex),
        own_secret(auth, {"OPENAI_API_KEY"}, Json("tok-secret"), Step::SecretWay::kInPlaceThenChmod),
        write_with(Agent::kCodex)},
       {{auth, {"OPENAI_API_KEY"}, Json("tok-secret")}, {auth, {"tokens"}, std::nullopt}},
       {{auth, 0600}}});
  // Under a record that kept no identity, the user's key put in place of ours and the file
  // chmodded to the 0600 we left, then a write: nothing tells that chmod from our mode, so the
  // user's mode is the narrower one; the key the cleanup takes out is not given back (its
  // backup is gone or changed), and the file keeps 0600.
  struct UnprovenLogin {
    std::string what;
    Json document;
    mode_t mode;
    bool backups_changed;  // else deleted
  };
  const std::vector<UnprovenLogin> unproven_logins = {
      {"an API-key login of the user's at 0644, its backups deleted",
       {{"OPENAI_API_KEY", "sk-first"}, {"auth_mode", "apikey"}, {"note", "mine"}},
       0644,
       false},
      {"a ChatGPT login of the user's at 0640, its backups changed",
       {{"auth_mode", "chatgpt"},
        {"tokens", {{"id_token", "x"}, {"access_token", "at-first"}}},
        {"last_refresh", "2026-01-02T03:04:05Z"},
        {"note", "mine"}},
       0640,
       true},
  };
  for (const auto& [what, document, mode, backups_changed] : unproven_logins) {
    rows.push_back(
        {"Codex " + what + ", under a record of the previous version the user's key in place, chmod 600",
         Agent::kCodex,
         {make(auth, document, mode), write_with(Agent::kCodex), Step{Step::Kind::kPreviousRecord},
          own_secret(auth, {"OPENAI_API_KEY"}, Json("tok-secret"), Step::SecretWay::kInPlaceThenChmod),
          write_with(Agent::kCodex, Json{{"reasoning_effort", "medium"}}), lose_backups(auth, backups_changed)},
         {{auth, {"OPENAI_API_KEY"}, std::nullopt}, {auth, {"note"}, Json("mine")}},
         {{auth, 0600}}});
  }
  rows.push_back(
      {"Codex ChatGPT login kept in its backup where the user made an API-key login of their own",
       Agent::kCodex,
       {make(auth, Json{{"auth_mode", "chatgpt"}, {"tokens", {{"id_token", "x"}}}}, 0640), write_with(Agent::kCodex),
        make(auth, Json{{"OPENAI_API_KEY", "sk-first"}, {"auth_mode", "apikey"}}, 0640)},
       {{auth, {"OPENAI_API_KEY"}, Json("sk-first")}, {auth, {"tokens"}, std::nullopt}},
       {{auth, 0640}}});
  rows.push_back(
      {"opencode address of the user's beside our key, then their key beside ours, a write after each",
       Agent::kOpencode,
       {write_with(Agent::kOpencode), set(opencode, provider_url, Json("https://mine.example.test/v1")),
        write_with(Agent::kOpencode), own_secret(opencode, provider_key, Json("tok-first"), Step::SecretWay::kRemade),
        write_with(Agent::kOpencode)},
       {{opencode, provider_key, Json("tok-first")}, {opencode, provider_url, std::nullopt}},
       {{opencode, 0600}}});
  // A write that stops owning members whose backup is gone names each, one our write left
  // absent too: what it had before, if anything, cannot come back either.
  rows.push_back({"Claude Code fable role handed back by a write without it after its backup was deleted",
                  Agent::kClaude,
                  {make(claude, Json{{"env", {{"U", "1"}}}}),
                   write_with(Agent::kClaude, Json{{"fable", {{"inherit_primary", true}}}}), lose_backups(claude),
                   write_with(Agent::kClaude)},
                  {{claude, {"env", "U"}, Json("1")}, {claude, {"env", "ANTHROPIC_DEFAULT_FABLE_MODEL"}, std::nullopt}},
                  {}});
  // A byte-order mark the user saved stays (the run checks the bytes).
  rows.push_back({"Claude Code settings.json saved with a byte-order mark",
                  Agent::kClaude,
                  {make(claude, Json{{"theme", "dark"}}), write_with(Agent::kClaude), resave_with_bom(claude)},
                  {{claude, {"theme"}, Json("dark")}, {claude, token, std::nullopt}},
                  {{claude, 0644}}});
  rows.push_back({"opencode.json saved with a byte-order mark",
                  Agent::kOpencode,
                  {make(opencode, Json{{"theme", "dark"}}), write_with(Agent::kOpencode), resave_with_bom(opencode)},
                  {{opencode, {"theme"}, Json("dark")}, {opencode, {"provider", std::string(kProvider)}, std::nullopt}},
                  {{opencode, 0644}}});
  // Codex's login is one member with an origin: the user's own key beside it (auth.json
  // saved anew between writes or not, its backup there or not) leaves it in its backup,
  // named (the model checks which); the user's own tokens stay, with or without a write
  // between; a byte-order mark the user saved stays when it comes back.
  const Step save_anew{Step::Kind::kSaveAnew, auth};
  for (const bool lost : {false, true}) {
    std::vector<Step> steps = {make(auth, chatgpt, 0600), write_with(Agent::kCodex), save_anew,
                               write_with(Agent::kCodex)};
    if (lost) steps.push_back(lose_backups(auth));
    steps.push_back(set(auth, {"OPENAI_API_KEY"}, Json("sk-mine")));
    steps.push_back(write_with(Agent::kCodex));
    rows.push_back({std::string("Codex ChatGPT login after auth.json saved anew and the user's own key, a write "
                                "after each") +
                        (lost ? ", its backup deleted" : ""),
                    Agent::kCodex,
                    steps,
                    {{auth, {"OPENAI_API_KEY"}, Json("sk-mine")},
                     {auth, {"auth_mode"}, Json("apikey")},
                     {auth, {"tokens"}, std::nullopt}},
                    {{auth, 0600}}});
  }
  for (const bool again : {false, true}) {
    std::vector<Step> steps = {make(auth, chatgpt, 0600), write_with(Agent::kCodex),
                               set(auth, {"tokens"}, Json{{"id_token", "y-mine"}})};
    if (again) steps.push_back(write_with(Agent::kCodex));
    rows.push_back(
        {std::string("Codex tokens of the user's own put in after a write") + (again ? ", then a write" : ""),
         Agent::kCodex,
         steps,
         {{auth, {"tokens"}, Json{{"id_token", "y-mine"}}},
          {auth, {"auth_mode"}, Json("chatgpt")},
          {auth, {"OPENAI_API_KEY"}, std::nullopt}},
         {{auth, 0600}}});
  }
  // Tokens of the user's own put in after a write took the login beside their login mode:
  // the next write takes the login anew as it finds it, so the tokens come back, never the
  // earlier login's backup named in their place.
  rows.push_back({"Codex tokens of the user's own put in after a write took the login beside their login mode",
                  Agent::kCodex,
                  {make(auth,
                        Json{{"auth_mode", "chatgpt"},
                             {"tokens", {{"id_token", "x"}, {"access_token", "at-first"}}},
                             {"last_refresh", "2026-01-02T03:04:05Z"}},
                        0640),
                   write_with(Agent::kCodex), set(auth, {"auth_mode"}, Json("chatgpt")), write_with(Agent::kCodex),
                   set(auth, {"tokens"}, Json{{"id_token", "y-mine"}}),
                   write_with(Agent::kCodex, Json{{"reasoning_effort", "low"}})},
                  {{auth, {"tokens"}, Json{{"id_token", "y-mine"}}},
                   {auth, {"auth_mode"}, Json("chatgpt")},
                   {auth, {"last_refresh"}, std::nullopt},
                   {auth, {"OPENAI_API_KEY"}, std::nullopt}},
                  {{auth, 0600}}});
  rows.push_back({"Codex ChatGPT login given back into auth.json saved with a byte-order mark",
                  Agent::kCodex,
                  {make(auth, chatgpt, 0600), write_with(Agent::kCodex), resave_with_bom(auth)},
                  {{auth, {"tokens"}, Json{{"id_token", "x"}}}, {auth, {"auth_mode"}, Json("chatgpt")}},
                  {{auth, 0600}}});
  // opencode's key and the address in our provider are a pair: beside the user's own key
  // our address goes, with or without a write between.
  for (const bool again : {false, true}) {
    std::vector<Step> steps = {make(opencode, Json{{"theme", "dark"}, {"model", "first/a"}}),
                               write_with(Agent::kOpencode), set(opencode, provider_key, Json("ocsec-mine"))};
    if (again) steps.push_back(write_with(Agent::kOpencode));
    rows.push_back({std::string("opencode provider key of the user's set in place") + (again ? ", then a write" : ""),
                    Agent::kOpencode,
                    steps,
                    {{opencode, provider_key, Json("ocsec-mine")},
                     {opencode, provider_url, std::nullopt},
                     {opencode, {"model"}, Json("first/a")},
                     {opencode, {"theme"}, Json("dark")}},
                    {{opencode, 0600}}});
  }
  // A "$schema" of the user's own choosing in a file of ours is theirs: the file stays.
  rows.push_back({"opencode.json of ours given a \"$schema\" of the user's own choosing",
                  Agent::kOpencode,
                  {write_with(Agent::kOpencode), set(opencode, {"$schema"}, Json("https://example.test/my.json"))},
                  {{opencode, {"$schema"}, Json("https://example.test/my.json")},
                   {opencode, {"provider", std::string(kProvider)}, std::nullopt}},
                  {}});
  // opencode's "$schema" alone is nothing of the user's: the file is ours alone and goes,
  // without a backup that keeps our key (the run checks).
  rows.push_back({"opencode.json of ours alone that opencode gave its \"$schema\"",
                  Agent::kOpencode,
                  {write_with(Agent::kOpencode), Step{Step::Kind::kSchema, opencode}},
                  {},
                  {{opencode, std::nullopt}}});
  // Files our first write made, written again with other settings: the backups each write
  // took of ours alone go with the cleanup (the model checks them), whatever opencode added
  // of its own; one the user changed stays.
  const FileId config = FileId::kCodexConfig;
  const Json other_claude = {{"fable", {{"inherit_primary", true}}}};
  const Json other_codex = {{"reasoning_effort", "low"}};
  const Json other_opencode = {{"models_text", R"({"name":"First"})"}};
  const struct {
    std::string name;
    Agent agent;
    Json other;
    std::vector<FileId> files;
  } chains[] = {
      {"Claude Code settings.json", Agent::kClaude, other_claude, {claude}},
      {"Codex config.toml and auth.json", Agent::kCodex, other_codex, {config, auth}},
      {"opencode.json", Agent::kOpencode, other_opencode, {opencode}},
  };
  for (const auto& chain : chains) {
    const std::vector<Step> writes = {write_with(chain.agent), write_with(chain.agent, chain.other),
                                      write_with(chain.agent)};
    std::vector<std::pair<FileId, std::optional<mode_t>>> gone;
    for (const auto file : chain.files) gone.emplace_back(file, std::nullopt);
    rows.push_back({chain.name + " our writes made, written three times", chain.agent, writes, {}, gone});
    std::vector<Step> changed = writes;
    changed.insert(changed.begin() + 2, lose_backups(chain.files.front(), true));
    rows.push_back(
        {chain.name + " our writes made, a backup of it changed by the user", chain.agent, changed, {}, gone});
    if (chain.agent == Agent::kOpencode) {
      std::vector<Step> schema = writes;
      schema.insert(schema.begin() + 1, Step{Step::Kind::kSchema, opencode});
      rows.push_back(
          {chain.name + " our writes made, with opencode's $schema added between", chain.agent, schema, {}, gone});
    }
  }
}

// Files and backups judged by their data: whatever the layout, the inode or the number of
// writes, a version holding nothing of the user's goes with the cleanup, and one holding a
// value of the user's stays (the model checks every backup on the way).
void add_backup_rows(std::vector<NamedHistory>& rows) {
  const FileId claude = FileId::kClaude;
  const FileId opencode = FileId::kOpencode;
  const FileId config = FileId::kCodexConfig;
  const FileId auth = FileId::kCodexAuth;
  const Json low = {{"reasoning_effort", "low"}};
  const auto resaved = [](FileId file) {
    Step step{Step::Kind::kResave, file};
    step.json_style.pretty = false;
    step.json_style.reversed = true;
    step.toml_style.reversed = true;
    step.toml_style.inline_from = 1;
    return step;
  };
  struct Made {
    Agent agent;
    std::vector<FileId> files;
    Json again;  // the section of a second write
  };
  for (const Made& made :
       {Made{Agent::kClaude, {claude}, Json{{"extra", {{"ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION", "v"}}}}},
        Made{Agent::kOpencode, {opencode}, Json{{"models_text", R"({"name":"First"})"}}},
        Made{Agent::kCodex, {config, auth}, low}}) {
    const std::string agent(lorq::agent::agent_display_name(made.agent));
    std::vector<std::pair<FileId, std::optional<mode_t>>> gone;
    for (const auto file : made.files) gone.emplace_back(file, std::nullopt);
    std::vector<Step> in_place = {write_with(made.agent), write_with(made.agent, made.again)};
    std::vector<Step> anew = in_place;
    for (const auto file : made.files) {
      in_place.push_back(resaved(file));
      anew.push_back(resaved(file));
      anew.push_back(Step{Step::Kind::kSaveAnew, file});
    }
    rows.push_back(
        {agent + " files our writes made, re-saved in place in another layout", made.agent, in_place, {}, gone});
    rows.push_back({agent + " files our writes made, saved anew with the same data", made.agent, anew, {}, gone});
  }
  rows.push_back({"Codex auth.json of the user's: the backups holding only our key and mode go, the user's stays",
                  Agent::kCodex,
                  {make(auth, Json{{"OPENAI_API_KEY", "sk-first"}, {"auth_mode", "apikey"}}, 0600),
                   write_with(Agent::kCodex), write_with(Agent::kCodex, low)},
                  {{auth, {"OPENAI_API_KEY"}, Json("sk-first")}, {auth, {"auth_mode"}, Json("apikey")}},
                  {{auth, 0600}}});
  rows.push_back({"Codex ChatGPT login back: the cleanup's own backup of our key and mode goes",
                  Agent::kCodex,
                  {make(auth, Json{{"auth_mode", "chatgpt"}, {"tokens", {{"id_token", "x"}}}}, 0600),
                   write_with(Agent::kCodex), write_with(Agent::kCodex, low)},
                  {{auth, {"tokens", "id_token"}, Json("x")}, {auth, {"OPENAI_API_KEY"}, std::nullopt}},
                  {{auth, 0600}}});
  // More writes than a list of versions would keep.
  std::vector<Step> many;
  for (int i = 0; i < 70; ++i) {
    many.push_back(write_with(
        Agent::kClaude, Json{{"extra", {{"ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION", "v" + std::to_string(i)}}}}));
  }
  rows.push_back({"Claude Code settings.json after seventy writes of distinct values",
                  Agent::kClaude,
                  many,
                  {},
                  {{claude, std::nullopt}}});
  rows.push_back({"Claude Code settings.json our writes made, under a record of the previous version",
                  Agent::kClaude,
                  {write_with(Agent::kClaude),
                   write_with(Agent::kClaude, Json{{"extra", {{"ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION", "v"}}}}),
                   Step{Step::Kind::kPreviousRecord}},
                  {},
                  {{claude, std::nullopt}}});
}

std::vector<NamedHistory> named_histories() {
  const FileId claude = FileId::kClaude;
  const FileId opencode = FileId::kOpencode;
  const FileId config = FileId::kCodexConfig;
  const FileId auth = FileId::kCodexAuth;
  const Json claude_first = {
      {"env", {{"ANTHROPIC_BASE_URL", "https://api.example.test"}, {"ANTHROPIC_AUTH_TOKEN", "tok-first"}}}};
  const Path token = {"env", "ANTHROPIC_AUTH_TOKEN"};
  const Path url = {"env", "ANTHROPIC_BASE_URL"};
  const Path opus_text = {"env", "ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION"};
  const Json with_opus_text = {{"extra", {{"ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION", "ours"}}}};
  const Json low = {{"reasoning_effort", "low"}};
  std::vector<NamedHistory> rows;
  // The user's values of our members, given between writes, come back at the cleanup.
  for (const bool had : {true, false}) {
    const std::string before = had ? "" : ", no file before";
    std::vector<Step> steps;
    if (had) steps.push_back(make(claude, claude_first));
    for (const auto& step :
         {write_with(Agent::kClaude), set(claude, token, Json("tok-mine")), write_with(Agent::kClaude),
          set(claude, url, Json("https://mine.example.test")), write_with(Agent::kClaude)}) {
      steps.push_back(step);
    }
    // The token and the URL go together: the user's token stood beside our URL, their URL
    // beside our token, and neither pair comes back as a mix; the URL they set last stays
    // and our token beside it goes.
    rows.push_back({"Claude Code token and URL of the user's between writes" + before,
                    Agent::kClaude,
                    steps,
                    {{claude, token, std::nullopt}, {claude, url, Json("https://mine.example.test")}},
                    {}});
    // Each Agent's top-level `model`: the one the file had, then the user's.
    struct ModelRow {
      std::string name;
      Agent agent;
      FileId file;
      std::string first;
      std::string mine;
    };
    for (const auto& row : {ModelRow{"opencode model", Agent::kOpencode, opencode, "other/first", "other/mine"},
                            ModelRow{"Codex model", Agent::kCodex, config, "gpt-first", "gpt-mine"}}) {
      steps.clear();
      if (had) steps.push_back(make(row.file, Json{{"model", row.first}}));
      for (const auto& step :
           {write_with(row.agent), set(row.file, {"model"}, Json(row.mine)), write_with(row.agent)}) {
        steps.push_back(step);
      }
      rows.push_back({row.name + " of the user's between writes" + before,
                      row.agent,
                      steps,
                      {{row.file, {"model"}, Json(row.mine)}},
                      {}});
    }
  }
  // A write that no longer sets a member gives it back.
  rows.push_back({"Codex reasoning effort handed back by a write without it",
                  Agent::kCodex,
                  {make(config, Json{{"model_reasoning_effort", "high"}}), write_with(Agent::kCodex, low),
                   write_with(Agent::kCodex)},
                  {{config, {"model_reasoning_effort"}, Json("high")}},
                  {{config, 0644}}});
  rows.push_back({"Codex reasoning effort the user set between a write with it and one without",
                  Agent::kCodex,
                  {write_with(Agent::kCodex, low), set(config, {"model_reasoning_effort"}, Json("high")),
                   write_with(Agent::kCodex)},
                  {{config, {"model_reasoning_effort"}, Json("high")}},
                  {}});
  rows.push_back({"Codex reasoning effort of ours alone, no file before",
                  Agent::kCodex,
                  {write_with(Agent::kCodex, low), write_with(Agent::kCodex)},
                  {},
                  {{config, std::nullopt}, {auth, std::nullopt}}});
  rows.push_back({"Claude Code opus description handed back by a write without it",
                  Agent::kClaude,
                  {make(claude, Json{{"env", {{"ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION", "my opus"}}}}),
                   write_with(Agent::kClaude, with_opus_text), write_with(Agent::kClaude)},
                  {{claude, opus_text, Json("my opus")}},
                  {{claude, 0644}}});
  rows.push_back({"Claude Code opus description the user set between a write with it and one without",
                  Agent::kClaude,
                  {write_with(Agent::kClaude, with_opus_text), set(claude, opus_text, Json("my opus")),
                   write_with(Agent::kClaude)},
                  {{claude, opus_text, Json("my opus")}},
                  {}});
  // A file the user made anew at 0600 is never widened.
  rows.push_back(
      {"Claude Code settings.json remade by the user at 0600",
       Agent::kClaude,
       {make(claude, Json{{"theme", "dark"}}), write_with(Agent::kClaude), remove_file(claude),
        make(claude, Json{{"env", {{"ANTHROPIC_AUTH_TOKEN", "tok-secret"}}}}, 0600), write_with(Agent::kClaude)},
       {{claude, token, Json("tok-secret")}},
       {{claude, 0600}}});
  rows.push_back({"Codex auth.json remade by the user at 0600",
                  Agent::kCodex,
                  {make(auth, Json{{"OPENAI_API_KEY", "sk-first"}, {"auth_mode", "apikey"}}), write_with(Agent::kCodex),
                   remove_file(auth), make(auth, Json{{"OPENAI_API_KEY", "tok-secret"}, {"auth_mode", "apikey"}}, 0600),
                   write_with(Agent::kCodex)},
                  {{auth, {"OPENAI_API_KEY"}, Json("tok-secret")}},
                  {{auth, 0600}}});
  rows.push_back({"opencode.json remade by the user at 0600",
                  Agent::kOpencode,
                  {make(opencode, Json{{"theme", "dark"}}), write_with(Agent::kOpencode), remove_file(opencode),
                   make(opencode, Json{{"provider", {{"mine", {{"options", {{"apiKey", "tok-secret"}}}}}}}}, 0600),
                   write_with(Agent::kOpencode)},
                  {{opencode, {"provider", "mine", "options", "apiKey"}, Json("tok-secret")}},
                  {{opencode, 0600}}});
  // The user's mode comes back once our key is out, though nothing of ours is removed. An
  // edit that leaves our 0600 cannot be told from a file made anew at 0600: that keeps the
  // narrower; a mode the user gives the file is theirs.
  rows.push_back({"Codex auth.json at 0644 whose key the user set back to their own",
                  Agent::kCodex,
                  {make(auth, Json{{"OPENAI_API_KEY", "sk-mine"}, {"auth_mode", "apikey"}}), write_with(Agent::kCodex),
                   set(auth, {"OPENAI_API_KEY"}, Json("sk-mine2"))},
                  {{auth, {"OPENAI_API_KEY"}, Json("sk-mine2")}},
                  {{auth, 0600}}});
  rows.push_back({"Codex auth.json holding the user's own key, given 0640 by the user",
                  Agent::kCodex,
                  {make(auth, Json{{"OPENAI_API_KEY", "sk-mine"}, {"auth_mode", "apikey"}}), write_with(Agent::kCodex),
                   set(auth, {"OPENAI_API_KEY"}, Json("sk-mine2")), chmod(auth, 0640)},
                  {{auth, {"OPENAI_API_KEY"}, Json("sk-mine2")}},
                  {{auth, 0640}}});
  // Values, not spellings: 1.0 saved as 1 is still what we wrote.
  const Json temperature = {{"models_text", R"({"options":{"temperature":1.0}})"}};
  rows.push_back({"opencode options re-saved as JSON.stringify writes them",
                  Agent::kOpencode,
                  {write_with(Agent::kOpencode, temperature), resave_as_script(opencode)},
                  {},
                  {{opencode, std::nullopt}}});
  rows.push_back(
      {"opencode options re-saved as JSON.stringify writes them, the user's file before",
       Agent::kOpencode,
       {make(opencode, Json{{"theme", "dark"}}), write_with(Agent::kOpencode, temperature), resave_as_script(opencode)},
       {{opencode, {"provider", std::string(kProvider)}, std::nullopt}, {opencode, {"theme"}, Json("dark")}},
       {{opencode, 0644}}});
  // A record of the version that digested numbers by their spelling: our provider with numeric
  // options is still ours after any change of the user's, and after one write of this version
  // it is judged by today's rule alone.
  const Json numeric = {{"models_text", R"({"options":{"temperature":1.0,"topK":1000.0}})"}};
  const Step earlier{Step::Kind::kEarlierRecord};
  const Path provider = {"provider", std::string(kProvider)};
  const Path temperature_path = {"provider", std::string(kProvider), "models", "m1", "options", "temperature"};
  const Step elsewhere = set(opencode, {"theme"}, Json("light"));
  const Step inside = set(opencode, temperature_path, Json(0.7));
  struct EarlierRow {
    std::string name;
    std::vector<Step> after;
    Value provider_left;  // absent: removed
  };
  const Json ours_with_mine = [&] {
    Json value = *write_with(Agent::kOpencode, numeric).config.ours.at({opencode, provider});
    set_at(value, {"models", "m1", "options", "temperature"}, Json(0.7));
    // Our key and our address beside it go; the options the user kept stay.
    value["options"] = Json::object();
    return value;
  }();
  for (const auto& row :
       {EarlierRow{"the user's change elsewhere", {elsewhere}, std::nullopt},
        EarlierRow{"re-saved as JSON.stringify writes it", {resave_as_script(opencode)}, std::nullopt},
        EarlierRow{"the user's change inside the provider", {inside}, ours_with_mine},
        EarlierRow{"the user's change, a write of this version, the user's change elsewhere",
                   {set(opencode, {"theme"}, Json("dark")), write_with(Agent::kOpencode, numeric), elsewhere},
                   std::nullopt},
        EarlierRow{"a write of this version, re-saved as JSON.stringify writes it",
                   {write_with(Agent::kOpencode, numeric), resave_as_script(opencode)},
                   std::nullopt},
        EarlierRow{"a write of this version, the user's change inside the provider",
                   {write_with(Agent::kOpencode, numeric), inside},
                   ours_with_mine}}) {
    std::vector<Step> steps = {make(opencode, Json{{"share", "manual"}}), write_with(Agent::kOpencode, numeric),
                               earlier};
    steps.insert(steps.end(), row.after.begin(), row.after.end());
    rows.push_back({"opencode numeric options under a record of the earlier version: " + row.name,
                    Agent::kOpencode,
                    steps,
                    {{opencode, provider, row.provider_left}, {opencode, {"share"}, Json("manual")}},
                    {{opencode, 0644}}});
  }
  // A name our first write removed from the user's env, under a record of the earlier
  // version, which kept no origins: it comes back from the file before that write, and a
  // write of this version carries that origin over.
  const Path haiku = {"env", "ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME"};
  for (const bool again : {false, true}) {
    std::vector<Step> steps = {make(claude, Json{{"env", {{"ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME", "my haiku"}}}}),
                               write_with(Agent::kClaude), earlier, set(claude, {"theme"}, Json("light"))};
    if (again) steps.push_back(write_with(Agent::kClaude));
    rows.push_back({std::string("Claude Code name our write removed, under a record of the earlier version") +
                        (again ? ", then a write of this version" : ""),
                    Agent::kClaude,
                    steps,
                    {{claude, haiku, Json("my haiku")}, {claude, token, std::nullopt}},
                    {{claude, 0644}}});
  }
  // A member written twice.
  rows.push_back({"Claude Code settings.json with a second env appended",
                  Agent::kClaude,
                  {write_with(Agent::kClaude), duplicate(claude, {"env"}, Json{{"U", "2"}})},
                  {},
                  {}});
  // The env the Agent reads is judged member by member: a name our write removed, still
  // absent in the user's appended env, gets the user's value back. No value of ours is left,
  // and the edit in place gave no mode: the user's 0644 comes back.
  const Path haiku_name = {"env", "ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME"};
  rows.push_back(
      {"Claude Code settings.json with a second env appended over a name our write removed",
       Agent::kClaude,
       {make(claude, Json{{"env", {{"ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME", "my haiku"}}}, {"theme", "dark"}}),
        write_with(Agent::kClaude), duplicate(claude, {"env"}, Json{{"U", "2"}})},
       {{claude, haiku_name, Json("my haiku")}, {claude, {"env", "U"}, Json("2")}, {claude, {"theme"}, Json("dark")}},
       {{claude, 0644}}});
  rows.push_back({"Codex auth.json with OPENAI_API_KEY written twice, ours first",
                  Agent::kCodex,
                  {write_with(Agent::kCodex), duplicate(auth, {"OPENAI_API_KEY"}, Json("sk-mine"))},
                  {},
                  {}});
  // A backup deleted or changed: what it held is not guessed. Ours goes, nothing comes back
  // (the model checks that the preview names exactly those members), the rest stays.
  for (const bool changed : {false, true}) {
    const std::string how = changed ? "changed" : "deleted";
    rows.push_back({"Claude Code token and URL of the user's, their backup " + how,
                    Agent::kClaude,
                    {make(claude, Json{{"env", claude_first["env"]}, {"theme", "dark"}}), write_with(Agent::kClaude),
                     lose_backups(claude, changed)},
                    {{claude, token, std::nullopt}, {claude, url, std::nullopt}, {claude, {"theme"}, Json("dark")}},
                    {{claude, 0644}}});
  }
  rows.push_back({"Claude Code token the user set after their first backup was deleted comes back, their URL not",
                  Agent::kClaude,
                  {make(claude, claude_first), write_with(Agent::kClaude), lose_backups(claude),
                   set(claude, token, Json("tok-mine")), write_with(Agent::kClaude)},
                  {{claude, token, Json("tok-mine")}, {claude, url, std::nullopt}},
                  {}});
  rows.push_back({"opencode model of the user's, its backup deleted",
                  Agent::kOpencode,
                  {make(opencode, Json{{"model", "other/first"}, {"theme", "dark"}}), write_with(Agent::kOpencode),
                   lose_backups(opencode)},
                  {{opencode, {"model"}, std::nullopt}, {opencode, {"theme"}, Json("dark")}},
                  {}});
  rows.push_back({"Codex auth.json key of the user's, its backup changed",
                  Agent::kCodex,
                  {make(auth, Json{{"OPENAI_API_KEY", "sk-first"}, {"auth_mode", "apikey"}, {"note", "mine"}}),
                   write_with(Agent::kCodex), lose_backups(auth, true)},
                  {{auth, {"OPENAI_API_KEY"}, std::nullopt}, {auth, {"note"}, Json("mine")}},
                  {}});
  // A write's hand-back guesses no more than the cleanup does.
  rows.push_back({"Codex reasoning effort handed back by a write without it after its backup was deleted",
                  Agent::kCodex,
                  {make(config, Json{{"model_reasoning_effort", "high"}, {"approval_policy", "never"}}),
                   write_with(Agent::kCodex, low), lose_backups(config), write_with(Agent::kCodex)},
                  {{config, {"model_reasoning_effort"}, std::nullopt}, {config, {"approval_policy"}, Json("never")}},
                  {}});
  // A signing key of another installation signed nothing of ours.
  rows.push_back({"the token-signing key replaced by another valid one",
                  Agent::kClaude,
                  {make(claude, claude_first), write_with(Agent::kClaude), Step{Step::Kind::kReplaceKey}},
                  {},
                  {}});
  add_secret_rows(rows);
  add_history_rows(rows);
  add_backup_rows(rows);
  return rows;
}

TEST(CleanupHistory, NamedHistoriesFollowTheModel) {
  for (const auto& row : named_histories()) {
    SCOPED_TRACE(row.name);
    HistoryRun run(row.agent);
    const auto failures = run.run(row.steps);
    EXPECT_TRUE(failures.empty()) << row.name << ":" << describe(row.steps) << "\n  fails:" << joined(failures);
    // A history that stopped before its cleanup says nothing of what the cleanup leaves.
    if (!run.cleaned()) continue;
    for (const auto& want : row.values) {
      const Reading got = read_file(run.path_of(want.file), want.file);
      const Value value = got.document ? get_at(*got.document, want.path) : std::nullopt;
      EXPECT_TRUE(same(value, want.value, is_toml(want.file)))
          << file_label(want.file) << " " << dotted(want.path) << " is " << shown(value, is_toml(want.file)) << ", not "
          << shown(want.value, is_toml(want.file));
    }
    for (const auto& [file, mode] : row.modes) {
      const fs::path path = run.path_of(file);
      if (!mode) {
        EXPECT_FALSE(fs::exists(path)) << file_label(file)
                                       << " is left: " << contract::testing::file_text(path).value_or("");
      } else {
        EXPECT_EQ(mode_text(contract::testing::mode_of(path)), mode_text(*mode)) << file_label(file);
      }
    }
  }
}

}  // namespace
}  // namespace lorq::agent_engine::cleanup_history
