/*
 * Keeps names and addresses in three maps that change together under one lock: exact names,
 * wildcard patterns, and a reverse table from address text to exact name. Methods that take a name
 * normalise it first, so stored keys and lookups agree. Adding an address also records the site as
 * its owner; owner-aware removal withdraws that claim and deletes the address once no claim is
 * left. Lookups try the exact name, then fall back to the patterns, and return copies made under
 * the shared lock. The free functions check, match and parse names without touching the store.
 */
#include "dns/dns_records.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/gofmt.h"

namespace norvan::dns {

namespace {

bool isWildcard(std::string_view name) { return name.find_first_of("*?") != std::string_view::npos; }

// A final dot preceded by an odd number of backslashes is escaped: part of the last label.
bool isFqdn(std::string_view name) {
  if (name.empty() || name.back() != '.') return false;
  // Backslashes pair up from the left, so only the parity of the run before the dot matters: "a\."
  // has one and the dot is escaped, "a\\." has two and the dot ends the name.
  std::size_t backslashes = 0;
  for (std::size_t i = name.size() - 1; i > 0 && name[i - 1] == '\\'; --i) ++backslashes;
  return backslashes % 2 == 0;
}

// IPv4 in either form counts as IPv4.
bool isIPv4(const IPAddr& ip) { return ip.Is4() || ip.Is4In6(); }

// The key of owners and ptrRecords: canonical text, IPv4 dotted in either form.
std::string addrText(const IPAddr& ip) { return ip.Unmap().ToString(); }

bool sameAddr(const IPAddr& a, const IPAddr& b) { return a.Unmap() == b.Unmap(); }

}  // namespace

// The loop runs one step past the last character, so the final label gets the same length check as
// one followed by a dot. An empty label, as in "a..b", fails with length 0, and "." alone fails
// because nothing is left once its dot is removed.
Status CheckRecordName(std::string_view name) {
  std::string_view rest = name;
  if (rest.ends_with('.')) rest.remove_suffix(1);
  bool ok = !rest.empty() && rest.size() <= 253;
  std::size_t label = 0;
  for (std::size_t i = 0; ok && i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == '.') {
      ok = label >= 1 && label <= 63;
      label = 0;
      continue;
    }
    char c = rest[i];
    ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '*' || c == '?';
    ++label;
  }
  if (!ok) return Failf("invalid DNS name {}", gofmt::Quote(name));
  return {};
}

std::string NormalizeName(std::string_view name) {
  std::string out(name);
  if (out.empty() || out.back() != '.') out += '.';
  // The dot just added may itself be escaped: a name ending in a backslash becomes "a\." and needs
  // a second dot to be fully qualified. An empty name becomes ".".
  if (!isFqdn(out)) out += '.';
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Status DNSRecordStore::AddRecord(std::string_view rawName, const IPAddr& ip, int siteId) {
  std::string name = NormalizeName(rawName);
  bool wildcard = isWildcard(name);
  // Checked before the map is touched, so a bad address cannot leave an empty set behind that
  // would make the name appear to exist.
  if (!ip.IsValid()) return Fail("invalid IP address: <nil>");
  std::unique_lock lock(mu_);
  // The site that creates the set keeps it; later adds by other sites only add owners.
  bool created = false;
  recordSet* setp = nullptr;
  if (wildcard) {
    auto [it, inserted] = wildcards_.try_emplace(name);
    setp = &it->second;
    created = inserted;
  } else {
    auto [it, inserted] = exact_.try_emplace(name);
    setp = &it->second;
    created = inserted;
  }
  recordSet& set = *setp;
  if (created) set.SiteId = siteId;
  std::string text = addrText(ip);
  // The claim is recorded before the duplicate check below, because a second site adding a known
  // address must still become an owner; otherwise the first site's withdrawal would delete an
  // address the second still uses.
  set.owners[text].insert(siteId);
  auto& list = isIPv4(ip) ? set.A : set.AAAA;
  if (std::any_of(list.begin(), list.end(), [&](const IPAddr& a) { return sameAddr(a, ip); })) {
    return {};
  }
  list.push_back(ip);
  // The name added last wins the reverse lookup.
  if (!wildcard) ptrRecords_[text] = name;
  return {};
}

void DNSRecordStore::RemoveRecord(std::string_view name, const std::optional<IPAddr>& ip) {
  removeRecord(name, ip, 0, false);
}

void DNSRecordStore::RemoveRecordForSite(std::string_view name, const std::optional<IPAddr>& ip, int siteId) {
  removeRecord(name, ip, siteId, true);
}

void DNSRecordStore::removeRecord(std::string_view rawName, const std::optional<IPAddr>& ip, int siteId,
                                  bool ownerAware) {
  std::string name = NormalizeName(rawName);
  bool isExact = !isWildcard(name);
  std::unique_lock lock(mu_);
  recordSet* set = nullptr;
  if (isExact) {
    auto it = exact_.find(name);
    if (it != exact_.end()) set = &it->second;
  } else {
    auto it = wildcards_.find(name);
    if (it != wildcards_.end()) set = &it->second;
  }
  if (set == nullptr) return;
  // Destroys the set that the pointer refers to, so it has to be the last use of it on every path.
  auto eraseSet = [&] {
    if (isExact) {
      exact_.erase(name);
    } else {
      wildcards_.erase(name);
    }
  };
  auto dropPTR = [&](const std::string& text) {
    auto it = ptrRecords_.find(text);
    if (isExact && it != ptrRecords_.end() && it->second == name) ptrRecords_.erase(it);
  };

  if (ip) {
    std::string text = addrText(*ip);
    if (ownerAware) {
      auto owner = set->owners.find(text);
      // With no recorded owner there is no claim to withdraw, so the address stays. With owners
      // {3, 7}, withdrawing 3 stops two lines below, and withdrawing 7 later goes on to delete the
      // address.
      if (owner == set->owners.end() || owner->second.empty()) return;
      owner->second.erase(siteId);
      if (!owner->second.empty()) return;
    }
    auto& list = isIPv4(*ip) ? set->A : set->AAAA;
    list = removeIP(list, *ip);
    dropPTR(text);
    set->owners.erase(text);
    // A set without addresses is dropped, so that lookups report the name as unknown, or fall back
    // to the wildcards, instead of finding an empty exact entry.
    if (set->A.empty() && set->AAAA.empty()) eraseSet();
    return;
  }

  if (ownerAware) {
    set->A = removeOwnedIPsLocked(*set, set->A, siteId, isExact, name);
    set->AAAA = removeOwnedIPsLocked(*set, set->AAAA, siteId, isExact, name);
    if (set->A.empty() && set->AAAA.empty()) eraseSet();
    return;
  }
  // The reverse entries are dropped first, since the address lists they are found by disappear
  // with the set.
  for (const auto* list : {&set->A, &set->AAAA}) {
    for (const auto& a : *list) dropPTR(addrText(a));
  }
  eraseSet();
}

// The caller holds the lock exclusively. Returns the addresses that stay and, for the others,
// deletes the owner and reverse entries. An address the site never claimed keeps its other owners
// and so stays.
std::vector<IPAddr> DNSRecordStore::removeOwnedIPsLocked(recordSet& set, const std::vector<IPAddr>& list,
                                                         int siteId, bool isExact, const std::string& name) {
  std::vector<IPAddr> kept;
  for (const auto& ip : list) {
    std::string text = addrText(ip);
    auto owner = set.owners.find(text);
    if (owner == set.owners.end() || owner->second.empty()) {
      kept.push_back(ip);
      continue;
    }
    owner->second.erase(siteId);
    if (!owner->second.empty()) {
      kept.push_back(ip);
      continue;
    }
    set.owners.erase(owner);
    auto ptr = ptrRecords_.find(text);
    if (isExact && ptr != ptrRecords_.end() && ptr->second == name) ptrRecords_.erase(ptr);
  }
  return kept;
}

std::optional<std::vector<IPAddr>> DNSRecordStore::GetRecords(std::string_view rawName, uint16_t qtype) const {
  std::string name = NormalizeName(rawName);
  std::shared_lock lock(mu_);
  // An exact name hides the wildcards even when its list for this type is empty: with only an A
  // record for a.corp., an AAAA lookup gives an empty list, not the addresses of "*.corp.".
  if (auto it = exact_.find(name); it != exact_.end()) {
    return qtype == kTypeA ? it->second.A : it->second.AAAA;
  }
  std::optional<std::vector<IPAddr>> out;
  for (const auto& [pattern, set] : wildcards_) {
    if (!matchWildcard(pattern, name)) continue;
    if (!out) out.emplace();
    const auto& list = qtype == kTypeA ? set.A : set.AAAA;
    // Addresses of all matching patterns are joined in pattern order; one stored under two of them
    // appears twice.
    out->insert(out->end(), list.begin(), list.end());
  }
  return out;
}

std::optional<int> DNSRecordStore::GetSiteIdForDomain(std::string_view rawName) const {
  std::string name = NormalizeName(rawName);
  std::shared_lock lock(mu_);
  if (auto it = exact_.find(name); it != exact_.end()) return it->second.SiteId;
  // The first match in key order wins, not the most specific one. '*' sorts before letters, so for
  // ab.corp. the pattern "*.corp." is taken ahead of "a*.corp.".
  for (const auto& [pattern, set] : wildcards_) {
    if (matchWildcard(pattern, name)) return set.SiteId;
  }
  return std::nullopt;
}

std::optional<std::string> DNSRecordStore::GetPTRRecord(std::string_view reverseName) const {
  auto ip = reverseDNSToIP(reverseName);
  if (!ip) return std::nullopt;
  std::string text = addrText(*ip);
  std::shared_lock lock(mu_);
  auto it = ptrRecords_.find(text);
  if (it == ptrRecords_.end()) return std::nullopt;
  return it->second;
}

void DNSRecordStore::Clear() {
  std::unique_lock lock(mu_);
  exact_.clear();
  wildcards_.clear();
  ptrRecords_.clear();
}

bool matchWildcard(std::string_view pattern, std::string_view name) {
  // Iterative glob match that backtracks to the last star: the same answers as trying every
  // split recursively, in time bounded by the product of the lengths whatever the pattern.
  std::size_t i = 0, j = 0;
  // Position of the last star in the pattern, and the place in the name where the text after that
  // star is currently being tried.
  std::size_t starI = std::string_view::npos, starJ = 0;
  if (pattern.size() >= 2 && pattern[0] == '*' && pattern[1] == '.') {
    // A leading "*." eats at least one character: "?" then an ordinary star.
    if (name.empty()) return false;
    starI = 0;
    starJ = j = i = 1;
  }
  while (j < name.size()) {
    if (i < pattern.size() && pattern[i] == '*') {
      starI = i++;
      starJ = j;
    } else if (i < pattern.size() && (pattern[i] == '?' || pattern[i] == name[j])) {
      ++i;
      ++j;
    } else if (starI != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching resumes after it. For
      // "a*bc" against "abbc", the star first takes nothing, 'c' fails on the second 'b', then the
      // star takes the first 'b' and the rest matches.
      i = starI + 1;
      j = ++starJ;
    } else {
      return false;
    }
  }
  while (i < pattern.size() && pattern[i] == '*') ++i;
  return i == pattern.size();
}

std::optional<IPAddr> reverseDNSToIP(std::string_view rawName) {
  std::string name = NormalizeName(rawName);
  auto labels = [](std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // Gives at least one piece and keeps empty ones, so the label counts checked below include
    // them.
    for (;;) {
      auto dot = s.find('.', start);
      out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) return out;
      start = dot + 1;
    }
  };
  constexpr std::string_view v4Suffix = ".in-addr.arpa.";
  constexpr std::string_view v6Suffix = ".ip6.arpa.";
  std::string_view n = name;
  if (n.size() >= v4Suffix.size() && n.ends_with(v4Suffix)) {
    auto parts = labels(n.substr(0, n.size() - v4Suffix.size()));
    if (parts.size() != 4) return std::nullopt;
    // Reverse names start with the last byte, so "4.3.2.1.in-addr.arpa." is put back together as
    // 1.2.3.4. The labels are not checked here; Parse judges the text.
    return IPAddr::Parse(fmt::format("{}.{}.{}.{}", parts[3], parts[2], parts[1], parts[0]));
  }
  if (n.size() >= v6Suffix.size() && n.ends_with(v6Suffix)) {
    auto parts = labels(n.substr(0, n.size() - v6Suffix.size()));
    if (parts.size() != 32) return std::nullopt;
    // One label per hex digit, lowest first. After reversal, a name ending in
    // "8.b.d.0.1.0.0.2.ip6.arpa." starts the text with "2001:0db8".
    std::reverse(parts.begin(), parts.end());
    std::string text;
    for (std::size_t g = 0; g < 8; ++g) {
      if (g > 0) text += ':';
      for (std::size_t k = 0; k < 4; ++k) text += parts[g * 4 + k];
    }
    return IPAddr::Parse(text);
  }
  return std::nullopt;
}

std::vector<IPAddr> removeIP(const std::vector<IPAddr>& list, const IPAddr& ip) {
  std::vector<IPAddr> out;
  out.reserve(list.size());
  for (const auto& a : list) {
    if (!sameAddr(a, ip)) out.push_back(a);
  }
  return out;
}

Result<IPAddr> PickIPFromSubnet(std::string_view subnet) {
  auto prefix = Prefix::ParseCIDR(subnet);
  if (!prefix) return Fail(Error::Wrap("invalid subnet", prefix.error()));
  std::array<uint8_t, 16> bytes = prefix->addr.As16();
  // Add one to the address as a number; IPv4 wraps within its low 32 bits.
  std::size_t first = prefix->addr.Is4() ? 12 : 0;
  bool carry = true;
  for (std::size_t i = 16; i-- > first && carry;) {
    carry = ++bytes[i] == 0;
  }
  if (carry) return Failf("no valid IP address found in subnet: {}", subnet);
  return prefix->addr.Is4() ? IPAddr::FromV4Bytes(bytes.data() + 12) : IPAddr::FromV6Bytes(bytes.data());
}

}  // namespace norvan::dns
