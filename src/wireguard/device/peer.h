// A peer as the device keeps it: the protocol session, where the peer is reached, packets
// waiting for a handshake, and traffic counters.
//
// Threads: every path touches peers. Lock: mu guards everything but the counters and the
// constant key and name; it is taken before the index table's lock and never held while
// sending or calling into another component.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wireguard/conn/bind.h"
#include "wireguard/crypto/secret.h"
#include "wireguard/noise/session.h"

namespace norvan::wg::device {

// A packet waiting for a keypair: its payload starts at the transport header's headroom.
struct StagedPacket {
  std::vector<uint8_t> buf;
  std::size_t len = 0;
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(const crypto::Key& key, noise::JitterFunc jitter);

  const crypto::Key publicKey;
  // "peer(AbCd…WxYz)": enough of the public key to tell peers apart in logs.
  const std::string name;

  std::mutex mu;
  noise::Session session;
  conn::Endpoint endpoint;  // invalid until configured or learned
  std::deque<StagedPacket> staged;
  bool running = false;

  std::atomic<uint64_t> rxBytes{0};
  std::atomic<uint64_t> txBytes{0};
};

std::string PeerName(const crypto::Key& key);

}  // namespace norvan::wg::device
