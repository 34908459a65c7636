// What the desktop tells the daemon and the control server about this device: the device
// information the page shows, the fingerprint map sent with every connect, and the product
// version carried in the program.
//
// Threads: pure functions of System's answers.
#pragma once

#include <string>
#include <string_view>

#include "desktop/core/daemon_link.h"
#include "desktop/core/system.h"

namespace norvan::desktop {

// SHA-256 of "<osName>|<machine id>" (the host name when there is no machine id), as 64
// lower-case hexadecimal digits.
std::string DeviceFingerprint(std::string_view osName, std::string_view machineId, std::string_view hostname);

// `deviceName`, `osName`, `osVersion`, `osArch`, `appVersion`, `deviceFingerprint`.
Json GetDeviceInfo(System& sys, std::string_view productVersion);

// The ten keys of the connect's fingerprint: hostname, platform, osVersion, arch, username,
// kernelVersion, deviceModel, networkInterfaces, platformFingerprint, deviceFingerprint.
Json DeviceFingerprintMap(System& sys);

// The postures every connect reports.
Json ConstantPostures();

// `info.productVersion` of the build configuration document `config`; "0.0.0" when it is
// missing, not text, or the document does not parse.
std::string ProductVersionFrom(std::string_view config);
// This program's version, from the build configuration compiled into it.
const std::string& ProductVersion();

}  // namespace norvan::desktop
