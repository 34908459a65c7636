/*
 * Describes this device as JSON for the page and for a connect, drawing on System's answers and
 * the constants in kPlatformTexts. Both device documents take their fingerprint from the same
 * helper, so they agree as long as System answers alike. The product version is read separately
 * from the compiled-in configuration and cached.
 */
#include "desktop/core/device.h"

#include <openssl/evp.h>

#include <array>

#include "base/base64.h"
#include "desktop/core/build_config.h"

namespace norvan::desktop {

std::string DeviceFingerprint(std::string_view osName, std::string_view machineId, std::string_view hostname) {
  // The host name only stands in for an empty machine id; in that case renaming the device changes
  // its fingerprint. For "Linux" and id "ab1" the hashed text is "Linux|ab1".
  std::string text = fmt::format("{}|{}", osName, machineId.empty() ? hostname : machineId);
  std::array<uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return HexEncode(digest);
}

namespace {

std::string fingerprintOf(System& sys) {
  return DeviceFingerprint(kPlatformTexts.osName, sys.MachineId(), sys.Hostname());
}

}  // namespace

Json GetDeviceInfo(System& sys, std::string_view productVersion) {
  Json info = Json::object();
  info["deviceName"] = sys.Hostname();
  info["osName"] = kPlatformTexts.osName;
  info["osVersion"] = kPlatformTexts.osName;
  info["osArch"] = kPlatformTexts.arch;
  info["appVersion"] = productVersion;
  info["deviceFingerprint"] = fingerprintOf(sys);
  return info;
}

Json DeviceFingerprintMap(System& sys) {
  std::string fingerprint = fingerprintOf(sys);
  std::string user = sys.Getenv("USER");
  // USERNAME is the variable Windows sets; USER wins when both exist.
  if (user.empty()) user = sys.Getenv("USERNAME");
  Json m = Json::object();
  m["hostname"] = sys.Hostname();
  m["platform"] = kPlatformTexts.platform;
  m["osVersion"] = kPlatformTexts.osName;
  m["arch"] = kPlatformTexts.arch;
  m["username"] = user;
  m["kernelVersion"] = sys.KernelVersion();
  m["deviceModel"] = fmt::format("{} {}", kPlatformTexts.osName, kPlatformTexts.arch);
  m["networkInterfaces"] = sys.NetworkInterfaceCount();
  m["platformFingerprint"] = fingerprint;
  m["deviceFingerprint"] = fingerprint;
  return m;
}

Json ConstantPostures() {
  Json p = Json::object();
  p["diskEncrypted"] = false;
  p["firewallEnabled"] = false;
  p["uptimeSeconds"] = 0;
  return p;
}

std::string ProductVersionFrom(std::string_view config) {
  auto doc = websocket::ParseJson(config);
  // Each step checks the type before going deeper, so a malformed document gives the default
  // version instead of a thrown exception.
  if (!doc || !doc->is_object()) return "0.0.0";
  auto info = doc->find("info");
  if (info == doc->end() || !info->is_object()) return "0.0.0";
  auto version = info->find("productVersion");
  if (version == info->end() || !version->is_string()) return "0.0.0";
  return version->get<std::string>();
}

const std::string& ProductVersion() {
  // Parsed on the first call, and initialized once even with concurrent callers. Waiting until
  // then also avoids depending on the initialization order of kBuildConfig, which is defined in
  // another source file.
  static const std::string version = ProductVersionFrom(kBuildConfig);
  return version;
}

}  // namespace norvan::desktop
