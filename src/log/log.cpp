#include "log/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <mutex>

namespace logging {
namespace {

spdlog::logger& StandardLog() {
  // Built on first use and never changed afterwards; spdlog's _mt sink holds
  // the lock that keeps each line whole.
  static spdlog::logger* logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto* l = new spdlog::logger("standard", std::move(sink));
    l->set_pattern("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local);
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::info);
    return l;
  }();
  return *logger;
}

std::mutex& StdoutMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void Print(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  StandardLog().info(message);
}

void Stdout(std::string_view text) {
  std::lock_guard lock(StdoutMutex());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void StdoutLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  Stdout(text);
}

}  // namespace logging
