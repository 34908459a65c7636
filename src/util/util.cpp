/*
 * Holds independent helpers for log levels, local port search, key conversion and packet ports.
 * Only the port search keeps state between calls: a random generator behind a mutex.
 */
#include "util/util.h"

#include <cctype>
#include <cerrno>

#include <mutex>
#include <numeric>
#include <random>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "base/socket.h"
#include "packet/headers.h"

namespace norvan::util {

logger::LogLevel ParseLogLevel(std::string_view name) {
  std::string upper(name);
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "DEBUG") return logger::LogLevel::Debug;
  if (upper == "WARN") return logger::LogLevel::Warn;
  if (upper == "ERROR") return logger::LogLevel::Error;
  if (upper == "FATAL") return logger::LogLevel::Fatal;
  return logger::LogLevel::Info;
}

namespace {

// The process-wide random source for choices that need no secrecy.
std::size_t randomBelowOrAt(std::size_t bound) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  // Both ends are inclusive, so bound itself can come back; the shuffle below relies on that.
  return std::uniform_int_distribution<std::size_t>(0, bound)(rng);
}

bool canBindUDP(uint16_t port) {
  // Every failure here counts as a port that cannot be bound, so the caller just tries the next
  // one.
  if (!InitSockets()) return false;
  UniqueSocket fd(::socket(AF_INET, SOCK_DGRAM | kSockCloexec, 0));
  if (!fd) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
}

}  // namespace

Result<uint16_t> FindAvailableUDPPort(uint16_t min, uint16_t max) {
  if (max < min) return Failf("invalid port range: min={}, max={}", min, max);
  // Only min == max gets this far. The subtraction is done in int, so max = 0 gives -1 and does
  // not wrap.
  if (max - 1 < min) {
    return Failf("insufficient port range to find consecutive ports: min={}, max={}", min, max);
  }
  std::vector<uint16_t> candidates(static_cast<std::size_t>(max - min));
  std::iota(candidates.begin(), candidates.end(), min);
  // Fisher-Yates shuffle: each slot from the last down to 1 swaps with a random slot at or below
  // it. The checks above leave at least one candidate, so size() - 1 cannot wrap.
  for (std::size_t i = candidates.size() - 1; i > 0; --i) {
    std::swap(candidates[i], candidates[randomBelowOrAt(i)]);
  }
  for (uint16_t port : candidates) {
    if (canBindUDP(port)) return port;
  }
  return Failf("no available consecutive UDP ports found in range {}-{}", min, max);
}

Result<std::string> KeyToHex(std::string_view key) {
  auto bytes = Base64Decode(TrimSpace(key));
  if (!bytes) return Fail(bytes.error());
  return HexEncode(*bytes);
}

std::string FixKey(std::string_view key) {
  auto hex = KeyToHex(key);
  // The dereference below relies on Fatal not returning.
  if (!hex) logger::Fatal("Error decoding base64: {}", hex.error());
  return *hex;
}

DestPort GetDestPort(std::span<const uint8_t> packet) {
  auto port = packet::DestinationPortOf(packet);
  if (!port) return {};
  return {*port, true};
}

}  // namespace norvan::util
