// What the operating system reports about this process, read from /proc.
#pragma once

#include <cstdint>
#include <optional>

namespace ops {

struct ProcessStats {
  std::optional<double> start_time_seconds;  // since the Unix epoch
  std::optional<std::uint64_t> resident_bytes;
  std::optional<std::uint64_t> open_descriptors;
  std::optional<std::uint64_t> max_descriptors;
};

// Fields that cannot be read are left empty.
ProcessStats ReadProcessStats();

}  // namespace ops
