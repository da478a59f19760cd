// lorq-dev invoke [--listen ADDR] [--hold-credential-lock MS] [--save-to PATH] COMMAND
// [JSON]: one window command through the desktop's real dispatcher, after the desktop's
// setup against the data folder the program would use. Prints the answer (the result's JSON, or the rejection: a
// CommandError's window form or a text) and exits 0 when the command succeeded, 1 when it was refused.
//
// With --hold-credential-lock another task holds the credential store's lock for MS
// milliseconds from just before the command; with --save-to a save dialog answers PATH
// (without it, the dialog is cancelled).
//
// The harness sets up without the router's start-up orchestration and without the
// background identity task: it runs one command, not the application.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <lorq/contract/json.hpp>
#include <lorq/desktop/command_dispatcher.hpp>
#include <lorq/desktop/credential_store.hpp>
#include <lorq/desktop/setup.hpp>
#include <lorq/shell/dispatcher.hpp>
#include <program_config.hpp>

#include "subcommands.hpp"

namespace lorq_dev {

namespace lc = lorq::contract;
namespace ld = lorq::desktop;

namespace {

int invoke_usage() {
  std::fputs("usage: lorq-dev invoke [--listen ADDR] [--hold-credential-lock MS] [--save-to PATH] COMMAND [JSON]\n",
             stderr);
  return 2;
}

// No window: nothing to hide, no page to tell, and no exit to raise. A save dialog
// answers the --save-to path, or is cancelled without one.
class HeadlessShell final : public ld::DesktopShell {
 public:
  explicit HeadlessShell(std::optional<std::filesystem::path> save_to) : save_to_(std::move(save_to)) {}
  std::optional<std::filesystem::path> pick_save_file(const std::string& /*default_name*/,
                                                      std::string_view /*filter_name*/,
                                                      std::string_view /*extension*/) override {
    return save_to_;
  }
  [[nodiscard]] bool has_window(std::string_view /*label*/) const override { return false; }
  bool hide_window(std::string_view /*label*/) override { return false; }
  bool emit_to(std::string_view /*label*/, std::string_view /*event*/, const lc::Json& /*payload*/) override {
    return false;
  }
  void exit(int /*code*/) override {}

 private:
  std::optional<std::filesystem::path> save_to_;
};

void print_line(const lc::Json& value) {
  const std::string text = lc::to_compact(value);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int run_invoke(std::span<char*> args) {
  std::optional<std::string> listen;
  std::size_t next = 0;
  std::optional<long> hold_ms;
  std::optional<std::filesystem::path> save_to;
  while (next + 1 < args.size() && std::string_view(args[next]).starts_with("--")) {
    const std::string_view option = args[next];
    if (option == "--listen") {
      listen = args[next + 1];
    } else if (option == "--save-to") {
      save_to = args[next + 1];
    } else if (option == "--hold-credential-lock") {
      char* end = nullptr;
      hold_ms = std::strtol(args[next + 1], &end, 10);
      if (*end != '\0' || *hold_ms < 0) return invoke_usage();
    } else {
      return invoke_usage();
    }
    next += 2;
  }
  if (next >= args.size() || args.size() - next > 2) return invoke_usage();
  const std::string command = args[next];
  lc::Json payload = lc::Json::object();
  if (next + 1 < args.size()) {
    auto parsed = lc::read_json(args[next + 1]);
    if (!parsed || !parsed->is_object()) {
      std::fputs("lorq-dev invoke: JSON must be one JSON object\n", stderr);
      return 2;
    }
    payload = std::move(*parsed);
  }

  // The program's own settings, so identity commands reach the same service as the window's.
  ld::SetupConfig config = ld::program_setup_config();
  config.listen_addr = listen;
  config.start_identity_task = false;
  config.run_startup_orchestration = false;
  config.runtime_threads = 2;

  HeadlessShell shell(save_to);
  ld::DesktopContext context(std::move(config));
  if (auto setup = ld::setup_app(shell, context); !setup) {
    std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
    return 1;
  }
  ld::CommandDispatcher dispatcher(shell, context);

  // Joined on every way out, before the context ends.
  struct Holder {
    std::thread thread;
    ~Holder() {
      if (thread.joinable()) thread.join();
    }
  } holder;
  if (hold_ms) {
    auto locked = std::make_shared<std::promise<void>>();
    std::future<void> held = locked->get_future();
    holder.thread = std::thread([store = context.state().get()->credentials, ms = *hold_ms, locked] {
      if (!store->hold_lock_for(std::chrono::milliseconds(ms), [locked] { locked->set_value(); })) {
        locked->set_value();
      }
    });
    held.wait();
  }

  struct Answer {
    bool resolved = false;
    lc::Json value;
  };
  auto promise = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answer = promise->get_future();
  ld::CommandCall call{command, std::move(payload), [promise](bool resolved, lc::Json value) {
                         promise->set_value(Answer{resolved, std::move(value)});
                       }};
  if (!dispatcher.invoke_handler(call)) {
    print_line(lc::Json(lorq::shell::command_not_found_message(command)));
    return 1;
  }
  // The longest manager watchdog is 61 s; anything slower is a hang.
  if (answer.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
    std::fputs("lorq-dev invoke: the command did not answer\n", stderr);
    return 1;
  }
  Answer result = answer.get();
  print_line(result.value);
  if (holder.thread.joinable()) holder.thread.join();
  context.shutdown();
  return result.resolved ? 0 : 1;
}

}  // namespace lorq_dev
