/*
 * Adapts a manager connection to the ManagerLink interface: request lines go out through its
 * transport, each async_receive call asks its response channel for one output, and close shuts
 * both down.
 */
#include <lorq/desktop/manager_link.hpp>

#include <utility>

namespace lorq::desktop {

namespace {

class InProcessLink final : public ManagerLink {
 public:
  explicit InProcessLink(manager::ManagerConnection connection) : connection_(std::move(connection)) {}
  ~InProcessLink() override { InProcessLink::close(); }

  std::expected<void, contract::CommandError> send_line(std::string_view line) override {
    return manager::send_manager_request_line(connection_.transport, line);
  }

  void async_receive(std::function<void(std::optional<std::string>)> handler) override {
    connection_.responses.async_receive([handler = std::move(handler)](std::optional<manager::ManagerOutput> output) {
      if (output) {
        handler(std::move(output->response_line));
      } else {
        // An empty optional tells the handler that no further output came, which the worker treats
        // as end of stream.
        handler(std::nullopt);
      }
    });
  }

  void close() override {
    // LinkState::shut closes the link and then destroys it, so the destructor calls this again;
    // the flag keeps the moved-from transport from being closed twice.
    if (closed_) return;
    closed_ = true;
    connection_.responses.cancel_async_receive();
    manager::close_manager_transport(std::move(connection_.transport));
    connection_.responses.close();
  }

 private:
  manager::ManagerConnection connection_;
  bool closed_ = false;
};

}  // namespace

// The returned closure keeps the launcher, because the worker calls it a second time when it
// restarts the manager.
ManagerLinkLauncher in_process_manager_launcher(manager::ManagerLauncher launcher) {
  return [launcher = std::move(launcher)]() -> std::expected<std::unique_ptr<ManagerLink>, contract::CommandError> {
    auto connection = launcher();
    if (!connection) return std::unexpected(std::move(connection.error()));
    return std::make_unique<InProcessLink>(std::move(*connection));
  };
}

}  // namespace lorq::desktop
