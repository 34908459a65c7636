// The standard UDP bind: one IPv4 and one IPv6 socket on the same port, batched with
// recvmmsg/sendmmsg, remembering the local address each peer's packets arrived on so that
// replies leave from it (multi-homed hosts). Used when the engine runs on its own
// (norvan-wg); the daemon shares its socket with NAT traversal instead.
#pragma once

#include <memory>

#include "wireguard/conn/bind.h"

namespace norvan::wg::conn {

std::unique_ptr<Bind> NewStdNetBind();

}  // namespace norvan::wg::conn
