// `lorq-dev router` in a program of its own: the same source, options and start, without
// the desktop libraries lorq-dev links, so the benchmark builds in a fraction of the time.

#include <span>

namespace lorq_dev {
int run_router(std::span<char*> args);
}  // namespace lorq_dev

int main(int argc, char** argv) { return lorq_dev::run_router(std::span<char*>(argv + 1, argv + argc)); }
