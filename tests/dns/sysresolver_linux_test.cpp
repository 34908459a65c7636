// The Linux source read from files (the resolved half runs against the real systemd-resolved
// in the integration suite).
#include "dns/sysresolver_linux.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace norvan::dns {
namespace {

using norvan::testing::TempDir;
using norvan::testing::WriteFile;
using Servers = std::vector<std::string>;

TEST(LinuxDNSSource, ReadsResolvConfAndFollowsTheResolvedStub) {
  TempDir dir;
  LinuxResolverFiles files{.resolvConf = dir / "resolv.conf", .resolvedUpstream = dir / "upstream.conf"};
  auto source = NewLinuxDNSSource(files, false);

  struct Case {
    std::string resolvConf;
    std::string upstream;  // "" leaves the upstream file absent
    Servers want;
  };
  const Case cases[] = {
      {"nameserver 10.50.1.1\nnameserver 127.0.0.1\nnameserver 10.50.1.2\n", "", {"10.50.1.1:53", "10.50.1.2:53"}},
      // Only the stub: its upstream servers count.
      {"nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n", "nameserver 192.0.2.53\nnameserver 2001:db8::1\n",
       {"192.0.2.53:53", "[2001:db8::1]:53"}},
      {"nameserver 127.0.0.53\n", "", {}},
      // The stub next to another server is no stub-only file.
      {"nameserver 127.0.0.53\nnameserver 192.0.2.9\n", "nameserver 192.0.2.53\n", {"192.0.2.9:53"}},
      {"# nothing here\n", "", {}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(files.resolvedUpstream);
    WriteFile(files.resolvConf, c.resolvConf);
    if (!c.upstream.empty()) WriteFile(files.resolvedUpstream, c.upstream);
    EXPECT_EQ(c.want, source->Read()) << c.resolvConf;
  }

  std::filesystem::remove(files.resolvConf);
  EXPECT_EQ(Servers{}, source->Read());
}

TEST(LinuxDNSSource, StubDetection) {
  EXPECT_TRUE(NamesOnlyResolvedStub("nameserver 127.0.0.53\n"));
  EXPECT_TRUE(NamesOnlyResolvedStub("nameserver 127.0.0.53\nnameserver 127.0.0.54\n"));
  EXPECT_FALSE(NamesOnlyResolvedStub(""));
  EXPECT_FALSE(NamesOnlyResolvedStub("nameserver 127.0.0.1\n"));
  EXPECT_FALSE(NamesOnlyResolvedStub("nameserver 127.0.0.53\nnameserver 10.0.0.1\n"));
}

}  // namespace
}  // namespace norvan::dns
