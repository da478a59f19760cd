#pragma once
// Key reading shared by the device key checks and the certificate checks.

#include <optional>
#include <string_view>

#include <lorq/contract/secure_buffer.hpp>

#include "openssl_util.hpp"

namespace lorq::identity::detail {

// The DER bytes of the first PEM block when it is labelled "PRIVATE KEY".
std::optional<contract::SecureBuffer> read_private_key_der(std::string_view pem);

// A PKCS #8 document with no byte left over; null when it does not load.
ossl::PkeyPtr load_pkcs8_key(const contract::SecureBuffer& der);

// An EC key on the named curve prime256v1.
bool is_p256_key(EVP_PKEY* pkey);

}  // namespace lorq::identity::detail
