#pragma once
// The desktop's view of one launched manager session: a line sink and a response stream.
//
// The manager client speaks only to this interface, so the in-process manager
// (lorq::manager transport) and the fakes of the tests are interchangeable. A link belongs
// to the client's worker alone; the receive handler may run on any thread.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <lorq/contract/command_error.hpp>
#include <lorq/manager/transport.hpp>

namespace lorq::desktop {

class ManagerLink {
 public:
  virtual ~ManagerLink() = default;

  // Hands one request line (line feed included) to the manager. Never waits. Fails with
  // MANAGER_FAILED (recoverable) when the manager no longer receives.
  virtual std::expected<void, contract::CommandError> send_line(std::string_view line) = 0;

  // Asks for the next response line. `handler` runs exactly once, with the line or with
  // nothing when the stream has ended, unless the link is closed first. One request at a
  // time.
  virtual void async_receive(std::function<void(std::optional<std::string>)> handler) = 0;

  // Stops the session: the manager ends after the request it is serving, queued response
  // lines are discarded and a pending receive is withdrawn.
  virtual void close() = 0;
};

// Starts one manager session per call.
using ManagerLinkLauncher = std::function<std::expected<std::unique_ptr<ManagerLink>, contract::CommandError>()>;

// The launcher of the in-process manager, over its transport and response stream.
ManagerLinkLauncher in_process_manager_launcher(manager::ManagerLauncher launcher);

}  // namespace lorq::desktop
