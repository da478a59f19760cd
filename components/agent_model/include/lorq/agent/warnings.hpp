#pragma once
// The warnings the Agent engine gives with its previews, and the rules of its refusals
// that the page words itself. Each has a code the page looks up in its own language, the
// parameters its text names ("{backup}"), and the English text that callers which know no
// code show (a file effect's `warning`).
//
// A new warning is one row of kWarningSpecs; `warning_spec("code")` refuses to compile for
// a code the table lacks, and the page's catalogues must hold every code (PageLists).

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/contract/record.hpp>

namespace lorq::agent {

struct WarningSpec {
  std::string_view code;
  // "{name}" stands for the parameter `name`.
  std::string_view english;
};

inline constexpr WarningSpec kWarningSpecs[] = {
    // A write's preview.
    {"rebuild_replaces_all",
     "Rebuild replaces the complete Agent configuration; unrelated settings, comments, and formatting will not be "
     "preserved"},
    {"jsonc_migrated",
     "opencode.jsonc will be migrated to opencode.json; comments and formatting will not be preserved"},
    {"jsonc_normalized",
     "OPENCODE_CONFIG JSONC will be normalized to strict JSON in place; comments and formatting will not be preserved"},
    {"codex_comments_dropped", "Codex config.toml will be rewritten; comments and formatting will not be preserved"},
    {"codex_providers_replaced",
     "model_providers in config.toml is not a table: the write replaces its value with a table that holds the "
     "router's provider, and cleanup gives the value back"},
    {"codex_auth_change", "Codex authentication changes to file-backed API-key login and requires separate approval"},
    {"backup_sensitive", "Backups are sensitive recovery artifacts and may contain a previous API key"},
    // What a write keeps of a file: a preview file's `preserve_scopes`.
    {"keeps_non_env_fields", "all non-env top-level fields"},
    {"keeps_unrelated_toml", "unrelated root keys and sections"},
    {"keeps_other_root_fields", "all root fields other than provider.lorq-router"},
    {"keeps_other_root_fields_not_model", "all root fields other than provider.lorq-router and model"},
    {"keeps_other_providers", "all other providers"},
    // A cleanup's preview.
    {"login_restored", "restores the ChatGPT login that was in place before"},
    {"login_restored_yours_kept",
     "restores the ChatGPT login that was in place before; the settings you added to auth.json since stay"},
    {"login_in_backup",
     "auth.json changed since the write: only the API key is removed; the ChatGPT login that was in place before is "
     "kept in {backup}"},
    {"pair_in_backup",
     "a setting that goes with the API key or its address changed since the write: yours stays as you set it and ours "
     "beside it is removed, not given back, since the two are read together; the value it had before is kept in "
     "{backup}"},
    {"jsonc_restored", "puts back opencode.jsonc exactly as it was before the first write, comments included"},
    {"migration_undone", "removes the opencode.json that the write made from opencode.jsonc"},
    {"migration_undone_no_backup",
     "removes the opencode.json that the write made from opencode.jsonc; no backup of it is kept, since "
     "opencode.jsonc comes back"},
    {"migration_values_kept",
     "opencode.json changed since the write: it stays, with the values from opencode.jsonc given back; "
     "opencode.jsonc as it was is kept in {backup}"},
    {"ours_alone_no_backup",
     "our write created this file and it holds only what we wrote: it is deleted and no backup of it is kept"},
    {"backups_ours_alone",
     "the backups earlier writes took of this file hold only what our writes wrote, nothing of yours: they are "
     "deleted too: {backups}"},
    {"earlier_backups_kept",
     "backups earlier writes took of this file stay in place ({backup}); some may hold earlier values or keys"},
    {"key_may_stay", "a setting kept as yours may still hold the API key we wrote: the file stays owner-only (0600)"},
    {"origin_unreadable",
     "the values {members} had before our write, if any, cannot be given back: no backup {backup} holds the file as "
     "it was then (it was deleted or changed), so what we wrote there is taken out and nothing is put back"},
    // A cleanup's refusal: the rule of its error's details, whose path is the file.
    {"member_repeated",
     "{path} holds a setting of ours more than once, and not only as our last write left it: keep the one you "
     "want, then clean up again"},
    // Refusals of a file past what the engine reads; the path is the file's.
    {"file_too_large",
     "{path} is larger than 16777216 bytes (16 MiB), the most this application reads: it is left as it is; make it "
     "smaller, then try again"},
    {"file_too_deep",
     "{path} nests objects and lists deeper than 127 levels, the most this application reads: it is left as it is; "
     "flatten it, then try again"},
};

// The row of `code`; a code not in the table is no constant expression and does not compile.
consteval const WarningSpec& warning_spec(std::string_view code) {
  for (const auto& spec : kWarningSpecs) {
    if (spec.code == code) return spec;
  }
  throw "no such warning code";
}

// The parameter names a spec's English text holds, in order of appearance, each once.
std::vector<std::string> warning_param_names(std::string_view english);

// Whether `code` is one of the table's.
bool is_warning_code(std::string_view code);

// One warning as a record carries it.
struct AgentWarning {
  std::string code;
  std::map<std::string, std::string> params;
  bool operator==(const AgentWarning&) const = default;
};

AgentWarning make_warning(const WarningSpec& spec, std::map<std::string, std::string> params = {});

// The English text of one warning, its parameters put in; of several, joined by "; ".
std::string warning_english(const AgentWarning& warning);
std::string warning_english(const std::vector<AgentWarning>& warnings);

// The JSON form: [{"code": text, "params": {name: text}}].
contract::Json warning_values(const std::vector<AgentWarning>& warnings);

}  // namespace lorq::agent

template <>
struct lorq::contract::Record<lorq::agent::AgentWarning> {
  using T = lorq::agent::AgentWarning;
  static constexpr std::string_view kName = "AgentWarning";
  static constexpr bool kDenyUnknown = false;
  static constexpr auto kFields =
      std::make_tuple(field("code", &T::code), field("params", &T::params, FieldMode::kDefaulted));
};
