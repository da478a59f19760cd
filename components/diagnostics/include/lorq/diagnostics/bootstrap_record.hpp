#pragma once
// Bootstrap records: single JSON lines in the manager's diagnostic output that report a
// failure while the manager was starting, and the reading of that output into the shared
// failure store.

#include <cstdint>
#include <string>
#include <string_view>

#include <lorq/contract/manager_diagnostics.hpp>
#include <lorq/contract/record.hpp>

namespace lorq::diagnostics {

inline constexpr std::string_view kBootstrapFailureKind = "manager_bootstrap_failure";

// One bootstrap line of the manager's diagnostic output.
struct BootstrapRecord {
  std::uint32_t schema_version = 0;
  std::string kind;
  std::string stage;
  std::string code;

  bool operator==(const BootstrapRecord&) const = default;
};

// One JSON value: an object with exactly the four keys, or an array of the four values in
// order; white space (a carriage return too) may surround it. Errors name
// "struct BootstrapRecord".
contract::Decoded<BootstrapRecord> parse_bootstrap_record(std::string_view line);

// Hands the chunk to the store's line splitting (ManagerDiagnostics::take_output_lines),
// then reads each completed line with the store unlocked. A line that reads as a record
// with schema_version 1, kind "manager_bootstrap_failure" and a known stage is recorded
// as by record_manager_diagnostic, each under its own lock; any other line is ignored.
// Answers whether at least one was recorded.
bool ingest_manager_output(contract::ManagerDiagnostics& store, std::string_view chunk);

}  // namespace lorq::diagnostics
