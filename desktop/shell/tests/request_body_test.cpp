/*
 * Feeds read_body from a small GInputStream subclass and checks what comes back and how far the
 * stream was consumed. read_pieces sets up the stream, runs the read and records both results;
 * body_of supplies repeatable content. The table varies body size, piece size and limit around the
 * limit and around 1 MiB, and a separate test breaks the stream off at chosen offsets.
 */
#include "request_body.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace lorq::shell::detail {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
// Stands for "no bound": as a piece size it leaves reads uncapped, and as fails_at it is an offset
// that these bodies do not reach.
constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();

// A stream that hands out its content at most `piece` bytes a read, as the engine's body
// stream may, and fails every read from `fails_at` on.
struct PieceStream {
  // Must stay the first member, since GObject treats a pointer to the instance as a pointer to its
  // parent.
  GInputStream parent;
  // A view, so the string behind it has to outlive the stream.
  std::string_view content;
  // Bytes handed out so far. GObject zero-fills new instances, so it starts at 0 without being
  // set.
  std::size_t at;
  std::size_t piece;
  std::size_t fails_at;
};

gssize piece_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* /*cancellable*/,
                         GError** error) {
  auto* self = reinterpret_cast<PieceStream*>(stream);
  if (self->at >= self->fails_at) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the body broke off");
    return -1;
  }
  // Returns 0 once the content is used up, which GIO takes as the end of the stream. The failure
  // check above keeps fails_at - at from wrapping. With pieces of 100,000 and fails_at at
  // 1,048,586, ten full reads reach 1,000,000, a read of up to 48,586 follows, and the read at the
  // failure offset reports the error.
  const std::size_t n = std::min({count, self->piece, self->content.size() - self->at, self->fails_at - self->at});
  std::memcpy(buffer, self->content.data() + self->at, n);
  self->at += n;
  return static_cast<gssize>(n);
}

GType piece_stream_type() {
  // A function-local static registers the type once; GObject refuses a second registration under
  // the same name.
  static const GType type = g_type_register_static_simple(
      G_TYPE_INPUT_STREAM, "LorqTestPieceStream", sizeof(GInputStreamClass),
      [](gpointer klass, gpointer /*data*/) { G_INPUT_STREAM_CLASS(klass)->read_fn = piece_stream_read; },
      sizeof(PieceStream), nullptr, GTypeFlags{});
  return type;
}

// The body read from `content`, and how much of the stream the read took.
struct Read {
  std::optional<std::string> body;
  std::size_t taken = 0;
};

Read read_pieces(std::string_view content, std::size_t piece, std::size_t limit, std::size_t fails_at = kWhole) {
  auto* stream = static_cast<PieceStream*>(g_object_new(piece_stream_type(), nullptr));
  stream->content = content;
  stream->piece = piece;
  stream->fails_at = fails_at;
  Read read{read_body(G_INPUT_STREAM(stream), limit), 0};
  // Has to come before the unref, which drops the last reference and frees the stream.
  read.taken = stream->at;
  g_object_unref(stream);
  return read;
}

// Every byte value, zero among them, in no repeating short pattern.
std::string body_of(std::size_t size) {
  std::string out(size, '\0');
  // The fixed seed gives the same bytes on each run, so a failure repeats. The top byte is taken
  // because the low bits of such a generator repeat after short periods, which could hide a block
  // copied to the wrong place.
  std::uint32_t state = 0x9e3779b9U;
  for (char& c : out) {
    state = state * 1664525U + 1013904223U;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

struct BodyCase {
  std::string name;
  std::size_t size;
  std::size_t piece;
  std::size_t limit;
  bool accepted;
  friend void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }
};

class RequestBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(RequestBody, IsReadWholeUpToItsLimit) {
  const auto& c = GetParam();
  const std::string content = body_of(c.size);
  const Read read = read_pieces(content, c.piece, c.limit);
  // Whatever the body's size, the read stops a byte past the limit.
  EXPECT_LE(read.taken, c.limit + 1);
  if (!c.accepted) {
    EXPECT_FALSE(read.body.has_value());
    return;
  }
  ASSERT_TRUE(read.body.has_value());
  EXPECT_EQ(read.body->size(), content.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary.
  EXPECT_TRUE(*read.body == content);
}

// Pieces of 333,333 bytes do not divide 1 MiB: three end at 999,999, and a fourth would cross
// 1,048,576. The last row offers 9 MiB against a limit of 2,097,155, so at most 2,097,156 bytes
// may be taken before it is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestBody,
    ::testing::Values(BodyCase{"empty", 0, kWhole, 4096, true},
                      BodyCase{"small, in pieces of 7 bytes", 1000, 7, 4096, true},
                      BodyCase{"the limit exactly, below the first block", 4096, kWhole, 4096, true},
                      BodyCase{"a byte over a limit below the first block", 4097, kWhole, 4096, false},
                      BodyCase{"the first block exactly", kMiB, kWhole, 8 * kMiB, true},
                      BodyCase{"past the first block, in one read", 3 * kMiB + 5, kWhole, 8 * kMiB, true},
                      BodyCase{"past the first block, in 64 KiB pieces", 3 * kMiB + 5, 64 * 1024, 8 * kMiB, true},
                      BodyCase{"past the first block, in pieces that straddle it", 3 * kMiB + 5, 333'333, 8 * kMiB,
                               true},
                      BodyCase{"the limit exactly, above the first block", 2 * kMiB + 3, kWhole, 2 * kMiB + 3, true},
                      BodyCase{"a byte over a limit above the first block", 2 * kMiB + 4, kWhole, 2 * kMiB + 3, false},
                      BodyCase{"far over the limit, in pieces", 9 * kMiB, 100'000, 2 * kMiB + 3, false}),
    [](const auto& info) {
      std::string name = info.param.name;
      std::ranges::replace_if(
          name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
      return name;
    });

TEST(RequestBody, AFailedReadGivesNothing) {
  const std::string content = body_of(3 * kMiB);
  // Breaks before the first byte, early on, at 1 MiB, just past it, and one byte short of the end.
  // Bytes already received must not come back as a shorter body.
  for (std::size_t fails_at : {std::size_t{0}, std::size_t{10}, kMiB, kMiB + 10, 3 * kMiB - 1}) {
    EXPECT_FALSE(read_pieces(content, 100'000, 8 * kMiB, fails_at).body.has_value()) << "failing at " << fails_at;
  }
}

}  // namespace
}  // namespace lorq::shell::detail
