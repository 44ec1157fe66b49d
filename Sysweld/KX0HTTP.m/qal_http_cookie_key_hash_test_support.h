// Domain names that share one cookie key hash (QALHttpCookieKeyHash), the
// shape a hostile server would plant cookies on: for the cookie store's tests
// and its look-up benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace cookie_testing {

// The running (32-bit) state of the key hash over `text`.
inline std::uint32_t RunningKeyHash(const std::string& text) {
  std::uint32_t hash = 0;
  for (const char c : text) hash = hash * 37u + static_cast<std::uint32_t>(static_cast<signed char>(c));
  return hash;
}

// `count` (at most 256) domain names of one length and one key hash: two
// different labels of the same running hash, found by a birthday search
// (12 letters, so the hash wraps many times), are interchangeable blocks, so
// every sequence of eight of them collides (113 bytes: every byte hashed).
inline std::vector<std::string> CollidingDomains(std::size_t count) {
  std::mt19937 random(7);
  std::unordered_map<std::uint32_t, std::string> seen;
  std::string first;
  std::string second;
  while (first.empty()) {
    std::string label(12, 'a');
    for (char& c : label) c = static_cast<char>('a' + random() % 26);
    label += '.';
    auto [at, inserted] = seen.emplace(RunningKeyHash(label), label);
    if (!inserted && at->second != label) {
      first = at->second;
      second = label;
    }
  }
  std::vector<std::string> domains;
  for (std::size_t n = 0; domains.size() < count; ++n) {
    std::string domain;
    for (int bit = 0; bit < 8; ++bit) domain += ((n >> bit) & 1) != 0 ? second : first;
    domains.push_back(domain + "evil.test");
  }
  return domains;
}

}  // namespace cookie_testing
