/*
 * Picks bootstrap failure records out of the manager's output: each line is decoded as JSON, and
 * lines that fail to decode or to pass acted_upon are skipped in silence, so ordinary text may be
 * mixed in.
 */
#include <lorq/diagnostics/bootstrap_record.hpp>

#include <tuple>

template <>
struct lorq::contract::Record<lorq::diagnostics::BootstrapRecord> {
  using R = lorq::diagnostics::BootstrapRecord;
  static constexpr std::string_view kName = "BootstrapRecord";
  static constexpr auto kFields = std::make_tuple(field("schema_version", &R::schema_version), field("kind", &R::kind),
                                                  field("stage", &R::stage), field("code", &R::code));
};

namespace lorq::diagnostics {
namespace {

bool acted_upon(const BootstrapRecord& record) {
  return record.schema_version == 1 && record.kind == kBootstrapFailureKind &&
         contract::is_known_manager_stage(record.stage);
}

}  // namespace

contract::Decoded<BootstrapRecord> parse_bootstrap_record(std::string_view line) {
  return contract::decode_json_text<BootstrapRecord>(line);
}

// True when at least one line of the chunk was recorded: of three lines, one that passes is
// enough.
bool ingest_manager_output(contract::ManagerDiagnostics& store, std::string_view chunk) {
  bool recorded = false;
  for (const std::string& line : store.take_output_lines(chunk)) {
    auto record = parse_bootstrap_record(line);
    if (!record || !acted_upon(*record)) continue;
    contract::record_manager_diagnostic(store, record->stage, record->code);
    recorded = true;
  }
  return recorded;
}

}  // namespace lorq::diagnostics
