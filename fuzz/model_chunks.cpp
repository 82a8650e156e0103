/*
 * Converts between the record spelling and a model file held as literal pieces. Expansion walks
 * the input once and never rejects it: a tag whose length field is cut off becomes an ordinary
 * byte, and output stops at the size limit. Encoding keeps only the length of each given range, so
 * the bytes there come back as zeros.
 */
#include "model_chunks.h"

#include <algorithm>

namespace murmurly::fuzz {

namespace {

constexpr char kLiteral = 'L';
constexpr char kFill = 'F';
constexpr std::size_t kMaxLiteralRecord = 0xFFFF;

std::uint64_t little_endian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = value << 8 | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

void put_little_endian(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

}  // namespace

SparseFile expand_model_chunks(std::string_view input) {
  SparseFile file;
  // Cannot wrap below zero: both record kinds are clamped to it, and the single byte is appended
  // only after the loop has seen room left.
  auto room = [&] { return kMaxModelFileBytes - file.size; };
  auto append = [&](std::string_view bytes) {
    auto& pieces = file.pieces;
    // A fill only advances file.size, so the last piece then ends short of it and the next bytes
    // need a piece of their own: 3 literal bytes and a fill of 100 put it at offset 103.
    if (pieces.empty() || pieces.back().first + pieces.back().second.size() != file.size) {
      pieces.emplace_back(file.size, std::string());
    }
    pieces.back().second.append(bytes);
    file.size += bytes.size();
  };
  std::size_t at = 0;
  while (at < input.size() && room() > 0) {
    const char tag = input[at++];
    if (tag == kLiteral && input.size() - at >= 2) {
      auto length = static_cast<std::size_t>(little_endian(input.substr(at, 2)));
      at += 2;
      auto literal = input.substr(at, std::min({length, input.size() - at, room()}));
      append(literal);
      at += literal.size();
    } else if (tag == kFill && input.size() - at >= 4) {
      auto length = static_cast<std::size_t>(little_endian(input.substr(at, 4)));
      at += 4;
      file.size += std::min(length, room());
    } else {
      append(std::string_view(&tag, 1));
    }
  }
  return file;
}

std::string encode_model_chunks(std::string_view file,
                                const std::vector<std::pair<std::size_t, std::size_t>>& data_ranges) {
  std::string out;
  auto literal = [&](std::string_view bytes) {
    // 70,000 bytes become records of 65,535 and 4,465; an empty stretch writes none.
    for (std::size_t at = 0; at < bytes.size(); at += kMaxLiteralRecord) {
      auto piece = bytes.substr(at, kMaxLiteralRecord);
      out.push_back(kLiteral);
      put_little_endian(out, piece.size(), 2);
      out.append(piece);
    }
  };
  std::size_t copied = 0;
  // The ranges must ascend without overlap, or the unsigned offset - copied wraps.
  for (auto [offset, length] : data_ranges) {
    literal(file.substr(copied, offset - copied));
    out.push_back(kFill);
    put_little_endian(out, length, 4);
    copied = offset + length;
  }
  literal(file.substr(copied));
  return out;
}

}  // namespace murmurly::fuzz
