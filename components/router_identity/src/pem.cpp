/*
 * Writes and reads PEM text while keeping stray copies of key material out of memory. Reading
 * rests on read_block, which finds one block in two passes over its lines: the first finds the END
 * line and measures the body, the second joins and decodes it. read_blocks repeats this from the
 * end of the previous block, and one malformed block fails the whole read. Text outside the blocks
 * is skipped.
 */
#include <lorq/identity/pem.hpp>

#include <lorq/contract/codec.hpp>

namespace lorq::identity {
namespace {

using contract::secure_wipe;
using contract::secure_zero;

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END";
constexpr std::string_view kDashes = "-----";
constexpr std::size_t kLineWidth = 64;

struct Line {
  std::string_view text;  // without its line end
  std::size_t begin = 0;
  std::size_t next = 0;  // offset of the following line
};

// For "ab\r\ncd", offset 0 gives the text "ab" and next 4; offset 4 gives "cd" and next 6, the
// text's size, which ends the callers' loops.
Line line_at(std::string_view text, std::size_t at) {
  std::size_t feed = text.find('\n', at);
  std::size_t stop = feed == std::string_view::npos ? text.size() : feed;
  Line line;
  line.begin = at;
  line.next = feed == std::string_view::npos ? text.size() : feed + 1;
  std::size_t end = stop;
  if (end > at && text[end - 1] == '\r') --end;
  line.text = text.substr(at, end - at);
  return line;
}

void wipe_bytes(contract::Bytes& bytes) {
  // Growing to the full capacity brings the spare bytes behind the current size under the wipe
  // too, and does not reallocate.
  bytes.resize(bytes.capacity());
  secure_zero(bytes.data(), bytes.size());
  bytes.clear();
}

// kNone means that no BEGIN line is left, a normal end for read_blocks; kMalformed means that one
// was found but its block cannot be used.
enum class BlockRead { kNone, kMalformed, kBlock };

// Reads the first block at or after `from`. With a `wanted` label, a block of another label
// is located but its body is not decoded.
BlockRead read_block(std::string_view text, std::size_t from, std::string_view wanted, PemBlock& out) {
  std::size_t at = from;
  Line begin_line;
  bool found = false;
  while (at < text.size()) {
    Line line = line_at(text, at);
    if (line.text.starts_with(kBegin)) {
      begin_line = line;
      found = true;
      break;
    }
    at = line.next;
  }
  if (!found) return BlockRead::kNone;
  std::string_view head = begin_line.text.substr(kBegin.size());
  // The dashes must close the line, so a trailing space makes the block malformed. An empty label
  // passes.
  if (head.size() < kDashes.size() || !head.ends_with(kDashes)) return BlockRead::kMalformed;
  std::string_view label = head.substr(0, head.size() - kDashes.size());

  // First pass: find the END line and the body's size, so the joined copy never reallocates.
  std::size_t body_begin = begin_line.next;
  std::size_t body_size = 0;
  at = body_begin;
  std::optional<Line> end_line;
  while (at < text.size()) {
    Line line = line_at(text, at);
    // The first line starting with the END mark closes the search whatever its label; the exact
    // comparison below then refuses a label that differs from the BEGIN line's.
    if (line.text.starts_with(kEnd)) {
      end_line = line;
      break;
    }
    body_size += line.text.size();
    at = line.next;
  }
  if (!end_line) return BlockRead::kMalformed;
  std::string expected_end = std::string(kEnd) + " " + std::string(label) + std::string(kDashes);
  if (end_line->text != expected_end) return BlockRead::kMalformed;

  out.label = std::string(label);
  out.begin = begin_line.begin;
  out.end = end_line->begin + end_line->text.size();
  out.der.clear();
  // Comes after the BEGIN and END checks, so a badly framed block is malformed even when its label
  // is not wanted. The caller gets the label and offsets with an empty der.
  if (!wanted.empty() && label != wanted) return BlockRead::kBlock;

  std::string joined;
  joined.reserve(body_size);
  for (at = body_begin; at < end_line->begin;) {
    Line line = line_at(text, at);
    joined.append(line.text);
    at = line.next;
  }
  auto bytes = contract::base64_decode(joined);
  // Wiped before the result is tested, so a failed decode leaves no joined text behind either.
  secure_wipe(joined);
  if (!bytes) return BlockRead::kMalformed;
  out.der = contract::SecureBuffer(bytes->data(), bytes->size());
  wipe_bytes(*bytes);
  return BlockRead::kBlock;
}

}  // namespace

std::string write_pem(std::string_view label, std::span<const std::uint8_t> der) {
  std::string body = contract::base64_encode(der);
  // Rounds up: a body of 136 characters gives (136 + 63) / 64 = 3 lines, of 64, 64 and 8
  // characters.
  std::size_t lines = (body.size() + kLineWidth - 1) / kLineWidth;
  std::string out;
  // Reserved whole, so the text (which may be a private key) is never copied by growth.
  out.reserve(2 * (kBegin.size() + label.size() + kDashes.size() + 2) + body.size() + 2 * lines);
  out.append(kBegin).append(label).append(kDashes).append("\r\n");
  for (std::size_t at = 0; at < body.size(); at += kLineWidth) {
    out.append(std::string_view(body).substr(at, kLineWidth)).append("\r\n");
  }
  out.append(kEnd).append(" ").append(label).append(kDashes).append("\r\n");
  secure_wipe(body);
  return out;
}

namespace {

// An empty wanted label keeps every block. Text without blocks gives an empty list, which callers
// must tell apart from nullopt for a malformed block.
std::optional<std::vector<PemBlock>> read_blocks(std::string_view text, std::string_view wanted) {
  std::vector<PemBlock> blocks;
  std::size_t at = 0;
  while (at < text.size()) {
    PemBlock block;
    switch (read_block(text, at, wanted, block)) {
      case BlockRead::kNone:
        return blocks;
      case BlockRead::kMalformed:
        return std::nullopt;
      case BlockRead::kBlock:
        // block.end stands before the END line's own line end, so line_at from there steps over it
        // to the next line. This must be read before the block is moved from.
        at = line_at(text, block.end).next;
        if (wanted.empty() || block.label == wanted) blocks.push_back(std::move(block));
        break;
    }
  }
  return blocks;
}

}  // namespace

// Stops after the first block, so malformed text behind it goes unnoticed, unlike in
// read_pem_blocks.
std::optional<PemBlock> read_first_pem_block(std::string_view text) {
  PemBlock block;
  if (read_block(text, 0, {}, block) != BlockRead::kBlock) return std::nullopt;
  return block;
}

std::optional<std::vector<PemBlock>> read_pem_blocks(std::string_view text) { return read_blocks(text, {}); }

std::optional<std::vector<PemBlock>> read_pem_blocks_labelled(std::string_view text, std::string_view label) {
  return read_blocks(text, label);
}

}  // namespace lorq::identity
