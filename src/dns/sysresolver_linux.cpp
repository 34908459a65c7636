/*
 * Reads the host's DNS servers afresh on each call, from systemd-resolved if it answers and
 * otherwise from resolv.conf or resolved's upstream file. Whichever source is used, its addresses
 * pass through a DNSServerList, which removes loopback and link-local ones and repeats. The only
 * state kept between reads is the name of the last source, for logging.
 */
#include "dns/sysresolver_linux.h"

#include <mutex>

#include "dns/platform/resolved_linux.h"
#include "logger/logger.h"
#include "platform/paths.h"

namespace norvan::dns {

namespace {

class LinuxDNSSource final : public DNSServerSource {
 public:
  LinuxDNSSource(LinuxResolverFiles files, bool askResolved) : files_(std::move(files)), askResolved_(askResolved) {}

  std::vector<std::string> Read() override {
    if (askResolved_) {
      // The bus is opened anew per read, so resolved starting or stopping is noticed at the next
      // one. If it cannot be opened, the files are used.
      if (auto bus = resolved::Bus::Open()) {
        auto servers = bus->Servers();
        if (servers) {
          noteSource("systemd-resolved");
          DNSServerList list;
          for (const auto& s : *servers) list.Add(s.address);
          // Once resolved has answered, its list stands even when empty; the files are not
          // consulted.
          return list.Take();
        }
        logger::Debug("System DNS: systemd-resolved did not list its servers: {}", servers.error());
      }
    }
    return readFiles();
  }

 private:
  std::vector<std::string> readFiles() {
    auto text = platform::ReadFile(files_.resolvConf);
    if (!text) {
      logger::Debug("System DNS: cannot read {}: {}", files_.resolvConf, text.error());
      return {};
    }
    std::string_view from = files_.resolvConf;
    // This must be tested before the list is built: DNSServerList skips loopback addresses, so a
    // file naming only the stub would give nothing.
    if (NamesOnlyResolvedStub(*text)) {
      // Resolved's stub answers on this machine only; the servers behind it are in its
      // upstream file.
      auto upstream = platform::ReadFile(files_.resolvedUpstream);
      if (!upstream) {
        logger::Debug("System DNS: {} names only the systemd-resolved stub and {} cannot be read: {}",
                      files_.resolvConf, files_.resolvedUpstream, upstream.error());
        return {};
      }
      text = std::move(upstream);
      from = files_.resolvedUpstream;
    }
    noteSource(std::string(from));
    DNSServerList list;
    for (const auto& ip : ResolvConfNameservers(*text)) list.Add(ip);
    return list.Take();
  }

  // One debug line when the source changes, not one per read.
  void noteSource(const std::string& source) {
    // The monitor may read from several threads at once, and they share lastSource_.
    std::lock_guard lock(mu_);
    if (source == lastSource_) return;
    lastSource_ = source;
    logger::Debug("System DNS: reading the host's DNS servers from {}", source);
  }

  const LinuxResolverFiles files_;
  const bool askResolved_;
  std::mutex mu_;
  std::string lastSource_;
};

}  // namespace

bool NamesOnlyResolvedStub(std::string_view resolvConf) {
  auto servers = ResolvConfNameservers(resolvConf);
  if (servers.empty()) return false;
  for (const auto& ip : servers) {
    if (ip != IPAddr::V4(127, 0, 0, 53) && ip != IPAddr::V4(127, 0, 0, 54)) return false;
  }
  return true;
}

std::unique_ptr<DNSServerSource> NewLinuxDNSSource(LinuxResolverFiles files, bool askResolved) {
  return std::make_unique<LinuxDNSSource>(std::move(files), askResolved);
}

std::unique_ptr<DNSServerSource> NewSystemDNSSource() { return NewLinuxDNSSource(LinuxResolverFiles{}); }

}  // namespace norvan::dns
