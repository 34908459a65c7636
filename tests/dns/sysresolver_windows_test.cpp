// The registry source under Wine, against adapter keys the test creates.
#include "dns/sysresolver_windows.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/registry.h"

namespace norvan::dns {
namespace {

using platform::registry::Access;
using platform::registry::DeleteTree;
using platform::registry::Key;
using platform::registry::Root;
using Servers = std::vector<std::string>;

// Points the source at a key tree of the test's own, so the adapters of the host do not affect the
// results.
class RegistrySourceTest : public ::testing::Test {
 protected:
  // Must stay above interfaces, which is built from it during member initialisation.
  const std::string root = "SOFTWARE\\NorvanTest\\sysresolver-" + std::to_string(GetCurrentProcessId());
  const std::string interfaces = root + "\\Interfaces";
  void SetUp() override { ASSERT_TRUE(DeleteTree(Root::LocalMachine, root)); }
  void TearDown() override { EXPECT_TRUE(DeleteTree(Root::LocalMachine, root)); }

  // A null pointer leaves the value absent, while "" writes an empty one. The source has to cope
  // with both.
  void adapter(const std::string& guid, const char* nameServer, const char* dhcpNameServer) {
    auto key = Key::Create(Root::LocalMachine, interfaces + "\\" + guid, Access::ReadWrite);
    ASSERT_TRUE(key) << key.error().message();
    if (nameServer) {
      ASSERT_TRUE(key->SetString("NameServer", nameServer));
    }
    if (dhcpNameServer) {
      ASSERT_TRUE(key->SetString("DhcpNameServer", dhcpNameServer));
    }
  }
};

TEST_F(RegistrySourceTest, StaticServersFirstThenDhcpOnesPerAdapter) {
  adapter("{00000001-0000-0000-0000-000000000001}", "10.0.0.2,10.0.0.3", nullptr);
  adapter("{00000002-0000-0000-0000-000000000002}", nullptr, "10.0.0.3 fe80::1 ::1");
  // An empty static list falls back to DHCP; a static list hides DHCP.
  adapter("{00000003-0000-0000-0000-000000000003}", "", "2001:db8::53");
  adapter("{00000004-0000-0000-0000-000000000004}", "192.0.2.1", "192.0.2.99");
  // Nothing usable, or nothing at all.
  adapter("{00000005-0000-0000-0000-000000000005}", ",;junk  ,", nullptr);
  adapter("{00000006-0000-0000-0000-000000000006}", nullptr, nullptr);
  auto source = NewRegistryDNSSource(interfaces);
  EXPECT_EQ((Servers{"10.0.0.2:53", "10.0.0.3:53", "[2001:db8::53]:53", "192.0.2.1:53"}), source->Read());
}

TEST_F(RegistrySourceTest, MissingKeyGivesNothing) {
  // SetUp has removed the tree and nothing was created since; a missing key counts as an empty
  // list, not as an error.
  EXPECT_EQ(Servers{}, NewRegistryDNSSource(interfaces)->Read());
}

TEST(SystemRegistrySource, ReadsTheTcpipInterfacesKey) {
  // Adding the process id to a twelve-digit number keeps it at twelve digits, the length of a
  // GUID's last group, and makes the key unique to this process.
  const std::string guid = "{0000A17A-0000-0000-0000-" + std::to_string(100000000000 + GetCurrentProcessId()) + "}";
  const std::string path = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + guid;
  {
    auto key = Key::Create(Root::LocalMachine, path, Access::ReadWrite);
    ASSERT_TRUE(key) << key.error().message();
    ASSERT_TRUE(key->SetString("NameServer", "198.51.100.77"));
  }
  auto servers = NewSystemDNSSource()->Read();
  // This is the system's real key and may hold other adapters, so the test looks for its own
  // server and does not compare the whole list.
  EXPECT_NE(std::find(servers.begin(), servers.end(), "198.51.100.77:53"), servers.end());
  EXPECT_TRUE(DeleteTree(Root::LocalMachine, path));
}

}  // namespace
}  // namespace norvan::dns
