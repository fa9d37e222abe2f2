#include "log/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/mutex.hpp"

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

common::Mutex& StdoutMutex() {
  static common::Mutex m;
  return m;
}

// Escapes for C0 controls, DEL, and the C1 controls U+0080..U+009F (which
// some terminals obey as well); everything else is copied.
void AppendEscaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string Clip(std::string_view text, std::size_t limit) {
  std::size_t keep = text.size();
  if (keep > limit) {
    keep = limit;
    // Back off to the start of a UTF-8 sequence so no character is split.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string out;
  out.reserve(keep + 32);
  AppendEscaped(out, text.substr(0, keep));
  if (keep < text.size()) out += fmt::format("…[{} more bytes]", text.size() - keep);
  return out;
}

void Print(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  StandardLog().info(Clip(message, kLineLimit));
}

void Stdout(std::string_view text) {
  common::MutexLock lock(StdoutMutex());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void PrintAndExit(std::string_view message, int status) {
  Print(message);
  StandardLog().flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void StdoutLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  Stdout(text);
}

}  // namespace logging
