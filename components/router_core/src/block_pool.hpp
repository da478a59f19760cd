#pragma once
// Blocks for the buffers every relay connection has (the answer body's frame, the read
// buffers), kept for reuse by the thread that gave them back. With a new connection per
// request, malloc would otherwise hand out and take back the same blocks on every request.

#include <array>
#include <cstddef>
#include <new>
#include <string>
#include <utility>

namespace lorq::router {

template <std::size_t BlockBytes>
class PooledBlock {
 public:
  PooledBlock() : data_(take()) {}
  ~PooledBlock() { give(data_); }
  PooledBlock(const PooledBlock&) = delete;
  PooledBlock& operator=(const PooledBlock&) = delete;

  // Left uninitialised.
  char* data() { return data_; }
  [[nodiscard]] const char* data() const { return data_; }
  static constexpr std::size_t size() { return BlockBytes; }

 private:
  // Enough for the router's concurrent requests; beyond it blocks go back to malloc.
  static constexpr std::size_t kKept = 32;

  struct FreeList {
    std::array<char*, kKept> blocks{};
    std::size_t count = 0;
    FreeList() = default;
    FreeList(const FreeList&) = delete;
    FreeList& operator=(const FreeList&) = delete;
    ~FreeList() {
      for (std::size_t i = 0; i < count; ++i) ::operator delete(blocks[i]);
    }
  };
  static FreeList& free_list() {
    thread_local FreeList list;
    return list;
  }
  static char* take() {
    auto& list = free_list();
    if (list.count > 0) return list.blocks[--list.count];
    return static_cast<char*>(::operator new(BlockBytes));
  }
  static void give(char* block) {
    auto& list = free_list();
    if (list.count < kKept) {
      list.blocks[list.count++] = block;
      return;
    }
    ::operator delete(block);
  }

  char* data_;
};

// A string for the bytes one request writes (a head on its way to the relay or the agent, the
// TLS records of one call): it comes empty from the calling thread's free list with the
// capacity an earlier request gave it, and goes back there cleared, so a request's text
// takes nothing from malloc once the thread has served a few.
class PooledText {
 public:
  PooledText() : text_(take()) {}
  ~PooledText() { give(std::move(text_)); }
  PooledText(const PooledText&) = delete;
  PooledText& operator=(const PooledText&) = delete;

  std::string& get() { return text_; }
  [[nodiscard]] const std::string& get() const { return text_; }

 private:
  // The capacity a new string starts with, and the largest one kept.
  static constexpr std::size_t kStart = 1024;
  static constexpr std::size_t kLargestKept = 16 * 1024;
  static constexpr std::size_t kKept = 32;

  struct FreeTexts {
    std::array<std::string, kKept> texts;
    std::size_t count = 0;
    // A text given back while the thread's list is torn down is dropped.
    bool closed = false;
    FreeTexts() = default;
    FreeTexts(const FreeTexts&) = delete;
    FreeTexts& operator=(const FreeTexts&) = delete;
    ~FreeTexts() {
      closed = true;
      count = 0;
    }
  };
  static FreeTexts& free_list() {
    thread_local FreeTexts list;
    return list;
  }
  static std::string take() {
    auto& list = free_list();
    if (list.count == 0 || list.closed) {
      std::string text;
      text.reserve(kStart);
      return text;
    }
    return std::move(list.texts[--list.count]);
  }
  static void give(std::string&& text) {
    auto& list = free_list();
    if (list.closed || text.capacity() > kLargestKept || list.count >= kKept) return;
    text.clear();
    list.texts[list.count++] = std::move(text);
  }

  std::string text_;
};

namespace block_pool_detail {

// Sizes from 512 bytes to 16 KiB in powers of two; larger blocks go to malloc and back.
inline constexpr std::size_t kSmallest = 512;
inline constexpr std::size_t kClasses = 6;
inline constexpr std::size_t kKept = 32;

struct FreeLists {
  std::array<std::array<void*, kKept>, kClasses> blocks{};
  std::array<std::size_t, kClasses> counts{};
  FreeLists() = default;
  FreeLists(const FreeLists&) = delete;
  FreeLists& operator=(const FreeLists&) = delete;
  ~FreeLists() {
    for (std::size_t c = 0; c < kClasses; ++c) {
      for (std::size_t i = 0; i < counts[c]; ++i) ::operator delete(blocks[c][i]);
    }
  }
};

inline FreeLists& free_lists() {
  thread_local FreeLists lists;
  return lists;
}

inline std::size_t size_class(std::size_t bytes) {
  std::size_t c = 0;
  for (std::size_t size = kSmallest; size < bytes && c < kClasses; size <<= 1) ++c;
  return c;
}

inline void* take(std::size_t bytes) {
  const std::size_t c = size_class(bytes);
  if (c >= kClasses) return ::operator new(bytes);
  auto& lists = free_lists();
  if (lists.counts[c] > 0) return lists.blocks[c][--lists.counts[c]];
  return ::operator new(kSmallest << c);
}

inline void give(void* block, std::size_t bytes) noexcept {
  const std::size_t c = size_class(bytes);
  if (c < kClasses) {
    auto& lists = free_lists();
    if (lists.counts[c] < kKept) {
      lists.blocks[c][lists.counts[c]++] = block;
      return;
    }
  }
  ::operator delete(block);
}

}  // namespace block_pool_detail

// An allocator for buffers that grow (the read buffer of a connection): a request is served
// with a block of the next power of two from 512 bytes, and blocks up to 16 KiB go back to
// the calling thread's free list of their size, so the next connection's buffer reuses them.
template <typename T>
class PooledAllocator {
 public:
  using value_type = T;  // NOLINT(readability-identifier-naming): the name allocators must give

  PooledAllocator() = default;
  template <typename U>
  PooledAllocator(const PooledAllocator<U>& /*other*/) noexcept {}  // NOLINT: converting, as allocators are

  T* allocate(std::size_t n) { return static_cast<T*>(block_pool_detail::take(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { block_pool_detail::give(p, n * sizeof(T)); }

  template <typename U>
  bool operator==(const PooledAllocator<U>& /*other*/) const noexcept {
    return true;
  }
};

}  // namespace lorq::router
