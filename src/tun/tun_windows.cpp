// The Windows tunnel device: a Wintun adapter and one session on it. wintun.dll is loaded at
// run time from the program's directory or the system directory (we ship neither its header
// nor the binary; the declarations below follow its documented API). Packets move through
// the session's shared-memory rings: Read drains the receive ring up to a batch and, when it
// is empty, waits on the ring's read event together with the close event; Write copies each
// packet into a slot of the send ring.
//
// The MTU lives on the interface (IP Helper: the IPv4 and IPv6 interface entries). An
// interface-change notification turns MTU changes into events; Wintun adapters are up from
// their creation, which the first event says.
//
// Threads: Read from one thread at a time, Write from several, the notification callback on
// a system thread. Locks: ioMu_ is shared by reads and writes and taken exclusively by Close
// before the session ends, so no call ever touches an ended session.
#include <winsock2.h>
#include <ws2tcpip.h>  // before iphlpapi.h: its IP Helper rows need the IPv6 types
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/win32.h"
#include "logger/logger.h"
#include "tun/tun.h"

namespace norvan::tun {
namespace {

// --- Wintun's documented API ---------------------------------------------------------------
struct WintunAdapter;
struct WintunSession;
using WINTUN_ADAPTER_HANDLE = WintunAdapter*;
using WINTUN_SESSION_HANDLE = WintunSession*;

using WintunCreateAdapterFn = WINTUN_ADAPTER_HANDLE(WINAPI*)(LPCWSTR name, LPCWSTR tunnelType, const GUID* requested);
using WintunOpenAdapterFn = WINTUN_ADAPTER_HANDLE(WINAPI*)(LPCWSTR name);
using WintunCloseAdapterFn = void(WINAPI*)(WINTUN_ADAPTER_HANDLE adapter);
using WintunGetAdapterLUIDFn = void(WINAPI*)(WINTUN_ADAPTER_HANDLE adapter, NET_LUID* luid);
using WintunGetRunningDriverVersionFn = DWORD(WINAPI*)();
using WintunStartSessionFn = WINTUN_SESSION_HANDLE(WINAPI*)(WINTUN_ADAPTER_HANDLE adapter, DWORD capacity);
using WintunEndSessionFn = void(WINAPI*)(WINTUN_SESSION_HANDLE session);
using WintunGetReadWaitEventFn = HANDLE(WINAPI*)(WINTUN_SESSION_HANDLE session);
using WintunReceivePacketFn = BYTE*(WINAPI*)(WINTUN_SESSION_HANDLE session, DWORD* size);
using WintunReleaseReceivePacketFn = void(WINAPI*)(WINTUN_SESSION_HANDLE session, const BYTE* packet);
using WintunAllocateSendPacketFn = BYTE*(WINAPI*)(WINTUN_SESSION_HANDLE session, DWORD size);
using WintunSendPacketFn = void(WINAPI*)(WINTUN_SESSION_HANDLE session, const BYTE* packet);

// Ring capacity: a power of two between 128 KiB and 64 MiB; 8 MiB absorbs bursts of a fast
// tunnel while the engine is busy.
constexpr DWORD kRingCapacity = 0x800000;
constexpr DWORD kMaxIPPacket = 0xFFFF;
constexpr int kBatchSize = 128;
constexpr std::size_t kEventQueue = 16;
constexpr wchar_t kTunnelType[] = L"Norvan";

struct WintunAPI {
  WintunCreateAdapterFn CreateAdapter = nullptr;
  WintunOpenAdapterFn OpenAdapter = nullptr;
  WintunCloseAdapterFn CloseAdapter = nullptr;
  WintunGetAdapterLUIDFn GetAdapterLUID = nullptr;
  WintunGetRunningDriverVersionFn GetRunningDriverVersion = nullptr;
  WintunStartSessionFn StartSession = nullptr;
  WintunEndSessionFn EndSession = nullptr;
  WintunGetReadWaitEventFn GetReadWaitEvent = nullptr;
  WintunReceivePacketFn ReceivePacket = nullptr;
  WintunReleaseReceivePacketFn ReleaseReceivePacket = nullptr;
  WintunAllocateSendPacketFn AllocateSendPacket = nullptr;
  WintunSendPacketFn SendPacket = nullptr;
};

template <class Fn>
bool resolve(HMODULE dll, const char* name, Fn& out, std::string& missing) {
  // GetProcAddress returns a generic function pointer; the cast to the documented signature
  // is what every dynamic loader does.
  FARPROC p = GetProcAddress(dll, name);
  if (p == nullptr) {
    if (!missing.empty()) missing += ", ";
    missing += name;
    return false;
  }
  out = reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
  return true;
}

// Loads wintun.dll once per process and keeps it loaded (sessions may outlive any one
// device). Only the program's directory and System32 are searched, never the current
// directory or PATH, so a planted DLL elsewhere is not picked up.
Result<const WintunAPI*> wintun() {
  static const Result<WintunAPI> api = []() -> Result<WintunAPI> {
    HMODULE dll = LoadLibraryExW(L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll == nullptr) {
      return Fail(Error::Wrap("unable to load wintun.dll from the program's directory or the system directory",
                              win::LastError("LoadLibraryEx")));
    }
    WintunAPI a;
    std::string missing;
    resolve(dll, "WintunCreateAdapter", a.CreateAdapter, missing);
    resolve(dll, "WintunOpenAdapter", a.OpenAdapter, missing);
    resolve(dll, "WintunCloseAdapter", a.CloseAdapter, missing);
    resolve(dll, "WintunGetAdapterLUID", a.GetAdapterLUID, missing);
    resolve(dll, "WintunGetRunningDriverVersion", a.GetRunningDriverVersion, missing);
    resolve(dll, "WintunStartSession", a.StartSession, missing);
    resolve(dll, "WintunEndSession", a.EndSession, missing);
    resolve(dll, "WintunGetReadWaitEvent", a.GetReadWaitEvent, missing);
    resolve(dll, "WintunReceivePacket", a.ReceivePacket, missing);
    resolve(dll, "WintunReleaseReceivePacket", a.ReleaseReceivePacket, missing);
    resolve(dll, "WintunAllocateSendPacket", a.AllocateSendPacket, missing);
    resolve(dll, "WintunSendPacket", a.SendPacket, missing);
    if (!missing.empty()) {
      FreeLibrary(dll);
      return Failf("wintun.dll lacks {}", missing);
    }
    return a;
  }();
  if (!api) return Fail(api.error());
  return &*api;
}

// The interface's MTU of one family, from its IP interface entry.
Result<int> interfaceMTU(const NET_LUID& luid, ADDRESS_FAMILY family) {
  MIB_IPINTERFACE_ROW row;
  InitializeIpInterfaceEntry(&row);
  row.Family = family;
  row.InterfaceLuid = luid;
  if (DWORD rc = GetIpInterfaceEntry(&row); rc != NO_ERROR) return Fail(win::ErrorFor("GetIpInterfaceEntry", rc));
  return static_cast<int>(row.NlMtu);
}

Status setInterfaceMTU(const NET_LUID& luid, ADDRESS_FAMILY family, int mtu) {
  MIB_IPINTERFACE_ROW row;
  InitializeIpInterfaceEntry(&row);
  row.Family = family;
  row.InterfaceLuid = luid;
  // A new adapter's IP interface appears shortly after the adapter itself: give it a moment.
  DWORD rc = GetIpInterfaceEntry(&row);
  for (int attempt = 0; rc == ERROR_NOT_FOUND && attempt < 20; ++attempt) {
    Sleep(100);
    rc = GetIpInterfaceEntry(&row);
  }
  if (rc != NO_ERROR) return Fail(win::ErrorFor("GetIpInterfaceEntry", rc));
  row.NlMtu = static_cast<ULONG>(mtu);
  // SetIpInterfaceEntry rejects IPv4 rows that carry the site prefix length it reported.
  if (family == AF_INET) row.SitePrefixLength = 0;
  if (DWORD rc = SetIpInterfaceEntry(&row); rc != NO_ERROR) return Fail(win::ErrorFor("SetIpInterfaceEntry", rc));
  return {};
}

class WintunTUN final : public Device {
 public:
  WintunTUN(const WintunAPI& api, WINTUN_ADAPTER_HANDLE adapter, std::string name)
      : api_(api), adapter_(adapter), name_(std::move(name)), events_(kEventQueue) {}
  ~WintunTUN() override { (void)Close(); }

  Status Start(int mtu) {
    api_.GetAdapterLUID(adapter_, &luid_);
    mtu_ = mtu > 0 ? mtu : kDefaultMTU;
    if (mtu > 0) {
      if (auto st = setInterfaceMTU(luid_, AF_INET, mtu); !st) return Wrapf(st.error(), "failed to set MTU");
      // IPv6 may be switched off on the adapter; the IPv4 MTU is what the tunnel uses.
      (void)setInterfaceMTU(luid_, AF_INET6, mtu);
    }
    if (auto m = interfaceMTU(luid_, AF_INET)) lastMTU_ = *m;
    closeEvent_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!closeEvent_) return Fail(win::LastError("CreateEvent"));
    session_ = api_.StartSession(adapter_, kRingCapacity);
    if (session_ == nullptr) return Fail(win::LastError("failed to start Wintun session"));
    readEvent_ = api_.GetReadWaitEvent(session_);
    if (DWORD v = api_.GetRunningDriverVersion(); v != 0) {
      logger::Debug("Using Wintun/{}.{}", (v >> 16) & 0xffff, v & 0xffff);
    }
    // MTU changes made by the user or the system reach the engine as events.
    HANDLE notify = nullptr;
    if (NotifyIpInterfaceChange(AF_UNSPEC, &WintunTUN::onInterfaceChange, this, FALSE, &notify) == NO_ERROR) {
      notify_ = notify;
    }
    events_.TrySend(Event::Up);
    return {};
  }

  Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset) override {
    std::shared_lock io(ioMu_);
    if (closed_) return Fail(ErrEOF());
    const auto off = static_cast<std::size_t>(offset);
    const std::size_t want = std::min(bufs.size(), sizes.size());
    std::size_t count = 0;
    for (;;) {
      while (count < want) {
        DWORD size = 0;
        BYTE* packet = api_.ReceivePacket(session_, &size);
        if (packet == nullptr) {
          DWORD err = GetLastError();
          if (err == ERROR_NO_MORE_ITEMS) break;
          if (count > 0) return static_cast<int>(count);  // the error shows on the next call
          if (err == ERROR_HANDLE_EOF) return Fail(ErrEOF());
          return Fail(win::ErrorFor("read tun", err));
        }
        auto& buf = bufs[count];
        // A packet that does not fit the caller's buffer is dropped, never cut short.
        if (buf.size() > off && size <= buf.size() - off) {
          std::memcpy(buf.data() + off, packet, size);
          sizes[count++] = static_cast<int>(size);
        }
        api_.ReleaseReceivePacket(session_, packet);
      }
      if (count > 0 || want == 0) return static_cast<int>(count);
      HANDLE handles[2] = {readEvent_, closeEvent_.get()};
      if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_FAILED) return Fail(win::LastError("wait tun"));
      if (closed_) return Fail(ErrEOF());
    }
  }

  Result<int> Write(std::span<std::span<uint8_t>> bufs, int offset) override {
    std::shared_lock io(ioMu_);
    if (closed_) return Fail(ErrEOF());
    const auto off = static_cast<std::size_t>(offset);
    int written = 0;
    for (auto& buf : bufs) {
      if (buf.size() <= off) continue;
      const std::size_t size = buf.size() - off;
      if (size > kMaxIPPacket) continue;  // no IP packet is that long
      BYTE* slot = api_.AllocateSendPacket(session_, static_cast<DWORD>(size));
      if (slot == nullptr) {
        DWORD err = GetLastError();
        if (err == ERROR_HANDLE_EOF) return Fail(ErrEOF());
        // A full ring drops the packet, as a full interface queue would; TCP recovers.
        if (err == ERROR_BUFFER_OVERFLOW) continue;
        if (written == 0) return Fail(win::ErrorFor("write tun", err));
        break;
      }
      std::memcpy(slot, buf.data() + off, size);
      api_.SendPacket(session_, slot);
      ++written;
    }
    return written;
  }

  // The interface's MTU; the one it was created with while the entry cannot be read.
  Result<int> MTU() override {
    auto mtu = interfaceMTU(luid_, AF_INET);
    return mtu ? *mtu : mtu_;
  }

  Result<std::string> Name() override {
    std::shared_lock io(ioMu_);
    if (closed_) return Fail(ErrEOF());
    // The alias is what the system shows and what the IP Helper lookups by name match.
    wchar_t alias[NDIS_IF_MAX_STRING_SIZE + 1] = {};
    if (DWORD rc = ConvertInterfaceLuidToAlias(&luid_, alias, std::size(alias)); rc != NO_ERROR) {
      return Fail(win::ErrorFor("ConvertInterfaceLuidToAlias", rc));
    }
    std::lock_guard lock(nameMu_);
    name_ = win::Narrow(alias);
    return name_;
  }

  Channel<Event>& Events() override { return events_; }
  int BatchSize() override { return kBatchSize; }

  Status Close() override {
    if (closed_.exchange(true)) return {};
    // The notification callback may be running: cancelling waits for it to return.
    if (notify_ != nullptr) CancelMibChangeNotify2(notify_);
    if (closeEvent_) SetEvent(closeEvent_.get());
    std::unique_lock io(ioMu_);  // waits for reads and writes in flight
    if (session_ != nullptr) api_.EndSession(session_);
    session_ = nullptr;
    if (adapter_ != nullptr) api_.CloseAdapter(adapter_);  // removes the adapter
    adapter_ = nullptr;
    events_.Close();
    return {};
  }

 private:
  static void WINAPI onInterfaceChange(void* context, MIB_IPINTERFACE_ROW* row, MIB_NOTIFICATION_TYPE type) {
    auto* self = static_cast<WintunTUN*>(context);
    if (row == nullptr || type != MibParameterNotification || row->InterfaceLuid.Value != self->luid_.Value) return;
    if (self->closed_) return;
    auto mtu = interfaceMTU(self->luid_, AF_INET);
    if (!mtu) return;
    if (self->lastMTU_.exchange(*mtu) != *mtu) self->events_.TrySend(Event::MTUUpdate);
  }

  const WintunAPI& api_;
  WINTUN_ADAPTER_HANDLE adapter_;
  WINTUN_SESSION_HANDLE session_ = nullptr;
  NET_LUID luid_{};
  int mtu_ = kDefaultMTU;
  HANDLE readEvent_ = nullptr;  // owned by the session
  win::UniqueHandle closeEvent_;
  HANDLE notify_ = nullptr;
  std::mutex nameMu_;
  std::string name_;
  Channel<Event> events_;
  std::shared_mutex ioMu_;
  std::atomic<bool> closed_{false};
  std::atomic<int> lastMTU_{0};
};

}  // namespace

Result<std::unique_ptr<Device>> CreateTUN(std::string_view name, int mtu, TUNOptions /*options*/) {
  auto api = wintun();
  if (!api) return Fail(api.error());
  // Adapter names are at most MAX_ADAPTER_NAME (128) characters including the null.
  if (name.empty() || name.size() >= 128) return Failf("invalid interface name {}", name);
  const std::wstring wname = win::Widen(name);
  WINTUN_ADAPTER_HANDLE adapter = (*api)->CreateAdapter(wname.c_str(), kTunnelType, nullptr);
  if (adapter == nullptr) return Fail(win::LastError("Error creating interface"));
  auto dev = std::make_unique<WintunTUN>(**api, adapter, std::string(name));
  if (auto st = dev->Start(mtu); !st) return Fail(st.error());  // Close removes the adapter
  return std::unique_ptr<Device>(std::move(dev));
}

Result<std::unique_ptr<Device>> CreateTUNFromFD(int /*fd*/) {
  return Fail("CreateTUNFromFile not supported on Windows");
}

}  // namespace norvan::tun
