#include "util/dns_client.h"

#include <cerrno>

#include <cstring>
#include <optional>
#include <string>

// ldns's headers need the socket headers first (Winsock on Windows).
#include "base/os.h"
#include <ldns/ldns.h>

#include "base/socket.h"
#include "base/socket_poll.h"

namespace norvan::util {

namespace {

constexpr std::size_t kHeaderSize = 12;
// Large enough for any UDP payload; answers bigger than a query buffer would be cut.
constexpr std::size_t kMaxDatagram = 65535;

uint16_t randomId() {
  uint16_t id = 0;
  RandomBytes(&id, sizeof(id));
  return id;
}

uint16_t be16(std::span<const uint8_t> b, std::size_t off) {
  return static_cast<uint16_t>((b[off] << 8) | b[off + 1]);
}

// Walks a name label by label, following compression pointers a bounded number of times;
// every read is checked against the message's end.
class NameReader {
 public:
  NameReader(std::span<const uint8_t> msg, std::size_t off) : msg_(msg), off_(off) {}

  // The next label (empty at the root); false on malformed input.
  bool Next(std::span<const uint8_t>& label) {
    while (true) {
      if (off_ >= msg_.size()) return false;
      uint8_t len = msg_[off_];
      if ((len & 0xC0) == 0xC0) {
        if (off_ + 1 >= msg_.size() || ++jumps_ > 16) return false;
        if (!end_) end_ = off_ + 2;
        off_ = static_cast<std::size_t>(((len & 0x3F) << 8) | msg_[off_ + 1]);
        continue;
      }
      if ((len & 0xC0) != 0 || off_ + 1 + len > msg_.size() || ++labels_ > 128) return false;
      label = msg_.subspan(off_ + 1, len);
      off_ += 1 + len;
      if (len == 0 && !end_) end_ = off_;
      return true;
    }
  }
  // The offset just past the name in the original byte sequence (after the root label).
  std::size_t End() const { return *end_; }

 private:
  std::span<const uint8_t> msg_;
  std::size_t off_;
  std::optional<std::size_t> end_;
  int jumps_ = 0;
  int labels_ = 0;
};

uint8_t lowerASCII(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

// The first questions of two messages name the same name (without regard to ASCII case) and
// have the same type and class.
bool sameQuestion(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  NameReader ra(a, kHeaderSize), rb(b, kHeaderSize);
  while (true) {
    std::span<const uint8_t> la, lb;
    if (!ra.Next(la) || !rb.Next(lb) || la.size() != lb.size()) return false;
    for (std::size_t i = 0; i < la.size(); ++i) {
      if (lowerASCII(la[i]) != lowerASCII(lb[i])) return false;
    }
    if (la.empty()) break;
  }
  std::size_t ea = ra.End(), eb = rb.End();
  if (ea + 4 > a.size() || eb + 4 > b.size()) return false;
  return std::memcmp(a.data() + ea, b.data() + eb, 4) == 0;
}

std::string socketName(NativeSocket fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "?";
  auto [ip, port] = IPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  return AddrPort{ip, port}.ToString();
}

// Go's text for a failed socket operation: "read udp 127.0.0.1:4000->127.0.0.1:53: read: ...".
Error socketError(NativeSocket fd, std::string_view op, int err) {
  std::string prefix = fmt::format("{} udp {}->{}", op, socketName(fd, false), socketName(fd, true));
  return Error::Wrap(prefix, SocketErrorText(op, err));
}

Result<UniqueSocket> dial(const AddrPort& server) {
  if (!server.IsValid()) return Fail("invalid DNS server address");
  sockaddr_storage ss{};
  socklen_t len = server.addr.ToSockaddr(server.port, &ss);
  if (auto st = InitSockets(); !st) return Fail(st.error());
  UniqueSocket fd(::socket(ss.ss_family, SOCK_DGRAM | kSockCloexec, 0));
  if (!fd) return std::unexpected(SocketErrorText("socket", LastSocketError()));
  // Reads follow a readiness wait, but a wake-up without a datagram (an error report, a
  // datagram dropped after the wait) must not block past the deadline.
  if (!SetNonBlocking(fd.get())) return std::unexpected(SocketErrorText("socket", LastSocketError()));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return std::unexpected(Error::Wrap("dial udp " + server.ToString(), SocketErrorText("connect", LastSocketError())));
  }
  return fd;
}

// Sends every query not yet answered, then collects answers until all are in or the deadline
// passes. answers[i] is filled by the first datagram that answers queries[i].
Status roundTrip(NativeSocket fd, const std::vector<std::vector<uint8_t>>& queries,
                 std::vector<std::optional<std::vector<uint8_t>>>& answers, MonoTime deadline) {
  for (std::size_t i = 0; i < queries.size(); ++i) {
    if (answers[i]) continue;
    if (::send(fd, reinterpret_cast<const char*>(queries[i].data()), static_cast<int>(queries[i].size()), kMsgNoSignal) < 0) {
      return std::unexpected(socketError(fd, "write", LastSocketError()));
    }
  }
  std::vector<uint8_t> buf(kMaxDatagram);
  auto pending = [&] {
    for (auto& a : answers) {
      if (!a) return true;
    }
    return false;
  };
  while (pending()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - MonoClock::now()).count();
    if (left <= 0) return std::unexpected(ErrTimeout());
    int rc = PollReadable(fd, static_cast<int>(left));
    if (rc < 0) {
      int err = LastSocketError();
      if (IsRetryableSocketError(err)) continue;
      return std::unexpected(SocketErrorText("poll", err));
    }
    if (rc == 0) continue;  // the deadline check above ends the loop
    auto n = ::recv(fd, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), kMsgDontWait);
    if (n < 0) {
      int err = LastSocketError();
      if (IsRetryableSocketError(err)) continue;
      return std::unexpected(socketError(fd, "read", err));
    }
    std::span<const uint8_t> datagram(buf.data(), static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < queries.size(); ++i) {
      if (!answers[i] && DNSResponseMatchesQuery(queries[i], datagram)) {
        answers[i].emplace(datagram.begin(), datagram.end());
        break;
      }
    }
  }
  return {};
}

enum class Outcome { Addresses, NotFound, ServerFailure, Malformed };

// Appends the A or AAAA records of class IN in the answer section (names are not checked,
// so addresses behind a CNAME chain count too).
Outcome collectAddresses(const std::vector<uint8_t>& wire, std::vector<IPAddr>& out) {
  ldns_pkt* pkt = nullptr;
  if (ldns_wire2pkt(&pkt, wire.data(), wire.size()) != LDNS_STATUS_OK || pkt == nullptr) {
    return Outcome::Malformed;
  }
  Outcome outcome = Outcome::Addresses;
  switch (ldns_pkt_get_rcode(pkt)) {
    case LDNS_RCODE_NOERROR: break;
    case LDNS_RCODE_NXDOMAIN: outcome = Outcome::NotFound; break;
    default: outcome = Outcome::ServerFailure; break;
  }
  if (outcome == Outcome::Addresses) {
    ldns_rr_list* answer = ldns_pkt_answer(pkt);
    for (size_t i = 0; answer && i < ldns_rr_list_rr_count(answer); ++i) {
      ldns_rr* rr = ldns_rr_list_rr(answer, i);
      if (ldns_rr_get_class(rr) != LDNS_RR_CLASS_IN || ldns_rr_rd_count(rr) < 1) continue;
      ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
      auto type = ldns_rr_get_type(rr);
      if (type == LDNS_RR_TYPE_A && ldns_rdf_size(rdf) == 4) {
        out.push_back(IPAddr::FromV4Bytes(ldns_rdf_data(rdf)));
      } else if (type == LDNS_RR_TYPE_AAAA && ldns_rdf_size(rdf) == 16) {
        out.push_back(IPAddr::FromV6Bytes(ldns_rdf_data(rdf)));
      }
    }
  }
  ldns_pkt_free(pkt);
  return outcome;
}

}  // namespace

Result<std::vector<uint8_t>> BuildDNSQuery(std::string_view name, uint16_t qtype) {
  std::string text(name);
  ldns_rdf* dname = text.empty() ? nullptr : ldns_dname_new_frm_str(text.c_str());
  if (dname == nullptr) return Failf("invalid domain name {}", name);
  ldns_pkt* pkt = ldns_pkt_query_new(dname, static_cast<ldns_rr_type>(qtype), LDNS_RR_CLASS_IN, LDNS_RD);
  if (pkt == nullptr) return Failf("invalid domain name {}", name);
  ldns_pkt_set_id(pkt, randomId());
  uint8_t* wire = nullptr;
  size_t size = 0;
  ldns_status st = ldns_pkt2wire(&wire, pkt, &size);
  ldns_pkt_free(pkt);
  if (st != LDNS_STATUS_OK || wire == nullptr) {
    std::free(wire);
    return Failf("invalid domain name {}", name);
  }
  std::vector<uint8_t> out(wire, wire + size);
  std::free(wire);
  return out;
}

bool DNSResponseMatchesQuery(std::span<const uint8_t> query, std::span<const uint8_t> response) {
  if (query.size() < kHeaderSize || response.size() < kHeaderSize) return false;
  if (be16(query, 0) != be16(response, 0)) return false;
  if ((response[2] & 0x80) == 0) return false;  // not a response
  uint16_t qd = be16(query, 4);
  uint16_t rd = be16(response, 4);
  if (qd == 0 || rd == 0) return qd == rd;
  return sameQuestion(query, response);
}

Result<std::vector<uint8_t>> DNSExchange(std::span<const uint8_t> query, const AddrPort& server,
                                         Duration timeout) {
  auto fd = dial(server);
  if (!fd) return std::unexpected(fd.error());
  std::vector<std::vector<uint8_t>> queries{std::vector<uint8_t>(query.begin(), query.end())};
  std::vector<std::optional<std::vector<uint8_t>>> answers(1);
  auto st = roundTrip(fd->get(), queries, answers, MonoClock::now() + timeout);
  if (!st) return std::unexpected(st.error());
  return std::move(*answers[0]);
}

std::vector<Result<std::vector<uint8_t>>> DNSExchangeEach(std::span<const uint8_t> query,
                                                          const std::vector<AddrPort>& servers, Duration timeout) {
  std::vector<Result<std::vector<uint8_t>>> results(servers.size(), Result<std::vector<uint8_t>>(std::unexpected(ErrTimeout())));
  std::vector<UniqueSocket> sockets(servers.size());
  std::vector<std::size_t> waiting;  // indexes of the servers whose answer is still due
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto fd = dial(servers[i]);
    if (!fd) {
      results[i] = std::unexpected(fd.error());
      continue;
    }
    if (::send(fd->get(), reinterpret_cast<const char*>(query.data()), static_cast<int>(query.size()), kMsgNoSignal) < 0) {
      results[i] = std::unexpected(socketError(fd->get(), "write", LastSocketError()));
      continue;
    }
    sockets[i] = std::move(*fd);
    waiting.push_back(i);
  }
  std::vector<uint8_t> buf(kMaxDatagram);
  MonoTime deadline = MonoClock::now() + timeout;
  while (!waiting.empty()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - MonoClock::now()).count();
    if (left <= 0) break;  // the rest keep their time-out
    std::vector<NativeSocket> fds;
    for (std::size_t i : waiting) fds.push_back(sockets[i].get());
    std::vector<bool> ready;
    if (PollReadableAny(fds, ready, static_cast<int>(left)) < 0) {
      int err = LastSocketError();
      if (IsRetryableSocketError(err)) continue;
      for (std::size_t i : waiting) results[i] = std::unexpected(SocketErrorText("poll", err));
      break;
    }
    std::vector<std::size_t> still;
    for (std::size_t k = 0; k < waiting.size(); ++k) {
      std::size_t i = waiting[k];
      if (!ready[k]) {
        still.push_back(i);
        continue;
      }
      auto n = ::recv(sockets[i].get(), reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), kMsgDontWait);
      if (n < 0) {
        int err = LastSocketError();
        if (IsRetryableSocketError(err)) {
          still.push_back(i);
        } else {
          results[i] = std::unexpected(socketError(sockets[i].get(), "read", err));
        }
        continue;
      }
      std::span<const uint8_t> datagram(buf.data(), static_cast<std::size_t>(n));
      if (DNSResponseMatchesQuery(query, datagram)) {
        results[i] = std::vector<uint8_t>(datagram.begin(), datagram.end());
      } else {
        still.push_back(i);  // a stray datagram: keep waiting for the answer
      }
    }
    waiting = std::move(still);
  }
  return results;
}

Result<std::vector<IPAddr>> DNSLookupIP(std::string_view host, const AddrPort& server,
                                        const DNSLookupOptions& options) {
  auto lookupError = [&](std::string_view why) {
    return Error(fmt::format("lookup {} on {}: {}", host, server.ToString(), why));
  };
  std::vector<std::vector<uint8_t>> queries;
  for (uint16_t type : {kDNSTypeA, kDNSTypeAAAA}) {
    auto q = BuildDNSQuery(host, type);
    if (!q) return std::unexpected(lookupError("no such host"));
    queries.push_back(std::move(*q));
  }
  auto fd = dial(server);
  if (!fd) return std::unexpected(lookupError(fd.error().message()));

  // Per query type: its addresses once answered, and whether the answer is final.
  std::vector<std::vector<IPAddr>> addrs(queries.size());
  std::vector<std::optional<std::vector<uint8_t>>> answers(queries.size());
  std::optional<Error> lastErr;
  bool notFound = false;
  for (int attempt = 0; attempt < std::max(options.attempts, 1); ++attempt) {
    auto st = roundTrip(fd->get(), queries, answers, MonoClock::now() + options.timeout);
    if (!st) lastErr = lookupError(st.error().message());
    bool retry = false;
    for (std::size_t i = 0; i < queries.size(); ++i) {
      if (!answers[i]) continue;
      switch (collectAddresses(*answers[i], addrs[i])) {
        case Outcome::Addresses: break;
        case Outcome::NotFound: notFound = true; break;
        case Outcome::ServerFailure:
        case Outcome::Malformed:
          lastErr = lookupError("server misbehaving");
          answers[i].reset();  // ask again with the next attempt
          addrs[i].clear();
          retry = true;
          break;
      }
    }
    // A completed round trip has every answer; only failing servers are asked again.
    if (st && !retry) break;
  }
  std::vector<IPAddr> out;
  for (auto& list : addrs) out.insert(out.end(), list.begin(), list.end());
  if (!out.empty()) return out;
  if (notFound || !lastErr) return std::unexpected(lookupError("no such host"));
  return std::unexpected(*lastErr);
}

}  // namespace norvan::util
