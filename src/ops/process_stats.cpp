#include "ops/process_stats.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ops {
namespace {

// Seconds since the epoch at which the machine booted ("btime" of /proc/stat).
std::optional<double> BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double btime = 0;
      if (in >> btime) return btime;
      return std::nullopt;
    }
    in.ignore(1 << 16, '\n');
  }
  return std::nullopt;
}

std::optional<double> StartTime() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name in field 2 may hold blanks; fields are counted after it.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  // Field 22 (starttime) is the 20th after the name: state is field 3.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  auto boot = BootTime();
  long ticks = sysconf(_SC_CLK_TCK);
  if (!boot || ticks <= 0) return std::nullopt;
  return *boot + std::stod(field) / static_cast<double>(ticks);
}

std::optional<std::uint64_t> ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return std::nullopt;
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return resident * static_cast<std::uint64_t>(page);
}

std::optional<std::uint64_t> OpenDescriptors() {
  std::error_code ec;
  std::uint64_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  if (ec) return std::nullopt;
  return n;
}

}  // namespace

ProcessStats ReadProcessStats() {
  ProcessStats s;
  try {
    s.start_time_seconds = StartTime();
  } catch (const std::exception&) {
    // stod on a malformed field: leave it out
  }
  s.resident_bytes = ResidentBytes();
  s.open_descriptors = OpenDescriptors();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    s.max_descriptors = limit.rlim_cur;
  }
  return s;
}

}  // namespace ops
