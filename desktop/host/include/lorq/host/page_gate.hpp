#pragma once
// The page's way into the desktop: every call of the page passes the page's grant first, then
// reaches the desktop's command dispatcher. The window and `lorq-dev invoke` both answer their
// calls through `make_page_dispatcher`, so a grant that breaks fails the harness too.

#include <memory>
#include <string>

#include <lorq/desktop/command_dispatcher.hpp>
#include <lorq/shell/dispatcher.hpp>
#include <lorq/webassets/generated_context.hpp>
#include <lorq/webassets/page_capability.hpp>

namespace lorq::host {

// The page a call comes from.
struct CallingPage {
  std::string window_label;
  webassets::PageOrigin origin = webassets::PageOrigin::kLocal;
};

// The only page that calls: the shell's bridge admits calls from the app's own page in window
// "main" alone, so a call's origin is local.
[[nodiscard]] CallingPage window_page();

// Commands go on to `commands`, event subscriptions stay in the page (the bridge keeps its
// listeners there) and are answered null, anything else is refused with the grant's text
// ("window:set_title not allowed") and never reaches `commands`.
class AuthorizingDispatcher final : public shell::CommandDispatcher {
 public:
  AuthorizingDispatcher(std::shared_ptr<const webassets::PagePermissions> permissions,
                        std::shared_ptr<shell::CommandDispatcher> commands, CallingPage page = window_page());

  bool dispatch(shell::Invocation& invocation) override;

 private:
  std::shared_ptr<const webassets::PagePermissions> permissions_;
  std::shared_ptr<shell::CommandDispatcher> commands_;
  CallingPage page_;
};

// The desktop's dispatcher behind the shell's command channel. A name the desktop declines
// gets its responder back untouched, for the shell's "Command {name} not found".
class DesktopCommands final : public shell::CommandDispatcher {
 public:
  explicit DesktopCommands(std::shared_ptr<desktop::CommandDispatcher> commands);

  bool dispatch(shell::Invocation& invocation) override;

 private:
  std::shared_ptr<desktop::CommandDispatcher> commands_;
};

// The page's dispatcher: the grant in front of the desktop's commands.
[[nodiscard]] std::shared_ptr<shell::CommandDispatcher> make_page_dispatcher(
    std::shared_ptr<const webassets::PagePermissions> permissions,
    std::shared_ptr<desktop::CommandDispatcher> commands);
// The same with the program's own grant, which lives in its generated context.
[[nodiscard]] std::shared_ptr<shell::CommandDispatcher> make_page_dispatcher(
    std::shared_ptr<const webassets::GeneratedContext> context, std::shared_ptr<desktop::CommandDispatcher> commands);

}  // namespace lorq::host
