#pragma once
// Opening a web page in the user's default browser.
//
// The identity commands hand the opener only the verification address that the identity
// store has already checked; the opener still refuses anything but an absolute https URL
// without white space or control characters, so nothing it is given can become an option
// of the helper program.

#include <memory>
#include <string>
#include <string_view>

namespace lorq::desktop {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // True when the request to open `url` was handed to the system's handler; a false answer
  // is not an error for the caller. May be called from any thread.
  virtual bool open_url(const std::string& url) = 0;
};

// True for "https://" followed by at least one byte, and no byte below 0x21 or 0x7F.
bool is_openable_url(std::string_view url);

// Runs `xdg-open URL` through posix_spawnp (never a shell; the URL is one argument) and
// reaps the child on a detached thread. Succeeds when the helper could be started.
class SystemUrlOpener final : public UrlOpener {
 public:
  bool open_url(const std::string& url) override;
};

std::shared_ptr<UrlOpener> system_url_opener();

}  // namespace lorq::desktop
