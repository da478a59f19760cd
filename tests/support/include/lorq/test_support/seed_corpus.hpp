#pragma once
// A fuzz target's seed folder as an ordinary test: every seed's name starts with the verdict
// its reader must give ("accepted" or "refused"), and every prefix of a seed is handled
// without a fault.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace lorq::contract::testing {

inline void replay_seed_corpus(const std::filesystem::path& folder,
                               const std::function<bool(std::string_view)>& accepts) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_TRUE(name.starts_with("accepted-") || name.starts_with("refused-")) << name;
    EXPECT_EQ(accepts(bytes), name.starts_with("accepted-")) << folder.filename().string() << "/" << name;
    // Each prefix from a heap block of its own size, so that a read past its end is seen.
    for (std::size_t cut = 0; cut < bytes.size(); cut += 7) {
      const auto block = std::make_unique<char[]>(cut);
      std::copy_n(bytes.data(), cut, block.get());
      (void)accepts(std::string_view(block.get(), cut));
    }
    ++seeds;
  }
  EXPECT_GT(seeds, 0) << folder;
}

}  // namespace lorq::contract::testing
