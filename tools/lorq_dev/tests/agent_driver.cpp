/*
 * Runs `lorq-dev agent` as a child process and prepares the folders that tests point it at.
 * Requests built by agent_request go line by line into a file that becomes the child's standard
 * input; its standard output goes to a second file, which is parsed one line at a time after the
 * child ends, so callers pair answers with requests by position. snapshot records a folder tree so
 * that two moments can be compared.
 */
#include "agent_driver.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace lorq_dev_test {

namespace fs = std::filesystem;

std::string agent_request(std::string_view op, const lorq::contract::Json& args) {
  lorq::contract::Json request = lorq::contract::Json::object();
  request["op"] = std::string(op);
  request["args"] = args;
  return lorq::contract::to_compact(request);
}

AgentRun run_agent_driver(const std::vector<std::string>& lines) {
  AgentRun run;
  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char folder_template[] = "/tmp/lorq-agent-driver-XXXXXX";
  const char* folder = ::mkdtemp(folder_template);
  if (folder == nullptr) return run;
  const fs::path in_path = fs::path(folder) / "in";
  const fs::path out_path = fs::path(folder) / "out";
  {
    // The inner block closes the stream, so the lines are flushed to the file before the child
    // reads it.
    std::ofstream in(in_path, std::ios::binary);
    for (const auto& line : lines) in << line << '\n';
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = LORQ_DEV_PATH;
  std::string sub = "agent";
  char* argv[] = {program.data(), sub.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, LORQ_DEV_PATH, &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    // A failed spawn or a child ended by a signal leaves exit_code at -1.
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream out(out_path, std::ios::binary);
  std::string line;
  while (std::getline(out, line)) {
    auto answer = lorq::contract::read_json(line);
    // A line that is not JSON becomes a string answer, which keeps the later answers in step with
    // their requests.
    run.answers.push_back(answer ? *answer : lorq::contract::Json("unreadable answer: " + line));
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return run;
}

void Home::write(const std::string& relative, const std::string& text) const {
  fs::create_directories((path() / relative).parent_path());
  std::ofstream(path() / relative, std::ios::binary) << text;
}

ServiceScratch::ServiceScratch() : TempDir("lorq-agent-service") { fs::create_directories(home()); }

void ServiceScratch::write(const std::string& relative, const std::string& text, unsigned mode) const {
  fs::create_directories((home() / relative).parent_path());
  std::ofstream(home() / relative, std::ios::binary | std::ios::trunc) << text;
  ::chmod((home() / relative).c_str(), mode);
}

lorq::contract::Json ServiceScratch::args(lorq::contract::Json extra) const {
  extra["home"] = home().string();
  extra["state_dir"] = state().string();
  return extra;
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Filled by lstat, so a symbolic link is described by its own facts and not by those of its
    // target.
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    std::string facts = std::to_string(st.st_size) + " " + std::to_string(st.st_mode) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(entry.path(), std::ios::binary);
      facts += " " + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    out[entry.path().string()] = facts;
  }
  return out;
}

}  // namespace lorq_dev_test
