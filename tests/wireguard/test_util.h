// Small helpers shared by the engine's tests: hex conversion and test-data loading.
#pragma once

#include <cstdint>
#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvan::wg::testing {

// Converts between bytes and lowercase hex, loads JSON test data from the NORVAN_WG_TESTDATA
// directory, and builds packets to send through a tunnel. The helpers share no state. FromHex
// drops a trailing odd digit, and a pair such as "zz" makes std::stoi throw.
inline std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string ToHex(const uint8_t* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}
template <class C>
std::string ToHex(const C& c) {
  return ToHex(c.data(), c.size());
}

inline nlohmann::json LoadTestData(const std::string& name) {
  std::ifstream in(std::string(NORVAN_WG_TESTDATA) + "/" + name);
  std::stringstream ss;
  // A file that could not be opened leaves the text empty, so parse throws instead of returning an
  // empty document.
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

}  // namespace norvan::wg::testing

namespace norvan::wg::testing {

// A minimal IPv4/UDP packet (checksums left zero: nothing on the tunnel path checks them).
inline std::vector<uint8_t> MakeIPv4UDP(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst,
                                        std::string_view payload) {
  // 28 is the 20-byte IPv4 header plus the 8-byte UDP header; bytes not set below stay zero.
  std::vector<uint8_t> p(28 + payload.size());
  const std::size_t total = p.size();
  p[0] = 0x45;
  // Lengths go in network order: a 300-byte payload gives total 328 = 0x0148, stored as 0x01,
  // 0x48.
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  p[20] = 0x30;  // ports 12345 -> 53
  p[21] = 0x39;
  p[23] = 53;
  p[24] = static_cast<uint8_t>((8 + payload.size()) >> 8);
  p[25] = static_cast<uint8_t>(8 + payload.size());
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

}  // namespace norvan::wg::testing
