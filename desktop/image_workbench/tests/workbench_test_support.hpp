/*
 * Builds byte strings with the outer form of a PNG, and reads and writes whole files as raw bytes.
 * png_bytes joins the signature and the chunks from put_chunk, whose lengths go through put_be32;
 * there are no real pixels.
 */
#pragma once
// Shared pieces of the workbench tests: a private temporary folder and small images.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include <lorq/test_support/temp_dir.hpp>

namespace lorq::workbench::testing {

using contract::testing::TempDir;

// PNG numbers go highest byte first: 2 becomes 00 00 00 02.
inline void put_be32(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

// The length counts `data` alone. The checksum is always zero, so a reader that verifies it would
// refuse the chunk.
inline void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  out += type;
  out += data;
  put_be32(out, 0);
}

// A PNG header of the given size; `salt` changes the bytes (and so the asset id) only.
inline std::string png_bytes(std::uint32_t width, std::uint32_t height, std::string_view salt = "",
                             bool animated = false) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  // The explicit 5 keeps the zero bytes, at which the literal would otherwise end.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  put_chunk(out, "IHDR", ihdr);
  if (animated) put_chunk(out, "acTL", std::string(8, '\0'));
  put_chunk(out, "IDAT", std::string("pixels") + std::string(salt));
  put_chunk(out, "IEND", "");
  return out;
}

// A missing file reads as an empty string, just like an empty one.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace lorq::workbench::testing
