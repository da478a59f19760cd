#pragma once
// The window's command dispatcher: the 62 command names, their arguments decoded in table
// order, sync commands inside the dispatch and async ones as tasks of the runtime.
//
// A command whose body is not registered is unknown: the dispatcher declines it and the
// shell answers "Command {name} not found".

#include <any>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/contract/json.hpp>
#include <lorq/contract/record.hpp>
#include <lorq/desktop/app_state.hpp>
#include <lorq/desktop/desktop_shell.hpp>

namespace lorq::desktop {

class DesktopContext;

enum class ArgKind : std::uint8_t { kU16, kString, kBool, kAgentList, kModelConfig, kRequest };
enum class CommandRuns : std::uint8_t { kSync, kAsync };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  // The record type of a kRequest argument.
  std::string_view record = {};
};

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  bool needs_app = false;
  bool needs_state = false;
  CommandRuns runs = CommandRuns::kAsync;
};

// Every command, in the window's table order.
const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name);

class CommandDispatcher;
// Gives every command of the table its body and every request record its check: the one
// place a new command's body is registered. The dispatcher's constructor calls it.
void register_all_commands(CommandDispatcher& dispatcher);

// One call of the window. `respond(resolved, value)` is called exactly once, from any
// thread.
struct CommandCall {
  std::string name;
  contract::Json args = contract::Json::object();
  std::function<void(bool resolved, contract::Json value)> respond;
  // A call of the page: its arguments as read from the message, used in place of `args`.
  // Each argument is made into its Json value when its command takes it, except a request
  // record with a reader (register_record_reader), which is read from the node directly.
  std::optional<contract::JsonNode> args_node = std::nullopt;
};

// The rejection texts of the argument decode.
std::string invalid_args_message(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);
std::string state_not_managed_message(std::string_view command);

// What a body is given: the payload arguments in table order (each checked against its
// type), the state when the command takes it, and the shell.
struct CommandInputs {
  std::vector<contract::Json> args;
  // The request record that a record reader made (its argument in `args` is then null).
  std::any request;
  std::shared_ptr<AppState> state;
  DesktopShell* app = nullptr;
  DesktopContext* context = nullptr;
};

// A resolved value, or a rejection value (a CommandError's window form or a text).
using CommandAnswer = std::expected<contract::Json, contract::Json>;
using CommandBody = std::function<CommandAnswer(CommandInputs& inputs)>;
// A body that answers later, from any thread, by calling `answer` exactly once; it must
// not block the thread it is called on.
using DeferredBody = std::function<void(CommandInputs inputs, std::function<void(CommandAnswer)> answer)>;
// Checks a request record; the decoder's message on failure.
using RecordCheck = std::function<std::optional<std::string>(const contract::Json& value)>;
// Reads a request record from the page's node (contract::decode_json_node): the record, or
// the same message the record's check gives for the node's Json value.
using RecordReader = std::function<std::expected<std::any, std::string>(contract::JsonNode&& value)>;

// The reader of record T.
template <contract::RecordType T>
std::expected<std::any, std::string> read_request_record(contract::JsonNode&& value) {
  auto decoded = contract::decode_json_node<T>(std::move(value));
  if (!decoded) return std::unexpected(std::move(decoded.error().message));
  return std::any(std::move(*decoded));
}

struct SetAgentDraftDirtyRequest {
  bool dirty = false;
};
struct ResolveAppQuitRequest {
  bool confirmed = false;
};

// Stores the request's `dirty` in the lifecycle state; answers null.
CommandAnswer set_agent_draft_dirty(const AppState& state, const SetAgentDraftDirtyRequest& request);

class CommandDispatcher {
 public:
  // `shell` and `context` must outlive the dispatcher and every task it starts. Every
  // command's body is registered (register_all_commands).
  CommandDispatcher(DesktopShell& shell, DesktopContext& context);

  // Gives `name` (one of the 62) its body; a later registration replaces an earlier one.
  // Throws std::invalid_argument, naming it, for a name the table lacks.
  void register_body(std::string_view name, CommandBody body);
  void register_deferred(std::string_view name, DeferredBody body);
  // The check of request record `record` (as named in the command table).
  void register_record(std::string_view record, RecordCheck check);
  // A reader for request record `record` (which also has a check), for records that may be
  // large: the page's calls then skip the record's Json value.
  void register_record_reader(std::string_view record, RecordReader reader);

  // False, leaving the call untouched, for a name that is not a registered command;
  // otherwise true, and the call is answered now (sync) or by a task of the runtime.
  bool invoke_handler(CommandCall& call);

 private:
  struct Registered {
    CommandBody body;
    DeferredBody deferred;
  };
  void add(std::string_view name, Registered registered);
  void run(const CommandSpec& spec, const Registered& body, CommandCall& call);

  DesktopShell& shell_;
  DesktopContext& context_;
  std::vector<std::pair<std::string_view, Registered>> bodies_;
  std::vector<std::pair<std::string_view, RecordCheck>> records_;
  std::vector<std::pair<std::string_view, RecordReader>> readers_;
};

}  // namespace lorq::desktop

template <>
struct lorq::contract::Record<lorq::desktop::SetAgentDraftDirtyRequest> {
  static constexpr std::string_view kName = "SetAgentDraftDirtyRequest";
  static constexpr auto kFields = std::make_tuple(field("dirty", &lorq::desktop::SetAgentDraftDirtyRequest::dirty));
};
template <>
struct lorq::contract::Record<lorq::desktop::ResolveAppQuitRequest> {
  static constexpr std::string_view kName = "ResolveAppQuitRequest";
  static constexpr auto kFields = std::make_tuple(field("confirmed", &lorq::desktop::ResolveAppQuitRequest::confirmed));
};
