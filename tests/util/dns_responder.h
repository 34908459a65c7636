// A DNS server on 127.0.0.1 for tests: answers A and AAAA queries from fixed lists, can
// answer AAAA before A, send a decoy datagram before each answer, fail, or stay silent.
#pragma once

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "base/netip.h"
#include "base/socket.h"

namespace norvan::testing {

class DNSResponder {
 public:
  struct Behaviour {
    std::vector<IPAddr> v4{};
    std::vector<IPAddr> v6{};
    uint8_t rcode = 0;          // 3 = NXDOMAIN, 2 = SERVFAIL
    bool aaaaFirst = false;     // hold A answers until an AAAA query has been answered
    bool decoyFirst = false;    // send a datagram with a wrong id before each answer
    bool silent = false;        // never answer
  };

  // Listens on `at` (an IPv4 address and port; port 0 picks a free one).
  explicit DNSResponder(Behaviour b, AddrPort at = AddrPort{IPAddr::V4(127, 0, 0, 1), 0}) : b_(std::move(b)) {
    (void)InitSockets();
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | kSockCloexec, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, at.addr.V4Bytes(), 4);
    sa.sin_port = htons(at.port);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    addr_ = AddrPort{at.addr, ntohs(sa.sin_port)};
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~DNSResponder() {
    thread_.request_stop();
    thread_.join();
  }

  const AddrPort& addr() const { return addr_; }
  int queries() const { return queries_.load(); }

 private:
  struct Held {
    std::vector<uint8_t> reply;
    sockaddr_storage from;
    socklen_t fromLen;
  };

  void serve(std::stop_token st) {
    std::vector<uint8_t> buf(2048);
    std::optional<Held> heldA;
    while (!st.stop_requested()) {
      if (PollReadable(fd_.get(), 20) <= 0) continue;
      sockaddr_storage from{};
      socklen_t fromLen = sizeof(from);
      auto n = ::recvfrom(fd_.get(), reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 12) continue;
      ++queries_;
      if (b_.silent) continue;
      std::vector<uint8_t> query(buf.begin(), buf.begin() + n);
      uint16_t qtype = 0;
      std::vector<uint8_t> reply = answer(query, &qtype);
      if (b_.aaaaFirst && qtype == 1) {
        heldA = Held{reply, from, fromLen};
        continue;
      }
      send(reply, from, fromLen);
      if (qtype == 28 && heldA) {
        send(heldA->reply, heldA->from, heldA->fromLen);
        heldA.reset();
      }
    }
  }

  void send(const std::vector<uint8_t>& reply, const sockaddr_storage& to, socklen_t len) {
    if (b_.decoyFirst) {
      std::vector<uint8_t> decoy = reply;
      decoy[0] ^= 0x5a;
      ::sendto(fd_.get(), reinterpret_cast<const char*>(decoy.data()), static_cast<int>(decoy.size()), 0, reinterpret_cast<const sockaddr*>(&to), len);
    }
    ::sendto(fd_.get(), reinterpret_cast<const char*>(reply.data()), static_cast<int>(reply.size()), 0, reinterpret_cast<const sockaddr*>(&to), len);
  }

  // Header and question copied from the query, then one record per address of the asked
  // type, each naming the question by a compression pointer.
  std::vector<uint8_t> answer(const std::vector<uint8_t>& q, uint16_t* qtype) {
    std::size_t off = 12;
    while (off < q.size() && q[off] != 0) off += 1 + q[off];
    std::size_t qend = std::min(off + 5, q.size());
    if (off + 4 < q.size()) *qtype = static_cast<uint16_t>((q[off + 1] << 8) | q[off + 2]);
    std::vector<uint8_t> r(q.begin(), q.begin() + qend);
    r[2] = 0x81;  // QR, RD
    r[3] = static_cast<uint8_t>(0x80 | b_.rcode);
    const auto& list = *qtype == 28 ? b_.v6 : b_.v4;
    uint16_t count = 0;
    if (b_.rcode == 0 && (*qtype == 1 || *qtype == 28)) {
      for (const auto& a : list) {
        const uint8_t rr[] = {0xC0, 0x0C, 0, static_cast<uint8_t>(*qtype), 0, 1, 0, 0, 0, 60,
                              0, static_cast<uint8_t>(a.size())};
        r.insert(r.end(), rr, rr + sizeof(rr));
        r.insert(r.end(), a.data(), a.data() + a.size());
        ++count;
      }
    }
    r[6] = static_cast<uint8_t>(count >> 8);
    r[7] = static_cast<uint8_t>(count);
    r[8] = r[9] = r[10] = r[11] = 0;
    return r;
  }

  Behaviour b_;
  UniqueSocket fd_;
  AddrPort addr_;
  std::atomic<int> queries_{0};
  std::jthread thread_;
};

}  // namespace norvan::testing
