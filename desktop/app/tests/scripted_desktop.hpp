#pragma once
// A desktop set up like LiveDesktop whose manager is a scripted FakeManager.

#include <fstream>
#include <string>
#include <vector>

#include "fake_manager.hpp"
#include "live_desktop.hpp"

namespace lorq::desktop::testing {

using contract::Json;

// A desktop whose manager is the scripted one.
struct ScriptedDesktop {
  std::shared_ptr<FakeManager> fake = std::make_shared<FakeManager>();
  LiveDesktop desktop{[fake = fake](SetupConfig& config) {
    config.wrap_manager_launcher = [fake](ManagerLinkLauncher) { return fake->launcher(); };
  }};

  [[nodiscard]] std::filesystem::path override_file() const { return desktop.data_dir() / "listen-override.json"; }
  void write_override(std::string_view text) const { std::ofstream(override_file(), std::ios::binary) << text; }
  [[nodiscard]] RecordingShell& desktop_shell() const { return const_cast<LiveDesktop&>(desktop).shell(); }
  [[nodiscard]] bool restarted() const {
    const auto calls = desktop_shell().calls();
    return std::find(calls.begin(), calls.end(), "exit 75") != calls.end();
  }
  // The answer, or "restart" once the application asked to restart.
  std::string set_override(int port) {
    auto answer = desktop.start("router_set_listen_override", Json{{"port", port}});
    for (int waited = 0; waited < 400; ++waited) {
      // A restart leaves the call unanswered: its promise is dropped.
      if (restarted()) return "restart";
      if (answer.wait_for(std::chrono::milliseconds(25)) == std::future_status::ready) {
        if (restarted()) return "restart";
        return contract::to_compact(answer.get().value);
      }
    }
    return "no answer";
  }
  // The request lines of `method` the command sent.
  [[nodiscard]] std::vector<Json> sent(std::string_view method) const {
    std::vector<Json> lines;
    for (const auto& line : fake->requests()) {
      auto parsed = contract::read_json(line);
      if (parsed && (*parsed)["method"] == method) lines.push_back(*parsed);
    }
    return lines;
  }
};

}  // namespace lorq::desktop::testing
