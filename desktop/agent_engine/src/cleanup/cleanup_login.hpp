#pragma once
// Codex's ChatGPT login in auth.json: one member, given back, kept or named, as the member
// decision says.

#include <optional>
#include <string>
#include <vector>

#include "cleanup/cleanup_one_file.hpp"

namespace lorq::agent_engine::cleanup_detail {

// Codex's ChatGPT login in auth.json (the other credentials our key took out, "auth.tokens"
// and the rest) as one member of its own, decided as the others are: the credentials it
// holds, and what is known of it.
struct LoginGroup {
  std::vector<std::string> names;
  LoginFacts facts;
};

// The login group of auth.json as it stands now (`now`), from the record: its origin is the
// record's, or in a record from before it was kept the file the key and its mode were
// taken from (a login found in the file before our first write while they part stays in
// its backup; one whose backup is gone is named whole as not given back). nullopt when our
// writes took no login out.
std::optional<LoginGroup> login_group(const ManagedAgentState& managed, const ManagedFileRecord& record,
                                      const Judging& judging, const std::vector<MemberDecision>& pair,
                                      const contract::Json& now);

// The content and preview words the login's decision leaves: given back from the version
// that held it beside what the user has in the file now (that version's own bytes when
// nothing else of the user's is there), the user's own login kept, or ours removed with
// the backup named that holds the earlier one. The time of a refresh the user set beside a
// login still ours stays as they set it, listed as theirs. A version no backup holds any
// longer is named as not given back (`MemberOrigins::unreadable`).
void settle_login(OneFile& one, const LoginGroup& login, const MemberDecision& decision, const contract::Json& now);

}  // namespace lorq::agent_engine::cleanup_detail
