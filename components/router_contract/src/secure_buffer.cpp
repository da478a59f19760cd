/*
 * Keeps bytes in a heap block that is wiped before it is freed, and lets nlohmann's JSON writer
 * append straight into it. Growth goes through reserve, which copies the bytes to a new block and
 * gives up the old one through release. The pointer, size and capacity change together, and an
 * empty buffer may have a null pointer.
 */
#include <lorq/contract/secure_buffer.hpp>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include <lorq/contract/json.hpp>

namespace lorq::contract {
namespace {

// nlohmann's writer output, appended to a secure buffer.
class SecureOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit SecureOutput(SecureBuffer& out) : out_(out) {}
  void write_character(char c) override { out_.push_back(static_cast<std::uint8_t>(c)); }
  void write_characters(const char* s, std::size_t length) override { out_.append(s, length); }

 private:
  SecureBuffer& out_;
};

}  // namespace

bool append_compact_json(SecureBuffer& out, const Json& value, InvalidUtf8 invalid) {
  // The strict handler throws on invalid UTF-8, and growing the buffer can throw too. Bytes
  // written before that stay in out, so after false its tail is not complete JSON.
  try {
    const auto handler = invalid == InvalidUtf8::kReplace ? nlohmann::detail::error_handler_t::replace
                                                          : nlohmann::detail::error_handler_t::strict;
    nlohmann::detail::serializer<Json> writer(std::make_shared<SecureOutput>(out), ' ', handler);
    writer.dump(value, false, false, 0);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void secure_zero(void* data, std::size_t size) {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
  // again.
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void secure_wipe(std::string& text) {
  // The characters past size() up to capacity() may hold an earlier, longer secret.
  text.resize(text.capacity());
  // Resizing up to capacity() does not reallocate, so this wipes the very block that held the
  // text.
  secure_zero(text.data(), text.size());
  text.clear();
}

SecureBuffer::SecureBuffer(std::size_t size) { resize(size); }

SecureBuffer::SecureBuffer(const void* data, std::size_t size) { append(data, size); }

SecureBuffer::SecureBuffer(const SecureBuffer& other) { append(other.data_, other.size_); }

SecureBuffer& SecureBuffer::operator=(const SecureBuffer& other) {
  // Without this test, self-assignment would wipe the source before copying it.
  if (this != &other) {
    clear();
    append(other.data_, other.size_);
  }
  return *this;
}

SecureBuffer::SecureBuffer(SecureBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  // The source gives up the block, so its destructor has nothing to free.
  other.data_ = nullptr;
  other.size_ = 0;
  other.capacity_ = 0;
}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

SecureBuffer::~SecureBuffer() { release(); }

void SecureBuffer::release() {
  if (data_ != nullptr) {
    secure_zero(data_, capacity_);
    ::operator delete(data_);
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void SecureBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  auto* fresh = static_cast<std::uint8_t*>(::operator new(capacity));
  if (size_ > 0) std::memcpy(fresh, data_, size_);
  // release() sets size_ to zero, so the value is saved first.
  std::size_t size = size_;
  release();
  data_ = fresh;
  size_ = size;
  capacity_ = capacity;
}

void SecureBuffer::resize(std::size_t size) {
  // Doubling keeps repeated growth cheap: from capacity 64, a resize to 65 reserves 128, but a
  // resize to 200 reserves 200.
  if (size > capacity_) reserve(std::max(size, capacity_ * 2));
  if (size > size_) std::memset(data_ + size_, 0, size - size_);
  // Bytes cut off are wiped at once, since the block itself lives on.
  if (size < size_) secure_zero(data_ + size, size_ - size);
  size_ = size;
}

// data must not point into this buffer: growing frees the old block before the copy is made.
void SecureBuffer::append(const void* data, std::size_t size) {
  // Copying an empty buffer arrives here with a null pointer, which must not reach memcpy.
  if (size == 0) return;
  if (size_ + size > capacity_) reserve(std::max(size_ + size, capacity_ * 2));
  std::memcpy(data_ + size_, data, size);
  size_ += size;
}

void SecureBuffer::clear() {
  // Wipes the whole capacity but keeps the block for reuse.
  secure_zero(data_, capacity_);
  size_ = 0;
}

bool SecureBuffer::operator==(const SecureBuffer& other) const {
  // Sizes are compared first, so neither block is read past its end; CRYPTO_memcmp then takes the
  // same time wherever the bytes differ.
  return size_ == other.size_ && CRYPTO_memcmp(data_, other.data_, size_) == 0;
}

}  // namespace lorq::contract
