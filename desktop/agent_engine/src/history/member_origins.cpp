/*
 * Finds the user's earlier values of owned members in the backups beside a file, puts them back
 * into a document, and looks for JSON members that stand more than once. Handing back goes from
 * the previous record to a comparison of the current value with its recorded digest, then through
 * decide_member, and reads the origin through MemberOrigins, which keeps each version it has
 * looked up under its digest. The search for repeats is separate: a probe over the raw text
 * answers first, and only a "maybe" leads to a parsed tree and the scan that compares earlier
 * copies with the recorded digests.
 */
#include "history/member_origins.hpp"

#include <algorithm>
#include <vector>

#include <lorq/contract/json_scan.hpp>
#include <lorq/platform/access_list.hpp>
#include "base/file_reading.hpp"
#include "history/member_decision.hpp"
#include "history/recorded_members.hpp"
#include "render/owned_values.hpp"
#include "render/render.hpp"

namespace lorq::agent_engine {

std::vector<std::filesystem::path> backups_beside(const std::filesystem::path& source, platform::FileOps& ops) {
  const std::string prefix = source.filename().native() + ".bak-";
  std::vector<std::filesystem::path> candidates;
  std::error_code ec;
  // A directory that cannot be opened gives an empty list, and an error midway ends the walk with
  // the names gathered so far.
  for (std::filesystem::directory_iterator it(source.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().native().starts_with(prefix)) candidates.push_back(it->path());
  }
  // The names carry the time of the backup, so the oldest comes first.
  std::sort(candidates.begin(), candidates.end());
  // lstat judges the entry itself, so a symbolic link with a matching name is dropped as not
  // regular, whatever it points to.
  std::erase_if(candidates, [&](const std::filesystem::path& candidate) {
    auto st = ops.lstat(candidate);
    return !st || st->type != platform::FileType::kRegular || st->uid != platform::current_uid();
  });
  return candidates;
}

std::optional<FileVersion> find_file_version(const RevisionMac& mac, lorq::agent::Agent agent,
                                             const std::filesystem::path& path, const std::string& digest,
                                             platform::FileOps& ops) {
  std::vector<std::filesystem::path> sources{path};
  if (agent == lorq::agent::Agent::kOpencode && path.filename() == "opencode.json") {
    sources.push_back(path.parent_path() / "opencode.jsonc");
  }
  for (const auto& source : sources) {
    const std::string where = normalize_path_text(source);
    for (const auto& candidate : backups_beside(source, ops)) {
      auto bytes = read_file_capped(candidate, ops);
      // One backup that cannot be read does not end the search; a later one may hold the same
      // content.
      if (!bytes) continue;
      // The digest covers the path of the file copied, not the backup's own name, so `where` must
      // be the source's normalized path for the two to match.
      const auto found = mac(where, bytes->view());
      if (found && *found == digest) return FileVersion{std::move(*bytes), candidate, source};
    }
  }
  return std::nullopt;
}

// A version that does not parse leaves json or toml unset but still has its backup and held true.
// Callers can so tell "found but unreadable as a document" from "no backup holds it", and only the
// second counts as unreadable().
MemberOrigins::Read MemberOrigins::read_version(const FileVersion& file) const {
  Read read;
  if (agent_ == lorq::agent::Agent::kCodex && role_ == "config") {
    read.toml = parse_toml_document(file.bytes.view());
  } else {
    read.json = parse_agent_json_as_written(file.bytes.view(), file.file.extension() == ".jsonc");
  }
  read.backup = file.backup;
  return read;
}

std::optional<std::filesystem::path> MemberOrigins::backup_of(const std::string& origin) {
  const Read* read = version(origin);
  return read == nullptr ? std::nullopt : read->backup;
}

const contract::Json* MemberOrigins::json_document(const std::string& origin) {
  const Read* read = version(origin);
  return read == nullptr || !read->json ? nullptr : &*read->json;
}

const TomlTable* MemberOrigins::toml_document(const std::string& origin) {
  const Read* read = version(origin);
  return read == nullptr || !read->toml ? nullptr : &*read->toml;
}

// Replaces an entry already kept for the digest, an earlier failed lookup included, so a pointer
// got from version() before this call then sees the new content.
void MemberOrigins::add_version(const std::string& digest, const FileVersion& file) {
  read_.insert_or_assign(digest, read_version(file));
}

const MemberOrigins::Read* MemberOrigins::version(const std::string& origin) {
  if (origin == kAbsentOrigin) return nullptr;
  auto found = read_.find(origin);
  // A failed lookup is kept too, with held false, so the backups are searched and digested once
  // for each origin and not once for each member. The returned pointer stays good while other
  // versions are added, as a std::map does not move its elements.
  if (found == read_.end()) {
    auto file = find_file_version(mac_, agent_, path_, origin, ops_);
    found = read_.emplace(origin, file ? read_version(*file) : Read{.held = false}).first;
  }
  return &found->second;
}

std::optional<contract::Json> MemberOrigins::json_value(const std::string& origin, std::string_view member) {
  const Read* read = version(origin);
  // kAbsentOrigin gives a null read and is not noted here: there was no earlier value to lose.
  if (read != nullptr && !read->held) unreadable_.emplace(member);
  if (read == nullptr || !read->json) return std::nullopt;
  const contract::Json* value = owned_json_value(agent_, *read->json, member);
  if (value == nullptr) return std::nullopt;
  // The caller gets a copy, so it may move the value into its document without emptying the kept
  // version for the next member.
  return *value;
}

bool MemberOrigins::toml_value(const std::string& origin, const std::string& member, TomlTable& out) {
  const Read* read = version(origin);
  if (read != nullptr && !read->held) unreadable_.insert(member);
  if (read == nullptr || !read->toml) return false;
  const toml::node* value = owned_toml_value(*read->toml, member);
  if (value == nullptr) return false;
  // visit hands over the node in its concrete type, which insert_or_assign needs in order to store
  // a copy. `out` is left untouched on every path that returns false.
  value->visit([&](const auto& node) { out.insert_or_assign(member, node); });
  return true;
}

std::string member_origin(const ManagedAgentState& managed, const ManagedFileRecord& record, std::string_view member) {
  if (managed.owned_origins) {
    const auto found = managed.owned_origins->find(std::string(member));
    if (found != managed.owned_origins->end()) return found->second;
  }
  // Reached when the record keeps no origin for this member. A member listed in source_ours takes
  // origin_mac, any other takes source_mac, and whichever is chosen becomes kAbsentOrigin when it
  // is unset.
  const bool in_source_ours =
      std::find(record.source_ours.begin(), record.source_ours.end(), member) != record.source_ours.end();
  const auto& origin = in_source_ours ? record.origin_mac : record.source_mac;
  return origin ? *origin : std::string(kAbsentOrigin);
}

std::string provider_address_origin(const ManagedAgentState& managed, const ManagedFileRecord& record) {
  if (managed.owned_origins) {
    const auto found = managed.owned_origins->find(std::string(kOpencodeUrlPath));
    if (found != managed.owned_origins->end()) return found->second;
  }
  // The address has no origin of its own here, so it follows the provider's, which may again come
  // from owned_origins or from the file's two digests.
  return member_origin(managed, record, kOpencodeProviderPath);
}

std::optional<std::string> replaced_origin(const ManagedAgentState& managed, std::string_view member) {
  const auto found = managed.replaced_origins.find(std::string(member));
  if (found == managed.replaced_origins.end()) return std::nullopt;
  return found->second;
}

}  // namespace lorq::agent_engine

namespace lorq::agent_engine {
namespace {

// The previous record of `agent` when it keeps digests for the file at `path`.
const ManagedAgentState* judged_record(const ManagedModelState& state, lorq::agent::Agent agent,
                                       const std::filesystem::path& path, std::string_view role,
                                       const ManagedFileRecord** file) {
  // Both the result and *file point into `state`, which must outlive their use; *file is set only
  // when the result is not null. A record without owned_values is passed over because there would
  // be no digest to judge a value by.
  const auto found = state.agents.find(agent);
  if (found == state.agents.end() || !found->second.owned_values) return nullptr;
  const std::string where = normalize_path_text(path);
  for (const auto& record : found->second.files) {
    if (record.role == role && normalize_path_text(record.path) == where) {
      *file = &record;
      return &found->second;
    }
  }
  return nullptr;
}

}  // namespace

// With no record to judge by, another Agent than Claude or a document that is not an object,
// `stale` comes back whole and the document is untouched. Otherwise each member is settled here,
// kept ones included, and the returned list is empty.
std::vector<std::string> hand_back_members(const HandBack& keys, lorq::agent::Agent agent,
                                           const ManagedModelState& state, const std::filesystem::path& path,
                                           contract::Json& document, std::vector<std::string> stale,
                                           std::set<std::string>* unreadable) {
  const ManagedFileRecord* record = nullptr;
  const ManagedAgentState* managed = judged_record(state, agent, path, "config", &record);
  if (managed == nullptr || agent != lorq::agent::Agent::kClaude || !document.is_object()) return stale;
  MemberOrigins origins(keys.agent_file, agent, "config", path, keys.ops);
  for (const auto& member : stale) {
    const contract::Json* now = owned_json_value(agent, document, member);
    MemberFacts facts;
    facts.present = now != nullptr;
    // One our last write left absent is still ours while it stays absent.
    facts.holds_ours = now != nullptr ? holds_recorded_value(keys.owned_value, *managed, member, *now)
                                      : left_absent_by_us(*managed, member);
    facts.origin = member_origin(*managed, *record, member);
    facts.replaced = replaced_origin(*managed, member);
    // partner_holds_ours stays unset, so the outcome rests on holds_ours and `replaced` alone.
    const MemberDecision decision = decide_member(member, facts);
    if (decision.outcome == MemberOutcome::kKeepUsers) continue;
    // Drops "env.", so "env.KEY" becomes "KEY"; each stale path must carry that prefix for the
    // name to be right.
    const std::string name = member.substr(4);
    std::optional<contract::Json> before;
    // Only kGiveBack reads a backup. A kRemoveOurs version is left alone, so it cannot put the
    // member among the unreadable ones.
    if (decision.outcome == MemberOutcome::kGiveBack) before = origins.json_value(decision.version, member);
    // `before` is empty for a removal, for an absent origin, for a version without the member and
    // for one that is no longer held or does not parse. In all of these our value goes, while the
    // env object itself stays even if it ends up empty.
    if (before) {
      document["env"][name] = std::move(*before);
    } else if (auto env = document.find("env"); env != document.end() && env->is_object()) {
      env->erase(name);
    }
  }
  // Added to what the caller's set already holds, so one set can gather the members of several
  // files.
  if (unreadable != nullptr) unreadable->insert(origins.unreadable().begin(), origins.unreadable().end());
  return {};
}

std::vector<std::string> hand_back_members(const HandBack& keys, const ManagedModelState& state,
                                           const std::filesystem::path& path, TomlTable& document,
                                           std::vector<std::string> stale, std::set<std::string>* unreadable) {
  const ManagedFileRecord* record = nullptr;
  const ManagedAgentState* managed = judged_record(state, lorq::agent::Agent::kCodex, path, "config", &record);
  if (managed == nullptr) return stale;
  MemberOrigins origins(keys.agent_file, lorq::agent::Agent::kCodex, "config", path, keys.ops);
  for (const auto& member : stale) {
    const toml::node* now = owned_toml_value(document, member);
    // judged_record returns only a record whose owned_values is set, so it can be dereferenced
    // here. A value that is present but has no recorded digest counts as the user's and is kept.
    const auto recorded = managed->owned_values->find(member);
    MemberFacts facts;
    facts.present = now != nullptr;
    facts.holds_ours = now != nullptr ? recorded != managed->owned_values->end() &&
                                            owned_value_digest(keys.owned_value, member, *now) == recorded->second
                                      : left_absent_by_us(*managed, member);
    facts.origin = member_origin(*managed, *record, member);
    facts.replaced = replaced_origin(*managed, member);
    const MemberDecision decision = decide_member(member, facts);
    if (decision.outcome == MemberOutcome::kKeepUsers) continue;
    TomlTable before;
    // toml_value runs only for kGiveBack, and when it succeeds it has stored the node under
    // `member`, so the get below cannot be null.
    if (decision.outcome == MemberOutcome::kGiveBack && origins.toml_value(decision.version, member, before)) {
      before.get(member)->visit([&](const auto& node) { document.insert_or_assign(member, node); });
    } else {
      document.erase(member);
    }
  }
  if (unreadable != nullptr) unreadable->insert(origins.unreadable().begin(), origins.unreadable().end());
  return {};
}

}  // namespace lorq::agent_engine

namespace lorq::agent_engine {

std::vector<std::string> member_route(lorq::agent::Agent agent, std::string_view path) {
  std::vector<std::string> route;
  switch (agent) {
    case lorq::agent::Agent::kClaude:
      // Only the prefix is cut off and later dots are not split: "env.A.B" gives the two names
      // "env" and "A.B".
      if (path.starts_with("env.")) route = {"env", std::string(path.substr(4))};
      break;
    case lorq::agent::Agent::kOpencode:
      if (path == "model") route = {"model"};
      if (path == kOpencodeProviderPath) route = {"provider", std::string(kRouterProviderId)};
      if (path == kOpencodeKeyPath) route = {"provider", std::string(kRouterProviderId), "options", "apiKey"};
      break;
    case lorq::agent::Agent::kCodex:
      // "auth." stands for the file and not for an object in it, so the route is a single name at
      // the root.
      if (path.starts_with("auth.")) route = {std::string(path.substr(5))};
      break;
  }
  return route;
}

namespace {

// routes[r] and paths[r] describe the same member, and `recorded` is looked up by paths[r]. The
// references are to the caller's objects, so a scan must not outlive the call that made it.
// `found` keeps the first unsafe member met.
struct RepeatScan {
  const RevisionMac& mac;
  const std::vector<std::vector<std::string>>& routes;
  const std::vector<std::string>& paths;
  const OwnedDigests& recorded;
  bool by_spelling = false;
  RepeatedMembers found;

  // `object` sits `depth` names down every route that shares `prefix`; `read` says whether
  // the Agent reads this copy (the last of each name all the way down).
  void visit(const contract::JsonNode& object, const std::vector<std::string>& prefix, bool read) {
    if (object.type != contract::JsonNode::Type::kObject) return;
    const std::size_t depth = prefix.size();
    // The routes through this object, and the names they take next: a handful, so each
    // member's name is compared with those alone, never with the object's other members.
    std::vector<std::size_t> through;
    std::vector<std::string_view> next_names;
    // Routes that end at or above this object, or leave it by another name, are dropped. With the
    // routes env/A and env/B the root has the one next name "env", and inside env there are two,
    // "A" and "B".
    for (std::size_t r = 0; r < routes.size(); ++r) {
      const auto& route = routes[r];
      if (route.size() <= depth || !std::equal(prefix.begin(), prefix.end(), route.begin())) continue;
      through.push_back(r);
      if (std::find(next_names.begin(), next_names.end(), route[depth]) == next_names.end()) {
        next_names.emplace_back(route[depth]);
      }
    }
    // Which member is a route's next name, and whether a later member has the same name,
    // from one pass from the end.
    constexpr std::size_t kOff = static_cast<std::size_t>(-1);
    std::vector<std::size_t> name_of(object.members.size(), kOff);
    std::vector<bool> later(object.members.size(), false);
    std::vector<bool> seen(next_names.size(), false);
    // For members A, X, A and the next name A, the last A gets later false, X stays kOff, and the
    // first A gets later true because the name was seen already.
    for (std::size_t i = object.members.size(); i-- > 0;) {
      const std::string& name = object.members[i].first;
      for (std::size_t n = 0; n < next_names.size(); ++n) {
        if (next_names[n] != name) continue;
        name_of[i] = n;
        later[i] = seen[n];
        seen[n] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < object.members.size(); ++i) {
      const auto& [name, value] = object.members[i];
      if (name_of[i] == kOff) {
        // A setting of the user's in a copy of one of our objects that the Agent does not read.
        if (depth > 0 && !read && !found.unsafe_member) found.unsafe_member = prefix_path(prefix);
        continue;
      }
      bool leaf = false;
      for (const std::size_t r : through) {
        const auto& route = routes[r];
        if (route[depth] != name) continue;
        if (later[i]) found.repeated = true;
        if (route.size() == depth + 1) leaf = true;
        // The copy the Agent reads is not compared here; only an earlier one, or one inside an
        // earlier copy of an enclosing object. A member with no recorded digest can never count as
        // held.
        if (route.size() == depth + 1 && (later[i] || !read)) {
          // A copy the Agent does not read must hold exactly what we wrote.
          const contract::Json copy = contract::json_from_node(value);
          const auto ours = recorded.find(paths[r]);
          const bool held =
              ours != recorded.end() && (owned_value_digest(mac, paths[r], copy) == ours->second ||
                                         (by_spelling && spelled_value_digest(mac, paths[r], copy) == ours->second));
          if (!held && !found.unsafe_member) found.unsafe_member = paths[r];
        }
      }
      // A member of ours is judged whole, what it holds included.
      if (!leaf) {
        auto next = prefix;
        next.push_back(name);
        // Once an object is an earlier copy, everything below it is unread. In
        // {"env":{"A":1},"env":{"A":2}} the first env is visited with read false, so its A is
        // checked against the digest although it stands only once in that object.
        visit(value, next, read && !later[i]);
      }
    }
  }

  static std::string prefix_path(const std::vector<std::string>& prefix) {
    std::string text;
    for (const auto& name : prefix) text += (text.empty() ? "" : ".") + name;
    return text;
  }
};

// Whether an object on a route may hold one of the routes' next names more than once, read
// without building the document: a file with no such repeat, nearly every file, is then
// never made into a tree. It answers "maybe" for any text it does not follow (not JSON, a
// name it cannot decode), and the full scan decides.
class RepeatProbe {
 public:
  RepeatProbe(std::string_view text, const std::vector<std::vector<std::string>>& routes)
      : text_(text), routes_(routes) {}

  // Scans onward from pos_, which is not reset, so a probe answers once.
  bool maybe_repeated() {
    skip_space();
    if (pos_ >= text_.size() || text_[pos_] != '{') return false;  // no object, nothing repeated
    std::vector<std::string> prefix;
    return !object(prefix);
  }

 private:
  // The object at pos_, `prefix` down the routes; false for a repeat or text not followed.
  bool object(std::vector<std::string>& prefix) {
    // Recursion follows route names only, so its depth is bounded by the longest route and not by
    // how deeply the text is nested.
    const std::size_t depth = prefix.size();
    std::vector<std::string_view> next_names;
    std::vector<bool> deeper;  // a route goes on past the name
    for (const auto& route : routes_) {
      if (route.size() <= depth || !std::equal(prefix.begin(), prefix.end(), route.begin())) continue;
      const auto at = std::find(next_names.begin(), next_names.end(), route[depth]);
      if (at == next_names.end()) {
        next_names.emplace_back(route[depth]);
        deeper.push_back(route.size() > depth + 1);
      } else if (route.size() > depth + 1) {
        // One longer route is enough to make the name worth entering, whatever order the routes
        // come in: provider/id alone leaves id false, and provider/id/options/apiKey then turns it
        // true.
        deeper[static_cast<std::size_t>(at - next_names.begin())] = true;
      }
    }
    std::vector<bool> seen(next_names.size(), false);
    ++pos_;
    skip_space();
    // The empty object is taken here because the loop below demands a name. A comma before the
    // closing brace therefore fails there and gives "maybe".
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != '"' || !read_name()) return false;
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != ':') return false;
      ++pos_;
      skip_space();
      const auto at = std::find(next_names.begin(), next_names.end(), std::string_view(name_));
      if (at != next_names.end()) {
        const auto n = static_cast<std::size_t>(at - next_names.begin());
        // The same false serves for a repeat and for text that cannot be followed; both only send
        // the file on to the full scan.
        if (seen[n]) return false;
        seen[n] = true;
        if (deeper[n] && pos_ < text_.size() && text_[pos_] == '{') {
          // The prefix takes its own copy because the nested call overwrites name_. It is popped
          // before the result is looked at, so the prefix is right again on both ways out.
          prefix.emplace_back(name_);
          const bool followed = object(prefix);
          prefix.pop_back();
          if (!followed) return false;
        } else if (!skip_value()) {
          return false;
        }
      } else if (!skip_value()) {
        return false;
      }
      skip_space();
      if (pos_ >= text_.size()) return false;
      if (text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (text_[pos_] != ',') return false;
      ++pos_;
    }
  }

  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // The string at pos_, passed over.
  bool skip_string() {
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      // An escape is passed over with the character after it, so \" does not end the string. A
      // backslash at the very end puts pos_ one past the size, which the loop test and the
      // callers' >= tests allow for.
      pos_ += c == '\\' ? 2 : 1;
    }
    return false;
  }

  // The name at pos_ into name_, its escapes decoded.
  bool read_name() {
    name_.clear();
    return read_json_string(text_, pos_, name_);
  }

  // The value at pos_, passed over: nested arrays and objects by counting their brackets.
  bool skip_value() {
    if (pos_ >= text_.size()) return false;
    const char first = text_[pos_];
    if (first == '"') return skip_string();
    if (first != '{' && first != '[') {
      // A number or word is not checked, only passed over up to a delimiter. Nothing before the
      // delimiter, as in {"a":,}, returns false.
      const std::size_t start = pos_;
      while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}' && text_[pos_] != ']' &&
             text_[pos_] != ' ' && text_[pos_] != '\t' && text_[pos_] != '\n' && text_[pos_] != '\r') {
        ++pos_;
      }
      return pos_ > start;
    }
    // Both bracket kinds share one count, and strings are skipped whole so that brackets inside
    // them do not count. For [{}] it runs 1, 2, 1, 0 and stops after the last bracket. The first
    // character is known to open, so the count is at least 1 before any decrement.
    std::size_t open = 0;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        if (!skip_string()) return false;
        continue;
      }
      ++pos_;
      if (c == '{' || c == '[') {
        ++open;
      } else if (c == '}' || c == ']') {
        if (--open == 0) return true;
      }
    }
    return false;
  }

  std::string_view text_;
  const std::vector<std::vector<std::string>>& routes_;
  std::size_t pos_ = 0;
  std::string name_;
};

}  // namespace

RepeatedMembers find_repeated_members(const RevisionMac& owned_mac, lorq::agent::Agent agent, std::string_view role,
                                      std::string_view json_text, const std::vector<std::string>& paths,
                                      const OwnedDigests& recorded, bool by_spelling) {
  // Codex's config is TOML, which this JSON search does not apply to.
  if (agent == lorq::agent::Agent::kCodex && role == "config") return {};
  // With the byte order mark left on, the probe would not see '{' first and would report no
  // repeat.
  if (json_text.starts_with("\xEF\xBB\xBF")) json_text.remove_prefix(3);
  contract::JsonReadOptions options;
  // Repeats have to survive the parse, as they are what the scan looks for.
  options.refuse_duplicate_keys = false;
  std::vector<std::vector<std::string>> routes;
  // Holds the paths that have a route, in step with `routes`, so that one index serves both; using
  // `paths` directly would shift after the first path without a route.
  std::vector<std::string> routed;
  for (const auto& path : paths) {
    auto route = member_route(agent, path);
    if (route.empty()) continue;
    routes.push_back(std::move(route));
    routed.push_back(path);
  }
  if (routes.empty() || !RepeatProbe(json_text, routes).maybe_repeated()) return {};
  auto node = contract::read_json_node(json_text, options);
  // Text that does not parse gives the same empty result as a file without repeats.
  if (!node) return {};
  RepeatScan scan{owned_mac, routes, routed, recorded, by_spelling, {}};
  scan.visit(*node, {}, true);
  // The probe may have said "maybe" for text it merely could not follow, so the scan has the last
  // word.
  if (!scan.found.repeated) return {};
  return scan.found;
}

}  // namespace lorq::agent_engine
