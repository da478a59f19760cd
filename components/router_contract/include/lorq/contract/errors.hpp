#pragma once
// The management protocol's error vocabulary in one include: the codes and the protocol
// and operation errors.

#include <lorq/contract/error_code.hpp>
#include <lorq/contract/protocol_error.hpp>
