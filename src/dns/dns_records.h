// The private DNS records of the tunnel: names of the sites' aliases (and exit node aliases,
// site 0) with their IPv4 and IPv6 addresses, which site added each address, a reverse table
// for PTR answers, and wildcard names ('*' and '?'). The DNS proxy reads it for every query;
// the peer manager and the exit node code add and remove records as sites come and go.
//
// Names are compared in normal form: fully qualified and lower case. An address counts as
// IPv4 also in its IPv4-mapped IPv6 form.
//
// Threads: any. One reader/writer lock over the three maps; writes hold it for the whole
// operation, ownership and reverse table included.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace norvan::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypePTR = 12;

// Fully qualified (a final dot that is escaped does not count) and ASCII lower case.
std::string NormalizeName(std::string_view name);

// A name a record may be kept under: dot-separated labels of 1 to 63 letters, digits, '-',
// '_' or the wildcard characters '*' and '?', at most 253 characters, an optional final dot.
// Error: "invalid DNS name %q". The store itself takes any text; callers that take names
// from outside check them first.
Status CheckRecordName(std::string_view name);

class DNSRecordStore {
 public:
  DNSRecordStore() = default;
  DNSRecordStore(const DNSRecordStore&) = delete;
  DNSRecordStore& operator=(const DNSRecordStore&) = delete;

  // Adds ip under name for siteId; an address already present only gains the owner.
  // Fails with "invalid IP address: ..." for an address that is not a valid IP.
  Status AddRecord(std::string_view name, const IPAddr& ip, int siteId);
  // Removes the address (or, without one, the whole name) whatever its owners.
  void RemoveRecord(std::string_view name, const std::optional<IPAddr>& ip);
  // Withdraws siteId's claim; an address goes only when no site owns it any more.
  void RemoveRecordForSite(std::string_view name, const std::optional<IPAddr>& ip, int siteId);

  // The addresses for type A (1) or, for any other type, AAAA; nullopt when no exact name
  // and no wildcard pattern matches. An empty list means the name exists without records of
  // the type.
  std::optional<std::vector<IPAddr>> GetRecords(std::string_view name, uint16_t qtype) const;
  std::optional<int> GetSiteIdForDomain(std::string_view name) const;
  // The name for a reverse name such as "4.3.2.1.in-addr.arpa.".
  std::optional<std::string> GetPTRRecord(std::string_view reverseName) const;
  bool HasPTRRecord(std::string_view reverseName) const { return GetPTRRecord(reverseName).has_value(); }

  void Clear();

 private:
  struct recordSet {
    std::vector<IPAddr> A;
    std::vector<IPAddr> AAAA;
    int SiteId = 0;
    // Address text -> the sites that added the address under this name.
    std::map<std::string, std::set<int>> owners;
  };
  using SetMap = std::unordered_map<std::string, recordSet>;

  void removeRecord(std::string_view name, const std::optional<IPAddr>& ip, int siteId, bool ownerAware);
  std::vector<IPAddr> removeOwnedIPsLocked(recordSet& set, const std::vector<IPAddr>& list, int siteId,
                                           bool isExact, const std::string& name);

  mutable std::shared_mutex mu_;
  SetMap exact_;
  // Ordered so that lookups that take the first matching pattern are repeatable.
  std::map<std::string, recordSet> wildcards_;
  std::unordered_map<std::string, std::string> ptrRecords_;
};

// Glob match of a normalised name: '?' is one character, '*' any run (dots included), and
// a leading "*." needs at least one character before the dot, so "*.corp." matches
// "a.corp." and "a.b.corp." but not "corp.".
bool matchWildcard(std::string_view pattern, std::string_view name);

// The address a reverse name (".in-addr.arpa." or ".ip6.arpa.") stands for.
std::optional<IPAddr> reverseDNSToIP(std::string_view name);

// list without every element equal to ip (IPv4 equal in either form), order kept.
std::vector<IPAddr> removeIP(const std::vector<IPAddr>& list, const IPAddr& ip);

// The subnet's address plus one: "100.90.0.0/24" -> 100.90.0.1.
Result<IPAddr> PickIPFromSubnet(std::string_view subnet);

}  // namespace norvan::dns
