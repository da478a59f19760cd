#pragma once
// Builds asset tables from plain texts for the lookup tests: each text is compressed the way
// the generator does it and kept alive by the fixture.

#include <deque>
#include <string>
#include <vector>

#include <brotli/encode.h>

#include <lorq/webassets/asset_table.hpp>

namespace lorq::webassets::testing {

class TableBuilder {
 public:
  TableBuilder& add(std::string key, const std::string& text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()),
                          &size, out.data());
    out.resize(size);
    storage_.push_back(std::move(out));
    entries_.push_back(AssetEntry{std::move(key), storage_.back(), text.size()});
    return *this;
  }
  // An entry whose bytes are given as they are, compressed or not.
  TableBuilder& add_raw(std::string key, std::vector<std::uint8_t> bytes, std::size_t served_size) {
    storage_.push_back(std::move(bytes));
    entries_.push_back(AssetEntry{std::move(key), storage_.back(), served_size});
    return *this;
  }
  AssetTable build(std::vector<std::string> script_hashes = {}, AssetTable::DocumentHashes documents = {}) const {
    return AssetTable(entries_, std::move(script_hashes), std::move(documents));
  }
  const std::vector<std::uint8_t>& last_bytes() const { return storage_.back(); }

 private:
  std::deque<std::vector<std::uint8_t>> storage_;
  std::vector<AssetEntry> entries_;
};

}  // namespace lorq::webassets::testing
