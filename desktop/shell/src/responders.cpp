// The two answer-once channels: command responders and scheme responders.

#include <lorq/shell/dispatcher.hpp>
#include <lorq/shell/scheme.hpp>

namespace lorq::shell {

// Makes sure every command and scheme request gets one answer. dispatch_invocation turns an
// unknown command or an exception into a rejection, and both responder classes hold a delivery
// callback that is emptied on first use. A responder dropped or overwritten while still holding
// its callback sends a fallback answer, so the asking side is not left waiting.
std::string command_not_found_message(std::string_view name) { return "Command " + std::string(name) + " not found"; }

void dispatch_invocation(CommandDispatcher* dispatcher, Invocation& invocation) {
  // The dispatcher may take the invocation's fields before it throws.
  const std::string name = invocation.name;
  bool handled = false;
  try {
    handled = dispatcher != nullptr && dispatcher->dispatch(invocation);
  } catch (...) {
    // If the dispatcher had already answered or moved the responder away before throwing, this one
    // is empty and the rejection does nothing.
    invocation.responder.reject(contract::Json("command " + name + " failed"));
    return;
  }
  if (!handled) invocation.responder.reject(contract::Json(command_not_found_message(name)));
}

Responder::Responder(std::string command, Deliver deliver)
    : command_(std::move(command)), deliver_(std::move(deliver)) {}

// The exchange leaves the source empty for certain, so its destructor sends no second answer.
Responder::Responder(Responder&& other) noexcept
    : command_(std::move(other.command_)), deliver_(std::exchange(other.deliver_, nullptr)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // The old command is answered before command_ is replaced, so the message names the right one.
    if (deliver_) answer(false, contract::Json("command " + command_ + " was not answered"));
    command_ = std::move(other.command_);
    deliver_ = std::exchange(other.deliver_, nullptr);
  }
  return *this;
}

Responder::~Responder() {
  if (deliver_) answer(false, contract::Json("command " + command_ + " was not answered"));
}

void Responder::resolve(contract::Json value) { answer(true, std::move(value)); }

void Responder::reject(contract::Json value) { answer(false, std::move(value)); }

void Responder::answer(bool resolved, contract::Json value) {
  // Emptied before the call, so a second answer, even one made from inside the callback, has no
  // effect.
  if (auto deliver = std::exchange(deliver_, nullptr)) deliver(resolved, std::move(value));
}

SchemeResponder& SchemeResponder::operator=(SchemeResponder&& other) noexcept {
  if (this != &other) {
    if (deliver_) respond(text_response(500, "no response"));
    deliver_ = std::exchange(other.deliver_, nullptr);
  }
  return *this;
}

SchemeResponder::~SchemeResponder() {
  if (deliver_) respond(text_response(500, "no response"));
}

void SchemeResponder::respond(SchemeResponse response) {
  if (auto deliver = std::exchange(deliver_, nullptr)) deliver(std::move(response));
}

SchemeResponse text_response(int status, std::string body) {
  return SchemeResponse{status, "text/plain; charset=utf-8", {}, std::move(body)};
}

}  // namespace lorq::shell
