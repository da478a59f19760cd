// The thread's pooled blocks behind connections' read buffers, and its pooled texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "block_pool.hpp"
#include "message_parser.hpp"

namespace lorq::router {
namespace {

std::string pattern(char seed, std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + static_cast<char>(i % 23));
  return text;
}

void append(ReadBuffer& buffer, const std::string& bytes) {
  const auto room = buffer.prepare(bytes.size());
  asio::buffer_copy(room, asio::buffer(bytes));
  buffer.commit(bytes.size());
}

std::string contents(const ReadBuffer& buffer) { return beast::buffers_to_string(buffer.data()); }

// Buffers that grow through every block size and past the largest kept one, live side by
// side and are given back in turns, keep their own bytes: no block is handed out twice.
TEST(ReadBufferPool, GrowingBuffersKeepTheirBytesAndNeverShareABlock) {
  for (int round = 0; round < 3; ++round) {
    std::vector<ReadBuffer> buffers;
    buffers.reserve(6);
    std::vector<std::string> expected(6);
    for (std::size_t b = 0; b < 6; ++b) buffers.emplace_back(kReadBufferLimit);
    for (std::size_t step = 0; step < 9; ++step) {
      for (std::size_t b = 0; b < buffers.size(); ++b) {
        // Sizes from under 512 bytes to above 16 KiB, differing between the buffers.
        const auto piece = pattern(static_cast<char>('A' + b + step), 300 + (b + 1) * step * step * 97);
        append(buffers[b], piece);
        expected[b] += piece;
      }
      if (step % 3 == 2) {
        // Consumed bytes leave; the rest stays in place or moves with the buffer.
        for (std::size_t b = 0; b < buffers.size(); ++b) {
          buffers[b].consume(100);
          expected[b].erase(0, 100);
        }
      }
      for (std::size_t b = 0; b < buffers.size(); ++b) ASSERT_EQ(contents(buffers[b]), expected[b]) << b << " " << step;
    }
    // Every other buffer goes back first; the next round takes the blocks again.
    for (std::size_t b = 0; b < buffers.size(); b += 2) buffers[b] = ReadBuffer(kReadBufferLimit);
  }
}

// A text comes back from the pool empty, whatever the request before wrote into it (bytes of
// an earlier head would end up in the next one), keeps the capacity it had, and texts alive
// at once never share their bytes.
TEST(PooledTextPool, TextsComeBackEmptyWithTheirCapacityAndNeverShareBytes) {
  std::size_t grown = 0;
  {
    std::vector<std::unique_ptr<PooledText>> texts;
    for (std::size_t t = 0; t < 4; ++t) {
      texts.push_back(std::make_unique<PooledText>());
      ASSERT_TRUE(texts.back()->get().empty());
    }
    for (std::size_t t = 0; t < texts.size(); ++t)
      texts[t]->get().append(pattern(static_cast<char>('a' + t), 700 * (t + 1)));
    for (std::size_t t = 0; t < texts.size(); ++t) {
      EXPECT_EQ(texts[t]->get(), pattern(static_cast<char>('a' + t), 700 * (t + 1))) << t;
    }
    grown = texts.back()->get().capacity();
  }
  // The four go back; four taken again are empty, and one of them kept the largest capacity.
  std::vector<std::unique_ptr<PooledText>> again;
  std::size_t largest = 0;
  for (std::size_t t = 0; t < 4; ++t) {
    again.push_back(std::make_unique<PooledText>());
    EXPECT_TRUE(again.back()->get().empty()) << t;
    largest = std::max(largest, again.back()->get().capacity());
  }
  EXPECT_GE(largest, grown);
  again[0]->get() = "first";
  again[1]->get() = "second";
  EXPECT_EQ(again[0]->get(), "first");
  EXPECT_EQ(again[1]->get(), "second");
}

}  // namespace
}  // namespace lorq::router
