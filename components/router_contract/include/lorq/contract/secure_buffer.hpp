#pragma once
// A byte buffer for secrets (API keys, private keys, verifiers). Its whole capacity is
// overwritten with zeros before memory is released: on destruction, on every
// reallocation, on clear and when it is moved from.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace lorq::contract {

// Overwrites `size` bytes at `data` with zeros in a way the compiler cannot drop.
void secure_zero(void* data, std::size_t size);

// Wipes a std::string over its whole capacity and leaves it empty.
void secure_wipe(std::string& text);

class SecureBuffer {
 public:
  SecureBuffer() = default;
  explicit SecureBuffer(std::size_t size);
  SecureBuffer(const void* data, std::size_t size);
  explicit SecureBuffer(std::string_view text) : SecureBuffer(text.data(), text.size()) {}
  SecureBuffer(const SecureBuffer& other);
  SecureBuffer& operator=(const SecureBuffer& other);
  SecureBuffer(SecureBuffer&& other) noexcept;
  SecureBuffer& operator=(SecureBuffer&& other) noexcept;
  ~SecureBuffer();

  [[nodiscard]] std::uint8_t* data() { return data_; }
  [[nodiscard]] const std::uint8_t* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }

  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  [[nodiscard]] std::span<std::uint8_t> bytes() { return {data_, size_}; }
  // The contents as text; valid until the buffer changes.
  [[nodiscard]] std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  void reserve(std::size_t capacity);
  // Grows or shrinks; new bytes are zero.
  void resize(std::size_t size);
  void append(const void* data, std::size_t size);
  void append(std::string_view text) { append(text.data(), text.size()); }
  void push_back(std::uint8_t byte) { append(&byte, 1); }
  // Wipes the contents; the capacity is kept (and wiped).
  void clear();

  bool operator==(const SecureBuffer& other) const;

 private:
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// How the JSON writer meets a string that is not UTF-8: refuse the value, or write U+FFFD.
enum class InvalidUtf8 : std::uint8_t { kRefuse, kReplace };

// Appends the compact JSON text of `value` (the form `to_compact` gives) straight into `out`,
// so no copy of a secret it holds is left in released memory. False when a string is not
// UTF-8 under kRefuse or the writer fails otherwise; `out` then holds a partial text.
bool append_compact_json(SecureBuffer& out, const nlohmann::ordered_json& value,
                         InvalidUtf8 invalid = InvalidUtf8::kRefuse);

}  // namespace lorq::contract
