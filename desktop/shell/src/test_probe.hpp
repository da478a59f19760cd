#pragma once
// What a test program may see of, and change in, a running shell: one line per notable event,
// and content in place of the app origin's. The shell asks an installed probe; only the test
// hooks library, which test programs alone link, installs one, so the shipped program has no
// way to replace the page that holds the native bridge.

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
};

// The installed probe, or null.
[[nodiscard]] TestProbe* test_probe();
// Installs `probe` for the rest of the process; it must live as long.
void install_test_probe(TestProbe* probe);

// Hands `line` to the installed probe, if any.
void test_event(std::string_view line);

}  // namespace lorq::shell::detail
