#pragma once
// Model files spelled compactly for the model-file fuzz target. whisper.cpp's
// loader only copies mel filter values and tensor data, never interprets them
// while loading, so a fuzz input names their length instead of carrying the
// bytes: the fuzzer spends its mutations on the structure (fields, lengths,
// names, truncations), and a seed of a 3 MB model is a few kilobytes.
//
// An input is a sequence of records:
//   'L' <u16 n> <n bytes>   n literal bytes (fewer if the input ends first)
//   'F' <u32 n>             n zero bytes
//   any other byte          itself, as a literal byte
// The expanded file is cut at kMaxModelFileBytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murmurly::fuzz {

inline constexpr std::size_t kMaxModelFileBytes = std::size_t{64} << 20;

// An expanded file as its literal pieces; every byte between them is zero.
// Written to a file as a sparse file, a model of many megabytes costs only its
// few kilobytes of structure.
struct SparseFile {
  std::vector<std::pair<std::size_t, std::string>> pieces;  // (offset, bytes), in order
  std::size_t size = 0;
};

SparseFile expand_model_chunks(std::string_view input);

// The reverse, for seeds: `data_ranges` (offset, length) of a model file
// become fill records, everything else literal records.
std::string encode_model_chunks(std::string_view file,
                                const std::vector<std::pair<std::size_t, std::size_t>>& data_ranges);

}  // namespace murmurly::fuzz
