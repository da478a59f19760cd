// A pasted image through the window's own entry: the body of the page's ipc request as the
// bridge's page script writes it (a header line with the call's nonce and the bytes' length,
// the call's JSON text with a mark in place of the bytes, then the image's bytes), read by the
// bridge's body parse, handed to the page's dispatcher (the page's grant, then the desktop's
// real dispatcher) and run by the command, which checks the image and stores it in a scratch
// home. Beside it, in the same run: nlohmann-json's parse of the message the page once sent
// for the same call (the bytes as a JSON array of numbers), and the bare store of the same
// bytes (a new file written and flushed, then its folder).
//
// Prints for 1, 5 and 20 MiB PNG files the median of each, the ratios (ours / nlohmann, ours /
// flushed write), the peak memory the import takes above what was in use before it (the body
// is made before and not counted; the entry lets it go after the parse, as the window's
// handler does), also as a multiple of the image's size; then each step of the import alone:
// the body's parse, the image's check (with its copy), the asset's hash, and the file's
// write with its fsync, rename and the folder's fsync.
//
//   build/<dir>/bench/bridge_import_bench [rounds]
//
// Then the way back, a made picture of the same sizes: the relay's answer to the image request
// (JSON with the picture in "b64_json", and the bytes themselves, which the workbench asks for)
// read and checked up to the image the store keeps, beside nlohmann-json's parse of the JSON
// answer; with the peak memory above the answer's own size. (The page gets the picture from the
// image-asset scheme, the file's bytes as they are; no bridge message carries it.)
#include <fcntl.h>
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
#include <lorq/platform/private_file.hpp>
#include <lorq/shell/dispatcher.hpp>
#include <lorq/workbench/image.hpp>
#include <lorq/workbench/router_calls.hpp>
#include <lorq/workbench/store.hpp>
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

// The page's body of the call (bridge_page.js): a header line with the call's nonce and the
// piece's length, the call's JSON text with a mark in place of the bytes, then the bytes.
struct Message {
  std::string body;
  std::size_t varying = 0;  // offset of the noise's first byte
};

constexpr std::string_view kNonce = "5eed-1-2-3";

Message make_message(const std::string& image) {
  Message out;
  out.body = std::string(kNonce) + " " + std::to_string(image.size()) + "\n";
  out.body += R"({"id":1,"cmd":"workbench_import_bytes","args":{"request":{"bytes":"lorq-bytes:)";
  out.body += std::string(kNonce) + R"(:0"}}})";
  out.varying = out.body.size() + 41;  // 33 header bytes, then IDAT's length and type
  out.body += image;
  return out;
}

// The page's former message, for nlohmann's parse beside ours: JSON.stringify of {id, cmd,
// args} with the bytes as numbers.
std::string number_array_text(const std::string& image) {
  std::string text;
  text.reserve(image.size() * 4 + 100);
  text = R"({"id":1,"cmd":"workbench_import_bytes","args":{"request":{"bytes":[)";
  char digits[4];
  for (std::size_t i = 0; i < image.size(); ++i) {
    if (i > 0) text.push_back(',');
    const int n = std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned char>(image[i]));
    text.append(digits, static_cast<std::size_t>(n));
  }
  text += "]}}}";
  return text;
}

// Makes round `round`'s file differ from the others', so every round stores a new asset as a
// paste of a new image does.
void vary_round(Message& message, int round) { message.body[message.varying] = static_cast<char>(100 + round % 100); }

struct Outcome {
  bool resolved = false;
  std::string answer;
};

// The window's own entry (app.cpp's ipc request handler): the body is read and then let go
// before the command runs, as the handler drops it after the parse.
Outcome import_through_window_entry(lorq::shell::CommandDispatcher& page, std::string body) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  lorq::shell::Responder responder("workbench_import_bytes", [promise](bool resolved, lc::Json value) {
    promise->set_value(Outcome{resolved, lc::to_compact(value)});
  });
  auto message = lorq::shell::detail::parse_ipc_message(body);
  if (!message) return Outcome{false, message.error().message};
  std::string().swap(body);
  lorq::shell::Invocation invocation{message->cmd, lc::Json::object(), std::move(responder), std::move(message->args)};
  lorq::shell::dispatch_invocation(&page, invocation);
  return future.get();
}

// The bare store of the same bytes: a new file written whole and flushed, then its folder.
bool flushed_write(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t at = 0; ok && at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    ok = n > 0;
    if (ok) at += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ok = ok && ::fsync(dir) == 0;
    ::close(dir);
  }
  return ok;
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
  if (argc > 1) rounds = std::max(1, static_cast<int>(std::strtol(argv[1], nullptr, 10)));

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

    const std::filesystem::path bare = home / "bare";
    std::filesystem::create_directories(bare);
    std::printf("%-7s %9s %10s %10s %7s %12s %7s %14s %9s\n", "image", "body", "ours (ms)", "nlohmann", "ratio",
                "flushed (ms)", "ratio", "peak extra MB", "x image");
    struct Phases {
      double parse = 0, check = 0, hash = 0, store = 0;
    };
    std::vector<std::pair<std::size_t, Phases>> phases;
    for (const std::size_t mib : {1, 5, 20}) {
      const std::size_t size = mib * 1024 * 1024;
      const std::string image = make_png(size);
      Message message = make_message(image);
      bool failed = false;
      std::string sent;
      const Measured ours = measure(
          rounds,
          [&](int r) {
            vary_round(message, r);
            sent = message.body;
          },
          [&](int /*r*/) {
            const Outcome outcome = import_through_window_entry(*page, std::move(sent));
            if (!outcome.resolved) {
              std::fprintf(stderr, "import failed: %s\n", outcome.answer.substr(0, 300).c_str());
              failed = true;
            }
          });
      std::size_t sink = 0;
      {
        const std::string text = number_array_text(image);
        const Measured theirs = measure(
            rounds, [](int /*r*/) {},
            [&](int /*r*/) {
              nlohmann::json value = nlohmann::json::parse(text);
              sink += value.size();
            });
        const Measured write = measure(
            rounds, [](int /*r*/) {},
            [&](int r) {
              if (!flushed_write(bare / (std::to_string(mib) + "-" + std::to_string(r)), image)) failed = true;
            });
        const double image_mb = static_cast<double>(size) / (1024.0 * 1024.0);
        std::printf("%3zu MiB %6.1f MB %10.1f %10.1f %7.2f %12.1f %7.2f %14.1f %9.2f%s\n", mib,
                    static_cast<double>(message.body.size()) / 1e6, ours.median_ms, theirs.median_ms,
                    ours.median_ms / theirs.median_ms, write.median_ms, ours.median_ms / write.median_ms,
                    ours.peak_extra_mb, ours.peak_extra_mb / image_mb, sink == 0 ? " (nlohmann read nothing)" : "");
      }
      // Where the import's time goes, each step alone on the same body.
      Phases p;
      p.parse = measure(
                    rounds, [](int) {},
                    [&](int) {
                      if (!lorq::shell::detail::parse_ipc_message(message.body)) failed = true;
                    })
                    .median_ms;
      p.check = measure(
                    rounds, [](int) {},
                    [&](int) {
                      if (!lorq::workbench::validate_workbench_image(std::string_view(image))) failed = true;
                    })
                    .median_ms;
      p.hash = measure(
                   rounds, [](int) {}, [&](int) { sink += lorq::workbench::workbench_asset_id(image).size(); })
                   .median_ms;
      p.store = measure(
                    rounds, [](int) {},
                    [&](int r) {
                      lorq::platform::WriteOptions options;
                      options.temp_prefix = ".bench-";
                      if (!lorq::platform::write_private_file(
                              bare / ("store-" + std::to_string(mib) + "-" + std::to_string(r)), image, options)) {
                        failed = true;
                      }
                    })
                    .median_ms;
      phases.emplace_back(mib, p);
      std::fflush(stdout);
      if (failed) code = 1;
    }
    std::printf("\n%-7s %10s %10s %10s %22s\n", "steps", "parse", "check", "hash", "write, fsync, rename");
    for (const auto& [mib, p] : phases) {
      std::printf("%3zu MiB %10.1f %10.1f %10.1f %22.1f\n", mib, p.parse, p.check, p.hash, p.store);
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
