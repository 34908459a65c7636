/*
 * Points one tunnel interface at the proxy through its NameServer registry value, and empties that
 * value to undo it. New turns the interface name into the GUID that names its key; SetDNS reads
 * the current servers, journals the text it is about to write, writes it and flushes the resolver
 * cache. RestoreDNS builds a record from memory and passes it to the static Repair, which also
 * serves journals of dead runs, so both follow one rule: the value is emptied only while it still
 * equals the written text. Failed flushes and key closes are only printed as warnings.
 */
#include "dns/override/registry_configurator_windows.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstdio>

#include "base/win32.h"
#include "dns/sysresolver.h"
#include "logger/logger.h"
#include "network/iphelper_windows.h"
#include "platform/registry.h"

namespace norvan::dns::override {

namespace {

using platform::registry::Access;
using platform::registry::Key;
using platform::registry::Root;

// Warnings of this configurator go to standard output, not to the log.
void printWarning(const std::string& text) {
  std::string line = "warning: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

// The cause stays wrapped inside, because Repair asks the returned error whether it is NotFound.
Result<Key> openKey(const std::string& path, Access access) {
  auto key = Key::Open(Root::LocalMachine, path, access);
  if (!key) return Fail(Error::Wrap(fmt::format("open HKEY_LOCAL_MACHINE\\{}", path), key.error()));
  return key;
}

// By the time a key is closed its read or write is done, so a failed close does not change the
// caller's result.
void closeKey(Key& key) {
  if (auto st = key.Close(); !st) printWarning(fmt::format("failed to close registry key: {}", st.error()));
}

std::string joinServers(const std::vector<IPAddr>& servers) {
  std::string out;
  for (const auto& ip : servers) {
    if (!out.empty()) out += ',';
    out += ip.ToString();
  }
  return out;
}

// Goes from name to index to LUID to GUID, since the last conversion accepts only a LUID. The
// error names the step that failed.
Result<std::string> interfaceGUID(const std::string& name) {
  auto index = network::iphelper::InterfaceIndex(name);
  if (!index) return Fail(Error::Wrap(fmt::format("failed to get interface {}", name), index.error()));
  NET_LUID luid{};
  if (DWORD rc = ConvertInterfaceIndexToLuid(*index, &luid); rc != NO_ERROR) {
    return Fail(Error::Wrap("failed to convert index to LUID",
                            Error(fmt::format("ConvertInterfaceIndexToLuid failed with code {}: {}", rc,
                                              win::ErrorText(rc)))));
  }
  ::GUID guid{};
  if (DWORD rc = ConvertInterfaceLuidToGuid(&luid, &guid); rc != NO_ERROR) {
    return Fail(Error::Wrap("failed to convert LUID to GUID",
                            Error(fmt::format("ConvertInterfaceLuidToGuid failed with code {}: {}", rc,
                                              win::ErrorText(rc)))));
  }
  return FormatGUID(guid.Data1, guid.Data2, guid.Data3, guid.Data4);
}

}  // namespace

FlushResult FlushResolverCacheSystem() {
  using Fn = BOOL(WINAPI*)();
  // The lookup runs once, even when several threads arrive together, and a failed one is kept
  // rather than tried again. The DLL is not freed, so the pointer stays valid.
  static Fn fn = [] {
    HMODULE dll = LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return dll ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll, "DnsFlushResolverCache"))) : nullptr;
  }();
  if (fn == nullptr) return {.ok = false, .lastError = static_cast<uint32_t>(GetLastError())};
  // Clears the code an earlier call left on this thread, so that CheckFlush does not explain a
  // failed flush with an unrelated error.
  SetLastError(0);
  BOOL ok = fn();
  return {.ok = ok != FALSE, .lastError = static_cast<uint32_t>(GetLastError())};
}

Status CheckFlush(const FlushResult& result) {
  if (result.ok) return {};
  // With code 0 there is no system error to add, so the plain text below is used.
  if (result.lastError != 0) {
    return Fail(Error::Wrap("DnsFlushResolverCache failed", Error(win::ErrorText(result.lastError))));
  }
  return Fail("DnsFlushResolverCache failed");
}

std::string FormatGUID(uint32_t data1, uint16_t data2, uint16_t data3, const uint8_t d[8]) {
  // Doubled braces print one literal brace. A data1 of 0x1A2B becomes 00001A2B; the zero padding
  // keeps the result at 38 characters, and keyPath uses it as the key's name.
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", data1, data2, data3,
                     d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
}

Result<std::unique_ptr<WindowsDNSConfigurator>> WindowsDNSConfigurator::New(const std::string& interfaceName,
                                                                           const Journal& journal, FlushFunc flush) {
  if (interfaceName.empty()) return Fail("interface name is required");
  auto guid = interfaceGUID(interfaceName);
  if (!guid) return Wrapf(guid.error(), "failed to get interface GUID");
  return std::make_unique<WindowsDNSConfigurator>(*guid, interfaceName, journal, std::move(flush));
}

void WindowsDNSConfigurator::flushCache() const {
  if (auto st = CheckFlush(flush_()); !st) printWarning(fmt::format("failed to flush DNS cache: {}", st.error()));
}

Status WindowsDNSConfigurator::CleanupUncleanShutdown() {
  auto repaired = RepairFromJournal(journal_);
  // Whether there was a journal to act on is dropped; only a failed repair reaches the caller.
  if (!repaired) return Fail(repaired.error());
  return {};
}

Result<std::vector<IPAddr>> WindowsDNSConfigurator::GetCurrentDNS() {
  auto key = openKey(keyPath(), Access::Read);
  if (!key) return Wrapf(key.error(), "get interface registry key");
  // The servers are taken out before the key is closed, because ServerListText reads through it.
  auto servers = SplitAddressList(winreg::ServerListText(*key));
  closeKey(*key);
  return servers;
}

Result<std::vector<IPAddr>> WindowsDNSConfigurator::SetDNS(const std::vector<IPAddr>& servers) {
  auto current = GetCurrentDNS();
  if (!current) return Wrapf(current.error(), "get current DNS");
  // Set before the later steps can fail, so RestoreDNS is possible after those failures too. The
  // saved servers are not written back by the restore; here they mark that there is something to
  // undo.
  originalState_ = DNSState{.OriginalServers = *current, .OriginalSearchDomains = {},
                            .ConfiguratorName = kWindowsRegistryName};
  if (servers.empty()) return Wrapf(Error("no DNS servers provided"), "set DNS servers");

  std::string text = joinServers(servers);
  // The state holds just what Repair needs: guid finds the key, and written tells whether the
  // value is still ours.
  JournalRecord record{.configurator = kWindowsRegistryName,
                       .interfaceName = interfaceName_,
                       .proxy = servers.front().ToString(),
                       .state = {{"guid", guid_}, {"written", text}}};
  // The journal comes before the registry. After a crash between the two, the value normally
  // differs from the journalled text, and Repair leaves it alone; in the other order a crash would
  // leave the proxy set with no record.
  if (auto st = journal_.Write(record); !st) return Wrapf(st.error(), "write DNS override journal");

  auto key = openKey(keyPath(), Access::Write);
  // The value is still untouched, so the record is withdrawn.
  if (!key) {
    (void)journal_.Remove();
    return Wrapf(Error::Wrap("get interface registry key", key.error()), "set DNS servers");
  }
  auto set = key->SetString("NameServer", text);
  closeKey(*key);
  if (!set) {
    (void)journal_.Remove();
    return Wrapf(Error::Wrap("set NameServer", set.error()), "set DNS servers");
  }
  // Reached only after a successful write, so RestoreDNS compares against text that was really
  // set.
  written_ = text;
  flushCache();
  return *current;
}

Status WindowsDNSConfigurator::RestoreDNS() {
  if (!originalState_) return Fail("no original state to restore");
  // This record stays in memory. Its proxy is empty because Repair does not read that member.
  JournalRecord record{.configurator = kWindowsRegistryName,
                       .interfaceName = interfaceName_,
                       .proxy = {},
                       .state = {{"guid", guid_}, {"written", written_}}};
  // An error returns before the journal is removed, so a later run can try again. A repeated
  // restore finds an empty value, which differs from written_, and still ends Ok.
  if (auto st = Repair(record, interfacesKey_); !st) return st;
  flushCache();
  return journal_.Remove();
}

Status WindowsDNSConfigurator::Repair(const JournalRecord& record, const std::string& interfacesKey) {
  auto guid = record.state.find("guid");
  auto written = record.state.find("written");
  // The record may come from a file, so the types are checked before get, which would throw on a
  // wrong one. A backslash would make the GUID more than one key name and lead the path away from
  // a direct child of interfacesKey.
  if (guid == record.state.end() || !guid->is_string() || written == record.state.end() || !written->is_string() ||
      guid->get<std::string>().find('\\') != std::string::npos) {
    return Fail("the journal's registry record is malformed");
  }
  std::string path = interfacesKey + "\\" + guid->get<std::string>();
  auto key = openKey(path, Access::ReadWrite);
  if (!key) {
    // With the key gone the setting is gone too, and Ok lets the caller drop the journal.
    if (key.error().Is(ErrorKind::NotFound)) {
      logger::Info("DNS override: the registry key of {} is gone; nothing to restore", record.interfaceName);
      return {};
    }
    return Wrapf(Error::Wrap("get interface registry key", key.error()), "clear DNS servers");
  }
  auto current = key->GetString("NameServer");
  if (!current || *current != written->get<std::string>()) {
    closeKey(*key);
    if (current && !current->empty()) {
      logger::Warn("DNS override: the DNS servers of {} were changed by someone else since the override was set; "
                   "leaving them as they are",
                   record.interfaceName);
    }
    return {};
  }
  auto cleared = key->SetString("NameServer", "");
  closeKey(*key);
  if (!cleared) return Wrapf(Error::Wrap("clear NameServer", cleared.error()), "clear DNS servers");
  return {};
}

}  // namespace norvan::dns::override
