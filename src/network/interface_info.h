// What the system says about one interface, looked up by name: its MTU and its addresses
// in CIDR form. Read-only; any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace norvan::network {

struct InterfaceInfo {
  std::string Name;
  int MTU = 0;
  std::vector<std::string> Addresses;  // "100.90.128.10/24", "fe80::1/64"
};

// Error for a name the system does not know: "route ip+net: no such network interface".
Result<InterfaceInfo> LookupInterface(const std::string& name);

}  // namespace norvan::network
