// The host's DNS against the real systemd-resolved: the whole test process lives in network
// and mount namespaces of its own, where a private dbus-daemon serves as the system bus,
// /run is a fresh tmpfs, and /etc/resolv.conf, /etc/passwd and /etc/group are the test's
// files bind-mounted over the host's (which are never touched). systemd-resolved runs without
// systemd as PID 1 (it only needs the bus, its user and /run/systemd); the Debian package is
// unpacked, never installed, by scripts/install-deps.
#include <fcntl.h>
#include <net/if.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "dns/override/dns_override.h"
#include "dns/override/resolv_conf_configurator_linux.h"
#include "dns/override/resolved_configurator_linux.h"
#include "dns/platform/resolved_linux.h"
#include "dns/sysresolver_linux.h"
#include "logger/logger.h"
#include "logger/writer.h"
#include "support/temp_dir.h"
#include "util/dns_responder.h"

// Checks how the client reads, watches and overrides the host's DNS settings, and how it puts them
// back. main detaches the process from the host and registers ResolvedWorld, which starts the bus
// and resolved once and gives the link nrvlan the server 10.77.0.1. The tests reach that world
// through a global pointer, so one that stops or freezes resolved has to bring it back for those
// after it. Each test has its own journal and log, and the tests of DNSOverride create the link
// nrvtun first and then ask resolved what became of it.
extern char** environ;

namespace norvan::dns {
namespace {

using namespace std::chrono_literals;
using norvan::testing::ReadFile;
using norvan::testing::TempDir;
using norvan::testing::WriteFile;
using Servers = std::vector<std::string>;

const char* kResolved = "/var/cache/norvan/systemd-resolved/current/lib/systemd/systemd-resolved";
const char* kResolvectl = "/var/cache/norvan/systemd-resolved/current/usr/bin/resolvectl";

// Returns the raw wait status of the shell: 0 is success, but an exit code of 1 comes back as 256
// on Linux.
int sh(const std::string& command) { return std::system(command.c_str()); }

std::string output(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

// argv must not be empty and argv[0] must be a path, since posix_spawn does not search PATH. The
// log is opened for appending, so a restarted daemon adds to what its predecessor wrote.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Resetting the caller's pid makes a second call do nothing. The guard also keeps -1 from kill,
// which would signal every process it may reach.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

bool eventually(const std::function<bool()>& check, Duration timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The world every test shares: bus, resolved, the stub resolv.conf, a link with a server.
class ResolvedWorld : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::access(kResolved, X_OK) != 0) GTEST_SKIP() << kResolved << " is missing: run scripts/install-deps";
    // The mount must precede the two directories, which would otherwise be created in the host's
    // /run; it also hides the host's own bus socket.
    ASSERT_EQ(0, ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"));
    ::mkdir("/run/dbus", 0755);
    ::mkdir("/run/systemd", 0755);
    ASSERT_EQ(0, sh("ip link set lo up"));

    WriteFile(dir_ / "bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)");
    bind(dir_ / "resolv.conf", "/etc/resolv.conf", "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n");
    if (::getpwnam("systemd-resolve") == nullptr) {
      bind(dir_ / "passwd", "/etc/passwd", ReadFile("/etc/passwd") + "systemd-resolve:x:991:991::/:/usr/sbin/nologin\n");
      bind(dir_ / "group", "/etc/group", ReadFile("/etc/group") + "systemd-resolve:x:991:\n");
    }
    if (::access("/etc/systemd/resolved.conf", F_OK) == 0) {
      bind(dir_ / "resolved.conf", "/etc/systemd/resolved.conf", "[Resolve]\nFallbackDNS=\nLLMNR=no\nMulticastDNS=no\n");
    }

    // --nofork keeps the spawned pid that of the daemon itself, so that stop reaches it. The /
    // binds tighter than +, so the path is built before it is appended to the option.
    bus_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + dir_ / "bus.conf", "--nofork", "--nopidfile"},
                 dir_ / "dbus.log");
    ASSERT_GT(bus_, 0);
    ASSERT_TRUE(eventually([] { return ::access("/run/dbus/system_bus_socket", F_OK) == 0; }));
    StartResolved();

    // A link whose network has a DNS server, as a network manager would have set it.
    ASSERT_EQ(0, sh("ip tuntap add dev nrvlan mode tun && ip addr add 10.77.0.1/24 dev nrvlan && ip link set nrvlan up"));
    lanIndex_ = static_cast<int>(::if_nametoindex("nrvlan"));
    ASSERT_GT(lanIndex_, 0);
    // Setting the server is retried because resolved learns of the new link on its own and may not
    // know it yet.
    ASSERT_TRUE(eventually([&] {
      auto bus = resolved::Bus::Open();
      return bus && bus->SetLinkDNS(lanIndex_, {IPAddr::V4(10, 77, 0, 1)});
    }));
  }

  void TearDown() override {
    stop(resolved_);
    stop(bus_);
  }

  // Also used for restarts after StopResolved. Success means that a bus connection opens and finds
  // resolved, not just that the process exists. The server of nrvlan is not set again here:
  // resolved keeps link settings under /run and loads them when it starts.
  void StartResolved() {
    resolved_ = spawn({kResolved}, dir_ / "resolved.log");
    ASSERT_GT(resolved_, 0);
    std::string why;
    ASSERT_TRUE(eventually([&] {
      auto bus = resolved::Bus::Open();
      if (!bus) why = bus.error().message();
      return bus.has_value();
    })) << why << "\n" << ReadFile(dir_ / "dbus.log") << ReadFile(dir_ / "resolved.log");
  }
  void StopResolved() { stop(resolved_); }
  pid_t ResolvedPid() const { return resolved_; }
  int LanIndex() const { return lanIndex_; }

 private:
  void bind(const std::string& file, const char* target, const std::string& content) {
    WriteFile(file, content);
    ASSERT_EQ(0, ::mount(file.c_str(), target, nullptr, MS_BIND, nullptr)) << target;
  }

  TempDir dir_;
  pid_t bus_ = -1;
  pid_t resolved_ = -1;
  int lanIndex_ = 0;
};

// Set by main before any test runs; GoogleTest owns and deletes the object once it is registered.
ResolvedWorld* world = nullptr;

class HostDNSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kResolved, X_OK) != 0) GTEST_SKIP() << "systemd-resolved is not unpacked";
    log_ = std::make_shared<logger::StringWriter>();
    logger::SetOutput(log_);
    logger::SetLevel(logger::LogLevel::Debug);
  }
  void TearDown() override {
    logger::SetOutput(logger::StdoutWriter());
    logger::SetLevel(logger::LogLevel::Info);
    // The result is ignored because not every test has the link; one left over would make the next
    // makeTunnel fail.
    sh("ip link del nrvtun 2>/dev/null");
  }
  bool logged(const std::string& text) const { return log_->Text().find(text) != std::string::npos; }

  void makeTunnel() { ASSERT_EQ(0, sh("ip tuntap add dev nrvtun mode tun && ip link set nrvtun up")); }
  std::vector<IPAddr> tunnelServers() {
    auto bus = resolved::Bus::Open();
    if (!bus) return {};
    return bus->LinkServers(static_cast<int>(::if_nametoindex("nrvtun"))).value_or(std::vector<IPAddr>{});
  }

  TempDir dir_;
  override::Journal journal_{dir_ / "dns-override.json"};
  std::shared_ptr<logger::StringWriter> log_;
  const IPAddr proxy_ = IPAddr::V4(100, 96, 128, 1);
};

TEST_F(HostDNSTest, SourceListsResolvedsServersAndFallsBackToTheFilesWithoutIt) {
  auto source = NewLinuxDNSSource(LinuxResolverFiles{.resolvConf = "/etc/resolv.conf",
                                                     .resolvedUpstream = "/run/systemd/resolve/resolv.conf"});
  EXPECT_EQ(Servers{"10.77.0.1:53"}, source->Read());

  // Resolved gone: the stub file leads to its upstream file, which it left behind.
  world->StopResolved();
  auto bus = resolved::Bus::Open();
  ASSERT_FALSE(bus);
  EXPECT_EQ("systemd-resolved is not running", bus.error().message());
  EXPECT_EQ(Servers{"10.77.0.1:53"}, source->Read());
  world->StartResolved();
}

TEST_F(HostDNSTest, SlowResolvedTimesOutAndErrorsAreReported) {
  ::kill(world->ResolvedPid(), SIGSTOP);
  auto bus = resolved::Bus::Open(300ms);
  ASSERT_TRUE(bus);  // the bus itself answers for it
  auto servers = bus->Servers();
  ::kill(world->ResolvedPid(), SIGCONT);
  // Resolved was resumed before the assertions, since a failed one returns at once and would leave
  // it frozen for later tests and for stop, whose waitpid would then hang.
  ASSERT_FALSE(servers);
  EXPECT_FALSE(servers.error().message().empty());

  auto fresh = resolved::Bus::Open();
  ASSERT_TRUE(fresh);
  auto unknown = fresh->SetLinkDNS(99999, {proxy_});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("99999"), std::string::npos) << unknown.error().message();
}

TEST_F(HostDNSTest, MonitorReportsTheServerBehindResolved) {
  testing::DNSResponder server({}, AddrPort{IPAddr::V4(10, 77, 0, 1), 53});
  Servers reported;
  // With an interval of one hour only the check made by Start itself can report in time, and the
  // result is read right after it without waiting.
  SystemDNSMonitor monitor(1h, [&](const Servers& s) { reported = s; });
  monitor.SetExcludeIP(proxy_);
  monitor.Start(Context::Background());
  EXPECT_EQ(Servers{"10.77.0.1:53"}, reported);
}

TEST_F(HostDNSTest, OverrideRoutesTheMatchDomainsToTheProxyAndRestoreRevertsTheLink) {
  makeTunnel();
  override::DNSOverride o(journal_);
  // Each pattern becomes a routing-only domain, marked with ~ by resolvectl: *.corp.example turns
  // into ~corp.example, and app.site-one.internal keeps its name after the mark.
  ASSERT_TRUE(o.SetupDNSOverride("nrvtun", proxy_, {"*.corp.example", "app.site-one.internal"}));
  EXPECT_TRUE(logged("Using systemd-resolved DNS configurator for interface: nrvtun"));
  EXPECT_EQ(std::vector<IPAddr>{proxy_}, tunnelServers());
  std::string domains = output(std::string(kResolvectl) + " domain nrvtun");
  EXPECT_NE(domains.find("~corp.example"), std::string::npos) << domains;
  EXPECT_NE(domains.find("~app.site-one.internal"), std::string::npos) << domains;
  EXPECT_NE(output(std::string(kResolvectl) + " default-route nrvtun").find("no"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(journal_.Path()));

  // The monitor does not take the proxy for a server of the host.
  SystemDNSMonitor monitor(1h, nullptr);
  monitor.SetExcludeIP(proxy_);
  testing::DNSResponder server({}, AddrPort{IPAddr::V4(10, 77, 0, 1), 53});
  monitor.Start(Context::Background());
  EXPECT_EQ(Servers{"10.77.0.1:53"}, monitor.Current());

  ASSERT_TRUE(o.RestoreDNSOverride());
  EXPECT_TRUE(tunnelServers().empty());
  EXPECT_EQ(std::string::npos, output(std::string(kResolvectl) + " domain nrvtun").find("corp.example"));
  EXPECT_FALSE(std::filesystem::exists(journal_.Path()));
}

// An empty match list means every name: the link gets the root routing domain ~. and becomes the
// default route.
TEST_F(HostDNSTest, ProxyForEveryNameIsTheLinksDefaultRoute) {
  makeTunnel();
  override::DNSOverride o(journal_);
  ASSERT_TRUE(o.SetupDNSOverride("nrvtun", proxy_, {}));
  std::string domains = output(std::string(kResolvectl) + " domain nrvtun");
  EXPECT_NE(domains.find("~."), std::string::npos) << domains;
  EXPECT_NE(output(std::string(kResolvectl) + " default-route nrvtun").find("yes"), std::string::npos);
  ASSERT_TRUE(o.RestoreDNSOverride());
}

TEST_F(HostDNSTest, DeadRunIsRepairedAndAChangedLinkLeftAlone) {
  makeTunnel();
  {
    // The destructor must not revert anything; the journal on disk is what lets the next object
    // repair the link.
    override::DNSOverride dying(journal_);
    ASSERT_TRUE(dying.SetupDNSOverride("nrvtun", proxy_, {}));
  }  // gone without a restore, as after kill -9 with the interface still there
  override::DNSOverride next(journal_);
  next.CleanupStaleState();
  EXPECT_TRUE(tunnelServers().empty());
  EXPECT_TRUE(logged("Host DNS restored after an unclean shutdown"));

  ASSERT_TRUE(next.SetupDNSOverride("nrvtun", proxy_, {}));
  auto bus = resolved::Bus::Open();
  ASSERT_TRUE(bus);
  ASSERT_TRUE(bus->SetLinkDNS(static_cast<int>(::if_nametoindex("nrvtun")), {IPAddr::V4(10, 77, 0, 9)}));
  ASSERT_TRUE(next.RestoreDNSOverride());
  EXPECT_EQ(std::vector<IPAddr>{IPAddr::V4(10, 77, 0, 9)}, tunnelServers());
  EXPECT_TRUE(logged("were changed by someone else"));

  // The interface died with its run: nothing is left to revert.
  ASSERT_TRUE(next.SetupDNSOverride("nrvtun", proxy_, {}));
  sh("ip link del nrvtun");
  // A new object stands for the next run; it finds the journal of an interface that no longer
  // exists and has to remove the file all the same.
  override::DNSOverride after(journal_);
  after.CleanupStaleState();
  EXPECT_TRUE(logged("interface nrvtun is gone"));
  EXPECT_FALSE(std::filesystem::exists(journal_.Path()));
}

// A resolv.conf that is a mount point (as in containers) cannot be renamed over: it is
// rewritten in place and comes back byte for byte.
TEST_F(HostDNSTest, BindMountedResolvConfIsRewrittenInPlace) {
  std::string target = dir_ / "resolv.conf", source = dir_ / "mounted";
  const std::string original = "nameserver 10.50.1.1\nsearch example\n";
  WriteFile(target, "placeholder\n");
  WriteFile(source, original);
  ASSERT_EQ(0, ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr));
  override::ResolvConfConfigurator c(target, "nrvtun", journal_);
  ASSERT_TRUE(c.SetDNS({proxy_}));
  // Reading the source rather than the target proves that the write went through the mount into
  // the mounted file.
  EXPECT_TRUE(ReadFile(source).starts_with("# norvan-client DNS override"));
  ASSERT_TRUE(c.RestoreDNS());
  EXPECT_EQ(original, ReadFile(source));
  ::umount(target.c_str());
}

}  // namespace
}  // namespace norvan::dns

// unshare moves only the calling thread into the new namespaces, so threads started earlier would
// stay in the host's. Making every mount private is needed because the copied mount tree may still
// share propagation with the host, which would then see the mounts on /run and /etc.
int main(int argc, char** argv) {
  // Before any thread exists: namespaces of the process's own, invisible to the host.
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("unshare (this suite needs root)");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  norvan::dns::world = new norvan::dns::ResolvedWorld();
  ::testing::AddGlobalTestEnvironment(norvan::dns::world);
  return RUN_ALL_TESTS();
}
