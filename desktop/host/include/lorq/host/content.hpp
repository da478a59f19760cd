#pragma once
// What the window shows: the embedded web interface on the app origin, the workbench's stored
// images on their scheme, and the window built from the built-in configuration.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <lorq/desktop/app_state.hpp>
#include <lorq/shell/app.hpp>
#include <lorq/shell/scheme.hpp>
#include <lorq/webassets/generated_context.hpp>

namespace lorq::host {

// The configuration is made once, on a thread of its own with an 8 MiB stack, joined before
// the application is built; a failure is fatal.
[[nodiscard]] std::shared_ptr<const webassets::GeneratedContext> load_generated_context();

// The page path of a configured window address ("index.html" is the origin's root document).
[[nodiscard]] std::string window_path(std::string_view url);

// The shell's configuration from the built-in one: identity and the window "main" (fatal
// when the configuration has no such window).
[[nodiscard]] shell::AppConfig shell_config(const webassets::GeneratedContext& context);

// The app origin, served from the embedded web interface with the built-in policy.
class EmbeddedAppContent final : public shell::SchemeHandler {
 public:
  explicit EmbeddedAppContent(std::shared_ptr<const webassets::GeneratedContext> context);
  void handle(const shell::SchemeRequest& request, shell::SchemeResponder responder) override;

 private:
  std::shared_ptr<const webassets::GeneratedContext> context_;
};

// Stored workbench images for the page; 404 until setup has opened the workbench.
class WorkbenchImageAssets final : public shell::SchemeHandler {
 public:
  using StateSource = std::function<std::shared_ptr<desktop::AppState>()>;
  explicit WorkbenchImageAssets(StateSource state);
  void handle(const shell::SchemeRequest& request, shell::SchemeResponder responder) override;

 private:
  StateSource state_;
};

}  // namespace lorq::host
