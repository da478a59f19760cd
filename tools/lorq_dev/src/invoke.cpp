// lorq-dev invoke [--listen ADDR] [--hold-credential-lock MS] [--save-to PATH]
// [--fake-router DIR] [--print-events] [--relay URL --anchor FILE] [--record-requests FILE]
// COMMAND [JSON] | --session: one window command through the window's own page dispatcher
// (the page's grant, then the desktop's real dispatcher), after the desktop's setup against
// the data folder the program would use. Prints the answer (the result's JSON, or the
// rejection: a CommandError's window form or a text) and exits 0 when the command succeeded,
// 1 when it was refused. A command that restarts the application gives no answer: the
// harness exits 75 without printing.
//
// With --hold-credential-lock another task holds the credential store's lock for MS
// milliseconds from just before the command; with --save-to a save dialog answers PATH
// (without it, the dialog is cancelled). With --fake-router the fake local router of the
// test support runs in this process and the manager's router.status reports it as the
// desktop's running router, and the workbench's readiness is asked for first (caching the
// router's model catalogs, as the window does before a send); DIR may hold "chat.txt" (the chat answer, streamed) and
// "image.png" (the answer of image requests; without it they fail with 500). With
// --print-events every window event is printed, one {"event","payload"} line each, before
// the answer.
//
// With --relay and --anchor the in-process manager's router forwards to that relay (a test
// relay on loopback), trusting FILE for it and for the device certificates, as the trial
// program does. With --record-requests every request line sent to the manager is appended
// to FILE, the API key replaced (request_recorder.hpp). With --session in place of a
// command, standard input gives one `COMMAND JSON` line per command, run one after the
// other in this one application (so the model flows and the router of one command are
// there for the next); each answer is one line {"resolved": bool, "value": ...}.
//
// The harness sets up without the router's start-up orchestration and without the
// background identity task: it runs one command, not the application.
#include <algorithm>
#include <cerrno>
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

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>

#include <lorq/contract/json.hpp>
#include <lorq/contract/json_numbers.hpp>
#include <lorq/desktop/command_dispatcher.hpp>
#include <lorq/desktop/credential_store.hpp>
#include <lorq/desktop/manager_link.hpp>
#include <lorq/desktop/setup.hpp>
#include <lorq/host/content.hpp>
#include <lorq/host/page_gate.hpp>
#include <lorq/shell/dispatcher.hpp>
#include <lorq/test_support/fake_router.hpp>
#include <program_config.hpp>

#include "request_recorder.hpp"
#include "subcommands.hpp"

namespace lorq_dev {

namespace lc = lorq::contract;
namespace ld = lorq::desktop;

namespace {

int invoke_usage() { return usage_error("invoke"); }

void print_line(const lc::Json& value);

// No window: nothing to hide, and events are printed only when asked. A save dialog
// answers the --save-to path, or is cancelled without one. An exit with the restart code
// is remembered for the caller.
class HeadlessShell final : public ld::DesktopShell {
 public:
  HeadlessShell(std::optional<std::filesystem::path> save_to, bool print_events)
      : save_to_(std::move(save_to)), print_events_(print_events) {}
  std::expected<std::optional<std::filesystem::path>, std::string> pick_save_file(
      ld::SaveDialogPurpose /*purpose*/, const std::string& /*default_name*/, std::string_view /*filter_name*/,
      std::string_view /*extension*/) override {
    return save_to_;
  }
  [[nodiscard]] bool has_window(std::string_view /*label*/) const override { return false; }
  bool hide_window(std::string_view /*label*/) override { return false; }
  bool emit_to(std::string_view /*label*/, std::string_view event, const lc::Json& payload) override {
    if (!print_events_) return false;
    lc::Json line = lc::Json::object();
    line["event"] = event;
    line["payload"] = payload;
    print_line(line);
    return true;
  }
  void exit(int code) override {
    if (code != ld::kRestartExitCode) return;
    std::lock_guard lock(mutex_);
    restarting_ = true;
    changed_.notify_all();
  }
  // True once a restart was asked for.
  bool wait_for_restart(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return restarting_; });
  }

 private:
  std::optional<std::filesystem::path> save_to_;
  bool print_events_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool restarting_ = false;
};

// Stands in front of the in-process manager and answers router.status itself with the
// fake router as the desktop's own running router; every other line goes through.
class FakeRouterStatusLink final : public ld::ManagerLink {
 public:
  FakeRouterStatusLink(std::unique_ptr<ld::ManagerLink> inner, std::string listen_addr)
      : inner_(std::move(inner)), listen_addr_(std::move(listen_addr)) {}
  ~FakeRouterStatusLink() override { inner_->close(); }

  std::expected<void, lc::CommandError> send_line(std::string_view line) override {
    auto request = lc::read_json(line);
    if (!request || !request->is_object() || request->value("method", "") != "router.status") {
      return inner_->send_line(line);
    }
    lc::Json result{{"state", "desktop_owned"},
                    {"owner", "desktop"},
                    {"listen_addr", listen_addr_},
                    {"pid", static_cast<std::uint32_t>(::getpid())}};
    deliver(lc::to_compact(lc::Json{{"id", (*request)["id"]}, {"result", std::move(result)}}));
    return {};
  }

  void async_receive(std::function<void(std::optional<std::string>)> handler) override {
    std::unique_lock lock(mutex_);
    if (!ready_.empty()) {
      auto line = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      handler(std::move(line));
      return;
    }
    handler_ = std::move(handler);
    if (inner_pending_) return;
    inner_pending_ = true;
    lock.unlock();
    inner_->async_receive([this](std::optional<std::string> line) {
      {
        std::lock_guard guard(mutex_);
        inner_pending_ = false;
      }
      deliver(std::move(line));
    });
  }

  void close() override { inner_->close(); }

 private:
  void deliver(std::optional<std::string> line) {
    std::unique_lock lock(mutex_);
    if (!handler_) {
      ready_.push_back(std::move(line));
      return;
    }
    auto handler = std::exchange(handler_, nullptr);
    lock.unlock();
    handler(std::move(line));
  }

  std::unique_ptr<ld::ManagerLink> inner_;
  std::string listen_addr_;
  std::mutex mutex_;
  std::function<void(std::optional<std::string>)> handler_;
  std::deque<std::optional<std::string>> ready_;
  bool inner_pending_ = false;
};

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// The fake router's answers from the files of `dir`.
void script_fake_router(lorq::testsupport::FakeRouter& router, const std::filesystem::path& dir) {
  namespace ts = lorq::testsupport;
  if (auto chat = read_file(dir / "chat.txt")) {
    std::vector<std::string> events;
    for (std::size_t at = 0; at < chat->size(); at += 9) events.push_back(ts::chat_event(chat->substr(at, 9)));
    events.emplace_back("data: [DONE]\n\n");
    router.script("POST", "/v1/chat/completions", {ts::chunked_answer(200, "text/event-stream", events)});
  }
  if (auto image = read_file(dir / "image.png")) {
    router.script("POST", "/v1/images/generations", {ts::http_answer(200, "image/png", *image)});
  } else {
    router.script("POST", "/v1/images/generations", {ts::http_answer(500, "text/plain", "no image")});
  }
}

void print_line(const lc::Json& value) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const std::string text = lc::to_compact(value);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

struct Answer {
  bool resolved = false;
  lc::Json value;
};

// One command through the dispatcher: its answer, or the exit code when there is none (the
// command is unknown, asked for a restart, or hung).
std::expected<Answer, int> run_command(lorq::shell::CommandDispatcher& dispatcher, HeadlessShell& shell,
                                       ld::DesktopContext& context, const std::string& command, lc::Json payload,
                                       std::optional<lc::JsonNode> payload_node = std::nullopt) {
  auto promise = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answer = promise->get_future();
  lorq::shell::Invocation call{command, std::move(payload),
                               lorq::shell::Responder(command,
                                                      [promise](bool resolved, lc::Json value) {
                                                        promise->set_value(Answer{resolved, std::move(value)});
                                                      }),
                               std::move(payload_node)};
  lorq::shell::dispatch_invocation(&dispatcher, call);
  // The longest manager watchdog is 61 s; anything slower is a hang.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  const auto restarting = [&] {
    if (!shell.wait_for_restart(std::chrono::milliseconds(0))) return false;
    std::fputs("lorq-dev invoke: the application asked to restart\n", stderr);
    context.shutdown();
    return true;
  };
  while (answer.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (restarting()) return std::unexpected(ld::kRestartExitCode);
    if (std::chrono::steady_clock::now() > limit) {
      std::fputs("lorq-dev invoke: the command did not answer\n", stderr);
      return std::unexpected(1);
    }
  }
  Answer result = answer.get();
  // A command that restarts drops its answer after asking for the restart; the page's
  // responder then rejects it as unanswered, which is no answer of the command's.
  if (!result.resolved && restarting()) return std::unexpected(ld::kRestartExitCode);
  return result;
}

// `COMMAND JSON` lines from standard input until it ends; 0 unless one of them gave no
// answer or could not be read.
// The lines of standard input, read in large blocks (a line may hold a pasted image of tens
// of megabytes), each without its line feed; the last one may lack it.
class InputLines {
 public:
  bool next(std::string& line) {
    while (true) {
      if (const auto feed = pending_.find('\n', scanned_); feed != std::string::npos) {
        line.assign(pending_, start_, feed - start_);
        start_ = scanned_ = feed + 1;
        return true;
      }
      scanned_ = pending_.size();
      if (ended_) break;
      // What was handed out goes before the buffer grows.
      pending_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
      const std::size_t had = pending_.size();
      pending_.resize(had + kBlock);
      ssize_t n = 0;
      do {
        n = ::read(STDIN_FILENO, pending_.data() + had, kBlock);
      } while (n < 0 && errno == EINTR);
      pending_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n <= 0) ended_ = true;
    }
    if (start_ >= pending_.size()) return false;
    line.assign(pending_, start_);
    start_ = scanned_ = pending_.size();
    return true;
  }

 private:
  static constexpr std::size_t kBlock = 1 << 20;
  std::string pending_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

// A command's arguments as the window's bridge reads them: a node, byte arrays packed, and
// "-0" kept apart from 0 (the float -0.0), so readers whose integers take no sign refuse it.
std::optional<lc::JsonNode> read_arguments(std::string_view text) {
  auto parsed = lc::read_json_node(text, {.pack_byte_arrays = true});
  if (!parsed || parsed->type != lc::JsonNode::Type::kObject) return std::nullopt;
  lc::negative_zero_as_float(*parsed);
  return std::move(*parsed);
}

int run_session(lorq::shell::CommandDispatcher& dispatcher, HeadlessShell& shell, ld::DesktopContext& context) {
  std::string line;
  InputLines input;
  while (input.next(line)) {
    if (line.empty()) continue;
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    // As the window's bridge reads a message: the arguments stay a node, byte arrays packed.
    lc::JsonNode payload;
    payload.type = lc::JsonNode::Type::kObject;
    if (space != std::string::npos) {
      auto parsed = read_arguments(std::string_view(line).substr(space + 1));
      if (!parsed) {
        std::fputs("lorq-dev invoke: JSON must be one JSON object\n", stderr);
        return 2;
      }
      payload = std::move(*parsed);
    }
    auto answer = run_command(dispatcher, shell, context, command, lc::Json::object(), std::move(payload));
    if (!answer) return answer.error();
    print_line(lc::Json{{"resolved", answer->resolved}, {"value", std::move(answer->value)}});
  }
  return 0;
}

}  // namespace

int run_invoke(std::span<char*> args) {
  std::optional<std::string> listen;
  std::size_t next = 0;
  std::optional<long> hold_ms;
  std::optional<std::filesystem::path> save_to;
  std::optional<std::filesystem::path> fake_router_dir;
  std::optional<std::string> relay_url;
  std::optional<std::filesystem::path> anchor_file;
  std::optional<std::filesystem::path> record_file;
  bool print_events = false;
  bool session = false;
  while (next < args.size() && std::string_view(args[next]).starts_with("--")) {
    const std::string_view option = args[next];
    if (option == "--print-events" || option == "--session") {
      (option == "--session" ? session : print_events) = true;
      ++next;
      continue;
    }
    if (next + 1 >= args.size()) return invoke_usage();
    if (option == "--fake-router") {
      fake_router_dir = args[next + 1];
    } else if (option == "--listen") {
      listen = args[next + 1];
    } else if (option == "--save-to") {
      save_to = args[next + 1];
    } else if (option == "--relay") {
      relay_url = args[next + 1];
    } else if (option == "--anchor") {
      anchor_file = args[next + 1];
    } else if (option == "--record-requests") {
      record_file = args[next + 1];
    } else if (option == "--hold-credential-lock") {
      char* end = nullptr;
      hold_ms = std::strtol(args[next + 1], &end, 10);
      if (*end != '\0' || *hold_ms < 0) return invoke_usage();
    } else {
      return invoke_usage();
    }
    next += 2;
  }
  if (relay_url.has_value() != anchor_file.has_value()) return invoke_usage();
  if (session ? next != args.size() : (next >= args.size() || args.size() - next > 2)) return invoke_usage();
  const std::string command = session ? std::string() : args[next];
  lc::JsonNode payload;
  payload.type = lc::JsonNode::Type::kObject;
  if (!session && next + 1 < args.size()) {
    auto parsed = read_arguments(args[next + 1]);
    if (!parsed) {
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
  if (relay_url) {
    // As the trial program: one root for the relay's server and the device certificates.
    auto anchor = read_file(*anchor_file);
    if (!anchor) {
      std::fprintf(stderr, "lorq-dev invoke: cannot read %s\n", anchor_file->c_str());
      return 1;
    }
    config.relay.relay_base_url = *relay_url;
    config.relay.trust_anchor_pem = *anchor;
    config.relay.private_client_root_pem = *anchor;
    config.identity.urls.relay_base_url = *relay_url;
    config.identity.public_root_pem = *anchor;
    config.identity.private_client_root_pem = *anchor;
  }
  if (record_file) {
    config.wrap_manager_launcher = [file = *record_file](ld::ManagerLinkLauncher inner) -> ld::ManagerLinkLauncher {
      return [inner = std::move(inner), file]() -> std::expected<std::unique_ptr<ld::ManagerLink>, lc::CommandError> {
        auto link = inner();
        if (!link) return std::unexpected(std::move(link.error()));
        return recording_link(std::move(*link), file);
      };
    };
  }
  std::optional<lorq::testsupport::FakeRouter> fake_router;
  if (fake_router_dir) {
    fake_router.emplace();
    script_fake_router(*fake_router, *fake_router_dir);
    config.wrap_manager_launcher = [addr = fake_router->listen_addr(),
                                    wrap = std::move(config.wrap_manager_launcher)](ld::ManagerLinkLauncher inner) {
      if (wrap) inner = wrap(std::move(inner));
      return [inner = std::move(inner), addr]() -> std::expected<std::unique_ptr<ld::ManagerLink>, lc::CommandError> {
        auto link = inner();
        if (!link) return std::unexpected(std::move(link.error()));
        return std::make_unique<FakeRouterStatusLink>(std::move(*link), addr);
      };
    };
  }

  HeadlessShell shell(save_to, print_events);
  ld::DesktopContext context(std::move(config));
  if (auto setup = ld::setup_app(shell, context); !setup) {
    std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
    return 1;
  }
  // The window's own way in: a grant that breaks fails here as it fails in the window.
  std::shared_ptr<lorq::shell::CommandDispatcher> dispatcher = lorq::host::make_page_dispatcher(
      lorq::host::load_generated_context(), std::make_shared<ld::CommandDispatcher>(shell, context));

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

  if (fake_router) {
    // As the window does before its first send: the readiness caches the router's catalogs.
    auto ready = std::make_shared<std::promise<void>>();
    std::future<void> done = ready->get_future();
    lorq::shell::Invocation readiness{
        "workbench_readiness", lc::Json::object(),
        lorq::shell::Responder("workbench_readiness",
                               [ready](bool /*resolved*/, lc::Json /*value*/) { ready->set_value(); })};
    lorq::shell::dispatch_invocation(dispatcher.get(), readiness);
    done.wait_for(std::chrono::seconds(30));
  }
  if (session) {
    const int code = run_session(*dispatcher, shell, context);
    context.shutdown();
    return code;
  }
  auto result = run_command(*dispatcher, shell, context, command, lc::Json::object(), std::move(payload));
  if (!result) return result.error();
  print_line(result->value);
  if (holder.thread.joinable()) holder.thread.join();
  context.shutdown();
  return result->resolved ? 0 : 1;
}

}  // namespace lorq_dev
