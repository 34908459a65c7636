// A DNS proxy on a middle device whose inner device is the in-memory tunnel fake: the test
// plays the host (queries into the tunnel, replies read back) and the engine (a thread that
// reads what the middle device lets through, and writes packets from the sites).
#pragma once

// ldns's headers need the socket headers first (Winsock on Windows).
#include "base/os.h"
#include <ldns/ldns.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/middle_device.h"
#include "dns/dns_proxy.h"
#include "fakes/fake_tun_device.h"
#include "fakes/packets.h"
#include "util/dns_client.h"

namespace norvan::dns::testing {

using Bytes = std::vector<uint8_t>;

inline const IPAddr kHostIP = *IPAddr::Parse("100.64.0.2");  // also the tunnel address
inline const IPAddr kProxyIP = *IPAddr::Parse("100.90.0.1");
inline constexpr uint16_t kHostPort = 50000;

// The parts of a DNS reply the tests look at.
struct Reply {
  uint16_t id = 0;
  bool qr = false;
  bool aa = false;
  int rcode = -1;
  std::string question;
  std::vector<std::string> answers;  // "type ttl rdata", e.g. "A 300 10.1.0.5"
};

inline std::optional<Reply> ParseReply(std::span<const uint8_t> wire) {
  ldns_pkt* pkt = nullptr;
  if (ldns_wire2pkt(&pkt, wire.data(), wire.size()) != LDNS_STATUS_OK) return std::nullopt;
  Reply r;
  r.id = ldns_pkt_id(pkt);
  r.qr = ldns_pkt_qr(pkt);
  r.aa = ldns_pkt_aa(pkt);
  r.rcode = ldns_pkt_get_rcode(pkt);
  auto text = [](const ldns_rdf* rdf) {
    char* s = ldns_rdf2str(rdf);
    std::string out = s ? s : "";
    free(s);
    return out;
  };
  if (const ldns_rr* q = ldns_rr_list_rr(ldns_pkt_question(pkt), 0)) r.question = text(ldns_rr_owner(q));
  const ldns_rr_list* answers = ldns_pkt_answer(pkt);
  for (size_t i = 0; i < ldns_rr_list_rr_count(answers); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answers, i);
    char* type = ldns_rr_type2str(ldns_rr_get_type(rr));
    r.answers.push_back(fmt::format("{} {} {}", type, ldns_rr_ttl(rr), text(ldns_rr_rdf(rr, 0))));
    free(type);
  }
  ldns_pkt_free(pkt);
  return r;
}

inline Bytes Query(const std::string& name, uint16_t qtype) { return *util::BuildDNSQuery(name, qtype); }

// The UDP payload of an IPv4 packet.
inline Bytes UDPPayload(const Bytes& p) { return Bytes(p.begin() + 28, p.end()); }

class ProxyHarness {
 public:
  ProxyHarness() {
    auto fake = std::make_unique<fakes::FakeTunDevice>();
    host_ = fake.get();
    md_ = device::NewMiddleDevice(std::move(fake));
    engine_ = std::jthread([this] { runEngine(); });
  }
  ~ProxyHarness() {
    proxy.reset();
    (void)md_->Close();
  }

  Status Make(std::vector<std::string> upstream, std::vector<std::string> match, std::vector<std::string> local,
              bool tunnelDNS = false) {
    auto p = DNSProxy::NewDNSProxy(md_, 1420, "100.90.0.0/24", std::move(upstream), tunnelDNS,
                                   tunnelDNS ? "100.64.0.2" : "", std::move(match), std::move(local));
    if (!p) return Fail(p.error());
    proxy = std::move(*p);
    return proxy->Start();
  }

  // The host sends a packet into the tunnel interface.
  void HostSends(Bytes packet) { host_->QueueInbound(std::move(packet)); }
  void HostQueries(const Bytes& query, uint16_t port = kHostPort) {
    HostSends(fakes::IPv4UDP(kHostIP, kProxyIP, port, 53,
                             std::string_view(reinterpret_cast<const char*>(query.data()), query.size())));
  }
  // The engine delivers a packet from a site towards the host.
  void SiteSends(Bytes packet) {
    packet.insert(packet.begin(), 16, 0);
    std::span<uint8_t> bufs[1] = {std::span<uint8_t>(packet)};
    (void)md_->Write(bufs, 16);
  }

  // Packets written to the host, and the next one within the time-out.
  std::vector<Bytes> ToHost() { return host_->Written(); }
  std::optional<Bytes> WaitToHost(std::size_t index, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    if (!host_->WaitWritten(index + 1, timeout)) return std::nullopt;
    return host_->Written()[index];
  }
  // Packets the engine read (not consumed by a rule), and waiting for them.
  std::optional<Bytes> WaitToEngine(std::size_t index, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return toEngine_.size() > index; })) return std::nullopt;
    return toEngine_[index];
  }
  std::size_t ToEngineCount() {
    std::lock_guard lock(mu_);
    return toEngine_.size();
  }

  std::unique_ptr<DNSProxy> proxy;

 private:
  void runEngine() {
    std::vector<Bytes> storage(4, Bytes(2048));
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<int> sizes(4);
    for (;;) {
      auto n = md_->Read(bufs, sizes, 16);
      if (!n) return;
      std::lock_guard lock(mu_);
      for (int i = 0; i < *n; ++i) toEngine_.emplace_back(storage[i].begin() + 16, storage[i].begin() + 16 + sizes[i]);
      cv_.notify_all();
    }
  }

  fakes::FakeTunDevice* host_;
  std::shared_ptr<device::MiddleDevice> md_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bytes> toEngine_;
  std::jthread engine_;
};

}  // namespace norvan::dns::testing
