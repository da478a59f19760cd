/*
 * Turns the managed model state into canonical JSON and back, and tells from a file's record and a
 * fresh stat whether the file was replaced, touched or given a mode since it was written.
 * `read_model_state` goes in a fixed order: owner and access, size, JSON, shape by
 * `decode_model_state`, rules between members by `check_model_state_files`, signing key, and last
 * a new encoding compared byte for byte. The decoder leaves many ranges and orders unjudged, so a
 * decoded state needs the check before use. A new member must be added to decoder, check and
 * encoder together, or records holding it will be refused on reading.
 */
#include "models/model_state.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <tuple>

#include <lorq/agent/canonical_json.hpp>
#include <lorq/agent/text_rules.hpp>
#include <lorq/contract/record.hpp>
#include <lorq/platform/access_list.hpp>

namespace lorq::agent_engine {
namespace {

using lorq::agent::StrictJsonValue;
using Kind = StrictJsonValue::Kind;

// Used where the error names no place in the record; `field_invalid` builds the errors that say
// which member is wrong and why.
std::unexpected<OperationError> invalid() { return std::unexpected(model_state_invalid_error()); }

// An object with exactly these member names.
bool has_exactly(const StrictJsonValue& value, const std::vector<std::string_view>& names) {
  // With as many members as names and every name found, no unknown member can be left over,
  // provided `names` lists each name once.
  if (!value.is_object() || value.members.size() != names.size()) return false;
  for (auto name : names) {
    if (value.find(name) == nullptr) return false;
  }
  return true;
}

// The texts of an array of strings, appended to `out`; false when it is anything else, or
// empty where it must not be.
bool read_texts(const StrictJsonValue& value, bool may_be_empty, std::vector<std::string>& out) {
  if (!value.is_array() || (!may_be_empty && value.items.empty())) return false;
  for (const auto& item : value.items) {
    // On a failure `out` may already hold the texts before the bad item, so callers must drop what
    // they were filling.
    if (!item.is_string()) return false;
    out.push_back(item.text);
  }
  return true;
}

// An object of texts into `out`.
bool read_text_map(const StrictJsonValue& value, std::map<std::string, std::string>& out) {
  if (!value.is_object()) return false;
  for (const auto& [name, text] : value.members) {
    if (!text.is_string()) return false;
    out.insert_or_assign(name, text.text);
  }
  return true;
}

// Permission bits written as a decimal number.
std::optional<std::uint32_t> mode_of(const StrictJsonValue& value) {
  if (!value.is_number()) return std::nullopt;
  std::uint32_t mode = 0;
  const std::string& digits = value.text;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mode);
  // The whole text must be used up: "420" is read as 420, which is 0644 in octal, while "4.0" or
  // "1e2" stops early and is refused. A minus sign or a number beyond 32 bits fails as well.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return mode;
}

// A number written as a text of decimal digits, without leading zeros, that fits 64 bits.
std::optional<std::uint64_t> decimal_of(const StrictJsonValue& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& digits = value.text;
  // A lone "0" passes but "007" does not, so each number has one spelling and encoding it again
  // gives the same text.
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The digits are known to be good by now, so what this catches is overflow: 18446744073709551615
  // passes and 18446744073709551616 does not.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

// Whether each member of `map` sits under one of `owned` (at it, or inside it) and holds a
// text of 1 to 128 bytes.
bool texts_under_owned_paths(const std::vector<std::string>& owned, const std::map<std::string, std::string>& map) {
  return std::all_of(map.begin(), map.end(), [&](const auto& entry) {
    const auto& [path, text] = entry;
    const bool under = std::any_of(owned.begin(), owned.end(), [&](const std::string& one) {
      // The byte after the prefix must be a dot, so the owned path "env" covers "env.A" but not
      // "environment".
      return path == one || (path.size() > one.size() && path.starts_with(one) && path[one.size()] == '.');
    });
    return under && !text.empty() && text.size() <= 128;
  });
}

StrictJsonValue text_map(const std::map<std::string, std::string>& map) {
  StrictJsonValue out = StrictJsonValue::object();
  for (const auto& [name, text] : map) out.set(name, StrictJsonValue::string(text));
  return out;
}

// A malformed member of the record, named by where it stands and in the words of the record
// codec ("invalid type: string \"x\", expected a boolean").
std::unexpected<OperationError> field_invalid(const std::string& where, const std::string& problem) {
  return std::unexpected(operation_error(contract::ErrorCode::kModelStateInvalid,
                                         "Agent model state is invalid: " + where + ": " + problem));
}

std::string found_text(const StrictJsonValue& value) {
  switch (value.kind) {
    case Kind::kNull:
      return "unit value";
    case Kind::kBool:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::kNumber:
      // A number is kept as its text, so its kind is told by its spelling: 12 is called an
      // integer, while 1.5 and 1e3 are called floating point.
      return (value.text.find_first_of(".eE") == std::string::npos ? "integer `" : "floating point `") + value.text +
             "`";
    case Kind::kString:
      return "string " + contract::codec::debug_string(value.text);
    case Kind::kArray:
      return "sequence";
    case Kind::kObject:
      return "map";
  }
  return "unit value";
}

std::string invalid_type(const StrictJsonValue& value, std::string_view expected) {
  return "invalid type: " + found_text(value) + ", expected " + std::string(expected);
}

// For a value of the right kind whose content is refused, such as a mode that is no whole number;
// `invalid_type` is for a value of the wrong kind.
std::string invalid_value(const StrictJsonValue& value, std::string_view expected) {
  return "invalid value: " + found_text(value) + ", expected " + std::string(expected);
}

// A list of texts, or a map of texts, that is stored only when it holds something (unless
// `may_be_empty`): what is wrong with `value` as one, nullopt when nothing is.
std::optional<std::string> texts_problem(const StrictJsonValue& value, bool map, bool may_be_empty = false) {
  if (map ? !value.is_object() : !value.is_array()) {
    return invalid_type(value, map ? "a map of strings" : "a sequence of strings");
  }
  const std::size_t size = map ? value.members.size() : value.items.size();
  // The encoder leaves such a member out when it is empty, so an empty one in a record was not
  // written by it.
  if (size == 0 && !may_be_empty) return "invalid length 0, expected at least one entry";
  if (map) {
    for (const auto& [name, text] : value.members) {
      if (!text.is_string()) return "`" + name + "`: " + invalid_type(text, "a string");
    }
  } else {
    for (std::size_t i = 0; i < value.items.size(); ++i) {
      if (!value.items[i].is_string()) {
        // The position is counted from zero: for ["a", 7] the problem reads "[1]: invalid type:
        // integer `7`, expected a string".
        return "[" + std::to_string(i) + "]: " + invalid_type(value.items[i], "a string");
      }
    }
  }
  return std::nullopt;
}

// A digest of a version as the record keeps one: 1 to 128 bytes, never the mark of an
// absent member.
bool version_text(std::string_view version) {
  return !version.empty() && version.size() <= 128 && version != kAbsentOrigin;
}

constexpr std::string_view kVersionWanted = "a version of 1 to 128 bytes other than \"absent\"";

// What is wrong with the versions of a file that held only what our writes wrote, each once
// and at most kMaxOursAloneVersions of them; nullopt when nothing is.
std::optional<std::string> ours_alone_problem(const std::vector<std::string>& versions) {
  // Checked before the entries, which also bounds the search for repeats below, as that compares
  // each version with all those before it.
  if (versions.size() > kMaxOursAloneVersions) {
    return "invalid length " + std::to_string(versions.size()) + ", expected at most " +
           std::to_string(kMaxOursAloneVersions) + " entries";
  }
  for (std::size_t i = 0; i < versions.size(); ++i) {
    const std::string& version = versions[i];
    const auto value = StrictJsonValue::string(version);
    if (!version_text(version)) return "[" + std::to_string(i) + "]: " + invalid_value(value, kVersionWanted);
    // Only the versions before this one are searched, so of two equal entries the later is named:
    // for "a", "b", "a" the problem is at [2].
    if (std::find(versions.begin(), versions.begin() + static_cast<std::ptrdiff_t>(i), version) !=
        versions.begin() + static_cast<std::ptrdiff_t>(i)) {
      return "[" + std::to_string(i) + "]: " + invalid_value(value, "a version not listed before");
    }
  }
  return std::nullopt;
}

// What is wrong with the origins of Codex's login: each a credential of the login that no
// member beside a pair also keeps, with a version; nullopt when nothing is.
std::optional<std::string> login_origins_problem(const ManagedAgentState& record) {
  for (const auto& [path, version] : *record.login_origins) {
    // The prefix test comes first because `substr(5)` drops exactly the five bytes of "auth." and
    // would throw on a path shorter than that.
    const bool credential =
        path.starts_with("auth.") && std::find(kCompetingCodexCredentials.begin(), kCompetingCodexCredentials.end(),
                                               std::string_view(path).substr(5)) != kCompetingCodexCredentials.end();
    if (!credential) {
      std::string known;
      for (const auto one : kCompetingCodexCredentials) {
        // Each name is given with its "auth." prefix in backquotes, with a comma between them, so
        // the message shows the paths as the record would spell them.
        known += (known.empty() ? "`auth." : ", `auth.") + std::string(one) + "`";
      }
      return "unknown variant `" + path + "`, expected one of " + known;
    }
    if (record.replaced_beside_pairs.contains(path)) {
      return "`" + path + "`: also kept in `replaced_beside_pairs`";
    }
    if (!version_text(version)) {
      return "`" + path + "`: " + invalid_value(StrictJsonValue::string(version), kVersionWanted);
    }
  }
  return std::nullopt;
}

std::optional<lorq::agent::Agent> agent_named(std::string_view name) {
  for (auto agent : lorq::agent::kAllAgents) {
    if (lorq::agent::agent_name(agent) == name) return agent;
  }
  // A name that is no known Agent makes the decoder refuse the whole record rather than pass over
  // the entry.
  return std::nullopt;
}

}  // namespace

// The result must be the same for the same key, since `read_model_state` compares it with the
// identifier stored in the record to tell whether the digests there were taken under the present
// key.
std::optional<std::string> signing_key_id(const RevisionMac& sidecar_mac) {
  // A MAC of a fixed text that no path of a record's can be.
  return sidecar_mac("signing key identifier", "");
}

std::optional<WrittenIdentity> written_identity_of(const platform::FileStat& st) {
  // A negative time would be encoded with a minus sign, which `decimal_of` refuses, and the whole
  // record would no longer read. Without an identity the file merely counts as not known to be
  // untouched.
  if (st.ctime_ns < 0) return std::nullopt;
  return WrittenIdentity{st.device, st.inode, st.ctime_ns};
}

bool made_anew_since(const ManagedFileRecord& record, const platform::FileStat& now) {
  // A file renamed over the path brings another inode, while an edit in place keeps it. False also
  // covers a record without an identity, so it does not prove that this is still the same file.
  return record.written_identity &&
         (now.device != record.written_identity->device || now.inode != record.written_identity->inode);
}

bool untouched_since_written(const ManagedFileRecord& record, const platform::FileStat& now) {
  if (!record.written_identity) return false;
  const auto identity = written_identity_of(now);
  // The change time must match as well, and the system moves it on for a change of content, mode
  // or links. Device and inode alone would miss an edit in place.
  return identity && *identity == *record.written_identity;
}

bool mode_given_since(const ManagedFileRecord& record, const platform::FileStat& now) {
  // Only the nine permission bits are compared, the range `check_model_state_files` accepts for a
  // stored mode; file type and the special bits are masked out.
  if (record.written_mode && (now.mode & 0777) != *record.written_mode) return true;
  if (!record.written_identity) return false;
  if (made_anew_since(record, now)) return true;
  // Writing content moves both times on together, while setting a mode moves only the change time.
  // Say our write left 100: an edit at 200 gives 200 for both and false, and a mode set at 300
  // gives a change time of 300 beside 200 and true, even when the bits are the same as before.
  return now.ctime_ns != record.written_identity->ctime_ns && now.ctime_ns != now.mtime_ns;
}

std::optional<std::string> source_mode_version(const ManagedFileRecord& record) {
  if (record.source_mode_mac) return record.source_mode_mac;
  // With no version stored for the mode itself, the source's version stands in only when the
  // record has no `written_mode`. A record that has one but lacks `source_mode_mac` gives nullopt,
  // so the version behind its mode counts as unknown.
  if (!record.written_mode && record.source_mode) return record.source_mac;
  return std::nullopt;
}

OperationError model_state_invalid_error() {
  return operation_error(contract::ErrorCode::kModelStateInvalid, "Agent model state is invalid");
}

std::expected<ManagedModelState, OperationError> decode_model_state(const StrictJsonValue& value) {
  // Optional members are looked for first so that the list of expected names can be built from
  // those present. `has_exactly` then refuses anything not on the list, here and for each Agent
  // and file below.
  const bool with_key_id = value.find("key_id") != nullptr;
  std::vector<std::string_view> root_names = {"version", "key_generation", "agents"};
  if (with_key_id) root_names.push_back("key_id");
  if (!has_exactly(value, root_names)) return invalid();
  const auto* version = value.find("version");
  const auto* generation = value.find("key_generation");
  const auto* agents = value.find("agents");
  ManagedModelState state;
  if (!version->is_number()) return invalid();
  const std::string& text = version->text;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), state.version);
  // Only the form of the number is settled here; which version is accepted is decided in
  // `check_model_state_files`.
  if (ec != std::errc() || end != text.data() + text.size()) return invalid();
  if (!generation->is_string() || !agents->is_object()) return invalid();
  state.key_generation = generation->text;
  if (with_key_id) {
    const auto* id = value.find("key_id");
    if (!id->is_string()) return field_invalid("key_id", invalid_type(*id, "a string"));
    state.key_id = id->text;
  }
  for (const auto& [name_of_agent, member] : agents->members) {
    auto agent = agent_named(name_of_agent);
    const bool with_values = member.find("owned_values") != nullptr;
    const bool with_origins = member.find("owned_origins") != nullptr;
    const bool with_replaced = member.find("replaced_origins") != nullptr;
    const bool with_beside = member.find("replaced_beside_pairs") != nullptr;
    const bool with_logins = member.find("login_origins") != nullptr;
    const bool with_written = member.find("written_values") != nullptr;
    std::vector<std::string_view> agent_names = {"model_config", "files", "owned_paths"};
    if (with_values) agent_names.push_back("owned_values");
    if (with_origins) agent_names.push_back("owned_origins");
    if (with_replaced) agent_names.push_back("replaced_origins");
    if (with_beside) agent_names.push_back("replaced_beside_pairs");
    if (with_logins) agent_names.push_back("login_origins");
    if (with_written) agent_names.push_back("written_values");
    // Some members make sense only beside others: origins need digests, and the three maps about
    // replaced values and logins need origins. `written_values` without digests is refused further
    // down, with a message that names it.
    if (!agent || (with_origins && !with_values) || (with_replaced && !with_origins) ||
        (with_beside && !with_origins) || (with_logins && !with_origins) || !has_exactly(member, agent_names)) {
      return invalid();
    }
    ManagedAgentState record;
    // Taken over as it stands. Apart from the later check that it is not null, nothing in this
    // file looks inside the section.
    record.model_config = *member.find("model_config");
    const auto* files = member.find("files");
    const auto* owned = member.find("owned_paths");
    if (!files->is_array() || !owned->is_array()) return invalid();
    for (std::size_t index = 0; index < files->items.size(); ++index) {
      const StrictJsonValue& file = files->items[index];
      // Ends in a dot, as in ".files[0].", so a member's name can be put straight after it in an
      // error.
      const std::string where = "agents." + name_of_agent + ".files[" + std::to_string(index) + "].";
      // role, path and revision_mac; then source_mac with source_mode, and created with
      // created_dirs when it made folders, each pair when it is known.
      if (!file.is_object()) return invalid();
      const bool with_source = file.find("source_mac") != nullptr;
      const bool with_source_mode = file.find("source_mode") != nullptr;
      const bool created = file.find("created") != nullptr;
      const bool created_with_dirs = file.find("created_dirs") != nullptr;
      const bool with_ours = file.find("source_ours") != nullptr;
      const bool with_origin = file.find("origin_mac") != nullptr;
      const bool with_written_mode = file.find("written_mode") != nullptr;
      // The inode stands for all three parts of the identity. When it is present the other two
      // become required names, and when it is missing either of them alone is an unknown member,
      // so a partial identity is refused.
      const bool with_identity = file.find("written_inode") != nullptr;
      const bool with_mode_mac = file.find("source_mode_mac") != nullptr;
      const bool mode_unproven = file.find("source_mode_unproven") != nullptr;
      const bool with_alone = file.find("ours_alone_versions") != nullptr;
      std::vector<std::string_view> names = {"role", "path", "revision_mac"};
      if (with_alone) names.push_back("ours_alone_versions");
      if (mode_unproven) names.push_back("source_mode_unproven");
      if (with_written_mode) names.push_back("written_mode");
      if (with_identity) {
        for (const char* name : {"written_device", "written_inode", "written_ctime"}) names.push_back(name);
      }
      if (with_mode_mac) names.push_back("source_mode_mac");
      if (with_source) names.push_back("source_mac");
      if (with_source_mode) names.push_back("source_mode");
      if (created) names.push_back("created");
      if (created_with_dirs) names.push_back("created_dirs");
      if (with_ours) names.push_back("source_ours");
      if (with_origin) names.push_back("origin_mac");
      if (!has_exactly(file, names)) return invalid();
      if (created_with_dirs && !created) return invalid();
      // These build on each other: `origin_mac` needs `source_ours`, which needs `source_mac`.
      if ((with_ours && !with_source) || (with_origin && !with_ours)) return invalid();
      const auto* role = file.find("role");
      const auto* path = file.find("path");
      const auto* mac = file.find("revision_mac");
      if (!role->is_string() || !path->is_string() || !mac->is_string()) return invalid();
      // Filled by position, so this line depends on the order in which the record declares its
      // first five members.
      ManagedFileRecord one{role->text, path->text, mac->text, std::nullopt, std::nullopt};
      // A file our write made has a mode of the user's once they changed it, and no earlier
      // content; any other file has both or neither.
      if (with_source) {
        const auto* source_mac = file.find("source_mac");
        // A source digest without a mode is refused at once. A mode without a digest passes here
        // and is accepted later only for a file marked as created.
        if (!source_mac->is_string() || !with_source_mode) return invalid();
        one.source_mac = source_mac->text;
      }
      if (with_source_mode) {
        auto mode = mode_of(*file.find("source_mode"));
        if (!mode) return invalid();
        one.source_mode = *mode;
      }
      if (with_written_mode) {
        const StrictJsonValue& value = *file.find("written_mode");
        auto mode = mode_of(value);
        if (!mode) return field_invalid(where + "written_mode", invalid_value(value, "permission bits"));
        one.written_mode = *mode;
      }
      if (with_identity) {
        std::uint64_t numbers[3] = {};
        const char* const parts[3] = {"written_device", "written_inode", "written_ctime"};
        for (int i = 0; i < 3; ++i) {
          const StrictJsonValue& value = *file.find(parts[i]);
          auto number = decimal_of(value);
          // Device and inode may use all 64 bits, but the change time is stored signed. A value
          // such as 9223372036854775808 fits the first two and is refused for the third, where the
          // cast below would turn it negative.
          const bool fits =
              number && (i < 2 || *number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
          if (!fits) {
            return field_invalid(where + parts[i], value.is_string()
                                                       ? invalid_value(value, "a decimal number that fits 64 bits")
                                                       : invalid_type(value, "a string"));
          }
          numbers[i] = *number;
        }
        one.written_identity = WrittenIdentity{numbers[0], numbers[1], static_cast<std::int64_t>(numbers[2])};
      }
      if (with_mode_mac) {
        const auto* mode_mac = file.find("source_mode_mac");
        if (!mode_mac->is_string()) {
          return field_invalid(where + "source_mode_mac", invalid_type(*mode_mac, "a string"));
        }
        one.source_mode_mac = mode_mac->text;
      }
      if (mode_unproven) {
        const auto* flag = file.find("source_mode_unproven");
        if (!flag->is_bool()) {
          return field_invalid(where + "source_mode_unproven", invalid_type(*flag, "a boolean"));
        }
        // False is refused because the encoder says the same by leaving the member out; accepting
        // both would give one state two spellings.
        if (!flag->boolean) return field_invalid(where + "source_mode_unproven", invalid_value(*flag, "`true`"));
        if (!with_source_mode) return invalid();
        one.source_mode_unproven = true;
      }
      if (with_alone) {
        const StrictJsonValue& list = *file.find("ours_alone_versions");
        // This test comes first for the sake of its message. Once it finds nothing wrong, the read
        // after it can't fail, which is why that result is dropped.
        if (auto problem = texts_problem(list, false)) return field_invalid(where + "ours_alone_versions", *problem);
        (void)read_texts(list, false, one.ours_alone_versions);
      }
      if (created || created_with_dirs) {
        const auto* flag = file.find("created");
        // As with the unproven flag, the only stored form is true; a file we did not create simply
        // lacks the member.
        if (!flag->is_bool() || !flag->boolean) return invalid();
        one.created = true;
      }
      // Both lists must hold something when present, since the encoder writes neither of them
      // empty.
      if (created_with_dirs && !read_texts(*file.find("created_dirs"), false, one.created_dirs)) return invalid();
      if (with_ours && !read_texts(*file.find("source_ours"), false, one.source_ours)) return invalid();
      if (with_origin) {
        const auto* origin = file.find("origin_mac");
        if (!origin->is_string()) return invalid();
        one.origin_mac = origin->text;
      }
      record.files.push_back(std::move(one));
    }
    if (!read_texts(*owned, true, record.owned_paths)) return invalid();
    // The optional is set before the map is read, so an empty map decodes as present and empty.
    // That is kept apart from a missing one, which means the entry kept no digests at all.
    if (with_values && !read_text_map(*member.find("owned_values"), record.owned_values.emplace())) return invalid();
    if (with_origins && !read_text_map(*member.find("owned_origins"), record.owned_origins.emplace())) {
      return invalid();
    }
    // Written only when it holds something.
    for (const auto& [wanted, name, out] :
         {std::tuple{with_replaced, "replaced_origins", &record.replaced_origins},
          std::tuple{with_beside, "replaced_beside_pairs", &record.replaced_beside_pairs}}) {
      if (!wanted) continue;
      const StrictJsonValue& map = *member.find(name);
      // A present but empty map is refused here, as these two are plain maps that the encoder
      // leaves out when they hold nothing.
      if (auto problem = texts_problem(map, true)) {
        return field_invalid("agents." + name_of_agent + "." + name, *problem);
      }
      (void)read_text_map(map, *out);
    }
    if (with_logins) {
      const StrictJsonValue& map = *member.find("login_origins");
      // This map may be empty, unlike the two above: the record holds it as an optional, and an
      // empty one is written out and must come back as present.
      if (auto problem = texts_problem(map, true, true)) {
        return field_invalid("agents." + name_of_agent + ".login_origins", *problem);
      }
      (void)read_text_map(map, record.login_origins.emplace());
    }
    if (with_written) {
      const std::string where = "agents." + name_of_agent + ".written_values";
      const StrictJsonValue& map = *member.find("written_values");
      if (!with_values) return field_invalid(where, "present without owned_values");
      if (!map.is_object()) return field_invalid(where, invalid_type(map, "a map of sequences of strings"));
      if (map.members.empty()) return field_invalid(where, "invalid length 0, expected at least one entry");
      for (const auto& [path, list] : map.members) {
        if (auto problem = texts_problem(list, false)) return field_invalid(where + ".`" + path + "`", *problem);
        // The digests keep the order they have in the file; the later check requires that order to
        // be ascending and doesn't sort them.
        auto& digests = record.written_values[path];
        (void)read_texts(list, false, digests);
      }
    }
    state.agents.insert_or_assign(*agent, std::move(record));
  }
  return state;
}

std::expected<void, OperationError> check_model_state_files(const ManagedModelState& state,
                                                            std::string_view key_generation) {
  // The generation must be the one the caller works with, so a record made under another
  // generation is refused whole.
  if (state.version != 1 || state.key_generation != key_generation || state.agents.size() > 3) return invalid();
  for (const auto& [agent, record] : state.agents) {
    const std::string agent_at = "agents." + std::string(lorq::agent::agent_name(agent));
    if (record.model_config.is_null() || record.files.empty()) return invalid();
    bool config = false;
    bool auth = false;
    for (std::size_t index = 0; index < record.files.size(); ++index) {
      const ManagedFileRecord& file = record.files[index];
      // Any role but "config" is bound to the flag for "auth" for a moment, and the next line
      // refuses unknown names before the flag is set. Each role can therefore appear once at most.
      bool& seen = file.role == "config" ? config : auth;
      if ((file.role != "config" && file.role != "auth") || seen) return invalid();
      seen = true;
      // Paths in the record are absolute and at most 4096 bytes long; a relative one would depend
      // on the directory the process runs in.
      if (file.path.empty() || file.path.front() != '/' || file.path.size() > 4096) return invalid();
      if (file.revision_mac.empty() || file.revision_mac.size() > 128) return invalid();
      if (file.source_mac && !file.source_mode) return invalid();
      // The one file that may have a mode but no source digest is one our write created, which had
      // no earlier content to take a digest of.
      if (file.source_mode && !file.source_mac && !file.created) return invalid();
      if (file.source_mac && (file.source_mac->empty() || file.source_mac->size() > 128)) return invalid();
      // The bound is octal: 0777 is 511 as the record writes it, so 511 passes and 512 is refused.
      if (file.source_mode && *file.source_mode > 0777) return invalid();
      if (file.written_mode && *file.written_mode > 0777) return invalid();
      // A version for the mode says which file version the mode came from, so it is refused when
      // there is no mode for it to describe.
      if (file.source_mode_mac &&
          (!file.source_mode || file.source_mode_mac->empty() || file.source_mode_mac->size() > 128)) {
        return invalid();
      }
      if (!file.created && !file.created_dirs.empty()) return invalid();
      if (file.created_dirs.size() > 64) return invalid();
      for (const auto& dir : file.created_dirs) {
        if (dir.empty() || dir.front() != '/' || dir.size() > 4096) return invalid();
      }
      if (file.origin_mac && (file.origin_mac->empty() || file.origin_mac->size() > 128)) return invalid();
      // The list names members within the source version, so it can't stand without the digest of
      // that source.
      if (!file.source_ours.empty() && !file.source_mac) return invalid();
      // Digests, each once.
      if (auto problem = ours_alone_problem(file.ours_alone_versions)) {
        return field_invalid(agent_at + ".files[" + std::to_string(index) + "].ours_alone_versions", *problem);
      }
      // Paths of an earlier write's, which the owned paths of this one need not hold.
      for (std::size_t i = 0; i < file.source_ours.size(); ++i) {
        const std::string& path = file.source_ours[i];
        // Each path must be greater than the one before it, which enforces both order and
        // uniqueness: "a", "b" passes, while "b", "a" and "a", "a" are refused.
        if (path.empty() || path.size() > 4096 || lorq::agent::trim_white_space(path) != path ||
            (i > 0 && !(file.source_ours[i - 1] < path))) {
          return invalid();
        }
      }
    }
    const std::size_t expected = agent == lorq::agent::Agent::kCodex ? 2 : 1;
    // As no role can repeat, two files for Codex are exactly one config and one auth. For the
    // other Agents the count alone is fixed here, not which role the single file has.
    if (record.files.size() != expected) return invalid();
    for (std::size_t i = 0; i < record.owned_paths.size(); ++i) {
      const std::string& path = record.owned_paths[i];
      if (path.empty() || path.size() > 4096 || lorq::agent::trim_white_space(path) != path) return invalid();
      // The same strict order as for `source_ours`, so that one set of paths has just one form in
      // the record.
      if (i > 0 && !(record.owned_paths[i - 1] < path)) return invalid();
    }
    // Digests under an owned path, or at a member inside one (the API key of a provider);
    // origins the same, one left absent having an origin but no digest.
    if (record.owned_values && !texts_under_owned_paths(record.owned_paths, *record.owned_values)) return invalid();
    if (record.owned_origins &&
        (!record.owned_values || !texts_under_owned_paths(record.owned_paths, *record.owned_origins))) {
      return invalid();
    }
    // Each beside a member of ours whose origin is absent.
    if (!record.replaced_origins.empty() &&
        (!record.owned_origins || !texts_under_owned_paths(record.owned_paths, record.replaced_origins) ||
         std::any_of(record.replaced_origins.begin(), record.replaced_origins.end(), [&](const auto& entry) {
           // An origin must exist under the very same path, not just under an owned one above it.
           // The test for `owned_origins` stands earlier in the condition, so it may be used here
           // without another look.
           const auto origin = record.owned_origins->find(entry.first);
           return origin == record.owned_origins->end() || origin->second != kAbsentOrigin ||
                  entry.second == kAbsentOrigin;
         }))) {
      return invalid();
    }
    // Members no owned path names: Codex's other credentials, or one inside an owned member
    // (opencode's provider address); none with an origin of its own, and never absent itself.
    if (!record.replaced_beside_pairs.empty() &&
        (!record.owned_origins ||
         std::any_of(record.replaced_beside_pairs.begin(), record.replaced_beside_pairs.end(), [&](const auto& entry) {
           const auto& [path, version] = entry;
           // A length above five rules out the bare prefix "auth." with no credential named after
           // it.
           const bool credential = agent == lorq::agent::Agent::kCodex && path.starts_with("auth.") &&
                                   path.size() > 5 && path.size() <= 4096;
           // A map of this one entry is built so that the prefix rule of `texts_under_owned_paths`
           // can be used again. That rule also accepts an owned path itself, so the search after
           // it leaves only members strictly inside one.
           const bool inside =
               agent == lorq::agent::Agent::kOpencode &&
               texts_under_owned_paths(record.owned_paths, {{path, version}}) &&
               std::find(record.owned_paths.begin(), record.owned_paths.end(), path) == record.owned_paths.end();
           // The length of the version is tested here too, because the credential branch doesn't
           // go through the helper that tests it.
           return !(credential || inside) || record.owned_origins->contains(path) || version.empty() ||
                  version.size() > 128 || version == kAbsentOrigin;
         }))) {
      return invalid();
    }
    // Codex's other credentials, each with the version that held it; none also taken as it
    // stood.
    if (record.login_origins) {
      // Worded as an unknown field since the member has no meaning for the other Agents, even when
      // it is empty.
      if (agent != lorq::agent::Agent::kCodex) return field_invalid(agent_at, "unknown field `login_origins`");
      if (!record.owned_origins) return invalid();
      if (auto problem = login_origins_problem(record)) return field_invalid(agent_at + ".login_origins", *problem);
    }
    // Each path once with its digests sorted, each once, of 1 to 128 bytes.
    for (const auto& [path, digests] : record.written_values) {
      const std::string where =
          "agents." + std::string(lorq::agent::agent_name(agent)) + ".written_values.`" + path + "`";
      if (path.empty() || path.size() > 4096 || lorq::agent::trim_white_space(path) != path) {
        return std::unexpected(operation_error(contract::ErrorCode::kModelStateInvalid,
                                               "Agent model state is invalid: " + where + ": invalid path"));
      }
      // The cap applies to each path on its own, and an empty list is refused, so a path without
      // digests must be left out of the map.
      if (digests.empty() || digests.size() > kMaxWrittenValuesPerPath) {
        return std::unexpected(operation_error(
            contract::ErrorCode::kModelStateInvalid,
            "Agent model state is invalid: " + where + ": invalid length " + std::to_string(digests.size())));
      }
      for (std::size_t i = 0; i < digests.size(); ++i) {
        // Strict order catches a repeated digest as well: equal neighbours fail the comparison
        // just as a wrong order does.
        if (digests[i].empty() || digests[i].size() > 128 || (i > 0 && !(digests[i - 1] < digests[i]))) {
          return std::unexpected(operation_error(contract::ErrorCode::kModelStateInvalid,
                                                 "Agent model state is invalid: " + where + ": [" + std::to_string(i) +
                                                     "]: a digest out of order, repeated or of a wrong length"));
        }
      }
    }
  }
  return {};
}

// Checks none of the rules above: a state that breaks them may still encode, and is then refused
// when it is read back. What matters here is that a decoded state encodes to the same bytes again,
// so optional members are left out exactly where the decoder expects them to be missing.
std::expected<std::string, OperationError> encode_model_state(const ManagedModelState& state) {
  StrictJsonValue agents = StrictJsonValue::object();
  for (const auto& [agent, record] : state.agents) {
    StrictJsonValue files = StrictJsonValue::array();
    for (const auto& file : record.files) {
      StrictJsonValue one = StrictJsonValue::object();
      one.set("role", StrictJsonValue::string(file.role));
      one.set("path", StrictJsonValue::string(file.path));
      one.set("revision_mac", StrictJsonValue::string(file.revision_mac));
      if (file.source_mac) one.set("source_mac", StrictJsonValue::string(*file.source_mac));
      // Written in decimal, as `mode_of` reads it: 0600 becomes 384.
      if (file.source_mode) one.set("source_mode", StrictJsonValue::number(std::to_string(*file.source_mode)));
      if (file.created) {
        one.set("created", StrictJsonValue::boolean_value(true));
        // Nested under `created` because the decoder refuses `created_dirs` without it;
        // directories listed on a file that was not created would be dropped here without an
        // error.
        if (!file.created_dirs.empty()) {
          StrictJsonValue dirs = StrictJsonValue::array();
          for (const auto& dir : file.created_dirs) dirs.items.push_back(StrictJsonValue::string(dir));
          one.set("created_dirs", std::move(dirs));
        }
      }
      // Left out when empty, since the decoder refuses an empty list where the member is present.
      if (!file.source_ours.empty()) {
        StrictJsonValue ours = StrictJsonValue::array();
        for (const auto& path : file.source_ours) ours.items.push_back(StrictJsonValue::string(path));
        one.set("source_ours", std::move(ours));
      }
      if (file.origin_mac) one.set("origin_mac", StrictJsonValue::string(*file.origin_mac));
      if (file.written_mode) {
        one.set("written_mode", StrictJsonValue::number(std::to_string(*file.written_mode)));
      }
      // Texts: a device, an inode or a time in nanoseconds may pass what a JSON number
      // holds exactly.
      if (file.written_identity) {
        one.set("written_device", StrictJsonValue::string(std::to_string(file.written_identity->device)));
        one.set("written_inode", StrictJsonValue::string(std::to_string(file.written_identity->inode)));
        one.set("written_ctime", StrictJsonValue::string(std::to_string(file.written_identity->ctime_ns)));
      }
      if (file.source_mode_mac) one.set("source_mode_mac", StrictJsonValue::string(*file.source_mode_mac));
      if (file.source_mode_unproven) one.set("source_mode_unproven", StrictJsonValue::boolean_value(true));
      if (!file.ours_alone_versions.empty()) {
        StrictJsonValue versions = StrictJsonValue::array();
        for (const auto& version : file.ours_alone_versions) versions.items.push_back(StrictJsonValue::string(version));
        one.set("ours_alone_versions", std::move(versions));
      }
      files.items.push_back(std::move(one));
    }
    StrictJsonValue owned = StrictJsonValue::array();
    // Written even when empty: the decoder requires `owned_paths` in each entry and allows it to
    // hold nothing.
    for (const auto& path : record.owned_paths) owned.items.push_back(StrictJsonValue::string(path));
    StrictJsonValue one = StrictJsonValue::object();
    one.set("model_config", record.model_config);
    one.set("files", std::move(files));
    one.set("owned_paths", std::move(owned));
    // These two are written whenever they are set, even with no members, so that "kept none" and
    // "kept, but empty" stay different after a round trip.
    if (record.owned_values) one.set("owned_values", text_map(*record.owned_values));
    if (record.owned_origins) one.set("owned_origins", text_map(*record.owned_origins));
    if (!record.replaced_origins.empty()) one.set("replaced_origins", text_map(record.replaced_origins));
    if (!record.replaced_beside_pairs.empty()) {
      one.set("replaced_beside_pairs", text_map(record.replaced_beside_pairs));
    }
    // Follows the optional too, not whether the map holds anything, which is why the decoder lets
    // this one be empty.
    if (record.login_origins) one.set("login_origins", text_map(*record.login_origins));
    if (!record.written_values.empty()) {
      StrictJsonValue written = StrictJsonValue::object();
      for (const auto& [path, digests] : record.written_values) {
        StrictJsonValue list = StrictJsonValue::array();
        // The digests go out in the order held, so whoever adds to `written_values` must keep each
        // list sorted and free of repeats for the record to read again.
        for (const auto& digest : digests) list.items.push_back(StrictJsonValue::string(digest));
        written.set(path, std::move(list));
      }
      one.set("written_values", std::move(written));
    }
    agents.set(std::string(lorq::agent::agent_name(agent)), std::move(one));
  }
  StrictJsonValue root = StrictJsonValue::object();
  root.set("version", StrictJsonValue::number(std::to_string(state.version)));
  root.set("key_generation", StrictJsonValue::string(state.key_generation));
  root.set("agents", std::move(agents));
  // A state without an identifier is encoded without the member, so an older form of the record
  // keeps its exact bytes when it is read and encoded again.
  if (state.key_id) root.set("key_id", StrictJsonValue::string(*state.key_id));
  auto bytes = lorq::agent::canonical_json_bytes(root);
  if (!bytes) return invalid();
  return std::move(*bytes);
}

std::expected<ModelStateSnapshot, OperationError> read_model_state(const RevisionMac& sidecar_mac,
                                                                   const std::filesystem::path& state_dir,
                                                                   std::string_view key_generation,
                                                                   platform::FileOps& ops) {
  const auto path = state_dir / kModelStateFileName;
  // Revision and content come from the same read, so the snapshot's revision describes the very
  // bytes that are decoded below.
  auto read = read_file_revision(sidecar_mac, path, ops);
  if (!read) {
    return std::unexpected(
        operation_error(contract::ErrorCode::kModelStateInvalid, "Agent model state cannot be read"));
  }
  ModelStateSnapshot snapshot;
  snapshot.state.key_generation = std::string(key_generation);
  snapshot.state.key_id = signing_key_id(sidecar_mac);
  // A missing file is no error: the caller gets a state without Agents that already carries the
  // present generation and key identifier, ready to be filled and written.
  if (!read->revision.exists) return snapshot;
  // Only this user's record counts; its access is repaired to owner-only.
  auto st = ops.lstat(path);
  // `lstat` does not follow a symbolic link, so the owner compared is that of the entry at this
  // path and not of what a link points to.
  if (!st || st->uid != platform::current_uid()) return invalid();
  if (!platform::is_private_to_current_user(path, ops)) {
    // Access is looked at again after the repair, so a call that reports success without making
    // the file private still ends in a refusal.
    if (!platform::restrict_to_current_user(path, false, ops) || !platform::is_private_to_current_user(path, ops)) {
      return invalid();
    }
  }
  const std::string_view content = read->content.view();
  // An empty file is refused, unlike a missing one, and the size is bounded before any parsing
  // starts.
  if (content.empty() || content.size() > kMaxModelStateBytes) return invalid();
  auto value = lorq::agent::decode_json_value(content);
  if (!value) return invalid();
  auto state = decode_model_state(*value);
  if (!state) return std::unexpected(state.error());
  // Must follow the decoding and come before the state is used, because the decoder accepts modes,
  // lengths and orders that only this check refuses.
  if (auto checked = check_model_state_files(*state, key_generation); !checked) return std::unexpected(checked.error());
  // Digests taken under another key would all read as changed by the user.
  if (state->key_id && state->key_id != signing_key_id(sidecar_mac)) return invalid();
  auto encoded = encode_model_state(*state);
  if (!encoded) return std::unexpected(encoded.error());
  // Bytes that mean the same but differ from the encoder's form are refused too, for example with
  // extra white space between members. Each state thus has one form on disk.
  if (*encoded != content) {
    return std::unexpected(
        operation_error(contract::ErrorCode::kModelStateInvalid, "Agent model state is not canonical"));
  }
  // Replaces the starting state whole, including the key identifier set at the top, which ends up
  // unset when the record has none.
  snapshot.state = std::move(*state);
  snapshot.revision = read->revision;
  // `content` is a view into this buffer, so the buffer is moved out only after the last
  // comparison has used the view.
  snapshot.content = std::move(read->content);
  return snapshot;
}

}  // namespace lorq::agent_engine
