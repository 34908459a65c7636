// A self-signed certificate made at start, so the fake control server can serve TLS without
// files on disk; the PEM can be written out for clients that should trust it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace norvan::fakecontrol {

struct Certificate {
  std::string certPEM;
  std::string keyPEM;
};

// An ECDSA P-256 certificate valid for 30 days whose subject alternative names are the given
// host names and addresses (entries that parse as IP addresses become IP names).
Result<Certificate> MakeSelfSignedCertificate(const std::vector<std::string>& names);

}  // namespace norvan::fakecontrol
