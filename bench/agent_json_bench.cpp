// Reading and canonicalising a 2 MiB model configuration document with the strict decoder
// and the canonical writer, beside nlohmann-json's own parse and dump of the same text in
// the same run. Prints the median of each and their ratio (ours / nlohmann).
//
//   build/<dir>/bench/agent_json_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <lorq/agent/canonical_json.hpp>
#include <lorq/agent/strict_json.hpp>

namespace {

constexpr std::size_t kTargetBytes = 2 * 1024 * 1024;

// A document shaped like a large opencode section: many models, each with limits, options
// and variants, numbers of every form and escaped strings.
std::string make_document() {
  std::string out = R"({"version":1,"claude":{"primary":"claude-sonnet-4","fast":{"inherit_primary":true}},)"
                    R"("opencode":{"default_model":"model-0","models":{)";
  const std::string tail = R"(}},"codex":{"model":"gpt-5","reasoning_effort":"high"}})";
  for (int i = 0; out.size() + tail.size() < kTargetBytes - 600; ++i) {
    if (i > 0) out.push_back(',');
    const std::string id = std::to_string(i);
    out += "\"model-" + id + "\":{\"name\":\"Model " + id +
           " \\u00e9\\n\",\"limit\":{\"context\":" + std::to_string(128000 + i) +
           ",\"output\":8192},\"options\":{\"temperature\":0." + std::to_string(i % 10) +
           "5,\"top_p\":9.5e-1,\"seed\":" + std::to_string(i * 7919) +
           ",\"reasoning\":{\"effort\":\"high\",\"budget\":1.0E4}},\"variants\":{\"fast\":{\"temperature\":0.1," +
           "\"tags\":[\"a\",\"b\",\"c\",1,2.50,-0,true,null]},\"slow\":{\"temperature\":1}},\"extra\":{\"family\":\"f" +
           id + "\",\"cost\":{\"input\":0.000003,\"output\":1.5e-5}}}";
  }
  out += tail;
  return out;
}

template <class Fn>
double median_ms(int rounds, Fn&& fn) {
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    const auto stop = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, static_cast<int>(std::strtol(argv[1], nullptr, 10))) : 21;
  const std::string text = make_document();
  std::size_t sink = 0;

  auto ours = [&] {
    auto value = lorq::agent::decode_json_value(text);
    if (!value) {
      std::fprintf(stderr, "decode failed at %s: %s\n", value.error().path.c_str(), value.error().rule.c_str());
      std::exit(1);
    }
    auto bytes = lorq::agent::canonical_json_bytes(*value);
    if (!bytes) std::exit(1);
    sink += bytes->size();
  };
  auto theirs = [&] {
    nlohmann::json value = nlohmann::json::parse(text);
    sink += value.dump().size();
  };
  // Warm both once.
  ours();
  theirs();
  const double ours_ms = median_ms(rounds, ours);
  const double theirs_ms = median_ms(rounds, theirs);
  std::printf("document: %zu bytes, %d rounds (median)\n", text.size(), rounds);
  std::printf("strict decode + canonical   %8.2f ms\n", ours_ms);
  std::printf("nlohmann parse + dump       %8.2f ms\n", theirs_ms);
  std::printf("ratio ours/nlohmann         %8.2f  (goal: at most 1.50)\n", ours_ms / theirs_ms);
  return sink == 0 ? 1 : 0;
}
