// Drives a PeerManager over a real engine with a sequence of operations decoded from bytes
// (sites, subnets, aliases, keys and endpoints drawn from small pools so that sequences
// collide: shared ranges, changed keys, refused records), and checks after every operation
// that each valid range a stored site claims is carried by the engine on the peer of a
// stored site that claims it; at the end, that removing every site leaves no peer and no
// route record. Used by the property test and by the fuzz target.
#pragma once

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/netip.h"
#include "device/middle_device.h"
#include "dns/dns_proxy.h"
#include "network/settings.h"
#include "peers/manager.h"
#include "tun/fake_device.h"
#include "wireguard/conn/fake_bind.h"
#include "wireguard/device/device.h"

namespace norvan::peers::testing {

// Keeps one engine, fake network and DNS proxy alive across runs, while each Run builds its own
// manager on top of them. apply() turns bytes into one operation, check() compares the manager's
// stored sites with the engine's own listing, and checkEmptiesCleanly() ends a run that broke no
// rule.
class PeerOpsHarness {
 public:
  PeerOpsHarness()
      : bind_(net_, *AddrPort::Parse("192.0.2.1:51820")),
        engine_(wg::device::Device::Create(tun_, bind_, logger::WireGuardLogger("wireguard: "), {.cryptoHelpers = 1})) {
    auto proxy = dns::DNSProxy::NewDNSProxy(norvan::device::NewMiddleDevice(), 1420, "100.90.0.0/24",
                                            {"1.1.1.1:53"}, false, "", {}, {});
    if (proxy) dns_ = std::move(*proxy);
  }
  ~PeerOpsHarness() { engine_->Close(); }

  // Runs one sequence on a fresh manager; the first broken rule, or empty.
  std::string Run(std::span<const uint8_t> data) {
    // Settings and engine peers outlive a manager, and a run that failed skips the final emptying.
    // Without this reset its leftovers would be blamed on the next sequence.
    network::ClearNetworkSettings();
    (void)engine_->IpcSet("replace_peers=true\n");
    PeerManagerConfig c;
    // The deleter does nothing because engine_ keeps ownership; a normal shared_ptr would destroy
    // the engine a second time.
    c.device = std::shared_ptr<wg::IpcDevice>(engine_.get(), [](wg::IpcDevice*) {});  // owned here
    c.dnsProxy = dns_;
    std::fill_n(c.privateKey.data(), 32, uint8_t{0xe0});
    c.localIP = "100.90.128.5";
    c.resolve = [](std::string_view ep, const std::vector<std::string>&) -> Result<std::string> {
      if (ep.starts_with("unknown.")) return Failf("no IP addresses found for domain {}", ep);
      return std::string(ep);
    };
    auto pm = NewPeerManager(std::move(c));
    data_ = data;
    std::string failure;
    for (int step = 0; !data_.empty() && step < 64 && failure.empty(); ++step) {
      std::string op = apply(*pm);
      failure = check(*pm);
      if (!failure.empty()) failure = fmt::format("after step {} ({}): {}", step, op, failure);
    }
    if (failure.empty()) failure = checkEmptiesCleanly(*pm);
    pm->Close();
    return failure;
  }

 private:
  // Gives 0 once the input is used up, so an operation cut short still completes: the single byte
  // 3 means RemovePeer with site 1 + 0 % 4 = 1.
  uint8_t next() {
    if (data_.empty()) return 0;
    uint8_t b = data_[0];
    data_ = data_.subspan(1);
    return b;
  }
  template <std::size_t N>
  const char* pick(const std::array<const char*, N>& pool) {
    return pool[next() % N];
  }

  static std::string key(uint8_t n) {
    std::array<uint8_t, 32> k;
    k.fill(n);
    return Base64Encode(k);
  }

  int64_t siteId() { return 1 + next() % 4; }

  SiteConfig randomSite() {
    SiteConfig s;
    s.SiteID = siteId();
    uint8_t flags = next();
    // The low two bits choose no key (0), text that is not Base64 (1) or a proper key (2 and 3).
    // Adding 10 keeps changed keys (11 to 14) apart from the plain ones (1 to 4), so no two sites
    // share a key.
    s.PublicKey = (flags & 3) == 0 ? "" : (flags & 3) == 1 ? "bad key!" : key(static_cast<uint8_t>(s.SiteID + (flags & 4 ? 10 : 0)));
    s.ServerIP = fmt::format("100.89.0.{}{}", s.SiteID, flags & 8 ? "/24" : "");
    s.ServerPort = 51820;
    s.Endpoint = flags & 16 ? "unknown.example.com" : fmt::format("203.0.113.{}:51820", s.SiteID);
    if (flags & 32) s.RelayEndpoint = "198.51.100.4";
    std::vector<std::string> subnets;
    for (int n = next() % 4; n > 0; --n) subnets.emplace_back(pick(kSubnets));
    s.RemoteSubnets = subnets;
    std::vector<Alias> aliases;
    for (int n = next() % 3; n > 0; --n) aliases.push_back({pick(kNames), pick(kAddresses)});
    s.Aliases = aliases;
    return s;
  }

  // A refusal is a normal outcome here and goes into the returned text; check() must hold after
  // refused operations too. Two of the twelve values add a site, and 11 falls to the default.
  std::string apply(PeerManager& pm) {
    switch (next() % 12) {
      case 0:
      case 1:
        return fmt::format("AddPeer {}", pm.AddPeer(randomSite()) ? "ok" : "refused");
      case 2: {
        SiteConfig s = randomSite();
        return fmt::format("UpdatePeer {}", pm.UpdatePeer(s) ? "ok" : "refused");
      }
      case 3:
        return fmt::format("RemovePeer {}", pm.RemovePeer(siteId()) ? "ok" : "refused");
      case 4:
        return fmt::format("AddRemoteSubnet {}", pm.AddRemoteSubnet(siteId(), pick(kSubnets)) ? "ok" : "refused");
      case 5:
        return fmt::format("RemoveRemoteSubnet {}", pm.RemoveRemoteSubnet(siteId(), pick(kSubnets)) ? "ok" : "refused");
      case 6: {
        int64_t id = siteId();
        std::string name = pick(kNames);
        return fmt::format("AddAlias {}", pm.AddAlias(id, name, pick(kAddresses)) ? "ok" : "refused");
      }
      case 7:
        return fmt::format("RemoveAlias {}", pm.RemoveAlias(siteId(), pick(kNames)) ? "ok" : "refused");
      case 8:
        pm.RelayPeer(siteId(), "198.51.100.4", next() % 2 ? 0 : 443);
        return "RelayPeer";
      case 9:
        (void)pm.UnRelayPeer(siteId(), "203.0.113.77:51820");
        return "UnRelayPeer";
      case 10: {
        int64_t id = siteId();
        if (next() % 2) {
          pm.LocalPeer(id, "192.168.1.9:51820");
          return "LocalPeer";
        }
        pm.UnLocalPeer(id);
        return "UnLocalPeer";
      }
      default:
        (void)pm.UpdateAllPeersPersistentKeepalive(next() % 2 ? 0 : 5);
        return "Keepalive";
    }
  }

  // Engine ranges by peer key (hexadecimal).
  std::map<std::string, std::string> carriers() {
    // Maps a range to the key of the peer that carries it. The engine prints a peer's public_key
    // line before its allowed_ip lines, so the last key seen is the carrier. If IpcGet fails the
    // map stays empty, and check() then reports a claimed range as missing.
    std::map<std::string, std::string> byRange;
    auto text = engine_->IpcGet();
    if (!text) return byRange;
    std::string peer;
    std::size_t at = 0;
    while (at < text->size()) {
      // For a last line without a newline, eol is npos: substr runs to the end of the text and at
      // becomes its size, which ends the loop.
      auto eol = text->find('\n', at);
      std::string line = text->substr(at, eol - at);
      at = eol == std::string::npos ? text->size() : eol + 1;
      if (line.starts_with("public_key=")) peer = line.substr(11);
      if (line.starts_with("allowed_ip=")) byRange[line.substr(11)] = peer;
    }
    return byRange;
  }

  static std::string canonical(const std::string& cidr) {
    auto p = Prefix::Parse(cidr);
    return p ? p->Masked().ToString() : "";
  }

  // The carrier need not be the site being examined: several sites may claim a range, but the
  // engine holds it on one peer. So this looks up who carries the range, then asks whether a
  // stored site with that key claims it.
  std::string check(PeerManager& pm) {
    auto byRange = carriers();
    auto sites = pm.GetAllPeers();
    for (const auto& s : sites) {
      for (const auto& cidr : s.AllowedIps) {
        std::string range = canonical(cidr);
        if (range.empty()) return fmt::format("site {} holds the invalid range {}", s.SiteID, cidr);
        auto carrier = byRange.find(range);
        if (carrier == byRange.end()) return fmt::format("{} of site {} is on no peer", cidr, s.SiteID);
        bool claimant = false;
        for (const auto& t : sites) {
          // Stored keys are Base64 and the engine's are hexadecimal. A site whose key does not
          // decode cannot be the carrier and is passed over.
          auto hex = Base64Decode(t.PublicKey);
          if (!hex || HexEncode(*hex) != carrier->second) continue;
          for (const auto& c : t.AllowedIps) claimant |= canonical(c) == range;
        }
        if (!claimant) return fmt::format("{} of site {} is on a peer that does not claim it", cidr, s.SiteID);
      }
    }
    return {};
  }

  // The route list was emptied at the start of Run, so an entry still there after the removals was
  // left by this sequence.
  std::string checkEmptiesCleanly(PeerManager& pm) {
    for (const auto& s : pm.GetAllPeers()) {
      if (auto st = pm.RemovePeer(s.SiteID); !st) return fmt::format("RemovePeer {}: {}", s.SiteID, st.error().message());
    }
    auto text = engine_->IpcGet();
    if (text && text->find("public_key=") != std::string::npos) return "peers left in the engine:\n" + *text;
    if (!network::GetSettings().IPv4IncludedRoutes.empty()) return "route records left";
    return {};
  }

  // The last entry does not parse, since an IPv4 prefix length ends at 32; if a site ever stored
  // it, check() would report an invalid range.
  static constexpr std::array<const char*, 6> kSubnets{"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/24", "192.168.7.0/24",
                                                       "fd00:1::/64", "10.0.0.0/99"};
  static constexpr std::array<const char*, 3> kNames{"a.internal", "b.internal", "c.internal"};
  static constexpr std::array<const char*, 5> kAddresses{"10.1.0.5", "10.9.9.9", "fd00::5", "bogus", "10.2.0.7"};

  // Order matters: the engine is built from tun_ and bind_, and bind_ from net_, so they are
  // declared first and destroyed after the engine.
  tun::FakeDevice tun_{"fake0"};
  wg::conn::FakeNetwork net_;
  wg::conn::FakeBind bind_;
  std::unique_ptr<wg::device::Device> engine_;
  std::shared_ptr<dns::DNSProxy> dns_;
  std::span<const uint8_t> data_;
};

}  // namespace norvan::peers::testing
