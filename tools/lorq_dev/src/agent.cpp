// lorq-dev agent: runs agent engine functions, one JSON request a line on standard input,
// {"op": NAME, "args": {...}}, one JSON answer a line on standard output. Exits 0 at the end
// of input. It touches only the paths an op is given.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <span>
#include <string>

#include "agent_ops.hpp"
#include "subcommands.hpp"

namespace lorq_dev {
namespace {

using lorq::contract::Json;

// A function-local static is built on first use, so registrars in other source files can insert
// during static initialisation in whatever order they run; a namespace-scope map might not exist
// yet. The transparent comparator lets find_agent_op search by string_view without building a
// string.
std::map<std::string, AgentOpFn, std::less<>>& op_table() {
  static std::map<std::string, AgentOpFn, std::less<>> table;
  return table;
}

// `path` and `rule` are left out when unset rather than written as null, so a reader must test for
// their presence.
Json error_json(const AgentOpError& error) {
  Json body = Json::object();
  body["code"] = error.code;
  body["message"] = error.message;
  if (error.path) body["path"] = *error.path;
  if (error.rule) body["rule"] = *error.rule;
  Json line = Json::object();
  line["error"] = std::move(body);
  return line;
}

// Every refusal here becomes an answer line, so one bad request does not end the batch. The op
// runs only after the whole request has been checked.
Json answer_line(std::string_view text) {
  auto request = lorq::contract::read_json(text);
  if (!request || !request->is_object()) return error_json(invalid_args("request is not a JSON object"));
  for (const auto& [key, value] : request->items()) {
    if (key != "op" && key != "args") return error_json(invalid_args("unknown request member `" + key + "`"));
  }
  auto op = request->find("op");
  if (op == request->end() || !op->is_string()) return error_json(invalid_args("`op` must be a string"));
  // A request without `args` still hands the op an object, as AgentOpFn promises: {"op": "detect"}
  // reaches op_detect with {} and is answered that `home` must be a string.
  Json args = Json::object();
  if (auto found = request->find("args"); found != request->end()) {
    if (!found->is_object()) return error_json(invalid_args("`args` must be an object"));
    args = *found;
  }
  AgentOpFn fn = find_agent_op(op->get<std::string>());
  if (fn == nullptr) return error_json(invalid_args("unknown op `" + op->get<std::string>() + "`"));
  AgentOpResult result = fn(args);
  if (!result) return error_json(result.error());
  Json line = Json::object();
  line["result"] = std::move(*result);
  return line;
}

}  // namespace

AgentOpRegistrar::AgentOpRegistrar(std::string_view name, AgentOpFn fn) {
  auto [it, inserted] = op_table().emplace(std::string(name), fn);
  // emplace keeps the first entry, so without the abort the second op would vanish silently, and
  // which one that is would depend on initialisation order.
  if (!inserted) {
    std::fprintf(stderr, "lorq-dev agent: op %s registered twice\n", std::string(name).c_str());
    std::abort();
  }
}

AgentOpFn find_agent_op(std::string_view name) {
  auto it = op_table().find(name);
  return it == op_table().end() ? nullptr : it->second;
}

AgentOpError invalid_args(std::string message) { return AgentOpError{"INVALID_ARGS", std::move(message), {}, {}}; }

std::optional<AgentOpError> refuse_unknown_args(const Json& args, std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, value] : args.items()) {
    bool known = false;
    for (auto name : allowed) known = known || key == name;
    if (!known) return invalid_args("unknown argument `" + key + "`");
  }
  return std::nullopt;
}

std::expected<std::string, AgentOpError> string_arg(const Json& args, std::string_view name) {
  auto found = args.find(std::string(name));
  if (found == args.end() || !found->is_string()) {
    return std::unexpected(invalid_args("argument `" + std::string(name) + "` must be a string"));
  }
  return found->get<std::string>();
}

int run_agent(std::span<char*> args) {
  if (!args.empty()) {
    return usage_error("agent");
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    // An empty line gets no answer, so a caller pairing answers with requests must not count it.
    if (line.empty()) continue;
    std::string out = lorq::contract::to_compact(answer_line(line));
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stdout);
    // Flushed per answer so that a caller on a pipe can read it before sending its next request.
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace lorq_dev
