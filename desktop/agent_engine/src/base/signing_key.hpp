#pragma once
// The token-signing key as it is held in memory. Kept here, below the tokens that sign
// with it, so that the service's state record can hold it without the signing code.

#include <string>

#include <lorq/contract/secure_buffer.hpp>

namespace lorq::agent_engine {

// The key in memory; its bytes are wiped when it goes.
struct TokenSigningKey {
  std::string generation;
  contract::SecureBuffer key;  // exactly 32 bytes
};

}  // namespace lorq::agent_engine
