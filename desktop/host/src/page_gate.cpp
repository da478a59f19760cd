/*
 * Stands between a page's calls and the desktop commands. A call is first checked against the page
 * permissions, then refused, answered on the spot or passed on to the command dispatcher in that
 * dispatcher's own call type. Throughout, true means the call has been taken over and false means
 * the caller still has to answer it, with the responder intact.
 */
#include <lorq/host/page_gate.hpp>

#include <utility>

namespace lorq::host {

CallingPage window_page() { return CallingPage{"main", webassets::PageOrigin::kLocal}; }

AuthorizingDispatcher::AuthorizingDispatcher(std::shared_ptr<const webassets::PagePermissions> permissions,
                                             std::shared_ptr<shell::CommandDispatcher> commands, CallingPage page)
    : permissions_(std::move(permissions)), commands_(std::move(commands)), page_(std::move(page)) {}

bool AuthorizingDispatcher::dispatch(shell::Invocation& invocation) {
  auto route = webassets::authorize_page_call(*permissions_, invocation.name, page_.window_label, page_.origin);
  if (!route) {
    // A refusal is an answer too: returning true keeps the caller from answering the same call
    // again.
    invocation.responder.reject(contract::Json(route.error()));
    return true;
  }
  switch (*route) {
    case webassets::PageRoute::kCommand:
      return commands_->dispatch(invocation);
    case webassets::PageRoute::kEventListen:
    case webassets::PageRoute::kEventUnlisten:
      // Listening and unlistening need no command here; the page just gets null as success.
      invocation.responder.resolve(contract::Json(nullptr));
      return true;
  }
  return false;
}

DesktopCommands::DesktopCommands(std::shared_ptr<desktop::CommandDispatcher> commands)
    : commands_(std::move(commands)) {}

bool DesktopCommands::dispatch(shell::Invocation& invocation) {
  desktop::CommandCall call;
  call.name = invocation.name;
  call.args = std::move(invocation.args);
  call.args_node = std::move(invocation.args_node);
  // Held through a shared pointer so that the respond callback can use it later, after this
  // function has returned, and so that it can be taken back below if the call is declined.
  auto responder = std::make_shared<shell::Responder>(std::move(invocation.responder));
  call.respond = [responder](bool resolved, contract::Json value) {
    if (resolved) {
      responder->resolve(std::move(value));
    } else {
      responder->reject(std::move(value));
    }
  };
  if (commands_->invoke_handler(call)) return true;
  // Declined: the caller answers "Command {name} not found" with the responder given back.
  invocation.args = std::move(call.args);
  invocation.args_node = std::move(call.args_node);
  invocation.responder = std::move(*responder);
  return false;
}

std::shared_ptr<shell::CommandDispatcher> make_page_dispatcher(
    std::shared_ptr<const webassets::PagePermissions> permissions,
    std::shared_ptr<desktop::CommandDispatcher> commands) {
  return std::make_shared<AuthorizingDispatcher>(std::move(permissions),
                                                 std::make_shared<DesktopCommands>(std::move(commands)));
}

std::shared_ptr<shell::CommandDispatcher> make_page_dispatcher(
    std::shared_ptr<const webassets::GeneratedContext> context, std::shared_ptr<desktop::CommandDispatcher> commands) {
  // Taken before context is moved from in the next statement.
  const webassets::PagePermissions* grant = &context->permissions;
  // Shares ownership of the whole context while pointing at its permissions, so the context lives
  // as long as the dispatcher that reads them.
  return make_page_dispatcher(std::shared_ptr<const webassets::PagePermissions>(std::move(context), grant),
                              std::move(commands));
}

}  // namespace lorq::host
