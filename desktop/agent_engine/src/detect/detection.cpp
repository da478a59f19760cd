/*
 * Finds each Agent's configuration files, reads them and judges whether they already point at the
 * router. Paths from `locate` pass through `file_entry`, which records path-level reasons, then to
 * `read_json_config` or `inspect_codex`, which add content reasons and set `configured` and
 * `invalid`. A file that already carries a reason is not opened. The inspectors index
 * `recovery.files` as config first and auth second, so those entries must be pushed before they
 * run, and `summarise` must come last. Optional handoffs carry the bytes read and their parsed
 * form on to later planning.
 */
#include "detect/detection.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <vector>

#include <lorq/agent/canonical_json.hpp>
#include <lorq/agent/model_config_validation.hpp>
#include <lorq/contract/unicode_text.hpp>
#include "base/file_reading.hpp"
#include "base/router_url.hpp"

namespace lorq::agent_engine {
namespace {

namespace fs = std::filesystem;
using contract::Json;
using lorq::agent::Agent;
using lorq::agent::AgentRecoveryFileState;
using lorq::agent::AgentRecoveryReason;
using lorq::agent::AgentState;
using lorq::agent::Format;
using lorq::agent::StrictJsonValue;
using Reason = AgentRecoveryReason;

// A variable's value as a path: only an absolute one that is text counts; bytes that are
// not UTF-8 would be shown and recorded as a path other than the one used.
std::optional<fs::path> absolute_variable(const DetectionEnvironment& environment, std::string_view name) {
  if (!environment.get_env) return std::nullopt;
  std::string value = environment.get_env(name);
  if (value.empty() || value.front() != '/' || !contract::is_well_formed_utf8(value)) return std::nullopt;
  return fs::path(value);
}

// Follows symbolic links, so a link to a regular file counts. A missing file, a dangling link or a
// failed lookup all come out as false.
bool regular_file_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && !ec;
}

// For showing and recording only: bytes that are not UTF-8 are altered here, so files are opened
// through the original path and not through this text.
std::string path_text(const fs::path& path) { return contract::to_valid_utf8(path.native()); }

// Goes by the text after the last dot, case-sensitively: `opencode.jsonc` is JSONC, while
// `a.JSONC`, a name without a dot and the bare dotfile `.jsonc` are plain JSON.
Format opencode_format(const fs::path& path) {
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return Format::kJson;
  return name.substr(dot + 1) == "jsonc" ? Format::kJsonc : Format::kJson;
}

// Fills in only what is known without looking at the file; `auth_path` is set only for an Agent
// that has an auth file.
AgentState location(Agent agent, const fs::path& config, std::optional<fs::path> auth, Format format) {
  AgentState state;
  state.agent = agent;
  state.path = path_text(config);
  if (auth) state.auth_path = path_text(*auth);
  state.format = format;
  return state;
}

// Keeps the real paths beside the record, whose own paths are text that may differ from them in
// bytes that are not UTF-8.
struct Located {
  fs::path config;
  std::optional<fs::path> auth;
  AgentState state;
};

// Returns the locations in the order claude, opencode, codex, which `detect_agents` keeps. A home
// that cannot be resolved fails the whole call, even when all three variables are set.
std::expected<std::vector<Located>, std::string> locate(const DetectionEnvironment& environment) {
  auto home = agent_home_folder(environment);
  if (!home) return std::unexpected(std::string(kResolveHomeError));
  // CLAUDE_CONFIG_DIR and CODEX_HOME name folders, to which the file names are added;
  // OPENCODE_CONFIG names the file itself. So CODEX_HOME=/srv/codex gives /srv/codex/config.toml
  // and /srv/codex/auth.json.
  const auto claude_dir = absolute_variable(environment, "CLAUDE_CONFIG_DIR");
  const auto opencode_file = absolute_variable(environment, "OPENCODE_CONFIG");
  const auto codex_dir = absolute_variable(environment, "CODEX_HOME");

  std::vector<Located> out;
  const fs::path claude = claude_dir.value_or(*home / ".claude") / "settings.json";
  out.push_back({claude, std::nullopt, location(Agent::kClaude, claude, std::nullopt, Format::kJson)});

  fs::path opencode;
  std::string ignored;
  if (opencode_file) {
    opencode = *opencode_file;
  } else {
    // opencode lets opencode.jsonc win when both exist: target the file it reads, and
    // tell the user of the other one.
    const fs::path folder = *home / ".config" / "opencode";
    const bool jsonc = regular_file_following_links(folder / "opencode.jsonc");
    opencode = jsonc ? folder / "opencode.jsonc" : folder / "opencode.json";
    // Set only when both files are regular; a lone `opencode.json` is the target itself, and
    // nothing is ignored.
    if (jsonc && regular_file_following_links(folder / "opencode.json")) ignored = (folder / "opencode.json").string();
  }
  out.push_back(
      {opencode, std::nullopt, location(Agent::kOpencode, opencode, std::nullopt, opencode_format(opencode))});
  // `out.back()` is opencode's entry only until Codex's is pushed, so these two assignments must
  // stay ahead of that push.
  out.back().state.explicit_path = opencode_file.has_value();
  out.back().state.ignored_path = std::move(ignored);

  const fs::path codex_folder = codex_dir.value_or(*home / ".codex");
  out.push_back({codex_folder / "config.toml", codex_folder / "auth.json",
                 location(Agent::kCodex, codex_folder / "config.toml", codex_folder / "auth.json", Format::kToml)});
  return out;
}

// Adds a reason once and keeps the order in which reasons were first found.
void record(AgentRecoveryFileState& file, Reason reason) {
  if (std::find(file.reasons.begin(), file.reasons.end(), reason) == file.reasons.end()) file.reasons.push_back(reason);
}

// Not each reason blocks: a file may have reasons, and so go unread, while its record is still not
// marked invalid.
bool has_blocking(const AgentRecoveryFileState& file) {
  return std::any_of(file.reasons.begin(), file.reasons.end(), lorq::agent::is_blocking_reason);
}

// The switch has no default, so a compiler can warn about an enumerator added later; a value
// outside the list falls through to `kUnreadable`.
Reason reason_of(TargetPathReason reason) {
  switch (reason) {
    case TargetPathReason::kUnreadable:
      return Reason::kUnreadable;
    case TargetPathReason::kNonRegular:
      return Reason::kNonRegular;
    case TargetPathReason::kLink:
      return Reason::kLinked;
    case TargetPathReason::kNotWritable:
      return Reason::kNotWritable;
    case TargetPathReason::kParentUnavailable:
      return Reason::kParentUnavailable;
  }
  return Reason::kUnreadable;
}

// Turns the path inspection into a file record. The reasons recorded here decide whether the
// readers open the file at all.
AgentRecoveryFileState file_entry(std::string role, const fs::path& path, Format format) {
  TargetPathState inspected = inspect_target_path(path);
  AgentRecoveryFileState out;
  out.role = std::move(role);
  out.path = std::move(inspected.path);
  out.format = format;
  out.exists = inspected.exists;
  out.link_target = std::move(inspected.link_target);
  for (auto reason : inspected.reasons) record(out, reason_of(reason));
  return out;
}

// The top-level object of a configuration's bytes, or the reason they hold none; with
// `names`, only those of its members are built (the rest is read as strictly).
std::expected<Json, Reason> parse_agent_json_object(std::string_view text, bool jsonc,
                                                    const std::vector<std::string_view>* names = nullptr) {
  // Declared outside the branch because `text` becomes a view into it and has to stay valid
  // through the parse.
  std::optional<std::string> stripped;
  if (jsonc) {
    stripped = strip_jsonc(text);
    if (!stripped) return std::unexpected(Reason::kSyntaxInvalid);
    text = *stripped;
  }
  // Numbers as their text: detection looks at texts and names only.
  auto value = names != nullptr ? parse_json_members_as_written(text, *names) : parse_json_as_written(text);
  // The stripped copy holds the same keys and tokens as the file, so it is wiped. This comes after
  // the parse, which still reads it through `text`, and before the error return, so a failed parse
  // wipes it too.
  if (stripped) contract::secure_wipe(*stripped);
  if (!value) return std::unexpected(Reason::kSyntaxInvalid);
  // Well-formed JSON of another kind, such as `[]`, is a structure problem and not a syntax one.
  // The difference matters because only a syntax error can make a record eligible for recovery.
  if (!value->is_object()) return std::unexpected(Reason::kUnsupportedStructure);
  return std::move(*value);
}

// The configuration's top-level object, or the reason it has none.
std::expected<Json, Reason> read_json_object(const fs::path& path, bool jsonc,
                                             const std::vector<std::string_view>* names = nullptr) {
  // A file over the size cap is told apart from one that could not be read, so that the two are
  // reported differently.
  auto bytes = read_file_capped(path);
  if (!bytes) return std::unexpected(is_file_too_large(bytes.error()) ? Reason::kOversized : Reason::kUnreadable);
  return parse_agent_json_object(bytes->view(), jsonc, names);
}

// Gives nullptr both for a missing name and for a value that is not an object, so lookups can be
// chained without a type check between them. The pointer leads into `object` and lasts only as
// long as it does.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(std::string(name));
  return found == object.end() ? nullptr : &*found;
}

// Takes nullptr, so a result of `member` can be passed straight in. Nothing is trimmed: a single
// space counts as text.
bool non_empty_text(const Json* value) {
  return value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty();
}

bool text_is(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Gathers the reasons of all the record's files, without repeats and in file order. It starts from
// an empty list, so a second run does not pile reasons up.
void summarise(AgentState& state) {
  state.recovery.reasons.clear();
  for (const auto& file : state.recovery.files) {
    for (auto reason : file.reasons) {
      if (std::find(state.recovery.reasons.begin(), state.recovery.reasons.end(), reason) ==
          state.recovery.reasons.end()) {
        state.recovery.reasons.push_back(reason);
      }
    }
  }
  // Eligible only when a syntax error is the sole reason. Two files with broken syntax still give
  // one reason and qualify; broken syntax in the config with a linked auth file gives two and does
  // not.
  state.recovery.eligible = state.recovery.reasons.size() == 1 && state.recovery.reasons[0] == Reason::kSyntaxInvalid;
}

// The whole top-level object and the bytes it was read from, for a plan that follows:
// taken from `handoff` for the bytes it holds, else read.
struct ReadForPlan {
  Json object;
  contract::SecureBuffer bytes;
};
std::expected<ReadForPlan, Reason> read_json_object_for_plan(const fs::path& path, bool jsonc, JsonHandoff& handoff) {
  // The file is read even when `handoff` holds an object, since the present bytes decide whether
  // that object may still be used.
  auto bytes = read_file_capped(path);
  if (!bytes) return std::unexpected(is_file_too_large(bytes.error()) ? Reason::kOversized : Reason::kUnreadable);
  if (auto kept = handoff.take(bytes->view(), jsonc)) return ReadForPlan{std::move(*kept), std::move(*bytes)};
  auto value = parse_agent_json_object(bytes->view(), jsonc);
  if (!value) return std::unexpected(value.error());
  return ReadForPlan{std::move(*value), std::move(*bytes)};
}

// Judges a Claude Code or opencode file. With `handoff` the whole object is read and kept; without
// it only the members the inspectors need are built.
void read_json_config(AgentState& state, const fs::path& path, JsonHandoff* handoff) {
  AgentRecoveryFileState& file = state.recovery.files[0];
  // Reasons are checked before existence, so a missing file whose path also has a blocking problem
  // is still marked invalid.
  if (!file.reasons.empty()) {
    state.invalid = has_blocking(file);
    return;
  }
  // A missing file with no reasons is an ordinary state: neither configured nor invalid.
  if (!file.exists) return;
  // The inspectors below look at these members alone; a plan that follows takes them all.
  static const std::vector<std::string_view> kClaudeNames = {"env"};
  // These lists must name each top-level member that the inspectors look up. One left out would
  // seem absent here, yet be found when a handoff makes the whole object available.
  static const std::vector<std::string_view> kOpencodeNames = {"model", "provider"};
  const bool jsonc = state.format == Format::kJsonc;
  std::expected<Json, Reason> object;
  contract::SecureBuffer bytes;
  if (handoff != nullptr) {
    auto read = read_json_object_for_plan(path, jsonc, *handoff);
    if (read) {
      object = std::move(read->object);
      bytes = std::move(read->bytes);
    } else {
      object = std::unexpected(read.error());
    }
  } else {
    object = read_json_object(path, jsonc, state.agent == Agent::kClaude ? &kClaudeNames : &kOpencodeNames);
  }
  if (!object) {
    // The reading failed, so nothing is given to the handoff and the inspectors do not run.
    record(file, object.error());
    state.invalid = true;
    return;
  }
  const InspectorVerdict verdict =
      state.agent == Agent::kClaude ? inspect_claude_env(*object) : inspect_opencode_provider(*object);
  state.configured = verdict.configured;
  state.invalid = verdict.invalid;
  if (verdict.invalid) record(file, Reason::kUnsupportedStructure);
  // `inspect_claude_env` does not report a wrongly typed `env` as invalid. A string, an array or
  // null there gets a structure reason on the file, while `invalid` stays false.
  if (!verdict.invalid && state.agent == Agent::kClaude) {
    const Json* env = member(*object, "env");
    if (env != nullptr && !env->is_object()) record(file, Reason::kUnsupportedStructure);
  }
  // Must come last: `env` points into the object, which is moved away here.
  if (handoff != nullptr) handoff->keep(std::move(bytes), jsonc, std::move(*object));
}

const toml::node* toml_member(const TomlTable& table, std::string_view key) { return table.get(key); }

bool toml_text_is(const toml::node* node, std::string_view text) {
  return node != nullptr && node->is_string() && node->as_string()->get() == text;
}

// Only a TOML boolean counts; the string "true" and the integer 1 do not.
bool toml_true(const toml::node* node) { return node != nullptr && node->is_boolean() && node->as_boolean()->get(); }

void inspect_codex(AgentState& state, const fs::path& config_path, const fs::path& auth_path, TomlHandoff* handoff) {
  AgentRecoveryFileState& config = state.recovery.files[0];
  AgentRecoveryFileState& auth = state.recovery.files[1];
  std::optional<Json> auth_object;
  if (auth.exists) {
    // An auth file with a path-level reason is not opened. `auth_object` then stays empty, which
    // rules out both `configured` and `migratable`.
    if (auth.reasons.empty()) {
      auto object = read_json_object(auth_path, false);
      if (object) {
        auth_object = std::move(*object);
      } else {
        record(auth, object.error());
        state.invalid = true;
      }
    }
  }
  // Stricter than `inspect_codex_provider`: here `auth_mode` must be present and exactly "apikey".
  const bool auth_ok = auth_object && text_is(member(*auth_object, "auth_mode"), "apikey") &&
                       non_empty_text(member(*auth_object, "OPENAI_API_KEY"));
  if (!config.exists) {
    // Keeps an `invalid` already set by a failed auth reading, even though there is no config to
    // judge.
    state.invalid = state.invalid || has_blocking(config) || has_blocking(auth);
    return;
  }
  if (!config.reasons.empty()) {
    state.invalid = has_blocking(config);
    return;
  }
  auto bytes = read_file_capped(config_path);
  if (!bytes) {
    record(config, is_file_too_large(bytes.error()) ? Reason::kOversized : Reason::kUnreadable);
    state.invalid = true;
    return;
  }
  // An earlier step's reading serves only these same bytes.
  auto table = handoff != nullptr ? handoff->parse(bytes->view()) : parse_toml_document(bytes->view());
  if (!table) {
    record(config, Reason::kSyntaxInvalid);
    state.invalid = true;
    return;
  }
  // Judged separately from `configured`: it looks for the provider table "custom", while the check
  // below looks for "lorq-router".
  state.migratable = inspect_codex_provider(*table, auth_object ? &*auth_object : nullptr);
  const toml::table* providers = table->get_as<toml::table>("model_providers");
  // `get_as` gives nullptr for a missing key and for a value that is not a table, so both end as
  // not configured.
  const toml::table* managed = providers != nullptr ? providers->get_as<toml::table>("lorq-router") : nullptr;
  const toml::node* model = toml_member(*table, "model");
  // All of these must hold together. The order matters too: `model` and `managed` are tested for
  // null before they are used, and evaluation stops at the first failure.
  bool configured =
      toml_text_is(toml_member(*table, "model_provider"), "lorq-router") && model != nullptr && model->is_string() &&
      !model->as_string()->get().empty() && toml_text_is(toml_member(*table, "cli_auth_credentials_store"), "file") &&
      managed != nullptr &&
      (toml_text_is(managed->get("name"), "lorq-router") || toml_text_is(managed->get("name"), "VornelithRouter")) &&
      toml_text_is(managed->get("wire_api"), "responses") && toml_true(managed->get("requires_openai_auth")) &&
      managed->get("base_url") != nullptr && managed->get("base_url")->is_string() &&
      is_router_api_base_url(managed->get("base_url")->as_string()->get()) && auth_ok;
  // The model settings are decoded only once the rest fits. Settings that do not decode leave
  // `configured` false without making the file invalid.
  state.configured = configured && read_codex_model_settings(*table);
  // The test keeps an earlier auth failure from being overwritten with false.
  if (!state.invalid) state.invalid = has_blocking(config) || has_blocking(auth);
  // Must come last, since `providers`, `managed` and `model` point into the table moved away here.
  if (handoff != nullptr) handoff->keep(std::move(*bytes), std::move(*table));
}

// Converts a TOML value, with its nested arrays and tables, into the JSON form that
// `read_codex_model_settings` serialises and decodes.
StrictJsonValue toml_to_json_value(const toml::node& node) {
  if (const auto* text = node.as_string()) return StrictJsonValue::string(text->get());
  // Written as decimal text and not passed through a double, so large integers stay exact:
  // 9007199254740993 keeps its last digit.
  if (const auto* integer = node.as_integer()) return StrictJsonValue::number(std::to_string(integer->get()));
  if (const auto* floating = node.as_floating_point()) {
    const double x = floating->get();
    // JSON has no number for NaN or the infinities, so they are carried as these texts and left
    // for `canonical_json_bytes` to judge.
    if (std::isnan(x)) return StrictJsonValue::number("NaN");
    if (std::isinf(x)) return StrictJsonValue::number(x > 0 ? "inf" : "-inf");
    std::string out;
    (void)lorq::agent::write_canonical_double(out, x);
    return StrictJsonValue::number(out);
  }
  if (const auto* flag = node.as_boolean()) return StrictJsonValue::boolean_value(flag->get());
  if (const auto* array = node.as_array()) {
    StrictJsonValue out = StrictJsonValue::array();
    for (const auto& item : *array) out.items.push_back(toml_to_json_value(item));
    return out;
  }
  if (const auto* table = node.as_table()) {
    StrictJsonValue out = StrictJsonValue::object();
    for (const auto& [key, value] : *table) out.set(std::string(key.str()), toml_to_json_value(value));
    return out;
  }
  // TOML dates and times have no JSON counterpart; they become strings in TOML's own notation.
  std::ostringstream text;
  if (const auto* date_time = node.as_date_time())
    text << date_time->get();
  else if (const auto* date = node.as_date())
    text << date->get();
  else if (const auto* time = node.as_time())
    text << time->get();
  return StrictJsonValue::string(text.str());
}

}  // namespace

// An explicit `environment.home` wins; otherwise the effective user's password entry is used. The
// HOME variable is not consulted, which is why home_notice.cpp compares the two.
std::optional<fs::path> agent_home_folder(const DetectionEnvironment& environment) {
  if (environment.home) return *environment.home;
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // `sysconf` gives -1 when the system sets no limit; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // `getpwuid_r` returns 0 with a null `found` when the user has no entry, so both have to be
  // checked.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  // `pw_dir` points into `buffer`, so it is copied into a path before the buffer is freed.
  return fs::path(found->pw_dir);
}

// Unset and empty variables both read as an empty string, which `absolute_variable` treats as no
// value. The name is copied into a string because `getenv` needs a terminating null that a
// string_view may lack.
std::function<std::string(std::string_view)> process_environment() {
  return [](std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    // A value that is not text counts as unset.
    if (value == nullptr || !contract::is_well_formed_utf8(value)) return std::string();
    return std::string(value);
  };
}

// Opens no configuration file, though choosing opencode's file does check which ones exist. The
// map is ordered by Agent value and not by the order of `locate`.
std::expected<std::map<Agent, AgentState>, std::string> resolve_agent_config_paths(
    const DetectionEnvironment& environment) {
  auto located = locate(environment);
  if (!located) return std::unexpected(std::move(located.error()));
  std::map<Agent, AgentState> out;
  for (auto& entry : *located) out.emplace(entry.state.agent, std::move(entry.state));
  return out;
}

std::expected<std::vector<AgentState>, std::string> detect_agents(const DetectionEnvironment& environment,
                                                                  TomlHandoff* codex_config,
                                                                  const std::vector<Agent>* only,
                                                                  JsonHandoff* agent_json) {
  auto located = locate(environment);
  if (!located) return std::unexpected(std::move(located.error()));
  std::vector<AgentState> out;
  for (auto& entry : *located) {
    // A null `only` means no filter, while an empty list gives no records. Skipped Agents have
    // still been located, so an unresolved home fails the call whatever `only` holds.
    if (only != nullptr && std::find(only->begin(), only->end(), entry.state.agent) == only->end()) continue;
    AgentState state = std::move(entry.state);
    state.name = std::string(lorq::agent::agent_display_name(state.agent));
    // Set on each record, whether or not its file exists; `exists` tells that.
    state.detected = true;
    state.recovery.files.push_back(file_entry("config", entry.config, state.format));
    state.writable = probe_path_ancestry(entry.config);
    state.exists = state.recovery.files[0].exists;
    // Only Codex has an auth path, so this also chooses between the TOML and JSON readers. Codex
    // counts as writable only when both of its files pass the ancestry probe.
    if (entry.auth) {
      state.recovery.files.push_back(file_entry("auth", *entry.auth, Format::kJson));
      if (state.writable) state.writable = probe_path_ancestry(*entry.auth);
      inspect_codex(state, entry.config, *entry.auth, codex_config);
    } else {
      read_json_config(state, entry.config, agent_json);
    }
    // Runs after the readers, which may have added reasons of their own.
    summarise(state);
    out.push_back(std::move(state));
  }
  return out;
}

// Configured needs a base URL that parses as a router's, plus a token and four model names that
// are non-empty texts. `invalid` is false in each case; `read_json_config` deals with a wrongly
// typed `env`.
InspectorVerdict inspect_claude_env(const Json& settings) {
  const Json* env = member(settings, "env");
  if (env == nullptr || !env->is_object()) return {};
  const Json* base = member(*env, "ANTHROPIC_BASE_URL");
  const bool configured =
      base != nullptr && base->is_string() && parse_router_base_url(base->get_ref<const std::string&>()) &&
      non_empty_text(member(*env, "ANTHROPIC_AUTH_TOKEN")) && non_empty_text(member(*env, "ANTHROPIC_MODEL")) &&
      non_empty_text(member(*env, "ANTHROPIC_DEFAULT_HAIKU_MODEL")) &&
      non_empty_text(member(*env, "ANTHROPIC_DEFAULT_SONNET_MODEL")) &&
      non_empty_text(member(*env, "ANTHROPIC_DEFAULT_OPUS_MODEL"));
  return {configured, false};
}

InspectorVerdict inspect_opencode_provider(const Json& config) {
  const Json* provider = member(config, "provider");
  // A missing or null `provider` merely means not configured, but any other value that is not an
  // object makes the file invalid.
  if (provider != nullptr && !provider->is_object() && !provider->is_null()) return {false, true};
  const Json* managed = provider != nullptr ? member(*provider, "lorq-router") : nullptr;
  if (managed == nullptr || !managed->is_object()) return {};
  const Json* options = member(*managed, "options");
  const Json* base = options != nullptr ? member(*options, "baseURL") : nullptr;
  const Json* models = member(*managed, "models");
  const Json* model = member(config, "model");
  // The chosen model must be one the managed provider lists. The prefix `lorq-router/` is 12
  // characters long, so `lorq-router/abc` is looked up in `models` as `abc`.
  const bool configured =
      options != nullptr && options->is_object() && base != nullptr && base->is_string() &&
      is_router_api_base_url(base->get_ref<const std::string&>()) && non_empty_text(member(*options, "apiKey")) &&
      (text_is(member(*managed, "name"), "lorq-router") || text_is(member(*managed, "name"), "VornelithRouter")) &&
      text_is(member(*managed, "npm"), "@ai-sdk/openai-compatible") && models != nullptr && models->is_object() &&
      !models->empty() && model != nullptr && model->is_string() && model->get_ref<const std::string&>().size() >= 12 &&
      model->get_ref<const std::string&>().starts_with("lorq-router/") &&
      models->contains(model->get_ref<const std::string&>().substr(12));
  return {configured, false};
}

// Matches one exact setup, so that a table the user has changed is not taken for it; each mismatch
// returns false.
bool inspect_codex_provider(const TomlTable& config, const Json* auth) {
  const toml::table* providers = config.get_as<toml::table>("model_providers");
  const toml::table* custom = providers != nullptr ? providers->get_as<toml::table>("custom") : nullptr;
  // Exactly the four keys checked below may be present. One more key, even a harmless one, means
  // the table is not a match.
  if (custom == nullptr || custom->size() != 4) return false;
  const toml::node* base = custom->get("base_url");
  if (!toml_text_is(custom->get("name"), "9router") || !toml_text_is(custom->get("wire_api"), "responses") ||
      !toml_true(custom->get("requires_openai_auth")) || base == nullptr || !base->is_string()) {
    return false;
  }
  // Wrapped in a Json value because `is_router_base_url` takes a pointer to one.
  const Json base_text(base->as_string()->get());
  if (!is_router_base_url(&base_text, true)) return false;
  if (!toml_text_is(config.get("model_provider"), "custom") || !toml_text_is(config.get("model"), "gpt-5.5") ||
      !toml_true(config.get("disable_response_storage"))) {
    return false;
  }
  if (auth == nullptr || !non_empty_text(member(*auth, "OPENAI_API_KEY"))) return false;
  const Json* mode = member(*auth, "auth_mode");
  // An `auth_mode` that is missing or not a string is accepted here; a string other than "apikey"
  // is refused.
  return mode == nullptr || !mode->is_string() || mode->get_ref<const std::string&>() == "apikey";
}

// Rebuilds the settings as a model configuration document and runs the decoder on it, so
// config.toml is held to the decoder's rules and none are repeated here. Absent settings are left
// out, not defaulted.
bool read_codex_model_settings(const TomlTable& config) {
  // The config.toml key on the left, the document's name on the right: `model_verbosity = "low"`
  // becomes `verbosity` "low" in the `codex` section.
  static constexpr std::pair<std::string_view, std::string_view> kMapping[] = {
      {"model_reasoning_effort", "reasoning_effort"},
      {"model_reasoning_summary", "reasoning_summary"},
      {"model_verbosity", "verbosity"},
      {"model_context_window", "context_window"},
      {"model_auto_compact_token_limit", "auto_compact_token_limit"},
  };
  StrictJsonValue section = StrictJsonValue::object();
  if (const toml::node* model = config.get("model")) section.set("model", toml_to_json_value(*model));
  for (const auto& [key, name] : kMapping) {
    if (const toml::node* value = config.get(key)) section.set(std::string(name), toml_to_json_value(*value));
  }
  // Unlike the keys in the table above, this one goes under `extra` and keeps its config.toml
  // name.
  if (const toml::node* scope = config.get("model_auto_compact_token_limit_scope")) {
    StrictJsonValue extra = StrictJsonValue::object();
    extra.set("model_auto_compact_token_limit_scope", toml_to_json_value(*scope));
    section.set("extra", std::move(extra));
  }
  StrictJsonValue document = StrictJsonValue::object();
  document.set("version", StrictJsonValue::number("1"));
  document.set("codex", std::move(section));
  auto canonical = lorq::agent::canonical_json_bytes(document);
  if (!canonical) return false;
  const toml::node* model = config.get("model");
  if (model == nullptr || !model->is_string()) return false;
  // The decoder is given Codex as the only Agent and the file's own model as the only model, so a
  // missing or non-string `model` has to be turned away first.
  return lorq::agent::decode_scoped_model_config(*canonical, {Agent::kCodex}, {model->as_string()->get()}).has_value();
}

}  // namespace lorq::agent_engine
