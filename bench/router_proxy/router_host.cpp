// `lorq-dev router` in a program of its own: the same source, options and start, without
// the desktop libraries lorq-dev links, so the benchmark builds in a fraction of the time.

#include <cstdio>
#include <span>
#include <string_view>

namespace lorq_dev {
int run_router(std::span<char*> args);

// lorq-dev takes its usage lines from its table of subcommands, which this program lacks.
int usage_error(std::string_view /*name*/) {
  std::fputs(
      "usage: router_proxy_router --listen ADDR [--relay URL --anchor FILE --data-dir DIR] "
      "[--max-concurrent N --request-timeout D]\n",
      stderr);
  return 2;
}
}  // namespace lorq_dev

int main(int argc, char** argv) { return lorq_dev::run_router(std::span<char*>(argv + 1, argv + argc)); }
