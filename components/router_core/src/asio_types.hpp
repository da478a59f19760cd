#pragma once
// Short names for the runtime the router thread runs on. Internal: public headers never
// include Asio or Beast.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace lorq::router {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// Every co_await yields its error as a value instead of throwing.
inline constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

// The answer the router writes for one request.
using RouterAnswer = http::response<http::string_body>;

}  // namespace lorq::router
