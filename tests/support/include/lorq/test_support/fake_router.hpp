#pragma once
// A fake local router on 127.0.0.1 (port chosen by the system), plain HTTP/1.1, for the
// image workbench's channel: scripted answers per method and path, written as raw bytes in
// pieces with pauses between them (chunked or not, kept open or closed), and a log of the
// raw bytes of every request.
//
// It answers GET /version (with this process's pid), GET /health, GET /v1/models and GET
// /v1/models/image by default; a script for a method and path replaces the default. Each
// connection is served on its own thread; `stop` (or the destructor) closes them all and
// joins the threads, waking every pause, so a test always ends by itself. All members are
// safe from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lorq::testsupport {

struct RawPiece {
  std::string bytes;
  // Waits this long before writing the piece.
  std::chrono::milliseconds pause{0};
};

struct RawAnswer {
  std::vector<RawPiece> pieces;
  // Closes the connection after the last piece.
  bool close_after = false;
  // Stays silent (until the router stops) after the last piece.
  bool hang_after = false;
};

// "HTTP/1.1 {status} X", Content-Type and Content-Length, then the body.
RawAnswer http_answer(int status, std::string_view content_type, std::string_view body,
                      std::string_view extra_headers = "");
// A chunked answer: the head, then each chunk as its own piece with `pause` before it,
// then the zero chunk.
RawAnswer chunked_answer(int status, std::string_view content_type, const std::vector<std::string>& chunks,
                         std::chrono::milliseconds pause = {});
// "data: {json}\n\n" of a chat piece whose content is `text`.
std::string chat_event(std::string_view text);

struct FakeRouterIdentity {
  std::int32_t pid = 0;  // this process when 0
  std::string deployment_id = "vornelith-production";
  std::string management_protocol_version = "4";
};

class FakeRouter {
 public:
  explicit FakeRouter(FakeRouterIdentity identity = {});
  FakeRouter(const FakeRouter&) = delete;
  FakeRouter& operator=(const FakeRouter&) = delete;
  ~FakeRouter();

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] std::string listen_addr() const;

  // Answers of `method` `path` (the request target up to any "?"), in order; the last one
  // is repeated.
  void script(std::string_view method, std::string_view path, std::vector<RawAnswer> answers);
  void set_models(std::vector<std::string> chat, std::vector<std::string> image);

  // The raw bytes of every request so far (head and body), in arrival order.
  [[nodiscard]] std::vector<std::string> requests() const;
  // The requests whose target starts with `path`.
  [[nodiscard]] std::vector<std::string> requests_to(std::string_view path) const;

  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace lorq::testsupport
