// The window, its page and the bridge in a real X server (each case runs under xvfb-run).
// A test page drives each case and reports back through the command "test_report".

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <lorq/platform/library_environment.hpp>

#include "app_core.hpp"
#include "single_instance.hpp"
#include "test_hooks.hpp"

namespace lorq::shell {
namespace {

namespace fs = std::filesystem;
using contract::Json;

// Part of the title is not ASCII, so comparing it with the window's own title also checks that
// UTF-8 text arrives whole.
constexpr std::string_view kTitle = "Shell test 控制台";

// Without a display, the test process starts an X server of its own: Xvfb picks a free
// display number and writes it to a pipe, so parallel runs never collide.
class XServer final : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    // A display that is already there is used as it is; `pid_` then stays -1 and TearDown has
    // nothing to stop.
    if (display != nullptr && *display != '\0') return;
    int fds[2];
    // Both ends close on exec, so that no other program started later inherits them. The child
    // lifts the flag from the write end alone, since Xvfb has to write its number there after the
    // exec.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::fcntl(fds[1], F_SETFD, 0);
      // The server's own output goes nowhere, which keeps it out of the test's log.
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      std::string fd = std::to_string(fds[1]);
      ::execl(LORQ_XVFB, "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1400x900x24", "-nolisten", "tcp",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The number comes byte by byte up to the newline, with at most 20 seconds of waiting for each
    // byte. The parent has closed its write end, so if Xvfb dies the read meets the end of the
    // pipe and the loop stops at once instead of waiting.
    std::string number;
    pollfd wait{fds[0], POLLIN, 0};
    char c = 0;
    while (::poll(&wait, 1, 20000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    // A number read as "99" becomes the display ":99"; no digits at all means the server never
    // came up.
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
  }

  void TearDown() override {
    // The guard matters beyond tidiness: kill with -1 would signal every process this user may
    // signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  // -1 while this process has started no server.
  pid_t pid_ = -1;
};

// GoogleTest owns the environment and deletes it. Environments are torn down in the reverse order
// of their registration, so the server, registered first, is the last to go.
const auto* const kXServer = ::testing::AddGlobalTestEnvironment(new XServer);

// The /proc folders of this process's children whose name starts with `prefix` and that
// have not ended.
std::vector<fs::path> child_processes(std::string_view prefix) {
  std::vector<fs::path> found;
  const std::string parent = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    // Entries of /proc that are no processes, and processes that ended during the listing, give no
    // line and are passed over.
    if (!std::getline(stat, text)) continue;
    // The name sits in parentheses and may itself hold spaces and parentheses, so it runs from the
    // first "(" to the last ")". From "812 (a) b) S 700 1" come the name "a) b", the state S and
    // the parent 700.
    auto open = text.find('(');
    auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    std::string ppid;
    rest >> state >> ppid;
    // State Z is a process that has ended and only waits to be reaped, so it does not count as
    // running.
    if (ppid == parent && state != "Z" && std::string_view(text).substr(open + 1, close - open - 1).starts_with(prefix))
      found.push_back(entry.path());
  }
  return found;
}

// Each case's folder. The network process of a case's engine outlives its window for a moment
// and writes the page's storage into the case's data folder, making the folder again if the
// case has removed it; so the folders go once this process's engine processes have all ended.
class CaseFolders final : public ::testing::Environment {
 public:
  static void add(const fs::path& root) { roots().push_back(root); }

  void TearDown() override {
    // The engine lets its processes go from the main loop, which no case runs any more.
    for (int i = 0; i < 500 && !child_processes("WebKit").empty(); ++i) {
      // Handles whatever is pending without blocking. With 500 rounds of 20 ms the wait ends after
      // about 10 seconds at the least, and the folders are then removed even if an engine process
      // is still there.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const auto& root : roots()) fs::remove_all(root);
  }

 private:
  static std::vector<fs::path>& roots() {
    // Built at the first use, so it does not depend on the order in which the file's static
    // objects are set up.
    static std::vector<fs::path> folders;
    return folders;
  }
};

// Registered after the X server and so torn down before it: the main loop turns that let the
// engine's processes go still have their display.
const auto* const kCaseFolders = ::testing::AddGlobalTestEnvironment(new CaseFolders);

// Serves the test's pages on the app origin.
class Pages final : public SchemeHandler {
 public:
  explicit Pages(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {}
  void handle(const SchemeRequest& request, SchemeResponder responder) override {
    auto it = pages_.find(request.path);
    // Pages are found by their exact path, so a case that opens the app's root needs an entry for
    // "/".
    if (it == pages_.end()) {
      responder.respond(text_response(404, "not found"));
      return;
    }
    responder.respond(SchemeResponse{200, "text/html; charset=utf-8", {}, it->second});
  }

 private:
  std::map<std::string, std::string> pages_;
};

// Records what an image scheme was asked for and finds nothing.
class RecordingScheme final : public SchemeHandler {
 public:
  void handle(const SchemeRequest& request, SchemeResponder responder) override {
    // Since the answer is a 404 either way, the page sees the same error for a request that came
    // here and for one refused earlier; only this list tells them apart.
    paths.push_back(request.path);
    responder.respond(text_response(404, "not found"));
  }
  std::vector<std::string> paths;
};

// Takes the place of the system's opener: calls are recorded and reported as done, and no browser
// starts. Addresses and paths share one list, in the order of the calls.
class RecordingOpener final : public Opener {
 public:
  std::expected<void, std::string> open_url(std::string_view url) override {
    urls.emplace_back(url);
    return {};
  }
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override {
    urls.push_back(path.string());
    return {};
  }
  // Says that links may be handed over, which the case on navigation relies on for its clicks.
  [[nodiscard]] bool opens_links() const override { return true; }
  std::vector<std::string> urls;
};

// Commands of the test: "test_report" hands its arguments to the case; other names go to
// `extra`, and what it declines is unknown.
class TestDispatcher final : public CommandDispatcher {
 public:
  std::function<void(const Json& report)> on_report;
  std::function<bool(Invocation& invocation)> extra;
  std::vector<std::string> seen;

  bool dispatch(Invocation& invocation) override {
    // Recorded before anything is decided, so declined commands are in the list too. Cases compare
    // the whole list to show that nothing else got through.
    seen.push_back(invocation.name);
    if (invocation.name == "test_report") {
      Json report = invocation.json_args();
      // The page's call is answered before the case sees the report, because the case's callback
      // may end the run.
      invocation.responder.resolve(nullptr);
      if (on_report) on_report(report);
      return true;
    }
    // With no `extra` set, every other name is declined, and the shell answers the page that the
    // command was not found.
    return extra && extra(invocation);
  }
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's, hence an array and not a pointer to the literal.
    char pattern[] = "/tmp/lorq-window-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    CaseFolders::add(root_);
    // A runtime folder of the case's own, open to the owner only. The lock and the socket of the
    // single instance go there, so cases meet neither each other nor an instance the user has
    // running.
    fs::create_directory(root_ / "run");
    ::chmod((root_ / "run").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    // The shell's test lines are kept in order. The list is shared with saw() and saw_prefix(), so
    // all of them take the mutex.
    test_hooks::set_observer([this](std::string_view line) {
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(line);
    });
    dispatcher_ = std::make_shared<TestDispatcher>();
  }

  // The observer holds a pointer to this fixture and must be gone before the fixture is destroyed.
  void TearDown() override { test_hooks::set_observer({}); }

  AppConfig config() {
    AppConfig config;
    config.identifier = "com.lorq-router.shell-test";
    config.window.title = std::string(kTitle);
    config.window.width = 1120;
    config.window.height = 760;
    config.window.min_width = 360;
    config.window.min_height = 580;
    // The same folder for every run within a case, which lets a second run find what the first one
    // stored.
    config.data_dir = root_ / "data";
    return config;
  }

  // A builder with the test's pages and dispatcher; cases add what they need.
  AppBuilder builder(std::map<std::string, std::string> pages) {
    AppBuilder b;
    b.app_content(std::make_shared<Pages>(std::move(pages)));
    b.invoke_handler(dispatcher_);
    // Setup is the first moment the handle is known. The pointer is good only while run() holds
    // the application, so cases use it from callbacks and delayed steps.
    b.setup([this](AppHandle& app) -> std::expected<void, std::string> {
      handle_ = &app;
      return {};
    });
    return b;
  }

  // Runs the application until a case calls `handle_->exit`, or 40 seconds (exit code 99).
  int run(AppBuilder b, RunEventCallback on_run_event = {}, AppConfig app_config = {}) {
    // An empty identifier stands for the default argument and is replaced by the test's own
    // configuration.
    if (app_config.identifier.empty()) app_config = config();
    auto app = b.build(std::move(app_config));
    EXPECT_TRUE(app.has_value()) << (app ? "" : app.error().text());
    if (!app) return -1;
    // Cases need the GTK window and the web view behind a label, which they reach through the
    // core. Like the handle, it serves only during the run.
    core_ = static_cast<detail::AppCore*>(&app->handle());
    guint watchdog = g_timeout_add_seconds(
        40,
        [](gpointer data) -> gboolean {
          static_cast<AppHandle*>(data)->exit(99);
          return G_SOURCE_REMOVE;
        },
        &app->handle());
    int code = app->run(std::move(on_run_event));
    // Takes the timer away before the application goes, since it carries a pointer to the handle
    // and a case may run a second application within the 40 seconds.
    g_source_remove(watchdog);
    core_ = nullptr;
    return code;
  }

  // Runs `step` on the main thread after `ms` milliseconds.
  static void later(unsigned ms, std::function<void()> step) {
    // GLib carries only a plain pointer, so the step moves to the heap. The timer fires once, and
    // the destroy function deletes the step when its source is removed. Steps often hold
    // references to a case's locals, so they have to run before run() returns.
    auto* owned = new std::function<void()>(std::move(step));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // The page's first report ends the run; the reference stays valid for the case.
  const Json& report_then_exit() {
    // Has to be called before run(), since it installs the callback. The report is copied into the
    // fixture because the argument lives only for the call; if none arrives, `report_` stays null
    // and the watchdog ends the run.
    dispatcher_->on_report = [this](const Json& r) {
      report_ = r;
      handle_->exit(0);
    };
    return report_;
  }

  bool saw(std::string_view line) {
    // The whole line must match, not a part of it.
    std::lock_guard lock(lines_mutex_);
    return std::ranges::find(lines_, line) != lines_.end();
  }

  bool saw_prefix(std::string_view prefix) {
    std::lock_guard lock(lines_mutex_);
    return std::ranges::any_of(lines_, [&](const std::string& l) { return l.starts_with(prefix); });
  }

  static std::string page(std::string_view script, std::string_view body = "") {
    // The body stands before the script, so the script finds its elements already there. Both are
    // pasted in unescaped, and a script holding its own closing tag would end early.
    return "<!doctype html><html><head><meta charset='utf-8'></head><body>" + std::string(body) + "<script>" +
           std::string(script) + "</script></body></html>";
  }

  fs::path root_;
  std::shared_ptr<TestDispatcher> dispatcher_;
  // Null until the setup hook of a run has been called.
  AppHandle* handle_ = nullptr;
  // Null outside run().
  detail::AppCore* core_ = nullptr;
  // Guards `lines_`.
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
  Json report_;
};

// The report helper every page uses.
constexpr std::string_view kReport = "const report = (args) => window.__LORQ_SHELL__.invoke('test_report', args);\n";
// A call's promise as {resolved: value} or {rejected: reason}.
constexpr std::string_view kOutcome =
    "const outcome = (p) => p.then((v) => ({resolved: v}), (e) => ({rejected: e}));\n";

TEST_F(WindowTest, OpensCentredWithItsTitleSizeAndMinimum) {
  int width = 0;
  int height = 0;
  int shrunk_width = 0;
  int shrunk_height = 0;
  std::string title;
  std::string page_title;
  // Starts as the opposite of what is expected, so the check below cannot pass unless the report
  // really read the setting.
  WebKitHardwareAccelerationPolicy drawing = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  dispatcher_->on_report = [&](const Json& report) {
    page_title = report.value("title", "");
    drawing = webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(core_->web_view("main")));
    GtkWindow* window = core_->gtk_window("main");
    gtk_window_get_size(window, &width, &height);
    title = gtk_window_get_title(window);
    // Far below the minimum of 360 by 580. The resize goes through the X server and takes effect
    // later, hence the delay before the size is read again.
    gtk_window_resize(window, 100, 100);
    later(800, [&, window] {
      gtk_window_get_size(window, &shrunk_width, &shrunk_height);
      handle_->exit(0);
    });
  };
  int code = run(builder({{"/", page(std::string(kReport) + "report({title: document.title});")}}));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(title, kTitle);
  EXPECT_EQ(width, 1120);
  EXPECT_EQ(height, 760);
  // At least the minimum, not exactly it: the case asks only that the window does not shrink below
  // its limits.
  EXPECT_GE(shrunk_width, 360);
  EXPECT_GE(shrunk_height, 580);
  // The page is drawn without a GL context (no shader compiling before the first frame).
  EXPECT_EQ(drawing, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The size in this line is the one the window opened with, not the one after the resize.
  EXPECT_TRUE(saw("window-shown label=main width=1120 height=760 title=" + std::string(kTitle)));
  EXPECT_TRUE(saw("page-loaded uri=lorq://localhost/"));
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread that ends between the listing and this read has no name to give and is left out.
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

// A window left open all day: the engine's memory monitor thread (which reads /proc/meminfo
// a byte per system call every few seconds) never starts in the window's process.
TEST_F(WindowTest, RunsWithoutTheEnginesMemoryMonitor) {
  std::vector<std::string> names;
  dispatcher_->on_report = [&](const Json&) {
    // Leaves time for threads that the engine starts a little after the page has loaded.
    later(300, [&] {
      names = thread_names();
      handle_->exit(0);
    });
  };
  int code = run(builder({{"/", page(std::string(kReport) + "report({});")}}));
  EXPECT_EQ(code, 0);
  // An empty list would let the count below pass without having looked at anything.
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(std::ranges::count(names, "PressureMonitor"), 0);
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR"), "1");
}

// The threads of this process's web processes, by name.
std::vector<std::string> web_process_thread_names() {
  std::vector<std::string> names;
  // The kernel keeps only 15 characters of a process name, so "WebKitWebProcess" loses its last
  // letter.
  for (const auto& process : child_processes("WebKitWebProces")) {
    std::error_code error;
    // With an error code, a web process that has ended before its folder is opened gives an empty
    // listing and no exception.
    for (const auto& task : fs::directory_iterator(process / "task", error)) {
      std::ifstream thread(task.path() / "comm");
      std::string name;
      if (std::getline(thread, name)) names.push_back(name);
    }
  }
  return names;
}

// The environment each web process was started with.
std::vector<std::vector<std::string>> web_process_environments() {
  std::vector<std::vector<std::string>> environments;
  for (const auto& process : child_processes("WebKitWebProces")) {
    std::ifstream file(process / "environ", std::ios::binary);
    std::vector<std::string> entries;
    // The file holds the entries as they were at the start of the program, each ended by a NUL:
    // "A=1" NUL "B=2" NUL is read as two entries.
    for (std::string entry; std::getline(file, entry, '\0');) entries.push_back(entry);
    environments.push_back(std::move(entries));
  }
  return environments;
}

// At rest the engine's own allocator kept a scavenger thread waking several times a second
// in the web process; the web process runs on the C library's allocator instead. A program
// opened for a link is not the engine's and is started without the setting.
TEST_F(WindowTest, StartsTheWebProcessOnTheCLibrarysAllocator) {
  std::vector<std::vector<std::string>> environments;
  dispatcher_->on_report = [&](const Json&) {
    // Read before the exit is asked for, as the web process must still be running.
    environments = web_process_environments();
    handle_->exit(0);
  };
  int code = run(builder({{"/", page(std::string(kReport) + "report({});")}}));
  EXPECT_EQ(code, 0);
  ASSERT_FALSE(environments.empty());
  // Exactly once in each: the setting is neither missing nor entered twice.
  for (const auto& environment : environments) EXPECT_EQ(std::ranges::count(environment, "Malloc=1"), 1);
  // The same setting must be absent from the environment prepared for programs that are not the
  // engine's.
  EXPECT_EQ(std::ranges::count(platform::other_program_environment(), "Malloc=1"), 0);
}

// The page's garbage is collected by one marker: a collection wakes no helper threads in the
// web process, which the engine otherwise starts (one a core, up to seven) at the first one.
TEST_F(WindowTest, CollectsThePagesGarbageWithoutHelperThreads) {
  std::vector<std::string> names;
  dispatcher_->on_report = [&](const Json&) {
    // The page reports only after its loop of 40 rounds with 100000 objects each, so the threads
    // are listed when the collections have already had their cause.
    names = web_process_thread_names();
    handle_->exit(0);
  };
  // Some hundred MiB of short-lived objects: several collections on the way.
  int code = run(builder({{"/", page(std::string(kReport) + R"(
    let kept = 0;
    for (let round = 0; round < 40; round++) {
      let garbage = [];
      for (let i = 0; i < 100000; i++) garbage.push({ i, text: 'x' + i });
      kept += garbage.length;
    }
    report({ kept });
  )")}}));
  EXPECT_EQ(code, 0);
  // Without this, finding no web process would look like finding no helper threads.
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(std::ranges::count(names, "HeapHelper"), 0);
  EXPECT_STREQ(std::getenv("JSC_numberOfGCMarkers"), "1");
}

TEST_F(WindowTest, UnknownCommandIsRefusedWithItsName) {
  const Json& report = report_then_exit();
  run(builder({{"/", page(std::string(kReport) + std::string(kOutcome) + R"(
    Promise.all([outcome(window.__LORQ_SHELL__.invoke('no_such_command', {a: 1})),
                 outcome(window.__LORQ_SHELL__.invoke('plugin:opener|open_url', {url: 'https://example.com/'})),
                 outcome(window.__LORQ_SHELL__.invoke('Test_Report'))])
      .then(([unknown, plugin, letterCase]) => report({unknown, plugin, letterCase}));
  )")}}));
  // The refusal carries the command's name and nothing of its arguments.
  EXPECT_EQ(report.at("unknown"), Json({{"rejected", "Command no_such_command not found"}}));
  // A name with a colon and a bar is treated like any other and comes back unchanged.
  EXPECT_EQ(report.at("plugin"), Json({{"rejected", "Command plugin:opener|open_url not found"}}));
  // Names are compared with their letter case: this one differs from the known test_report by its
  // capitals alone.
  EXPECT_EQ(report.at("letterCase"), Json({{"rejected", "Command Test_Report not found"}}));
}

// JSON.stringify writes a lone surrogate of the page's text as its escape, which the strict
// reader refuses: the call is answered with that refusal all the same, by message and by the
// ipc request of a call with bytes, and the calls around it are answered as ever.
TEST_F(WindowTest, ARefusedMessageIsAnsweredToItsOwnCall) {
  // Only echo is answered here. If a refused message were dispatched after all,
  // clipboard_write_text would be declined and its rejection would read "not found", not the parse
  // error expected below.
  dispatcher_->extra = [&](Invocation& invocation) {
    if (invocation.name != "echo") return false;
    invocation.responder.resolve(invocation.json_args());
    return true;
  };
  const Json& report = report_then_exit();
  run(builder({{"/", page(std::string(kReport) + std::string(kOutcome) + R"(
    const api = window.__LORQ_SHELL__;
    Promise.all([outcome(api.invoke('echo', {n: 1})),
                 outcome(api.invoke('clipboard_write_text', {text: 'a\ud800b'})),
                 outcome(api.invoke('echo', {file: new Uint8Array([1, 2]), text: 'x\ud83d'})),
                 outcome(api.invoke('echo', {n: 2}))])
      .then(([before, refused, carried, after]) => report({before, refused, carried, after}));
  )")}}));
  EXPECT_EQ(report.at("before"), Json({{"resolved", {{"n", 1}}}}));
  // Sent after the two refused calls, and still answered with its own value.
  EXPECT_EQ(report.at("after"), Json({{"resolved", {{"n", 2}}}}));
  // "refused" went as a message and "carried", which has bytes, as a request; both must end in the
  // same refusal.
  for (const char* name : {"refused", "carried"}) {
    const Json& refused = report.at(name);
    ASSERT_TRUE(refused.contains("rejected") && refused.at("rejected").is_string()) << name << ": " << refused;
    const auto text = refused.at("rejected").get<std::string>();
    // The text names the place of the fault as a path into the message, here the `text` argument.
    EXPECT_TRUE(text.starts_with("invalid invoke message: not valid JSON at /args/text: ")) << text;
    EXPECT_NE(text.find("surrogate"), std::string::npos) << text;
  }
}

TEST_F(WindowTest, AnswersFromWorkerThreadsReachThePage) {
  std::vector<std::thread> workers;
  dispatcher_->extra = [&](Invocation& invocation) {
    // Declining comes before the move below, so the caller of dispatch() gets the invocation back
    // whole.
    if (invocation.name != "echo" && invocation.name != "fail" && invocation.name != "forget") return false;
    // The invocation moves into the thread together with its responder, so the answer is given off
    // the main thread, well after dispatch() has returned. The lambda is mutable because it uses
    // its own invocation to answer.
    workers.emplace_back([invocation = std::move(invocation)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (invocation.name == "echo") invocation.responder.resolve(invocation.json_args());
      if (invocation.name == "fail") {
        invocation.responder.reject(Json({{"code", "MANAGER_FAILED"}, {"message", "the manager is unavailable"}}));
      }
      // "forget" drops its responder unanswered.
    });
    // True means that the command was taken, not that it has been answered.
    return true;
  };
  const Json& report = report_then_exit();
  run(builder({{"/", page(std::string(kReport) + std::string(kOutcome) + R"(
    const api = window.__LORQ_SHELL__;
    // A Uint8Array goes as its numbers, wherever it sits; a text that looks like the bridge's
    // own mark for one stays a text.
    const bytes = {file: new Uint8Array([0, 9, 10, 99, 100, 255]), list: [new Uint8Array([7]), new Uint8Array(0)],
                   mark: 'lorq-bytes:0-0-0-0:0', after: 1};
    Promise.all([outcome(api.invoke('echo', {text: 'hi ✓', list: [1, 2]})), outcome(api.invoke('echo')),
                 outcome(api.invoke('fail', {})), outcome(api.invoke('forget', {})), outcome(api.invoke('echo', bytes))])
      .then(([echo, empty, fail, forget, bytes]) => report({echo, empty, fail, forget, bytes}));
  )")}}));
  // Every thread has to be joined before the vector goes, since destroying a joinable std::thread
  // ends the program.
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(report.at("echo"), Json({{"resolved", {{"text", "hi ✓"}, {"list", {1, 2}}}}}));
  // A call made without arguments arrives as an empty object, not as null.
  EXPECT_EQ(report.at("empty"), Json({{"resolved", Json::object()}}));
  EXPECT_EQ(report.at("fail"),
            Json({{"rejected", {{"code", "MANAGER_FAILED"}, {"message", "the manager is unavailable"}}}}));
  // A responder that is destroyed unanswered rejects the call itself, so the page's promise never
  // hangs.
  EXPECT_EQ(report.at("forget"), Json({{"rejected", "command forget was not answered"}}));
  // The empty Uint8Array comes back as an empty list in its place, and the text that resembles a
  // mark is unchanged.
  EXPECT_EQ(report.at("bytes"), Json({{"resolved",
                                       {{"file", {0, 9, 10, 99, 100, 255}},
                                        {"list", Json::array({Json::array({7}), Json::array()})},
                                        {"mark", "lorq-bytes:0-0-0-0:0"},
                                        {"after", 1}}}}));
}

TEST_F(WindowTest, EventsReachListenersUntilTheyUnlisten) {
  std::vector<Json> reports;
  std::thread worker;
  // The case goes in three steps, each started by a report: "listening" sends the first tick,
  // "unlistened" sends a second tick and then finish, and "finish" ends the run.
  dispatcher_->on_report = [&](const Json& report) {
    reports.push_back(report);
    std::string kind = report.value("kind", "");
    if (kind == "listening") {
      // A label without a window is answered with false.
      EXPECT_FALSE(handle_->emit_to("nowhere", "tick", nullptr));
      // From another thread, as the scheduler and the workbench send them.
      worker = std::thread([this] { EXPECT_TRUE(handle_->emit_to("main", "tick", Json({{"n", 1}}))); });
    } else if (kind == "unlistened") {
      // Sent ahead of finish on purpose: were the listener still there, this tick would be in the
      // list that the finish report brings along.
      handle_->emit("tick", Json({{"n", 2}}));
      handle_->emit("finish", nullptr);
    } else if (kind == "finish") {
      handle_->exit(0);
    }
  };
  run(builder({{"/", page(std::string(kReport) + R"(
    const api = window.__LORQ_SHELL__;
    let ticks = [];
    (async () => {
      let tickId;
      tickId = await api.listen('tick', async (envelope) => {
        ticks.push(envelope);
        await api.unlisten('tick', tickId);
        report({kind: 'unlistened'});
      });
      await api.listen('finish', (envelope) => report({kind: 'finish', ticks, finish: envelope}));
      report({kind: 'listening', tickId});
    })();
  )")}}));
  // The thread exists only if the first report came.
  if (worker.joinable()) worker.join();
  ASSERT_EQ(reports.size(), 3U);
  const Json& finish = reports.back();
  // One tick out of the two that were sent: the one from before the listener was taken off.
  ASSERT_EQ(finish.at("ticks").size(), 1U);
  // The envelope carries the id that listen() gave the page.
  EXPECT_EQ(finish.at("ticks")[0], Json({{"event", "tick"}, {"id", reports[0].at("tickId")}, {"payload", {{"n", 1}}}}));
  EXPECT_EQ(finish.at("finish").at("event"), "finish");
  // A null payload is passed on as null and not left out.
  EXPECT_TRUE(finish.at("finish").at("payload").is_null());
}

// A real click of the pointer on the web view, as the user makes it.
void click_at(WebKitWebView* view, double x, double y, guint state) {
  // The click is made of GDK events handed straight to GTK, so the X server's own pointer does not
  // move. The view must have its GDK window already, and x and y count from that window's corner.
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
  // The motion comes first, so the pointer is over the link before the button goes down.
  for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    if (type == GDK_MOTION_NOTIFY) {
      // gdk_event_free drops the event's reference to its window, so the event needs one of its
      // own.
      event->motion.window = GDK_WINDOW(g_object_ref(window));
      event->motion.x = x;
      event->motion.y = y;
      event->motion.state = state;
      event->motion.time = GDK_CURRENT_TIME;
    } else {
      event->button.window = GDK_WINDOW(g_object_ref(window));
      event->button.x = x;
      event->button.y = y;
      event->button.button = 1;
      // The state tells what was held just before the event, so button 1 shows in the release but
      // not in the press.
      event->button.state = state | (type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0);
      event->button.time = GDK_CURRENT_TIME;
    }
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

TEST_F(WindowTest, NavigationToAnotherOriginIsRefused) {
  auto opener = std::make_shared<RecordingOpener>();
  Json report;
  // Two reports arrive: "links" brings the places to click, and "done", a second after the
  // script's own navigation, brings the address the page still has.
  dispatcher_->on_report = [&](const Json& r) {
    if (r.value("kind", "") == "links") {
      WebKitWebView* view = core_->web_view("main");
      auto centre = [](const Json& rect) { return std::pair{rect.at("x").get<double>(), rect.at("y").get<double>()}; };
      auto [bx, by] = centre(r.at("blank"));
      auto [cx, cy] = centre(r.at("ctrl"));
      auto [px, py] = centre(r.at("plain"));
      // The clicks follow each other in this order, and the opener's list is compared in the same
      // order.
      click_at(view, bx, by, 0);
      click_at(view, cx, cy, GDK_CONTROL_MASK);
      click_at(view, px, py, 0);
      return;
    }
    report = r;
    handle_->exit(0);
  };
  AppBuilder b =
      builder({{"/", page(std::string(kReport) + R"(
    const centre = (id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return {x: r.left + r.width / 2, y: r.top + r.height / 2};
    };
    window.open('https://example.invalid/popup');
    document.getElementById('scripted').click();
    report({kind: 'links', blank: centre('blank'), ctrl: centre('ctrl'), plain: centre('plain')});
    setTimeout(() => { location.href = 'https://example.invalid/away'; }, 1000);
    setTimeout(() => report({kind: 'done', href: location.href}), 2000);
  )",
                          R"(<p><a id="blank" href="https://example.invalid/blank" target="_blank">blank target</a></p>
         <p><a id="ctrl" href="https://example.invalid/ctrl">ctrl click</a></p>
         <p><a id="plain" href="https://example.invalid/plain">plain click</a></p>
         <p><a id="scripted" href="https://example.invalid/scripted" target="_blank">scripted</a></p>
         <iframe src="https://example.invalid/frame"></iframe>)")}});
  // The recording opener must be added, since links for a new window are handed to the
  // application's opener.
  b.plugin(opener);
  run(std::move(b));
  // The page is still the app's own after the plain click and the scripted change of address.
  EXPECT_EQ(report.at("href"), "lorq://localhost/");
  EXPECT_TRUE(saw("navigation-refused uri=https://example.invalid/away"));
  EXPECT_TRUE(saw("navigation-refused uri=https://example.invalid/plain"));
  // A frame inside the page is held to the same origin as the page itself.
  EXPECT_TRUE(saw("navigation-refused uri=https://example.invalid/frame"));
  // Clicks that ask for a new window go to the user's browser; script-made ones never do.
  EXPECT_EQ(opener->urls, (std::vector<std::string>{"https://example.invalid/blank", "https://example.invalid/ctrl"}));
}

// Serves the test's pages and, beside them, what a browser would save: a file the view cannot
// show and a document sent as an attachment.
class DownloadPages final : public SchemeHandler {
 public:
  explicit DownloadPages(std::string page) : page_(std::move(page)) {}
  void handle(const SchemeRequest& request, SchemeResponder responder) override {
    if (request.path == "/") {
      responder.respond(SchemeResponse{200, "text/html; charset=utf-8", {}, page_});
    } else if (request.path == "/file.bin") {
      // The type alone makes this a download, as the view has no way to show it.
      responder.respond(SchemeResponse{200, "application/octet-stream", {}, "raw bytes"});
    } else if (request.path == "/attachment.txt") {
      // Plain text could be shown in the frame; only the header turns it into a download.
      responder.respond(
          SchemeResponse{200, "text/plain", {{"Content-Disposition", "attachment; filename=attachment.txt"}}, "text"});
    } else {
      responder.respond(text_response(404, "not found"));
    }
  }

 private:
  std::string page_;
};

// Whatever the page would download (a link with a download attribute to a blob or to data,
// a file the view cannot show, an attachment) is refused before a byte is written, and so is
// a download the engine starts by any other way; each refusal reaches the listener, which
// shows one notice over the window; the page stays.
TEST_F(WindowTest, PageDownloadsAreRefusedAndTold) {
  Json report;
  dispatcher_->on_report = [&](const Json& r) {
    if (r.value("kind", "") == "engine") {
      // Starts the download from the native side, so no navigation of the page stands behind it.
      webkit_web_view_download_uri(core_->web_view("main"), "data:text/plain,engine");
      return;
    }
    report = r;
    handle_->exit(0);
  };
  std::vector<RefusedDownload> refused;
  // The pages come from DownloadPages and not from a map, so the steps of builder() are repeated
  // here.
  AppBuilder b;
  b.app_content(std::make_shared<DownloadPages>(page(std::string(kReport) + R"(
    const save = (href) => {
      const link = document.createElement('a');
      link.href = href;
      link.download = 'saved.json';
      document.body.append(link);
      link.click();
      link.remove();
    };
    save(URL.createObjectURL(new Blob(['{"made":"by the page"}'], {type: 'application/json'})));
    setTimeout(() => save('data:application/json,%7B%22a%22%3A1%7D'), 300);
    setTimeout(() => { document.getElementById('binary').src = 'lorq://localhost/file.bin'; }, 600);
    setTimeout(() => { document.getElementById('attached').src = 'lorq://localhost/attachment.txt'; }, 900);
    setTimeout(() => report({kind: 'engine'}), 1200);
    setTimeout(() => report({kind: 'done', href: location.href}), 3000);
  )",
                                                     "<iframe id='binary'></iframe><iframe id='attached'></iframe>")));
  b.invoke_handler(dispatcher_);
  b.setup([this](AppHandle& app) -> std::expected<void, std::string> {
    handle_ = &app;
    return {};
  });
  b.on_download_refused([&refused](AppHandle& app, const RefusedDownload& download) {
    // The callback asks for the notice at every refusal; that only one is shown is the shell's
    // doing, counted below.
    refused.push_back(download);
    app.show_message_dialog(MessageDialogOptions{"Download refused", "This window does not download files.", "", ""});
  });
  run(std::move(b));
  EXPECT_EQ(report.value("href", ""), "lorq://localhost/");
  // Reduced to the two parts that can be compared with a plain list.
  std::vector<std::pair<DownloadRefusal, std::string>> seen;
  for (const auto& download : refused) seen.emplace_back(download.refusal, download.scheme);
  // The order follows the page's timers at 0, 300, 600, 900 and 1200 ms. The blob and the data
  // address are stopped as navigations, the two lorq files only once their response tells what
  // they are, and the last one as a download already begun.
  EXPECT_EQ(seen, (std::vector<std::pair<DownloadRefusal, std::string>>{{DownloadRefusal::kNavigation, "blob"},
                                                                        {DownloadRefusal::kNavigation, "data"},
                                                                        {DownloadRefusal::kResponse, "lorq"},
                                                                        {DownloadRefusal::kResponse, "lorq"},
                                                                        {DownloadRefusal::kDownload, "data"}}));
  EXPECT_TRUE(saw("download-refused refusal=navigation scheme=blob"));
  EXPECT_TRUE(saw("download-refused refusal=download scheme=data"));
  // One notice, over the window; the later refusals only bring it forward.
  std::size_t notices = 0;
  {
    // The block frees the mutex again right after the count.
    std::lock_guard lock(lines_mutex_);
    notices = std::ranges::count(lines_, std::string("message-dialog-shown title=Download refused transient=main"));
  }
  EXPECT_EQ(notices, 1U);
  // Nothing reached the folders where the engine would have put it.
  const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  // GLib gives null when no download folder is set; the home folder then takes its place and is
  // simply looked at twice.
  for (const fs::path& folder : {fs::path(g_get_home_dir()), fs::path(g_get_home_dir()) / "Downloads",
                                 fs::path(special != nullptr ? special : g_get_home_dir())}) {
    for (const char* name : {"saved.json", "file.bin", "attachment.txt", "engine", "Unknown"}) {
      EXPECT_FALSE(fs::exists(folder / name)) << (folder / name);
    }
  }
}

TEST_F(WindowTest, OnlyTheTopFrameReachesTheBridge) {
  const Json& report = report_then_exit();
  // The frame posts a text shaped like a bridge call to the page and to itself, and then tells
  // which parts of the bridge it can see.
  std::string frame = page(R"(
    const forged = 'lorq-invoke:' + JSON.stringify({id: 1, cmd: 'test_report', args: {from: 'frame'}});
    parent.postMessage(forged, '*');
    window.postMessage(forged, '*');
    parent.postMessage('frame-ready:' + (typeof window.__LORQ_SHELL__) + ':' + (typeof window.webkit), '*');
  )");
  // Both documents have the same origin, so what sets them apart is only that one of them is in a
  // frame.
  run(builder({{"/frame.html", frame},
               {"/", page(std::string(kReport) + R"(
    window.addEventListener('message', (m) => {
      if (typeof m.data === 'string' && m.data.startsWith('frame-ready:')) {
        setTimeout(() => report({from: 'top', frame: m.data, pageWebkit: typeof window.webkit}), 500);
      }
    });
  )",
                          "<iframe src='lorq://localhost/frame.html'></iframe>")}}));
  // The first report ends the run, so a frame's call that got through would have shown "frame"
  // here.
  EXPECT_EQ(report.at("from"), "top");
  // The frame has neither the page's bridge nor the native handler, and the page world has no handler.
  EXPECT_EQ(report.at("frame"), "frame-ready:undefined:undefined");
  EXPECT_EQ(report.at("pageWebkit"), "undefined");
  // The page waits half a second after the frame's messages, and still its own report is the only
  // command that arrived.
  EXPECT_EQ(dispatcher_->seen, std::vector<std::string>{"test_report"});
}

// Calls that carry bytes go as requests of the ipc scheme to an address only the page's bridge
// script knows; a request the page makes itself finds nothing there.
TEST_F(WindowTest, OnlyTheBridgeReachesTheIpcScheme) {
  const Json& report = report_then_exit();
  // The page tries three addresses of its own and then makes a real call with bytes, so the case
  // shows both that its own requests fail and that the route works.
  run(builder({{"/", page(std::string(kReport) + std::string(kOutcome) + R"(
    const api = window.__LORQ_SHELL__;
    const forged = JSON.stringify({id: 1, cmd: 'test_report', args: {forged: true}});
    const pageFetch = window.fetch.bind(window);
    const request = (url, init) => pageFetch(url, init).then((r) => r.status, () => 'failed');
    // The page's own stand-in for fetch never sees the bridge's requests.
    const seenByPage = [];
    window.fetch = (url, init) => { seenByPage.push(String(url)); return pageFetch(url, init); };
    Promise.all([request('ipc://localhost/', {method: 'POST', body: forged}),
                 request('ipc://localhost/@LORQ_IPC_SECRET@', {method: 'POST', body: forged}),
                 request('ipc://localhost/0123456789abcdef0123456789abcdef', {method: 'POST', body: forged}),
                 outcome(api.invoke('no_such_command', {file: new Uint8Array([1, 2])}))])
      .then(([bare, mark, guessed, unknown]) =>
        report({bare, mark, guessed, unknown, seenByPage,
                seen: Object.keys(window).filter((k) => /ipc|secret/i.test(k))}));
  )")}}));
  // "failed" means that the fetch itself was rejected, without even a status to read.
  EXPECT_EQ(report.at("bare"), "failed");
  EXPECT_EQ(report.at("mark"), "failed");
  EXPECT_EQ(report.at("guessed"), "failed");
  // The usual refusal of an unknown command, which shows that the call with bytes did reach the
  // dispatcher.
  EXPECT_EQ(report.at("unknown"), Json({{"rejected", "Command no_such_command not found"}}));
  // The call with bytes was made after the page had replaced window.fetch, and it did not go
  // through the replacement.
  EXPECT_EQ(report.at("seenByPage"), Json::array());
  // No global of the page has a name that contains "ipc" or "secret".
  EXPECT_EQ(report.at("seen"), Json::array());
  // None of the three requests was dispatched, or test_report would stand here a second time.
  EXPECT_EQ(dispatcher_->seen, (std::vector<std::string>{"no_such_command", "test_report"}));
}

TEST_F(WindowTest, CustomSchemesAnswerOnlyTheirOwnAddresses) {
  auto images = std::make_shared<RecordingScheme>();
  const Json& report = report_then_exit();
  AppBuilder b = builder({{"/", page(std::string(kReport) + R"(
    const load = (src) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve('loaded');
      img.onerror = () => resolve('error');
      img.src = src;
    });
    Promise.all([load('image-asset://localhost/assets/a%20b.png?v=1'), load('image-asset://other/x.png'),
                 load('lorq://other/x.png')])
      .then(([asset, otherHost, otherOrigin]) => report({asset, otherHost, otherOrigin}));
  )")}});
  // Added to the builder before run(), as the schemes are fixed when the application is built.
  b.register_uri_scheme("image-asset", images);
  run(std::move(b));
  // The request reached the handler, whose 404 makes the image fail.
  EXPECT_EQ(report.at("asset"), "error");
  EXPECT_EQ(report.at("otherHost"), "error");
  // One path only: the address with another host never came to the handler. The path keeps its %20
  // as it was sent, and the query ?v=1 is cut off.
  EXPECT_EQ(images->paths, std::vector<std::string>{"/assets/a%20b.png"});
}

TEST_F(WindowTest, LocalStorageSurvivesARestart) {
  // The old value is read before the new one is written, so each start reports what the start
  // before it left.
  std::string script = std::string(kReport) + R"(
    const before = localStorage.getItem('lorq-router.language');
    localStorage.setItem('lorq-router.language', 'en');
    report({before});
  )";
  std::vector<Json> reports;
  // Both rounds build a new application over the same data folder, as a restart would.
  for (int start = 0; start < 2; ++start) {
    dispatcher_->on_report = [&](const Json& r) {
      reports.push_back(r);
      // Local storage is written to disk asynchronously; give it a moment before the exit.
      later(500, [this] { handle_->exit(0); });
    };
    EXPECT_EQ(run(builder({{"/", page(script)}})), 0);
  }
  ASSERT_EQ(reports.size(), 2U);
  // Null shows that the case began with empty storage, so the value in the second report can only
  // come from the first start.
  EXPECT_TRUE(reports[0].at("before").is_null());
  EXPECT_EQ(reports[1].at("before"), "en");
  EXPECT_TRUE(fs::is_directory(root_ / "data" / "webview"));
  // The mask keeps the nine permission bits, which must be 0700: all for the owner and nothing for
  // others.
  EXPECT_EQ(fs::status(root_ / "data" / "webview").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(WindowTest, CloseCanBePreventedAndExitRequestsHeld) {
  std::vector<std::pair<WindowEventKind, std::string>> window_events;
  std::vector<std::pair<RunEventKind, std::optional<int>>> run_events;
  bool prevent = true;
  dispatcher_->on_report = [&](const Json&) {
    // The first close is prevented. After 300 ms the window must still be there, and exit(3) is
    // asked for and held; after another 300 ms `prevent` is off and the second close goes through.
    gtk_window_close(core_->gtk_window("main"));
    later(300, [&] {
      EXPECT_TRUE(handle_->has_window("main"));
      handle_->exit(3);  // held below
      later(300, [&] {
        prevent = false;
        gtk_window_close(core_->gtk_window("main"));
      });
    });
  };
  AppBuilder b = builder({{"/", page(std::string(kReport) + "report({});")}});
  b.on_window_event([&](AppHandle&, WindowEvent& event) {
    // When focus comes and goes depends on the display, so these events are kept out of the exact
    // list below.
    if (event.kind() == WindowEventKind::kFocused || event.kind() == WindowEventKind::kUnfocused) return;
    window_events.emplace_back(event.kind(), event.label());
    if (prevent) event.prevent_close();
  });
  int code = run(std::move(b), [&](AppHandle&, RunEvent& event) {
    run_events.emplace_back(event.kind(), event.code());
    // Holds only the request with code 3. The request that follows the last window has no code,
    // does not equal 3 and passes.
    if (event.code() == 3) event.hold_exit();
  });
  // The held 3 leaves no trace: an exit without a code ends as 0.
  EXPECT_EQ(code, 0);
  using WE = std::pair<WindowEventKind, std::string>;
  // The first request has no kDestroyed after it because it was prevented.
  EXPECT_EQ(window_events, (std::vector<WE>{{WindowEventKind::kCloseRequested, "main"},
                                            {WindowEventKind::kCloseRequested, "main"},
                                            {WindowEventKind::kDestroyed, "main"}}));
  using RE = std::pair<RunEventKind, std::optional<int>>;
  // The held exit with code 3, then the last window's exit request without a code, then the end.
  EXPECT_EQ(run_events, (std::vector<RE>{{RunEventKind::kExitRequested, 3},
                                         {RunEventKind::kExitRequested, std::nullopt},
                                         {RunEventKind::kExit, 0}}));
}

TEST_F(WindowTest, ASecondStartBringsTheWindowForward) {
  std::vector<std::string> activation_args;
  std::string activation_cwd;
  std::thread second;
  dispatcher_->on_report = [&](const Json&) {
    // Hidden first, so that finding the window visible later can only be the work of the
    // activation.
    handle_->hide_window("main");
    // A thread of its own keeps the main loop free to take the activation while the second start
    // is sending it.
    second = std::thread([] {
      // Another open of the lock file is refused like another process would be.
      auto paths =
          detail::choose_instance_paths("com.lorq-router.shell-test", std::getenv("XDG_RUNTIME_DIR"), std::nullopt);
      ASSERT_TRUE(paths.has_value());
      auto claim = detail::claim_instance(*paths);
      ASSERT_TRUE(claim.has_value());
      // The running application holds the lock of the same identifier in the same runtime folder,
      // so this claim must come out second.
      ASSERT_TRUE(std::holds_alternative<detail::SecondaryInstance>(*claim));
      EXPECT_TRUE(detail::notify_primary(paths->socket, detail::Activation{{"--again"}, "/srv"}).has_value());
    });
  };
  AppBuilder b = builder({{"/", page(std::string(kReport) + "report({});")}});
  b.plugin(make_single_instance([&](AppHandle& app, const std::vector<std::string>& args, const std::string& cwd) {
    activation_args = args;
    activation_cwd = cwd;
    app.show_window("main");
    app.focus_window("main");
    // The check waits for the show and focus requests to take effect, and the exit ends the run
    // once the activation has been seen.
    later(300, [&] {
      EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(core_->gtk_window("main"))));
      handle_->exit(0);
    });
  }));
  EXPECT_EQ(run(std::move(b)), 0);
  if (second.joinable()) second.join();
  // The arguments and the folder are those of the second start, not of this process.
  EXPECT_EQ(activation_args, std::vector<std::string>{"--again"});
  EXPECT_EQ(activation_cwd, "/srv");
  EXPECT_TRUE(saw("second-instance"));
  EXPECT_TRUE(saw("window-op label=main op=focus"));
  // The socket is gone with the instance.
  EXPECT_FALSE(fs::exists(root_ / "run" / "com.lorq-router.shell-test.sock"));
}

TEST_F(WindowTest, TrayTakesUpdatesForItsOwnItemsOnly) {
  std::vector<std::string> errors;
  dispatcher_->on_report = [&](const Json&) {
    // 20 * 20 pixels of 4 bytes make 1600 bytes; all zero, the picture is fully transparent.
    RgbaImage icon{20, 20, std::vector<std::uint8_t>(20 * 20 * 4, 0)};
    // The second entry sets its first flag only and has neither id nor text.
    TraySpec spec{"main",
                  "Status: checking",
                  icon,
                  {{false, "status", "Status: checking", false}, {true}, {false, "open", "Open", true}}};
    // 3 bytes cannot fill 20 by 20 pixels, so no tray is made, and the name "main" stays free for
    // the one that follows.
    EXPECT_FALSE(handle_->create_tray(TraySpec{"main", "", RgbaImage{20, 20, {1, 2, 3}}, {}}).has_value());
    auto tray = handle_->create_tray(spec);
    // Fatal, because the lines below use the tray.
    ASSERT_TRUE(tray.has_value()) << tray.error().text();
    EXPECT_TRUE((*tray)->set_item_text("status", "Status: router running").has_value());
    EXPECT_TRUE((*tray)->set_item_enabled("open", false).has_value());
    EXPECT_TRUE((*tray)->set_tooltip("Status: router running").has_value());
    // Byte 3 is the alpha of the first pixel, so this picture differs from the one the tray began
    // with.
    icon.rgba[3] = 255;
    EXPECT_TRUE((*tray)->set_icon(icon).has_value());
    // An id that is not in the menu is an error, not an update silently dropped.
    EXPECT_FALSE((*tray)->set_item_text("nope", "x").has_value());
    // A later picture must have the right number of bytes too, not only the first.
    EXPECT_FALSE((*tray)->set_icon(RgbaImage{20, 20, {}}).has_value());
    // From a worker thread, as the snapshot listener does.
    std::thread([tray = *tray] { EXPECT_TRUE(tray->set_item_enabled("status", false).has_value()); }).join();
    // The join above blocks the main thread, so the worker's call has to return without waiting
    // for the main loop. The delay then gives the loop time to carry the update out.
    later(300, [this] { handle_->exit(0); });
  };
  EXPECT_EQ(run(builder({{"/", page(std::string(kReport) + "report({});")}})), 0);
}

// What other programs get from the CLIPBOARD selection: the text set last, at once from the
// main thread, on the main loop from another thread; the line for a probe names its length.
TEST_F(WindowTest, ClipboardServesTheTextSetLast) {
  const std::string copied = "复制诊断快照\nstate=desktop_owned";
  std::vector<std::string> served;
  auto serve = [&served] {
    // Asks for the text as another program would, and runs the main loop while it waits. The
    // result belongs to the caller and is null when the clipboard has no text.
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    served.emplace_back(text != nullptr ? text : "(none)");
    g_free(text);
  };
  dispatcher_->on_report = [&](const Json&) {
    EXPECT_TRUE(handle_->set_clipboard_text(copied));
    // Read with no delay: a text set on the main thread is there at once.
    serve();
    // Joined on the main thread, so the call must not wait for the main loop, which is why the new
    // text is read 300 ms later and not here.
    std::thread([this] { EXPECT_TRUE(handle_->set_clipboard_text("sudo systemctl stop -- 'a.service'")); }).join();
    later(300, [&] {
      serve();
      handle_->exit(0);
    });
  };
  EXPECT_EQ(run(builder({{"/", page(std::string(kReport) + "report({});")}})), 0);
  EXPECT_EQ(served, (std::vector<std::string>{copied, "sudo systemctl stop -- 'a.service'"}));
  // The length is in bytes and not in characters: six Chinese characters of 3 bytes, the newline
  // and 19 ASCII characters make 38.
  EXPECT_TRUE(saw("clipboard-set bytes=" + std::to_string(copied.size())));
}

TEST_F(WindowTest, SetupFailureEndsTheRun) {
  // Needs neither pages nor the dispatcher, since the run ends before a page could matter.
  AppBuilder b;
  b.setup([](AppHandle&) -> std::expected<void, std::string> { return std::unexpected("INVALID_PATH: nowhere"); });
  testing::internal::CaptureStderr();
  int code = run(std::move(b));
  std::string err = testing::internal::GetCapturedStderr();
  // Code 1 is the run's own answer; a failed build would have given -1 and the watchdog 99.
  EXPECT_EQ(code, 1);
  // Searched for within the output, because libraries may write lines of their own to stderr.
  EXPECT_NE(err.find("Failed to setup app: INVALID_PATH: nowhere\n"), std::string::npos) << err;
}

TEST(AppBuild, RefusesBadRegistrations) {
  // Starts from a configuration that builds and lets the case change one thing, so a refusal is
  // due to that change. The applications are built but not run.
  auto build = [](auto configure) {
    AppBuilder b;
    AppConfig config;
    config.identifier = "com.example.app";
    config.window.title = "t";
    configure(b, config);
    return b.build(std::move(config));
  };
  auto handler = std::make_shared<RecordingScheme>();
  // Proves the starting point, without which the refusals below would mean little.
  EXPECT_TRUE(build([](AppBuilder&, AppConfig&) {}).has_value());
  // The app's own scheme and, next, the bridge's ipc are already taken by the shell.
  EXPECT_FALSE(build([&](AppBuilder& b, AppConfig&) { b.register_uri_scheme("lorq", handler); }).has_value());
  EXPECT_FALSE(build([&](AppBuilder& b, AppConfig&) { b.register_uri_scheme("ipc", handler); }).has_value());
  EXPECT_FALSE(build([&](AppBuilder& b, AppConfig&) { b.register_uri_scheme("https", handler); }).has_value());
  // Refused for its capital letter.
  EXPECT_FALSE(build([&](AppBuilder& b, AppConfig&) { b.register_uri_scheme("Image", handler); }).has_value());
  // The first registration of image-asset is fine; the second one with the same name spoils the
  // build.
  EXPECT_FALSE(build([&](AppBuilder& b, AppConfig&) {
                 b.register_uri_scheme("image-asset", handler);
                 b.register_uri_scheme("image-asset", handler);
               }).has_value());
  // A second opener is refused even though it was made with another setting.
  EXPECT_FALSE(build([&](AppBuilder& b, AppConfig&) {
                 b.plugin(make_system_opener(true));
                 b.plugin(make_system_opener(false));
               }).has_value());
  EXPECT_FALSE(build([](AppBuilder&, AppConfig& c) { c.identifier = ""; }).has_value());
  EXPECT_FALSE(build([](AppBuilder&, AppConfig& c) { c.window.width = 0; }).has_value());
  // The data folder must be an absolute path.
  EXPECT_FALSE(build([](AppBuilder&, AppConfig& c) { c.data_dir = "relative"; }).has_value());
  EXPECT_FALSE(build([](AppBuilder&, AppConfig& c) { c.dev_server_url = "http://example.com:1420"; }).has_value());
  EXPECT_TRUE(build([](AppBuilder&, AppConfig& c) { c.dev_server_url = "http://127.0.0.1:1420"; }).has_value());
}

}  // namespace
}  // namespace lorq::shell
