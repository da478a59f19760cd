// Agent engine ops of the token-signing key, signed tokens and router addresses. No op
// ever prints key material: key-load answers the generation only.
#include <lorq/agent/strict_json.hpp>
#include "base/router_url.hpp"
#include "tokens/token.hpp"
#include "tokens/trust.hpp"

#include "agent_ops.hpp"
#include "agent_ops_files.hpp"

namespace lorq_dev {
namespace {

using lorq::contract::Json;
namespace engine = lorq::agent_engine;

// Exposes the signing key, signed tokens and router address rules as JSON ops. No key stays in
// memory between ops: each one that needs it reads it again from `dir`, so the folder is the only
// state they share. Signing and verifying pick their tag and length limit through token_kind and
// their key through read_key, which keeps the two sides in step. Both use the plain read that
// key-load uses when `create` is false, so a new folder needs a key-load with creation first. The
// router address op touches no key at all.
AgentOpError operation_error(const engine::OperationError& error) {
  return AgentOpError{std::string(lorq::contract::error_code_text(error.code)), error.message, error.path, error.rule};
}

// The tag and the limit travel as a pair so that signing and verifying cannot mix one kind's tag
// with another's limit. The tag is a view of an engine constant and owns nothing.
struct TokenKind {
  std::string_view tag;
  std::size_t max_chars;
};

// The match is exact and case-sensitive: "revision" gives kRevisionTokenTag with
// kMaxRevisionTokenChars, while "Revision" is refused. A new kind needs a branch here and its name
// in the error text.
std::expected<TokenKind, AgentOpError> token_kind(const Json& args) {
  auto kind = string_arg(args, "kind");
  if (!kind) return std::unexpected(kind.error());
  if (*kind == "catalog") return TokenKind{engine::kCatalogTokenTag, engine::kMaxCatalogTokenChars};
  if (*kind == "revision") return TokenKind{engine::kRevisionTokenTag, engine::kMaxRevisionTokenChars};
  if (*kind == "cleanup") return TokenKind{engine::kCleanupTokenTag, engine::kMaxCleanupTokenChars};
  return std::unexpected(invalid_args("`kind` must be catalog, revision or cleanup"));
}

// The key is moved out of a local state that ends with this function. Dereferencing it relies on
// the read having succeeded, so the error check must stay ahead of the move.
std::expected<engine::TokenSigningKey, AgentOpError> read_key(const Json& args) {
  auto dir = string_arg(args, "dir");
  if (!dir) return std::unexpected(dir.error());
  engine::ModelTrustState state;
  if (auto read = engine::read_token_signing_key(*dir, state); !read)
    return std::unexpected(operation_error(read.error()));
  return std::move(*state.key);
}

// {"dir", "create"?: bool (default true), "faults"?}: {"generation"}.
AgentOpResult op_key_load(const Json& args) {
  if (auto refused = refuse_unknown_args(args, {"dir", "create", "faults"})) return std::unexpected(*refused);
  auto dir = string_arg(args, "dir");
  if (!dir) return std::unexpected(dir.error());
  bool create = true;
  // A value of the wrong type is refused instead of falling back to the default of true. Otherwise
  // "create": "false", sent as a string, would run the creating load.
  if (auto found = args.find("create"); found != args.end()) {
    if (!found->is_boolean()) return std::unexpected(invalid_args("argument `create` must be a boolean"));
    create = found->get<bool>();
  }
  auto ops = faulty_ops_from(args);
  if (!ops) return std::unexpected(ops.error());
  engine::ModelTrustState state;
  // Both calls fill the same state, so the generation below is read the same way for either. The
  // file operations are passed by reference, and `ops` keeps them alive until the call returns.
  auto loaded =
      create ? engine::load_model_trust_state(*dir, state, **ops) : engine::read_token_signing_key(*dir, state, **ops);
  if (!loaded) return std::unexpected(operation_error(loaded.error()));
  Json out = Json::object();
  out["generation"] = state.key_generation;
  return out;
}

// {"dir", "kind", "claims"}: the token text.
AgentOpResult op_token_sign(const Json& args) {
  if (auto refused = refuse_unknown_args(args, {"dir", "kind", "claims"})) return std::unexpected(*refused);
  auto kind = token_kind(args);
  if (!kind) return std::unexpected(kind.error());
  // Only presence is checked here. Claims of any JSON type go on to the signer, which decides
  // whether they can be signed.
  auto claims = args.find("claims");
  if (claims == args.end()) return std::unexpected(invalid_args("argument `claims` is missing"));
  auto key = read_key(args);
  if (!key) return std::unexpected(key.error());
  auto token = engine::sign_agent_token(*key, kind->tag, lorq::agent::strict_value_from_json(*claims), kind->max_chars);
  if (!token) {
    // Both causes share one code and differ in the message; any error other than kTooLarge is
    // reported as claims that are not canonical.
    return std::unexpected(
        AgentOpError{"TOKEN_SIGN_FAILED",
                     token.error() == engine::TokenSignError::kTooLarge ? "claims too large" : "claims not canonical",
                     {},
                     {}});
  }
  return Json(std::move(*token));
}

// {"dir", "kind", "token"}: the claims.
AgentOpResult op_token_verify(const Json& args) {
  if (auto refused = refuse_unknown_args(args, {"dir", "kind", "token"})) return std::unexpected(*refused);
  auto kind = token_kind(args);
  if (!kind) return std::unexpected(kind.error());
  auto token = string_arg(args, "token");
  if (!token) return std::unexpected(token.error());
  auto key = read_key(args);
  if (!key) return std::unexpected(key.error());
  // Every cause of failure gives the same answer, so the caller learns that the token was refused
  // but not why. The kind must be the one used for signing, since it selects the tag and the limit
  // checked here.
  auto claims = engine::verify_agent_token(*key, kind->tag, *token, kind->max_chars);
  if (!claims) return std::unexpected(AgentOpError{"TOKEN_INVALID", "token is invalid", {}, {}});
  return lorq::agent::strict_value_to_json(*claims);
}

// {"text"}: what each router address rule says of the text.
AgentOpResult op_router_url(const Json& args) {
  if (auto refused = refuse_unknown_args(args, {"text"})) return std::unexpected(*refused);
  auto text = string_arg(args, "text");
  if (!text) return std::unexpected(text.error());
  // The base URL checks take a pointer to a JSON value, so the text is wrapped in a local that
  // lives through both calls.
  const Json value(*text);
  Json out = Json::object();
  auto parsed = engine::parse_router_base_url(*text);
  // Text that is no router address is an answer and not an op error: this member becomes null and
  // the other rules are still evaluated.
  out["api_base_url"] = parsed ? Json(*parsed) : Json(nullptr);
  out["is_api_base_url"] = engine::is_router_api_base_url(*text);
  out["is_base_url"] = engine::is_router_base_url(&value, false);
  out["is_base_url_strict"] = engine::is_router_base_url(&value, true);
  return out;
}

// Nothing else in this file refers to these objects; constructing them is what makes an op
// reachable by its name, so removing one removes the op.
const AgentOpRegistrar kKeyLoad("key-load", &op_key_load);
const AgentOpRegistrar kTokenSign("token-sign", &op_token_sign);
const AgentOpRegistrar kTokenVerify("token-verify", &op_token_verify);
const AgentOpRegistrar kRouterUrl("router-url", &op_router_url);

}  // namespace
}  // namespace lorq_dev
