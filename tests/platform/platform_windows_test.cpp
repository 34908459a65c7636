// The Windows backends against the real system (under Wine in CI): files and their access
// lists, child processes and argument quoting, the instance mutex, the event log source,
// the service manager and the pipe names.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#undef OpenEventLog  // <windows.h>'s macro would rename our function

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/instance_lock.h"
#include "platform/event_log.h"
#include "platform/local_socket.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "base/win32.h"

// Started as a child with this variable set, the test program prints the arguments the C
// runtime's rules give it back, one per line, and ends: RunProcess's quoting is then checked
// by the parser that every Windows program uses.
namespace {
// The initializer runs before main, so the child ends before the test framework sees its arguments
// or runs a test. In a normal run the variable is unset and this is just false.
const bool kEchoChild = [] {
  if (std::getenv("NORVAN_ECHO_ARGS") == nullptr) return false;
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  // Starts at 1 to skip the program's name. The brackets make an empty argument and spaces at the
  // edges visible.
  for (int i = 1; i < argc; ++i) std::printf("[%s]\n", norvan::win::Narrow(argv[i]).c_str());
  // _Exit does not flush the C streams, so without this the output could be lost on its way into
  // the pipe.
  std::fflush(stdout);
  std::_Exit(0);
  return true;
}();
}  // namespace

namespace norvan::platform {
namespace {

// Wine keeps no access lists on files: it makes one up from the Unix owner and mode.
bool underWine() {
  // Wine's ntdll exports this function and the one in Windows does not.
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  // GetTempPathW returns a path that ends in a backslash, so the name is added without a
  // separator.
  return win::Narrow(std::wstring_view(buf, n)) + "norvan-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
         std::to_string(::GetTickCount64());
}

TEST(LocalSocketPathWindows, PipeNames) {
  // A bare name gets the pipe prefix; a name that already has it is kept whole, further
  // backslashes included, so the prefix is never doubled.
  const std::pair<std::string, std::string> cases[] = {
      {"norvan", "\\\\.\\pipe\\norvan"},
      {"norvan-client", "\\\\.\\pipe\\norvan-client"},
      {"\\\\.\\pipe\\norvan", "\\\\.\\pipe\\norvan"},
      {"\\\\.\\pipe\\ProtectedPrefix\\x", "\\\\.\\pipe\\ProtectedPrefix\\x"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(LocalSocketPath(name), want) << name;
}

TEST(PathsWindows, DataRoot) {
  EXPECT_EQ(DataRootFrom("D:\\Data"), "D:\\Data");
  EXPECT_FALSE(DataRootFrom("").empty()) << "the known ProgramData folder when the variable is unset";
  EXPECT_EQ(NorvanDataDir(), DataRoot() + "\\Norvan");
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_TRUE(exe->ends_with(".exe")) << *exe;
}

TEST(PathsWindows, WriteReadReplaceAndErrors) {
  // The escaped bytes are "été" in UTF-8. Such a path works only if it is converted to UTF-16 for
  // the system calls.
  std::string dir = tempDir() + "\\a\\\xc3\xa9t\xc3\xa9";  // nested, and not ASCII
  ASSERT_TRUE(MakeDirs(dir)) << dir;
  ASSERT_TRUE(MakeDirs(dir)) << "existing directories are fine";
  std::string file = dir + "\\data.json";
  ASSERT_TRUE(WriteFileAtomic(file, "old", 0644));
  // The length is given because of the zero byte: 3 + 1 + 7 = 11. Taken as a C string, the content
  // would end after "new".
  ASSERT_TRUE(WriteFileAtomic(file, std::string("new\0content", 11), 0644));
  auto back = ReadFile(file);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, std::string("new\0content", 11));

  auto missing = ReadFile(dir + "\\nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotFound)) << missing.error().message();
  EXPECT_TRUE(missing.error().message().starts_with("open " + dir + "\\nope: ")) << missing.error().message();

  auto blocked = MakeDirs(file + "\\sub");
  ASSERT_FALSE(blocked) << "a file stands where a directory should be";
  EXPECT_TRUE(blocked.error().message().starts_with("mkdir ")) << blocked.error().message();

  // No temporary files left behind.
  WIN32_FIND_DATAW fd;
  HANDLE find = ::FindFirstFileW(win::Widen(dir + "\\*").c_str(), &fd);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  std::vector<std::string> names;
  // FindFirstFileW has already filled in the first entry, so it is recorded before the next one is
  // asked for.
  do names.push_back(win::Narrow(fd.cFileName));
  while (::FindNextFileW(find, &fd));
  ::FindClose(find);
  EXPECT_EQ(names.size(), 3u) << "., .. and data.json";
}

// The access list of a file written owner-only: protected (nothing inherited) and granting
// full control to LocalSystem and Administrators alone, also when the file existed before.
TEST(PathsWindows, OwnerOnlyFileGetsRestrictedAccessList) {
  std::string dir = tempDir();
  ASSERT_TRUE(MakeDirs(dir));
  std::string file = dir + "\\secret.json";
  // Creates the file with the wider mode first, so the second write has to replace an existing
  // access list and not just set one on a new file.
  ASSERT_TRUE(WriteFileAtomic(file, "wide open", 0644));
  ASSERT_TRUE(WriteFileAtomic(file, "[\"--secret\",\"s\"]", 0600));
  auto back = ReadFile(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "[\"--secret\",\"s\"]");
  // The content checks above hold under Wine too; the rest needs a real access list.
  if (underWine()) GTEST_SKIP() << "Wine does not keep the access lists of files";

  // The list points into the descriptor's memory, so only the descriptor is freed, and not before
  // the loop is done with the entries.
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(win::Widen(file).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
  // Without this flag, entries of the parent directory could be inherited and let other accounts
  // in.
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  // A null list would not mean "nobody": Windows grants everyone full access to an object without
  // one.
  ASSERT_NE(dacl, nullptr);
  std::vector<std::string> sids;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(allowed->Mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS));
    wchar_t* text = nullptr;
    // SidStart is the first part of a SID stored inside the entry itself, so its address serves as
    // the SID pointer.
    ASSERT_TRUE(::ConvertSidToStringSidW(&allowed->SidStart, &text));
    sids.push_back(win::Narrow(text));
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  // Sorted because the order of the two grants does not matter here.
  std::sort(sids.begin(), sids.end());
  EXPECT_EQ(sids, (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544"}));
}

TEST(RunProcessWindows, OutputExitCodeAndQuoting) {
  // There is no space before each "&" because cmd's echo would print it. The second echo goes to
  // standard error, and both texts must show up in the one output.
  auto r = RunProcess({"cmd.exe", "/c", "echo out& echo err 1>&2& exit 3"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_NE(r->output.find("out"), std::string::npos) << r->output;
  EXPECT_NE(r->output.find("err"), std::string::npos) << r->output;

  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  ::SetEnvironmentVariableW(L"NORVAN_ECHO_ARGS", L"1");
  // Each argument breaks a different naive quoting: spaces, a tab, an empty text, an inner quote,
  // a final backslash. The hardest is two backslashes before a quote: the parser halves
  // backslashes in front of a quote, so they must be sent as 2 * 2 + 1 = 5, which read back as two
  // and a literal quote.
  std::vector<std::string> args = {*exe, "plain", "two words", "", "quote\"inside", "trail\\", "back\\\\\"q",
                                   "tab\there", "\xc3\xa9"};
  // The child inherits the variable, which is set just for this call: later children of the test
  // must not turn into echo programs.
  auto echo = RunProcess(args);
  ::SetEnvironmentVariableW(L"NORVAN_ECHO_ARGS", nullptr);
  ASSERT_TRUE(echo) << echo.error().message();
  std::string want;
  // The program's own path is left out, as the child leaves it out; the empty argument is expected
  // as "[]".
  for (std::size_t i = 1; i < args.size(); ++i) want += "[" + args[i] + "]\n";
  // The child's printf may end lines with CR LF.
  std::string got;
  for (char c : echo->output) if (c != '\r') got += c;
  EXPECT_EQ(got, want);

  auto missing = RunProcess({"C:\\no\\such\\program.exe"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("exec C:\\no\\such\\program.exe: ")) << missing.error().message();
}

TEST(InstanceLockWindows, SecondHolderIsRefusedUntilRelease) {
  // On success the value is a function that releases the lock, and it has to be called before the
  // name can be taken again.
  auto first = daemon::acquireInstanceLock("ignored");
  ASSERT_TRUE(first) << first.error().message();
  // The "Global\" prefix puts the name in the namespace shared by all sessions, so a service and a
  // program on a user's desktop meet at the same mutex.
  EXPECT_EQ(daemon::InstanceLockFile(), "Global\\RiruvaRedozuRovazaDider");
  // Asked from the thread that already holds the lock. Windows lets an owner wait on its mutex
  // again with success, so a plain wait would not give this refusal.
  auto second = daemon::acquireInstanceLock("ignored");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "instance mutex already held by another process");
  (*first)();
  auto third = daemon::acquireInstanceLock("ignored");
  ASSERT_TRUE(third) << "released: " << third.error().message();
  (*third)();
}

// Spells the key out here, so the registration is checked against the place where Windows looks
// for sources. The source name is one key in this path, so a backslash in it would mean a deeper
// key.
std::wstring sourceKey(const std::string& source) {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + win::Widen(source);
}

TEST(EventLogWindows, SourceRegistrationAndEntries) {
  std::string source = "NorvanTest" + std::to_string(::GetCurrentProcessId());
  ASSERT_TRUE(InstallEventLogSource(source));
  ASSERT_TRUE(InstallEventLogSource(source)) << "a leftover key is rewritten";

  HKEY key = nullptr;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, sourceKey(source).c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  wchar_t file[MAX_PATH];
  // The size is counted in bytes and goes both ways: the call reads the buffer's size from it and
  // writes the value's size back. That is why it is set anew before the next query.
  DWORD type = 0, size = sizeof(file);
  ASSERT_EQ(::RegQueryValueExW(key, L"EventMessageFile", nullptr, &type, reinterpret_cast<BYTE*>(file), &size),
            ERROR_SUCCESS);
  // The query returns the text unexpanded, so the variable is compared as it stands; the type
  // tells readers of the value to expand it.
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  // EventCreate.exe holds message texts for ids 1 to 1000 that show just the inserted string,
  // which covers the id 1 used below.
  EXPECT_EQ(std::wstring(file), L"%SystemRoot%\\System32\\EventCreate.exe");
  DWORD types = 0;
  size = sizeof(types);
  ASSERT_EQ(::RegQueryValueExW(key, L"TypesSupported", nullptr, &type, reinterpret_cast<BYTE*>(&types), &size),
            ERROR_SUCCESS);
  // The three flags are 1, 2 and 4, so the value is 7.
  EXPECT_EQ(types, static_cast<DWORD>(EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE));
  ::RegCloseKey(key);

  auto log = OpenEventLog(source);
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_TRUE((*log)->Info(1, "Starting test service"));
  EXPECT_TRUE((*log)->Warning(1, "w"));
  EXPECT_TRUE((*log)->Error(1, "e"));
  // Closes the log before its source is removed.
  log->reset();

  ASSERT_TRUE(RemoveEventLogSource(source));
  EXPECT_NE(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, sourceKey(source).c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_FALSE(RemoveEventLogSource(source)) << "removing twice fails";
  EXPECT_FALSE(InstallEventLogSource("bad\\name"));
}

TEST(ServiceManagerWindows, RegisterQueryRefuseStopAndDelete) {
  auto manager = ConnectServiceManager();
  ASSERT_TRUE(manager) << manager.error().message();
  EXPECT_EQ((*manager)->Backend(), "scm");
  std::string name = "NorvanTestSvc" + std::to_string(::GetCurrentProcessId());
  EXPECT_FALSE((*manager)->OpenService(name));

  // The program does not exist, which is no obstacle: the service manager does not look for it
  // when a service is registered, and this test never starts it.
  ServiceConfig config{name, "Norvan Test Service", "A service the platform tests register", "C:\\no such\\dir\\x.exe",
                       "", ""};
  auto created = (*manager)->CreateService(config);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_FALSE((*manager)->CreateService(config)) << "the name is taken";

  auto opened = (*manager)->OpenService(name);
  ASSERT_TRUE(opened);
  auto state = (*opened)->Query();
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(*state, ServiceState::Stopped);
  // The service is registered but not running, so the stop is refused and the system's error must
  // reach the caller unchanged.
  auto stop = (*opened)->Stop();
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().message(), win::ErrorText(ERROR_SERVICE_NOT_ACTIVE)) << "the system's own text";

  // The service manager only marks a service for deletion while handles to it are open. Both the
  // opened and the created one have to be released before the name is really gone and the last
  // check can hold.
  ASSERT_TRUE((*opened)->Delete());
  opened->reset();
  created->reset();
  EXPECT_FALSE((*manager)->OpenService(name)) << "deleted";
}

}  // namespace
}  // namespace norvan::platform
