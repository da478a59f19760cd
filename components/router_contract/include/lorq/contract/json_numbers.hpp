#pragma once
// Number rules on top of the JSON reader for readers that need them.

#include <lorq/contract/json.hpp>

namespace lorq::contract {

// Turns every number written "-0" in the tree into the float -0.0, as the window's own JSON
// reads it, for readers whose integers take no sign (the model configuration's). The reader
// itself still reads "-0" as the integer 0.
void negative_zero_as_float(JsonNode& node);

}  // namespace lorq::contract
