// The hashing ceiling for bench/run: how many password strings per second
// the server's hashing threads can make on this machine.
//
//   hash_ceiling <threads> <seconds> <memory_kib> <iterations>
//     Runs <threads> threads that each make Argon2id strings with the given
//     parameters (the server's own hashing code) for <seconds>, and prints
//     the strings made per second.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "auth/password.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: hash_ceiling <threads> <seconds> <memory_kib> <iterations>\n", stderr);
    return 2;
  }
  const int threads = std::atoi(argv[1]);
  const int seconds = std::atoi(argv[2]);
  const auth::PasswordParams params{static_cast<std::uint32_t>(std::atol(argv[3])),
                                    static_cast<std::uint32_t>(std::atol(argv[4]))};
  if (threads < 1 || seconds < 1 || params.memory_kib < 8 || params.iterations < 1) {
    std::fputs("hash_ceiling: every argument must be a positive number\n", stderr);
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::atomic<long> made{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      while (Clock::now() < end) {
        if (!auth::HashPassword("benchpassword", params)) failed = true;
        ++made;
      }
    });
  }
  for (auto& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) {
    std::fputs("hash_ceiling: hashing failed (out of memory?)\n", stderr);
    return 1;
  }
  std::printf("%.1f\n", static_cast<double>(made.load()) / elapsed);
  return 0;
}
