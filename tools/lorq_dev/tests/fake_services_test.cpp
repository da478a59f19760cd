// Runs the built `lorq-dev fake-services`: it announces both services on one JSON line,
// they answer over TLS that chains to the root it wrote, and it stops cleanly on SIGINT,
// SIGTERM or the end of its input.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include <lorq/contract/json.hpp>
#include <lorq/test_support/temp_dir.hpp>

#include <gtest/gtest.h>

// Starts the command as a child process with pipes on its standard input and output, reads the
// JSON line it prints, and posts to the two addresses named there. The same harness then ends the
// child by a signal or by closing its input, and collects its wait status. The parameterized test
// repeats that whole run for each way of stopping, so the runs share no process or folder. A last
// test checks the exit code when no folder is given.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using lorq::contract::Json;

struct Answer {
  long status = 0;
  std::string body;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  // libcurl takes any count other than the bytes it passed in as a write error and aborts the
  // transfer.
  return size * count;
}

// One POST over TLS that trusts only `root_pem`; nullopt when the exchange fails.
std::optional<Answer> post(const std::string& url, const fs::path& root_pem) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::nullopt;
  Answer answer;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps proxy settings from the environment out of the way, so the request goes straight to
  // localhost.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_CAINFO, root_pem.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  const CURLcode code = curl_easy_perform(curl);
  // An HTTP error such as 404 still gives CURLE_OK here, because CURLOPT_FAILONERROR is not set;
  // nullopt therefore means that no complete TLS exchange took place.
  if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return std::nullopt;
  return answer;
}

class Harness {
 public:
  explicit Harness(const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the
    // write end of its own input, close_input() would never give it an end of file. The dup2
    // copies below do not carry the flag, so they survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> argv_text = {LORQ_DEV_PATH, "fake-services"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of argv_text, which must stay unchanged until
    // posix_spawn returns.
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, LORQ_DEV_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // With the child's ends closed here, the child holds the write side of the output, so line()
    // sees end of file when it exits early instead of waiting out its limit.
    input_ = in[1];
    output_ = out[0];
  }
  ~Harness() {
    close_input();
    if (output_ >= 0) ::close(output_);
    // Once wait() has stored a status the child is reaped and its pid may be reused, so it must
    // not be signalled again.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  // Call only after started() holds: with pid_ at -1, kill would address every process the user
  // may signal.
  void signal(int number) const { ::kill(pid_, number); }
  void close_input() {
    if (input_ >= 0) ::close(input_);
    // Resetting to -1 makes a second call harmless, as when the destructor runs after a test has
    // closed the input.
    input_ = -1;
  }

  // The first line of output, waiting up to `limit`.
  std::optional<std::string> line(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text;
    while (text.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{.fd = output_, .events = POLLIN, .revents = 0};
      // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
      // give up.
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[512];
      const ssize_t got = ::read(output_, buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    // Bytes read past the newline are dropped, so this suits one announcement line, not repeated
    // calls.
    return text.substr(0, text.find('\n'));
  }

  // The exit status, waiting up to `limit`.
  std::optional<int> wait(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG returns 0 while the child still runs, so the loop sleeps and retries until the
      // deadline.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  // Raw wait status, to be decoded with WIFEXITED and the like; empty until wait() has reaped the
  // child.
  std::optional<int> status_;
};

using lorq::contract::testing::TempDir;

enum class Stop { kSigint, kSigterm, kEndOfInput };

class FakeServices : public ::testing::TestWithParam<Stop> {};

TEST_P(FakeServices, AnnounceAnswerAndStop) {
  TempDir dir;
  // Declared after dir and so destroyed first: the child is gone before the folder object is.
  Harness harness({(dir.path() / "services").string()});
  ASSERT_TRUE(harness.started());
  auto line = harness.line(std::chrono::seconds(60));
  ASSERT_TRUE(line.has_value());
  auto announced = lorq::contract::read_json(*line);
  ASSERT_TRUE(announced.has_value()) << *line;
  ASSERT_TRUE(announced->is_object());
  ASSERT_EQ(announced->size(), 3u) << *line;
  const std::string enrollment = announced->value("enrollment_base_url", "");
  const std::string relay = announced->value("relay_base_url", "");
  const fs::path root = announced->value("root_pem", "");
  EXPECT_TRUE(enrollment.starts_with("https://localhost:")) << *line;
  EXPECT_TRUE(relay.starts_with("https://localhost:")) << *line;
  EXPECT_NE(enrollment, relay);
  EXPECT_EQ(root, dir.path() / "services" / "root.pem");

  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  // The mask drops the file type bits: a regular file with mode 0100600 compares as 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(root.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Both services speak TLS for localhost under that root and answer unscripted paths.
  for (const auto& url : {enrollment + "/enroll/native/start", relay + "/enroll/renew"}) {
    auto answer = post(url, root);
    ASSERT_TRUE(answer.has_value()) << url;
    EXPECT_EQ(answer->status, 404) << url;
    EXPECT_EQ(answer->body, R"({"code":"NOT_FOUND"})") << url;
  }

  switch (GetParam()) {
    case Stop::kSigint:
      harness.signal(SIGINT);
      break;
    case Stop::kSigterm:
      harness.signal(SIGTERM);
      break;
    case Stop::kEndOfInput:
      harness.close_input();
      break;
  }
  auto status = harness.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
  EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 0);
  // Even a 404 would yield a value, so nullopt shows that the service no longer answers once the
  // process has ended.
  EXPECT_FALSE(post(enrollment + "/enroll/native/start", root).has_value());
}

INSTANTIATE_TEST_SUITE_P(Ways, FakeServices, ::testing::Values(Stop::kSigint, Stop::kSigterm, Stop::kEndOfInput),
                         [](const auto& info) {
                           switch (info.param) {
                             case Stop::kSigint:
                               return std::string("Sigint");
                             case Stop::kSigterm:
                               return std::string("Sigterm");
                             case Stop::kEndOfInput:
                               return std::string("EndOfInput");
                           }
                           // Reached only for a value outside the enumerators; the names returned
                           // above become the test name suffixes, which must be unique.
                           return std::string("Unknown");
                         });

TEST(FakeServicesUsage, NeedsOneFolder) {
  Harness harness({});
  ASSERT_TRUE(harness.started());
  // The input pipe is still open here, so the exit does not depend on end of input.
  auto status = harness.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 2);
}

}  // namespace
