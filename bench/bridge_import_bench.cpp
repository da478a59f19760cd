// A pasted image through the window's own entry: the bridge message's text as the page sends
// it ({"id","cmd":"workbench_import_bytes","args":{"request":{"bytes":[...]}}}), read by the
// bridge's message parse, handed to the page's dispatcher (the page's grant, then the
// desktop's real dispatcher) and run by the command, which checks the image and stores it in
// a scratch home. Beside it, in the same run, nlohmann-json's parse of the same text.
//
// Prints for 1, 5 and 20 MiB PNG files the median of each, their ratio (ours / nlohmann),
// and the peak memory the import takes above what was in use before it (the message's text
// is made before and not counted; the entry lets it go after the parse, as the window's
// handler does), also as a multiple of the image's size.
//
//   build/<dir>/bench/bridge_import_bench [rounds] [--json-road]
//
// With --json-road it also runs the arguments' Json road (the message read into nodes, the
// arguments made into their Json value, the record checked and read from that value): the
// road every call took before the page's arguments stayed a node.
//
// Then the way back, a made picture of the same sizes: the relay's answer to the image request
// (JSON with the picture in "b64_json", and the bytes themselves, which the workbench asks for)
// read and checked up to the image the store keeps, beside nlohmann-json's parse of the JSON
// answer; with the peak memory above the answer's own size. (The page gets the picture from the
// image-asset scheme, the file's bytes as they are; no bridge message carries it.)
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <lorq/contract/codec.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/desktop/command_dispatcher.hpp>
#include <lorq/desktop/setup.hpp>
#include <lorq/host/content.hpp>
#include <lorq/host/page_gate.hpp>
#include <lorq/shell/dispatcher.hpp>
#include <lorq/workbench/image.hpp>
#include <lorq/workbench/router_calls.hpp>
#include <program_config.hpp>

#include "bridge_protocol.hpp"

// ---- every allocation counted, for the peak ------------------------------------------

namespace {
std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};

void* counted(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = g_in_use.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void released(void* p) {
  if (p == nullptr) return;
  g_in_use.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* p) noexcept { released(p); }
void operator delete[](void* p) noexcept { released(p); }
void operator delete(void* p, std::size_t /*size*/) noexcept { released(p); }
void operator delete[](void* p, std::size_t /*size*/) noexcept { released(p); }

namespace {

namespace lc = lorq::contract;
namespace ld = lorq::desktop;

class NoWindow final : public ld::DesktopShell {
 public:
  [[nodiscard]] bool has_window(std::string_view /*label*/) const override { return false; }
  bool hide_window(std::string_view /*label*/) override { return false; }
  bool emit_to(std::string_view /*label*/, std::string_view /*event*/, const lc::Json& /*payload*/) override {
    return false;
  }
  void exit(int /*code*/) override {}
};

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// A PNG file of exactly `size` bytes: its header, one IDAT chunk of noise, its end. The
// command checks the header and the size; the noise stands for compressed pixels. The first
// byte of the noise is 100, so each round can make the file its own (see vary_round).
std::string make_png(std::size_t size) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  put32(out, 13);
  out += "IHDR";
  put32(out, 2048);
  put32(out, 2048);
  out += std::string("\x08\x06\x00\x00\x00", 5);
  put32(out, 0);  // the CRC is not checked
  const std::size_t data = size - out.size() - 12 - 12;
  put32(out, static_cast<std::uint32_t>(data));
  out += "IDAT";
  std::mt19937 random(59);
  const std::size_t noise_at = out.size();
  out.resize(out.size() + data);
  for (std::size_t i = noise_at; i < out.size(); ++i) out[i] = static_cast<char>(random() & 0xff);
  out[noise_at] = static_cast<char>(100);
  put32(out, 0);
  put32(out, 0);
  out += "IEND";
  put32(out, 0);
  return out;
}

struct Message {
  std::string text;
  std::size_t varying = 0;  // offset of the three digits of the noise's first byte
};

// The page's message: JSON.stringify of {id, cmd, args} with the bytes as numbers.
Message make_message(const std::string& image) {
  Message out;
  out.text.reserve(image.size() * 4 + 100);
  out.text = R"({"id":1,"cmd":"workbench_import_bytes","args":{"request":{"bytes":[)";
  char digits[4];
  for (std::size_t i = 0; i < image.size(); ++i) {
    if (i > 0) out.text.push_back(',');
    if (i == 41) out.varying = out.text.size();  // 33 header bytes, then IDAT's length and type
    const int n = std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned char>(image[i]));
    out.text.append(digits, static_cast<std::size_t>(n));
  }
  out.text += "]}}}";
  return out;
}

// Makes round `round`'s file differ from the others' (100 to 199 in the noise's first byte), so
// every round stores a new asset as a paste of a new image does.
void vary_round(Message& message, int round) {
  const int value = 100 + round % 100;
  message.text[message.varying] = static_cast<char>('0' + value / 100);
  message.text[message.varying + 1] = static_cast<char>('0' + value / 10 % 10);
  message.text[message.varying + 2] = static_cast<char>('0' + value % 10);
}

struct Outcome {
  bool resolved = false;
  std::string answer;
};

// The window's own entry (app.cpp's bridge message handler): the page's text is read and then
// let go before the command runs, as the handler frees the page's string after the parse.
Outcome import_through_window_entry(lorq::shell::CommandDispatcher& page, std::string text, bool json_road) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  lorq::shell::Responder responder("workbench_import_bytes", [promise](bool resolved, lc::Json value) {
    promise->set_value(Outcome{resolved, lc::to_compact(value)});
  });
  if (json_road) {
    lc::JsonReadOptions options;
    options.refuse_duplicate_keys = false;
    options.max_depth = 64;
    auto node = lc::read_json_node(text, options);
    if (!node) return Outcome{false, node.error().describe()};
    lorq::shell::Invocation invocation{"workbench_import_bytes", lc::json_from_node(node->members.at(2).second),
                                       std::move(responder)};
    node = {};
    std::string().swap(text);
    lorq::shell::dispatch_invocation(&page, invocation);
  } else {
    auto message = lorq::shell::detail::parse_invoke_message(text);
    if (!message) return Outcome{false, message.error().message};
    std::string().swap(text);
    lorq::shell::Invocation invocation{message->cmd, lc::Json::object(), std::move(responder),
                                       std::move(message->args)};
    lorq::shell::dispatch_invocation(&page, invocation);
  }
  return future.get();
}

struct Measured {
  double median_ms = 0;
  double peak_extra_mb = 0;  // the largest of the rounds
};

// `prepare(r)` runs before the round is timed and before its baseline is taken: what it
// makes (the page's message) is not counted.
template <class Prepare, class Fn>
Measured measure(int rounds, Prepare&& prepare, Fn&& fn) {
  std::vector<double> times;
  Measured out;
  for (int r = 0; r < rounds; ++r) {
    prepare(r);
    const std::size_t before = g_in_use.load();
    g_peak.store(before);
    const auto start = std::chrono::steady_clock::now();
    fn(r);
    const auto stop = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    out.peak_extra_mb = std::max(out.peak_extra_mb, static_cast<double>(g_peak.load() - before) / (1024.0 * 1024.0));
  }
  std::sort(times.begin(), times.end());
  out.median_ms = times[times.size() / 2];
  return out;
}

// The relay's answer as the workbench reads it, to the checked image the store is handed.
bool read_answer(lorq::workbench::RouterResponse response) {
  auto bytes = lorq::workbench::read_image_answer(std::move(response));
  if (!bytes) return false;
  auto checked = lorq::workbench::validate_workbench_image(std::move(*bytes));
  return checked.has_value() && checked->width == 2048;
}

void measure_answers(int rounds, bool& failed) {
  std::printf("\n%-7s %-6s %9s %12s %12s %7s %14s %9s\n", "picture", "answer", "size", "ours (ms)", "nlohmann", "ratio",
              "peak extra MB", "x image");
  for (const std::size_t mib : {1, 5, 20}) {
    const std::size_t size = mib * 1024 * 1024;
    const std::string image = make_png(size);
    const auto* data = reinterpret_cast<const std::uint8_t*>(image.data());
    const std::string json =
        R"({"created":1,"data":[{"b64_json":")" + lc::base64_encode({data, image.size()}) + R"("}]})";
    const double image_mb = static_cast<double>(size) / (1024.0 * 1024.0);
    for (const bool binary : {false, true}) {
      lorq::workbench::RouterResponse response;
      const Measured ours = measure(
          rounds,
          [&](int /*r*/) {
            response.status = 200;
            response.content_type = binary ? "image/png" : "application/json";
            response.body = binary ? image : json;
          },
          [&](int /*r*/) {
            if (!read_answer(std::move(response))) {
              std::fprintf(stderr, "the %s answer was not read\n", binary ? "binary" : "JSON");
              failed = true;
            }
          });
      std::printf("%3zu MiB %-6s %6.1f MB %12.1f", mib, binary ? "binary" : "JSON",
                  static_cast<double>(binary ? image.size() : json.size()) / 1e6, ours.median_ms);
      if (binary) {
        std::printf(" %12s %7s", "-", "-");
      } else {
        std::size_t sink = 0;
        const Measured theirs = measure(
            rounds, [](int /*r*/) {},
            [&](int /*r*/) {
              nlohmann::json value = nlohmann::json::parse(json);
              sink += value.size();
            });
        std::printf(" %12.1f %7.2f", theirs.median_ms, ours.median_ms / theirs.median_ms);
        if (sink == 0) failed = true;
      }
      std::printf(" %14.1f %9.2f\n", ours.peak_extra_mb, ours.peak_extra_mb / image_mb);
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  bool json_road = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--json-road") {
      json_road = true;
    } else {
      rounds = std::max(1, static_cast<int>(std::strtol(argv[i], nullptr, 10)));
    }
  }

  // A scratch home: the program's folders come from these variables.
  char scratch[] = "/tmp/bridge-import-bench-XXXXXX";
  if (::mkdtemp(scratch) == nullptr) return 1;
  const std::filesystem::path home(scratch);
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    const auto dir = home / name;
    std::filesystem::create_directories(dir);
    ::setenv(name, (std::string(name) == "HOME" ? home : dir).c_str(), 1);
  }
  int code = 0;
  {
    ld::SetupConfig config = ld::program_setup_config();
    config.start_identity_task = false;
    config.run_startup_orchestration = false;
    config.runtime_threads = 2;
    NoWindow shell;
    ld::DesktopContext context(std::move(config));
    if (auto setup = ld::setup_app(shell, context); !setup) {
      std::fprintf(stderr, "setup failed: %s\n", setup.error().c_str());
      return 1;
    }
    auto page = lorq::host::make_page_dispatcher(lorq::host::load_generated_context(),
                                                 std::make_shared<ld::CommandDispatcher>(shell, context));

    std::printf("%-7s %9s %12s %12s %7s %14s %9s", "image", "message", "ours (ms)", "nlohmann", "ratio",
                "peak extra MB", "x image");
    if (json_road) std::printf(" %14s %14s", "json road (ms)", "its peak MB");
    std::printf("\n");
    for (const std::size_t mib : {1, 5, 20}) {
      const std::size_t size = mib * 1024 * 1024;
      Message message = make_message(make_png(size));
      bool failed = false;
      std::string sent;
      const Measured ours = measure(
          rounds,
          [&](int r) {
            vary_round(message, r);
            sent = message.text;
          },
          [&](int /*r*/) {
            const Outcome outcome = import_through_window_entry(*page, std::move(sent), false);
            if (!outcome.resolved) {
              std::fprintf(stderr, "import failed: %s\n", outcome.answer.substr(0, 300).c_str());
              failed = true;
            }
          });
      std::size_t sink = 0;
      const Measured theirs = measure(
          rounds, [](int /*r*/) {},
          [&](int /*r*/) {
            nlohmann::json value = nlohmann::json::parse(message.text);
            sink += value.size();
          });
      const double image_mb = static_cast<double>(size) / (1024.0 * 1024.0);
      std::printf("%3zu MiB %7.1f MB %12.1f %12.1f %7.2f %14.1f %9.2f", mib,
                  static_cast<double>(message.text.size()) / 1e6, ours.median_ms, theirs.median_ms,
                  ours.median_ms / theirs.median_ms, ours.peak_extra_mb, ours.peak_extra_mb / image_mb);
      if (json_road) {
        const Measured old = measure(
            std::min(rounds, 3),
            [&](int r) {
              vary_round(message, 50 + r);
              sent = message.text;
            },
            [&](int /*r*/) {
              if (!import_through_window_entry(*page, std::move(sent), true).resolved) failed = true;
            });
        std::printf(" %14.1f %14.1f", old.median_ms, old.peak_extra_mb);
      }
      std::printf("%s\n", sink == 0 ? " (nlohmann read nothing)" : "");
      std::fflush(stdout);
      if (failed) code = 1;
    }
    context.shutdown();
  }
  bool answers_failed = false;
  measure_answers(rounds, answers_failed);
  if (answers_failed) code = 1;
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return code;
}
