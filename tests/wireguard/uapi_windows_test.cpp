// The configuration pipe under a private pipe prefix (the standard one needs an
// administrator): requests and errno replies on one connection, one server per name,
// and a close that does not wait for silent clients.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "tun/fake_device.h"
#include "wireguard/conn/fake_bind.h"
#include "wireguard/crypto/crypto.h"
#include "wireguard/device/device.h"
#include "wireguard/uapi/uapi.h"

namespace norvan::wg::uapi {
namespace {

using namespace std::chrono_literals;

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

class UapiWindowsTest : public ::testing::Test {
 protected:
  std::string dir = "\\\\.\\pipe\\norvan-uapi-test-" + std::to_string(GetCurrentProcessId());
  conn::FakeNetwork net;
  tun::FakeDevice tunDev;
  conn::FakeBind bind{net, *AddrPort::Parse("192.0.2.1:1")};
  std::unique_ptr<device::Device> dev = device::Device::Create(tunDev, bind, logger::WireGuardLogger(""));

  void TearDown() override { dev->Close(); }

  // Connects as pipe clients do: while every instance is busy (the server makes the next one
  // right after a connect), wait for one to free up.
  static HANDLE connectTo(const std::string& path) {
    const std::wstring w = wide(path);
    for (int attempt = 0; attempt < 50; ++attempt) {
      HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) return h;
      WaitNamedPipeW(w.c_str(), 100);
    }
    return INVALID_HANDLE_VALUE;
  }

  // Sends a request and reads until the reply's closing "errno=...\n\n".
  static std::string exchange(HANDLE h, const std::string& request) {
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(h, request.data(), static_cast<DWORD>(request.size()), &n, nullptr));
    std::string reply;
    char buf[4096];
    while (reply.find("errno=") == std::string::npos || reply.size() < 2 || reply.substr(reply.size() - 2) != "\n\n") {
      if (!ReadFile(h, buf, sizeof buf, &n, nullptr) || n == 0) break;
      reply.append(buf, n);
    }
    return reply;
  }
};

TEST_F(UapiWindowsTest, ServesRequestsOnOneConnection) {
  auto listener = Listener::Listen("uapi0", dir);
  ASSERT_TRUE(listener) << listener.error().message();
  const std::string path = (*listener)->Path();
  EXPECT_EQ(path, dir + "\\uapi0");
  Server server(*dev, std::move(*listener), logger::WireGuardLogger(""));

  HANDLE h = connectTo(path);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  const std::string key = crypto::KeyToHex(crypto::GeneratePrivateKey().span());
  EXPECT_EQ(exchange(h, "set=1\nprivate_key=" + key + "\nlisten_port=4242\n\n"), "errno=0\n\n");
  EXPECT_EQ(exchange(h, "get=1\n\n"), "private_key=" + key + "\nlisten_port=4242\nerrno=0\n\n");
  EXPECT_EQ(exchange(h, "set=1\nlisten_port=bad\nfwmark=1\n\n"), "errno=-22\n\n");
  EXPECT_EQ(exchange(h, "set=1\nno equals\n\n"), "errno=-71\n\n");
  EXPECT_EQ(exchange(h, "get=1\n\n").find("fwmark"), std::string::npos) << "lines after an error are not applied";

  // A second client at the same time is served too (a new instance was waiting).
  HANDLE other = connectTo(path);
  ASSERT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(exchange(other, "get=1\n\n"), "private_key=" + key + "\nlisten_port=4242\nerrno=0\n\n");
  CloseHandle(other);

  EXPECT_EQ(exchange(h, "bogus=1\n\n"), "errno=-22\n\n");
  char c;
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(h, &c, 1, &n, nullptr) && n > 0) << "an unknown operation ends the connection";
  CloseHandle(h);

  server.Close();
  HANDLE after = connectTo(path);
  EXPECT_EQ(after, INVALID_HANDLE_VALUE) << "closing removes the pipe";
  if (after != INVALID_HANDLE_VALUE) CloseHandle(after);
}

TEST_F(UapiWindowsTest, OneServerPerNameAndCloseEndsSilentClients) {
  auto first = Listener::Listen("uapi1", dir);
  ASSERT_TRUE(first) << first.error().message();
  auto second = Listener::Listen("uapi1", dir);
  ASSERT_FALSE(second) << "someone serves there";
  EXPECT_EQ(second.error().message(), "UAPI socket " + dir + "\\uapi1 is in use by another process");

  const std::string path = (*first)->Path();
  auto server = std::make_unique<Server>(*dev, std::move(*first), logger::WireGuardLogger(""));
  HANDLE silent = connectTo(path);
  ASSERT_NE(silent, INVALID_HANDLE_VALUE);
  HANDLE half = connectTo(path);  // sends half a request and stops
  ASSERT_NE(half, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(half, "set=1\nlisten_port=1", 19, &n, nullptr));
  std::this_thread::sleep_for(50ms);  // both connections are being served
  auto closed = std::async(std::launch::async, [&] { server->Close(); });
  EXPECT_EQ(closed.wait_for(5s), std::future_status::ready) << "Close waited for a client";
  closed.get();
  char c;
  EXPECT_FALSE(ReadFile(silent, &c, 1, &n, nullptr) && n > 0);
  CloseHandle(silent);
  CloseHandle(half);

  // The name is free again once the server is gone.
  server.reset();
  auto again = Listener::Listen("uapi1", dir);
  EXPECT_TRUE(again) << again.error().message();
}

TEST(UapiWindowsPathTest, PipeNames) {
  EXPECT_EQ(SocketPath("norvan").value_or(""), "\\\\.\\pipe\\ProtectedPrefix\\Administrators\\WireGuard\\norvan");
  for (std::string_view bad : std::initializer_list<std::string_view>{"", "..", ".", "a\\b", "a/b", std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(SocketPath(bad)) << bad;
  }
  EXPECT_FALSE(Listener::FromFD(3));
}

}  // namespace
}  // namespace norvan::wg::uapi
