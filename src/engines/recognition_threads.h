#pragma once
// How many threads whisper.cpp decodes with. Its matrix work is bound by each
// core's arithmetic units, which two hardware threads of one core share: a
// thread per physical core is as fast as one per logical processor, and
// leaves the sibling threads to the rest of the desktop (the benchmark
// local_engine_bench compares the counts).
#include <filesystem>
#include <optional>

namespace murmurly::engine_local {

// The physical cores among the online processors; the online processors when
// the machine does not describe its topology; 4 when it says neither.
int recognition_threads();

// The physical cores among the online processors described under `cpu_dir`
// (the layout of /sys/devices/system/cpu), or nothing when it is unreadable.
std::optional<int> physical_cores(const std::filesystem::path& cpu_dir);

}  // namespace murmurly::engine_local
