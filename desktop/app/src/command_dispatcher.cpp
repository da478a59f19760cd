/*
 * Takes a window command from its name to exactly one kind of answer, a value or an error. A call
 * is matched to its table entry and registered body, then run in the caller for a sync command or
 * posted to the runtime's pool. Running checks the arguments in table order, fetches the
 * application state if the command needs it, and hands both to a plain or a deferred body. The
 * registration tables carry no lock, so they must be filled before calls arrive; the constructor
 * does this.
 */
#include <lorq/desktop/command_dispatcher.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include <lorq/contract/command_error.hpp>
#include <lorq/desktop/async_runtime.hpp>
#include <lorq/desktop/command_frame.hpp>
#include <lorq/desktop/setup.hpp>
#include <lorq/platform/blocking_pool.hpp>

#include "command_modules.hpp"

namespace lorq::desktop {
namespace {

using contract::Json;

// The start-at-login commands name themselves in double quotes in their argument messages.
std::string shown_name(std::string_view command) {
  if (command == "autostart_set") return "\"" + std::string(command) + "\"";
  return std::string(command);
}

// Decodes only to learn whether it works: the value is thrown away, and nullopt means it is valid.
template <class T>
std::optional<std::string> check_as(const Json& value) {
  auto decoded = contract::decode_json<T>(value);
  if (!decoded) return decoded.error().message;
  return std::nullopt;
}

}  // namespace

std::string invalid_args_message(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + shown_name(command) + "`: " + std::string(reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  // For autostart_set and a key enabled this gives: command "autostart_set" missing required key
  // enabled.
  return "command " + shown_name(command) + " missing required key " + std::string(key);
}

std::string state_not_managed_message(std::string_view command) {
  return "state for field `state` of command `" + std::string(command) + "` is not managed";
}

CommandAnswer set_agent_draft_dirty(const AppState& state, const SetAgentDraftDirtyRequest& request) {
  state.lifecycle->set_draft_dirty(request.dirty);
  return Json(nullptr);
}

void register_lifecycle_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_record("SetAgentDraftDirtyRequest", check_as<SetAgentDraftDirtyRequest>);
  dispatcher.register_record("ResolveAppQuitRequest", check_as<ResolveAppQuitRequest>);
  dispatcher.register_body("set_agent_draft_dirty", [](CommandInputs& in) {
    auto request = contract::decode_json<SetAgentDraftDirtyRequest>(in.args.at(0));
    // The request is dereferenced without a test, which relies on run having checked this argument
    // before calling the body.
    return set_agent_draft_dirty(*in.state, *request);
  });
}

// Turns a blocking body into a deferred one, so the calling thread returns at once and the answer
// is sent from the blocking pool. A non-null thrown supplies the answer when the body throws.
DeferredBody on_blocking_pool(CommandBody body, CommandAnswer (*thrown)()) {
  return [body = std::move(body), thrown](CommandInputs in, std::function<void(CommandAnswer)> answer) {
    // The body is copied because the registered function serves many calls; the inputs and the
    // answer callback belong to one call and are moved.
    platform::blocking_pool().post([body, thrown, in = std::move(in), answer = std::move(answer)]() mutable {
      if (thrown == nullptr) {
        answer(body(in));
        return;
      }
      std::optional<CommandAnswer> result;
      try {
        result = body(in);
      } catch (...) {
        result.reset();
      }
      // Answering stays outside the try, so an exception from the callback is not taken for a
      // failure of the body and answered a second time.
      answer(result ? std::move(*result) : thrown());
    });
  };
}

CommandDispatcher::CommandDispatcher(DesktopShell& shell, DesktopContext& context) : shell_(shell), context_(context) {
  register_all_commands(*this);
}

void CommandDispatcher::register_body(std::string_view name, CommandBody body) {
  add(name, Registered{std::move(body), {}});
}

void CommandDispatcher::register_deferred(std::string_view name, DeferredBody body) {
  add(name, Registered{{}, std::move(body)});
}

void CommandDispatcher::add(std::string_view name, Registered registered) {
  const CommandSpec* spec = find_command(name);
  // A body under a name the table lacks could never be called: a fault of the build, so
  // the program stops at start-up, naming it.
  if (spec == nullptr) throw std::invalid_argument("no window command is named `" + std::string(name) + "`");
  // Registering a name again replaces its body, so the last registration counts.
  for (auto& [known, existing] : bodies_) {
    if (known == spec->name) {
      existing = std::move(registered);
      return;
    }
  }
  bodies_.emplace_back(spec->name, std::move(registered));
}

void CommandDispatcher::register_record(std::string_view record, RecordCheck check) {
  for (auto& [known, existing] : records_) {
    if (known == record) {
      existing = std::move(check);
      return;
    }
  }
  records_.emplace_back(record, std::move(check));
}

// For arguments that arrive as nodes, a reader takes the place of the record's check, so it has to
// do the validation itself.
void CommandDispatcher::register_record_reader(std::string_view record, RecordReader reader) {
  for (auto& [known, existing] : readers_) {
    if (known == record) {
      existing = std::move(reader);
      return;
    }
  }
  readers_.emplace_back(record, std::move(reader));
}

// False means the name is unknown or has no body; nothing was answered and the call is untouched.
// After true the call is spent: a command that is not sync has moved it into its task.
bool CommandDispatcher::invoke_handler(CommandCall& call) {
  const CommandSpec* spec = find_command(call.name);
  if (spec == nullptr) return false;
  const Registered* body = nullptr;
  for (const auto& [known, registered] : bodies_) {
    if (known == spec->name) body = &registered;
  }
  if (body == nullptr) return false;

  if (spec->runs == CommandRuns::kSync) {
    run(*spec, *body, call);
    return true;
  }
  // The task owns the call; nothing keeps a handle to it.
  auto owned = std::make_shared<CommandCall>(std::move(call));
  // The task holds this and a pointer into bodies_, so the dispatcher must outlive it and no body
  // may be added while it is pending.
  boost::asio::post(context_.runtime().executor(), [this, spec, body, owned] { run(*spec, *body, *owned); });
  return true;
}

void CommandDispatcher::run(const CommandSpec& spec, const Registered& body, CommandCall& call) {
  auto reject = [&call](std::string text) { call.respond(false, Json(std::move(text))); };

  CommandInputs inputs;
  inputs.app = &shell_;
  inputs.context = &context_;
  // Payload arguments in table order; the first failure answers and nothing else runs.
  for (const ArgSpec& arg : spec.args) {
    Json* value = nullptr;
    // Declared outside the branch because value may point to it until the argument is moved into
    // the inputs.
    Json from_node;
    // Arguments come as a parsed node tree or as a Json object; the tree is used when present.
    if (call.args_node) {
      // As the Json value would have it: of a repeated name the last one counts.
      contract::JsonNode* member = nullptr;
      for (auto& [name, node] : call.args_node->members) {
        if (name == arg.key) member = &node;
      }
      if (member == nullptr) {
        reject(invalid_args_message(spec.name, arg.key, missing_key_reason(spec.name, arg.key)));
        return;
      }
      const RecordReader* reader = nullptr;
      if (arg.kind == ArgKind::kRequest) {
        for (const auto& [known, registered] : readers_) {
          if (known == arg.record) reader = &registered;
        }
      }
      if (reader != nullptr) {
        auto read = (*reader)(std::move(*member));
        if (!read) {
          reject(invalid_args_message(spec.name, arg.key, read.error()));
          return;
        }
        inputs.request = std::move(*read);
        // A null placeholder keeps positions equal to the table's. With a request read at index 0
        // and a flag second, the body still finds the flag at index 1.
        inputs.args.emplace_back(nullptr);
        continue;
      }
      from_node = contract::json_from_node(*member);
      value = &from_node;
    } else if (call.args.is_object()) {
      auto found = call.args.find(std::string(arg.key));
      if (found != call.args.end()) value = &*found;
    }
    // Also reached when the arguments are not an object at all, so the first key in the table is
    // reported as missing.
    if (value == nullptr) {
      reject(invalid_args_message(spec.name, arg.key, missing_key_reason(spec.name, arg.key)));
      return;
    }
    std::optional<std::string> fault;
    switch (arg.kind) {
      case ArgKind::kU16:
        fault = check_as<std::uint16_t>(*value);
        break;
      case ArgKind::kString:
        fault = check_as<std::string>(*value);
        break;
      case ArgKind::kBool:
        fault = check_as<bool>(*value);
        break;
      case ArgKind::kAgentList:
        fault = check_as<std::vector<std::string>>(*value);
        break;
      case ArgKind::kModelConfig:
      case ArgKind::kRequest: {
        const std::string_view record = arg.kind == ArgKind::kModelConfig ? "ModelConfig" : arg.record;
        // Each record named in the table needs a registered check; without one, fault stays empty
        // and the value goes on as it came.
        for (const auto& [known, check] : records_) {
          if (known == record) fault = check(*value);
        }
        break;
      }
    }
    if (fault) {
      reject(invalid_args_message(spec.name, arg.key, *fault));
      return;
    }
    // Moved, not copied: an argument may carry the API key, which the body wipes.
    inputs.args.push_back(std::move(*value));
  }
  // Looked up after the arguments, so a bad argument is reported ahead of an unmanaged state.
  if (spec.needs_state) {
    inputs.state = context_.state().get();
    if (!inputs.state) {
      reject(state_not_managed_message(spec.name));
      return;
    }
  }

  if (body.deferred) {
    // Only respond is copied into the callback: the call itself may be gone by the time a deferred
    // body answers.
    body.deferred(std::move(inputs), [respond = call.respond](CommandAnswer answer) {
      if (answer) {
        respond(true, std::move(*answer));
      } else {
        respond(false, std::move(answer.error()));
      }
    });
    return;
  }
  // Passed by reference, so the body can move from or wipe the arguments in place.
  CommandAnswer answer = body.body(inputs);
  if (answer) {
    call.respond(true, std::move(*answer));
  } else {
    call.respond(false, std::move(answer.error()));
  }
}

}  // namespace lorq::desktop
