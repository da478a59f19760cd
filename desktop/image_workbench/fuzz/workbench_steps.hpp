#pragma once
// What the workbench's fuzz targets do with one input, shared with the replay of their seed
// corpora in workbench_tests. Each answers whether its reader took the bytes; a reader that
// takes what it then cannot give back the same is a fault, and aborts.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <lorq/workbench/image.hpp>
#include <lorq/workbench/orchestrate.hpp>
#include <lorq/workbench/records.hpp>
#include <lorq/workbench/router_calls.hpp>
#include <lorq/workbench/service.hpp>

namespace lorq::workbench::fuzz {

// Pasted, dropped and picked images, and the relay's image answer (raw or JSON with base64).
inline bool image_steps(std::string_view bytes) {
  const bool valid = validate_workbench_image(bytes).has_value();
  auto answer = read_image_answer(RouterResponse{200, "application/json", false, std::string(bytes)});
  if (answer) (void)validate_workbench_image(*answer);
  return valid;
}

// index.json: what reads is written and read back to the same snapshot.
inline bool index_steps(std::string_view bytes) {
  auto read = decode_index(bytes);
  if (!read) return false;
  auto again = decode_index(encode_index(read->snapshot));
  if (!again || again->snapshot != read->snapshot) std::abort();
  return true;
}

// The relay's streamed chat answer, bytes as they come on the connection (head, then the
// server-sent events, chunked or not), then the image directive read from the answer text.
inline bool chat_stream_steps(std::string_view bytes) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  // The far end answers from its own thread, so a long answer cannot block the request.
  std::thread far([fd = fds[1], bytes] {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char drain[4096];
    while (::recv(fd, drain, sizeof drain, 0) > 0) {
    }
    ::close(fd);
  });
  WorkbenchResult<std::string> answer = std::unexpected(WorkbenchErrorKind::kChatFailed);
  {
    RouterConnection connection(fds[0], "127.0.0.1:19099", nullptr);
    ChatStreamContext context{"1024x1024", nullptr, "op_1", "c_1", "m_1"};
    answer = stream_chat_completion(connection, "/v1/chat/completions", "Bearer k", "{}",
                                    std::chrono::steady_clock::now() + std::chrono::seconds(5), context);
  }
  far.join();
  if (answer) (void)parse_image_directive(*answer, "1024x1024");
  return answer.has_value();
}

// The relay's chat and image model catalogs.
inline bool catalog_steps(std::string_view bytes) { return read_model_list(bytes).has_value(); }

}  // namespace lorq::workbench::fuzz
