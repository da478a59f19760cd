#pragma once
// What the store's tests may watch of its inner workings.

#include <cstdint>

namespace lorq::identity::detail {

// How often this process has run the full checks the validation shortcut can skip: the
// rules of a stored State (`state_checks`) and the certificate check of the active
// identity at the time of a load (`active_checks`); and how often it decoded the State
// file (`state_decodes`), which an unchanged file spares the router's loads and reports.
struct StoreCheckCounts {
  std::uint64_t state_checks = 0;
  std::uint64_t active_checks = 0;
  std::uint64_t state_decodes = 0;
};

StoreCheckCounts store_check_counts();

}  // namespace lorq::identity::detail
