/*
 * Adapts the shell's updater to the desktop's updater interface by forwarding the configuration
 * test, the check and the download, and translating releases and errors between the two sets of
 * types. A release returned by the check can be passed on to the download, so both conversions
 * must carry the same fields. The bridge holds no state beyond a pointer to the updater.
 */
#pragma once
// The shell's updater as the desktop sees it. Header-only: the desktop and the shell do not
// know each other, and the program and the tests that join them both use it.

#include <lorq/desktop/desktop_shell.hpp>
#include <lorq/shell/plugins.hpp>

namespace lorq::desktop {

class UpdaterBridge final : public UpdaterFacility {
 public:
  // `updater` must outlive the bridge.
  explicit UpdaterBridge(shell::Updater& updater) : updater_(&updater) {}

  std::expected<void, std::string> configured() override {
    auto ok = updater_->configured();
    if (!ok) return std::unexpected(std::move(ok.error().message));
    return {};
  }

  std::expected<std::optional<OfferedRelease>, UpdaterFailure> check(std::chrono::seconds timeout,
                                                                     const ReleaseFilter& filter) override {
    // The updater calls back with its own release type, so a candidate is converted before the
    // desktop's filter judges it.
    auto found = updater_->check(timeout, [&filter](std::string_view running, const shell::UpdateRelease& release) {
      return filter(running, to_offered(release));
    });
    if (!found) return std::unexpected(failure(found.error()));
    // The outer result tells failure and the inner one absence, so finding nothing is a success
    // without a release.
    if (!*found) return std::nullopt;
    return std::optional<OfferedRelease>(to_offered(**found));
  }

  std::expected<std::vector<std::uint8_t>, UpdaterFailure> download(const OfferedRelease& release,
                                                                    std::chrono::seconds timeout,
                                                                    const PieceProgress& progress) override {
    // Filled by position, so the order here must match the order in which the fields are declared.
    shell::UpdateRelease wanted{release.version, release.notes, release.pub_date, release.url, release.signature};
    auto package = updater_->download(wanted, timeout, progress);
    if (!package) return std::unexpected(failure(package.error()));
    return std::move(*package);
  }

 private:
  static OfferedRelease to_offered(const shell::UpdateRelease& release) {
    return OfferedRelease{release.version, release.notes, release.pub_date, release.url, release.signature};
  }
  // A missing configuration is reported as a failed check. Leaving out a default case lets the
  // compiler point out a new kind that is not handled.
  static UpdaterFailure failure(const shell::UpdaterError& error) {
    switch (error.kind) {
      case shell::UpdaterErrorKind::kSignature:
        return UpdaterFailure::kSignature;
      case shell::UpdaterErrorKind::kDownload:
        return UpdaterFailure::kDownload;
      case shell::UpdaterErrorKind::kNotConfigured:
      case shell::UpdaterErrorKind::kCheck:
        break;
    }
    return UpdaterFailure::kCheck;
  }

  shell::Updater* updater_;
};

}  // namespace lorq::desktop
