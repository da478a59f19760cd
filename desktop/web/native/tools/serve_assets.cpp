// Serves the embedded web interface on a loopback port for the browser tests, exactly as the
// app scheme answers it (content types, the document policy), and lets a test's fake bridge ask
// the page-capability gate about a call.
//
//   lorq_webassets_serve
//
// Binds 127.0.0.1 on a port the system chooses and prints "listening on http://127.0.0.1:PORT"
// on its own line. Stops when its standard input closes, so it never outlives the test.
//
//   GET  <path>                   the asset lookup of the app's origin
//   POST /__bridge/authorize      {"name": "event:listen", "window": "main"} -> {"route": "..."} or {"error": "..."}

#include <iostream>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <lorq/contract/json.hpp>
#include <lorq/webassets/embedded_assets.hpp>
#include <lorq/webassets/page_capability.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace wa = lorq::webassets;

namespace {

using Response = http::response<http::string_body>;

Response json_response(const http::request<http::string_body>& request, const lorq::contract::Json& body) {
  Response response{http::status::ok, request.version()};
  response.set(http::field::content_type, "application/json");
  response.body() = lorq::contract::to_compact(body);
  return response;
}

Response authorize(const http::request<http::string_body>& request, const wa::PagePermissions& permissions) {
  using lorq::contract::Json;
  auto body = lorq::contract::read_json(request.body());
  if (!body || !body->is_object() || !body->contains("name") || !(*body)["name"].is_string()) {
    Response response{http::status::bad_request, request.version()};
    response.body() = "bad request";
    return response;
  }
  const std::string name = (*body)["name"].get<std::string>();
  std::string window = "main";
  if (body->contains("window") && (*body)["window"].is_string()) window = (*body)["window"].get<std::string>();

  auto route = wa::authorize_page_call(permissions, name, window, wa::PageOrigin::kLocal);
  if (!route) return json_response(request, Json{{"error", route.error()}});
  const char* text = *route == wa::PageRoute::kCommand       ? "command"
                     : *route == wa::PageRoute::kEventListen ? "listen"
                                                             : "unlisten";
  return json_response(request, Json{{"route", text}});
}

Response serve(const http::request<http::string_body>& request, const wa::PagePermissions& permissions) {
  std::string target(request.target());
  if (request.method() == http::verb::post && target == "/__bridge/authorize") return authorize(request, permissions);
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    Response response{http::status::method_not_allowed, request.version()};
    return response;
  }
  // The app scheme hands the lookup the path alone.
  target = target.substr(0, target.find_first_of("?#"));
  auto asset = wa::find_asset(target);
  if (!asset) {
    Response response{http::status::not_found, request.version()};
    response.set(http::field::content_type, "text/plain");
    response.body() = asset.error().message;
    return response;
  }
  Response response{http::status::ok, request.version()};
  response.set(http::field::content_type, asset->content_type);
  response.set(http::field::cache_control, "no-store");
  if (asset->content_security_policy) response.set("Content-Security-Policy", *asset->content_security_policy);
  response.body() = std::move(asset->body);
  return response;
}

asio::awaitable<void> session(tcp::socket socket, const wa::PagePermissions& permissions) {
  beast::flat_buffer buffer;
  auto token = asio::as_tuple(asio::use_awaitable);
  while (true) {
    http::request<http::string_body> request;
    auto [read_error, read_bytes] = co_await http::async_read(socket, buffer, request, token);
    (void)read_bytes;
    if (read_error) break;  // end_of_stream and friends: the browser closed the connection
    Response response = serve(request, permissions);
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    if (request.method() == http::verb::head) response.body().clear();
    auto [write_error, written] = co_await http::async_write(socket, response, token);
    (void)written;
    if (write_error || !response.keep_alive()) break;
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const wa::PagePermissions& permissions) {
  auto token = asio::as_tuple(asio::use_awaitable);
  while (true) {
    auto [error, socket] = co_await acceptor.async_accept(token);
    if (error) co_return;
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket), permissions), asio::detached);
  }
}

}  // namespace

int main() {
  const wa::PagePermissions permissions = wa::build_page_permissions();
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::cout << "listening on http://127.0.0.1:" << acceptor.local_endpoint().port() << std::endl;

  asio::co_spawn(io, accept_loop(acceptor, permissions), asio::detached);

  // The test holds our standard input; when it goes away, so do we.
  std::thread watcher([&io] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    asio::post(io, [&io] { io.stop(); });
  });
  io.run();
  watcher.join();
  return 0;
}
