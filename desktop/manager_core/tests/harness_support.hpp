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

#include <lorq/contract/json.hpp>

namespace lorq::manager::testing {

using contract::Json;

// A listening loopback socket on a port the system chose.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 8);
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

class Harness {
 public:
  Harness(const std::filesystem::path& data_dir, const std::string& listen) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(LORQ_DEV_PATH, LORQ_DEV_PATH, "manager", "--data-dir", data_dir.c_str(), "--listen", listen.c_str(),
              static_cast<char*>(nullptr));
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
