#pragma once
// Fixed-size blocks for the large buffers every relay connection has (the TLS stream's
// input, the answer body's frame), kept for reuse by the thread that gave them back. With a
// new connection per request, malloc would otherwise hand out and take back the same large
// blocks on every request, consolidating its free lists each time.

#include <array>
#include <cstddef>
#include <new>

namespace lorq::router {

template <std::size_t kBytes>
class PooledBlock {
 public:
  PooledBlock() : data_(take()) {}
  ~PooledBlock() { give(data_); }
  PooledBlock(const PooledBlock&) = delete;
  PooledBlock& operator=(const PooledBlock&) = delete;

  // Left uninitialised.
  char* data() { return data_; }
  [[nodiscard]] const char* data() const { return data_; }
  static constexpr std::size_t size() { return kBytes; }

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
    return static_cast<char*>(::operator new(kBytes));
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

}  // namespace lorq::router
