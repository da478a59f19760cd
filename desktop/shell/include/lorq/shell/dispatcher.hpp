#pragma once
// The window's command channel: the page calls `invoke(name, args)` and the desktop's
// dispatcher answers. The shell knows no command; it only carries names, arguments and
// answers.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <lorq/contract/json.hpp>

namespace lorq::shell {

// Answers one invocation exactly once: the first resolve or reject wins and later calls are
// ignored. Its holder may answer from any thread (one thread at a time: move it to the thread
// that answers); the shell hands the answer to the page on the main thread. A responder
// destroyed without an answer rejects with "command {name} was not answered", so a page's
// promise never hangs. Move-only.
class Responder {
 public:
  // `deliver` receives (resolved?, value) once. The shell's own responders marshal to the
  // main thread; tests and harnesses may pass any callable.
  using Deliver = std::function<void(bool resolved, contract::Json value)>;

  Responder() = default;
  Responder(std::string command, Deliver deliver);
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(contract::Json value);
  void reject(contract::Json value);
  // False once answered or when moved from.
  [[nodiscard]] bool pending() const { return static_cast<bool>(deliver_); }

 private:
  void answer(bool resolved, contract::Json value);

  std::string command_;
  Deliver deliver_;
};

// One call from the page. `args` is always a JSON object (an empty one when the page sent no
// arguments).
struct Invocation {
  std::string name;
  contract::Json args;
  Responder responder;
  // The page's own calls carry their arguments here instead, as read from the message (an
  // object node; its Json value is contract::json_from_node), so that a large argument is
  // never made into a Json value the command does not need; `args` is then empty.
  std::optional<contract::JsonNode> args_node = std::nullopt;

  // The arguments' Json value, whichever way they came.
  [[nodiscard]] contract::Json json_args() const { return args_node ? contract::json_from_node(*args_node) : args; }
};

// Implemented by the desktop. `dispatch` runs on the main thread.
class CommandDispatcher {
 public:
  virtual ~CommandDispatcher() = default;

  // Takes the invocation and returns true when `invocation.name` is one of its commands; it
  // then answers through the responder, now or later, from any thread. Returns false for a
  // name it does not know and leaves the invocation untouched: the shell then rejects the
  // call with `command_not_found_message`.
  virtual bool dispatch(Invocation& invocation) = 0;
};

// "Command {name} not found": the page's rejection (a JSON string) for an unknown command.
[[nodiscard]] std::string command_not_found_message(std::string_view name);

// Hands `invocation` to `dispatcher` (which may be null) as the window does: a name it
// declines is rejected with `command_not_found_message`, a dispatcher that throws with
// "command {name} failed".
void dispatch_invocation(CommandDispatcher* dispatcher, Invocation& invocation);

}  // namespace lorq::shell
