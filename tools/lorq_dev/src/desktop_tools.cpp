// lorq-dev paths | log-read N | bundle DEST: the desktop's folders, its application log
// and the support bundle, for a reviewer at a terminal.
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include <lorq/contract/json.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/diagnostics/app_log.hpp>
#include <lorq/diagnostics/diagnostics.hpp>
#include <lorq/diagnostics/support_bundle.hpp>
#include <lorq/platform/desktop_paths.hpp>

#include "subcommands.hpp"

namespace lorq_dev {

namespace lc = lorq::contract;

namespace {

// Reports a failure here, as one compact JSON line on stderr, so a caller that gets nullopt only
// has to return 1 and stdout carries nothing but results.
std::optional<lorq::platform::DesktopPaths> paths_or_report() {
  auto paths = lorq::platform::resolve_desktop_paths();
  if (!paths) {
    std::fprintf(stderr, "%s\n", lc::to_compact(lc::command_error_json(paths.error())).c_str());
    return std::nullopt;
  }
  return *paths;
}

}  // namespace

int run_paths(std::span<char*> args) {
  if (!args.empty()) {
    return usage_error("paths");
  }
  auto paths = paths_or_report();
  if (!paths) return 1;
  lc::Json out = lc::Json::object();
  out["data_dir"] = paths->data_dir.string();
  out["log_dir"] = paths->log_dir.string();
  out["credential_path"] = paths->credential_path.string();
  std::printf("%s\n", lc::to_pretty(out).c_str());
  return 0;
}

int run_log_read(std::span<char*> args) {
  char* end = nullptr;
  unsigned long limit = args.size() == 1 ? std::strtoul(args[0], &end, 10) : 0;
  // The count is tested first because `end` stays null unless strtoul ran. An empty argument
  // leaves `end` at its start, and "12x" leaves it at the "x"; both are usage errors, while "12"
  // gives a limit of 12.
  if (args.size() != 1 || end == args[0] || *end != '\0') {
    return usage_error("log-read");
  }
  auto paths = paths_or_report();
  if (!paths) return 1;
  // read_app_log takes only the limit, so the log folder has to be set here before the read.
  lorq::diagnostics::init_app_log(paths->log_dir);
  for (const auto& record : lorq::diagnostics::read_app_log(limit)) {
    std::printf("%s\n", lc::to_compact(lorq::diagnostics::app_log_record_json(record)).c_str());
  }
  lorq::diagnostics::shutdown_app_log();
  return 0;
}

int run_bundle(std::span<char*> args) {
  if (args.size() != 1) {
    return usage_error("bundle");
  }
  auto paths = paths_or_report();
  if (!paths) return 1;
  auto snapshot = lorq::diagnostics::read_diagnostic_snapshot(paths->data_dir / "last-diagnostics.json");
  // Without a readable snapshot the bundle is still written, around a "not_started" one stamped
  // with the current UTC time.
  if (!snapshot) {
    snapshot = lorq::diagnostics::make_diagnostic_snapshot("not_started");
    snapshot->captured_at = lc::format_rfc3339(lc::now_utc());
  }
  std::string destination = args[0];
  // The callback ignores its string argument and answers DEST as typed, so no dialog is needed;
  // the path printed below is the one the writer returns.
  auto written = lorq::diagnostics::write_support_bundle(
      *snapshot, paths->log_dir, [&](const std::string&) { return std::filesystem::path(destination); });
  if (!written) {
    std::fprintf(stderr, "%s\n", lc::to_compact(lc::command_error_json(written.error())).c_str());
    return 1;
  }
  std::printf("%s\n", written->string().c_str());
  return 0;
}

}  // namespace lorq_dev
