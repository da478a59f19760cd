#pragma once
// The manager harness (`lorq-dev manager`) driven from a test: a child process with one
// request line in and one answer line out, and a loopback listener on a free port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <lorq/contract/json.hpp>

namespace lorq::manager::testing {

using contract::Json;

// A listening loopback socket on a port the system chose; port 0 when none could be had.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
      close();
      return;
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd = -1;
  unsigned port = 0;
};

// What a harness run gets beyond its data folder and listen address.
struct HarnessOptions {
  std::vector<std::string> extra_args;                   // e.g. --anchor FILE --relay URL
  std::vector<std::pair<std::string, std::string>> env;  // set in the child only
};

class Harness {
 public:
  Harness(const std::filesystem::path& data_dir, const std::string& listen, const HarnessOptions& options = {}) {
    std::vector<std::string> argv_text = {LORQ_DEV_PATH,     "manager",  "--data-dir",
                                          data_dir.string(), "--listen", listen};
    argv_text.insert(argv_text.end(), options.extra_args.begin(), options.extra_args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Built before the fork: the child of a threaded test may only exec.
    std::vector<std::string> env_text;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const auto name = text.substr(0, text.find('='));
      bool replaced = false;
      for (const auto& [key, value] : options.env) replaced = replaced || key == name;
      if (!replaced) env_text.emplace_back(text);
    }
    for (const auto& [key, value] : options.env) env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve(LORQ_DEV_PATH, argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~Harness() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Sends one request and gives its answer line parsed.
  Json call(const std::string& method, const std::string& params = "") {
    std::string line = R"({"id":"t","method":")" + method + "\"";
    if (!params.empty()) line += R"(,"params":)" + params;
    line += "}\n";
    std::fputs(line.c_str(), to_);
    std::fflush(to_);
    char* text = nullptr;
    std::size_t size = 0;
    const ssize_t n = ::getline(&text, &size, from_);
    std::string answer = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
    std::free(text);
    auto value = contract::read_json(answer);
    return value ? *value : Json();
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

inline std::string error_code(const Json& answer) {
  if (!answer.contains("error")) return "";
  return answer["error"]["code"].get<std::string>();
}

}  // namespace lorq::manager::testing
