#pragma once
// The body of a request of one of the shell's schemes, as the engine hands it over.

#include <gio/gio.h>

#include <cstddef>
#include <optional>
#include <string>

namespace lorq::shell::detail {

// The stream's whole content, or nothing when a read fails or the content is longer than
// `limit`; never more than `limit` + 1 bytes are read. The stream stays open.
[[nodiscard]] std::optional<std::string> read_body(GInputStream* stream, std::size_t limit);

}  // namespace lorq::shell::detail
