#pragma once
// The names of the files in the Agent transaction state folder `agent-transactions/`, and
// the scope a journal entry's target has. Kept apart from the journal and the transaction
// so that the layers that only name these files (trust, the file plan) need neither.

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include <lorq/contract/record.hpp>

namespace lorq::agent_engine {

inline constexpr std::string_view kTransactionDirName = "agent-transactions";
inline constexpr std::string_view kJournalFileName = "agent-write-journal.json";
inline constexpr std::string_view kModelStateFileName = "last-applied-model-config.json";
inline constexpr std::string_view kSigningKeyFileName = "token-signing-key.json";
inline constexpr std::string_view kOperationLockFileName = "agent-operation.lock";

// Whose file a journal entry targets: an Agent's or the manager's own state.
enum class JournalScope : std::uint8_t { kAgent, kManagerState };

}  // namespace lorq::agent_engine

namespace lorq::contract {

template <>
struct EnumNames<agent_engine::JournalScope> {
  static constexpr std::string_view kName = "JournalScope";
  static constexpr std::array kValues = {
      std::pair{agent_engine::JournalScope::kAgent, std::string_view{"agent"}},
      std::pair{agent_engine::JournalScope::kManagerState, std::string_view{"manager_state"}},
  };
};

}  // namespace lorq::contract
