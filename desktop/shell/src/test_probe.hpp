#pragma once
// What a test program may see of, and do in, a running shell: one line per notable event,
// content in place of the app origin's, and the tray's menu items picked without a panel.
// The shell asks an installed probe; only the test hooks library, which test programs alone
// link, installs one, so the shipped program has no way to replace the page that holds the
// native bridge.

#include <functional>
#include <memory>
#include <string_view>

#include <lorq/shell/scheme.hpp>

namespace lorq::shell::detail {

class TestProbe {
 public:
  virtual ~TestProbe() = default;
  virtual void event(std::string_view line) = 0;
  // Content that takes the place of the app origin's, or null to keep the program's own.
  [[nodiscard]] virtual std::shared_ptr<SchemeHandler> app_content() = 0;
  // A tray icon was made on the main thread; `pick` picks one of its menu items as a click
  // would, on the main thread. The tray calls what this returns when it goes.
  [[nodiscard]] virtual std::function<void()> tray_made(std::function<void(std::string_view item)> pick) = 0;
};

// The installed probe, or null.
[[nodiscard]] TestProbe* test_probe();
// Installs `probe` for the rest of the process; it must live as long.
void install_test_probe(TestProbe* probe);

// Hands `line` to the installed probe, if any.
void test_event(std::string_view line);

}  // namespace lorq::shell::detail
