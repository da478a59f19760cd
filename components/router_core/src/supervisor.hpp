#pragma once
// The router thread's one long-running task: it carries out Start, Stop and Shutdown,
// owns the listener and the connection tasks, and writes every state change into the
// status cell.

#include <memory>

#include <lorq/contract/time.hpp>
#include <lorq/router/config.hpp>
#include <lorq/router/core.hpp>

#include "asio_types.hpp"
#include "command_channel.hpp"
#include "service_context.hpp"
#include "upstream.hpp"

namespace lorq::router {

// What the router thread takes from outside besides its configuration; tests replace them.
struct RouterRuntimeHooks {
  UpstreamLinkFactory upstream_factory = relay_upstream_factory();
  // Wall time for "started_at".
  const contract::Clock* clock = &contract::system_clock();
};

// Runs until Shutdown is carried out or every sender of `commands` is gone.
asio::awaitable<void> run_router_supervisor(RouterCoreConfig config, std::shared_ptr<RouterCommandChannel> commands,
                                            std::shared_ptr<RouterCoreStatus> status, RouterRuntimeHooks hooks);

// Builds the per-listener context. `local_addr_text` and `port` are those of the bound
// listener.
std::expected<RouterServiceContext, RouterCoreError> build_service_context(
    const EffectiveSettings& settings, std::shared_ptr<UpstreamLink> upstream, const RouterCoreConfig& config,
    const RouterRuntimeHooks& hooks, asio::any_io_executor executor, const std::string& local_addr_text,
    std::uint16_t port);

// spawn_router_thread with hooks of the caller's choice.
RouterCoreHandle spawn_router_thread_with(RouterCoreConfig config, RouterRuntimeHooks hooks);

// "127.0.0.1:19099", "[::1]:19099".
std::string endpoint_text(const tcp::endpoint& endpoint);

}  // namespace lorq::router
