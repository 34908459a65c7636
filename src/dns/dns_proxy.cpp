/*
 * Answers DNS queries the host sends to proxyIP_, from local records or by forwarding them. A rule
 * on the middle device feeds query packets into a small network stack, runListener reads them from
 * its socket, and planQuery chooses between dropping, a local answer, the upstream servers and the
 * local servers. The listener forwards on separate tasks, and replies leave through runReplySender
 * straight to the host. With tunnelDNS_, a second stack sends upstream queries into the tunnel and
 * a second rule catches their replies. Stop cancels ctx_ to end the loops; the destructor also
 * waits for the tasks.
 */
#include "dns/dns_proxy.h"

#include <cstdlib>
#include <system_error>

// ldns's headers need the socket headers first (Winsock on Windows).
#include "base/os.h"
#include <ldns/ldns.h>

#include "base/gofmt.h"
#include "logger/logger.h"
#include "packet/headers.h"
#include "util/dns_client.h"
#include "util/resolve.h"
#include "util/util.h"

namespace norvan::dns {

namespace {

using namespace std::chrono_literals;

// Applies to each server asked, not to the whole query: when the first upstream server times out,
// the second gets another 2 s.
constexpr Duration kQueryTimeout = 2s;
constexpr Duration kListenerReadDeadline = 1s;
constexpr std::size_t kReceiveBufferSize = 4096;
constexpr std::size_t kLinkQueueLen = 256;
constexpr uint32_t kAnswerTTL = 300;
// Room the tunnel writer wants in front of each reply; the proxy stack leaves it free so
// that replies reach WriteToTun without a copy.
constexpr int kReplyHeadroom = 16;
constexpr std::size_t kReplyBatch = 32;
// Forwarded queries and JIT calls each run on a thread of their own; beyond this many at
// once, new ones are dropped (the host's resolver asks again) instead of piling up threads.
constexpr std::size_t kMaxTasks = 1024;

// Freeing a packet frees the records in it as well, so a question or owner name taken from a
// packet must not be used after its PktPtr is gone.
struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;

// ldns returns its strings in malloc memory, which has to go back through free, not delete.
struct CFree {
  void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, CFree>;

std::string rdfText(const ldns_rdf* rdf) {
  CString s(ldns_rdf2str(rdf));
  return s ? std::string(s.get()) : std::string();
}

std::string typeMnemonic(uint16_t type) {
  CString s(ldns_rr_type2str(static_cast<ldns_rr_type>(type)));
  return s ? std::string(s.get()) : fmt::format("TYPE{}", type);
}

// Accepts a literal address with port, or a name that ResolveDomain turns into one; a result
// without a port is an error. It runs again for each server asked. Unmap turns an IPv4-mapped IPv6
// address into plain IPv4.
Result<AddrPort> resolveServer(const std::string& server) {
  if (auto ap = AddrPort::Parse(server)) return AddrPort{ap->addr.Unmap(), ap->port};
  auto resolved = util::ResolveDomain(server);
  if (!resolved) return Fail(resolved.error());
  if (auto ap = AddrPort::Parse(*resolved)) return AddrPort{ap->addr.Unmap(), ap->port};
  return Failf("address {}: missing port in address", server);
}

// A forwarded answer must be a whole DNS message before it is passed back unchanged.
Status checkParses(std::span<const uint8_t> response) {
  // raw stays null when parsing fails, and a PktPtr holding null frees nothing, so one path serves
  // both outcomes.
  ldns_pkt* raw = nullptr;
  ldns_status st = ldns_wire2pkt(&raw, response.data(), response.size());
  PktPtr pkt(raw);
  if (st != LDNS_STATUS_OK) return Failf("failed to unpack response: {}", ldns_get_errorstr_by_id(st));
  return {};
}

// The reply form of a query: same id and opcode, response flag, RD and CD copied for a
// standard query, success, the first question; authoritative for our own answers.
PktPtr newLocalReply(const ldns_pkt* query, const ldns_rr* question) {
  PktPtr reply(ldns_pkt_new());
  if (!reply) return nullptr;
  ldns_pkt_set_id(reply.get(), ldns_pkt_id(query));
  ldns_pkt_set_qr(reply.get(), true);
  ldns_pkt_set_opcode(reply.get(), ldns_pkt_get_opcode(query));
  if (ldns_pkt_get_opcode(query) == LDNS_PACKET_QUERY) {
    ldns_pkt_set_rd(reply.get(), ldns_pkt_rd(query));
    ldns_pkt_set_cd(reply.get(), ldns_pkt_cd(query));
  }
  ldns_pkt_set_rcode(reply.get(), LDNS_RCODE_NOERROR);
  ldns_pkt_set_aa(reply.get(), true);
  // The query packet owns the original question, so the reply needs a clone. A successful push
  // hands the clone to the reply; after a failed one it still has to be freed here.
  ldns_rr* q = ldns_rr_clone(question);
  if (!q || !ldns_pkt_push_rr(reply.get(), LDNS_SECTION_QUESTION, q)) {
    if (q) ldns_rr_free(q);
    return nullptr;
  }
  return reply;
}

// Appends one answer record (owner as asked, class IN, TTL 300) with one rdata field.
bool pushAnswer(ldns_pkt* reply, const ldns_rr* question, ldns_rr_type type, ldns_rdf* rdata) {
  // Takes over rdata whatever the result, so callers never free it, and they may pass the outcome
  // of an ldns constructor unchecked because null simply fails. Each step moves ownership inwards:
  // rdata and owner to rr, then rr to the reply. An error path therefore frees just what has not
  // been handed on yet.
  if (!rdata) return false;
  ldns_rr* rr = ldns_rr_new();
  ldns_rdf* owner = ldns_rdf_clone(ldns_rr_owner(question));
  if (!rr || !owner) {
    if (rr) ldns_rr_free(rr);
    if (owner) ldns_rdf_deep_free(owner);
    ldns_rdf_deep_free(rdata);
    return false;
  }
  ldns_rr_set_owner(rr, owner);
  ldns_rr_set_type(rr, type);
  ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr, kAnswerTTL);
  if (!ldns_rr_push_rdf(rr, rdata)) {
    ldns_rdf_deep_free(rdata);
    ldns_rr_free(rr);
    return false;
  }
  if (!ldns_pkt_push_rr(reply, LDNS_SECTION_ANSWER, rr)) {
    ldns_rr_free(rr);
    return false;
  }
  return true;
}

// The wire buffer comes from ldns by malloc, so it is copied into a vector and freed on both
// paths; freeing a null pointer after a failure does nothing.
std::optional<std::vector<uint8_t>> pack(const ldns_pkt* pkt) {
  uint8_t* wire = nullptr;
  size_t size = 0;
  ldns_status st = ldns_pkt2wire(&wire, pkt, &size);
  if (st != LDNS_STATUS_OK) {
    std::free(wire);
    logger::Error("Failed to pack DNS response: {}", ldns_get_errorstr_by_id(st));
    return std::nullopt;
  }
  std::vector<uint8_t> out(wire, wire + size);
  std::free(wire);
  return out;
}

void sendReply(netstack::UDPConn& conn, std::span<const uint8_t> reply, const AddrPort& to) {
  if (auto w = conn.WriteTo(reply, to); !w) logger::Error("Failed to send DNS response: {}", w.error());
}

// The destination port of a UDP packet over IPv4 or IPv6; not found for anything else.
util::DestPort udpDestPort(std::span<const uint8_t> packet) {
  if (packet::ProtocolOf(packet) != packet::kProtoUDP) return {};
  return util::GetDestPort(packet);
}

}  // namespace

// What to do with one query, decided without touching the network.
struct DNSProxy::QueryPlan {
  // Drop sends nothing back, and Answer carries a finished wire-format reply. Upstream and Local
  // still need the network and are passed to forward together with the original query bytes.
  enum class Kind { Drop, Answer, Upstream, Local };
  Kind kind = Kind::Drop;
  std::vector<uint8_t> answer;  // Kind::Answer
  std::string name;             // the question's name, for log lines
};

// ---- construction and lifecycle ----

DNSProxy::DNSProxy(std::shared_ptr<device::MiddleDevice> middleDevice, int mtu, IPAddr proxyIP,
                   std::vector<std::string> upstreamDNS, bool tunnelDNS, IPAddr tunnelIP,
                   std::vector<std::string> matchDomains, std::vector<std::string> localDNS)
    : proxyIP_(proxyIP),
      upstreamDNS_(std::move(upstreamDNS)),
      tunnelDNS_(tunnelDNS),
      mtu_(mtu),
      middleDevice_(std::move(middleDevice)),
      localDNS_(std::move(localDNS)),
      tunnelIP_(tunnelIP),
      tasks_(kMaxTasks) {
  // Patterns are normalized once here, because matchesConfiguredDomains normalizes just the
  // queried name before comparing the two.
  for (const auto& d : matchDomains) matchDomains_.push_back(NormalizeName(d));
  // Both sender loops, the listener and the waits of tunnel queries hang on this one context, so a
  // single cancel_ in Stop wakes them all.
  auto c = WithCancel(Context::Background());
  ctx_ = c.ctx;
  cancel_ = c.cancel;
}

// Builds the proxy with its stacks, but starts no thread and does not yet take the host's queries;
// Start does that. On an error return the unique_ptr destroys what was built so far.
Result<std::unique_ptr<DNSProxy>> DNSProxy::NewDNSProxy(std::shared_ptr<device::MiddleDevice> middleDevice,
                                                         int mtu, std::string_view utilitySubnet,
                                                         std::vector<std::string> upstreamDNS, bool tunnelDNS,
                                                         std::string_view tunnelIP,
                                                         std::vector<std::string> matchDomains,
                                                         std::vector<std::string> localDNS) {
  auto proxyIP = PickIPFromSubnet(utilitySubnet);
  if (!proxyIP) return Wrapf(proxyIP.error(), "failed to pick DNS proxy IP from subnet");
  if (upstreamDNS.empty()) return Fail("at least one upstream DNS server must be specified");
  IPAddr tunnelAddr;
  if (!tunnelIP.empty()) {
    auto parsed = IPAddr::Parse(tunnelIP);
    if (!parsed) return Failf("failed to parse tunnel IP: ParseAddr({}): unable to parse IP", gofmt::Quote(tunnelIP));
    tunnelAddr = parsed->Unmap();
  }
  std::unique_ptr<DNSProxy> proxy(new DNSProxy(std::move(middleDevice), mtu, *proxyIP, std::move(upstreamDNS),
                                               tunnelDNS, tunnelAddr, std::move(matchDomains),
                                               std::move(localDNS)));
  if (auto st = proxy->initStack(*proxyIP, kReplyHeadroom, &proxy->stack_, &proxy->ep_, "failed to create NIC",
                                 "failed to add protocol address");
      !st) {
    return Fail(st.error());
  }
  if (!tunnelDNS) return proxy;
  if (!tunnelAddr.IsValid()) return Fail("tunnel IP is required when tunnelDNS is enabled");
  // This stack gets no headroom because its packets go to InjectOutbound, which expects the IP
  // header at the first byte, whereas the reply stack leaves kReplyHeadroom for WriteToTun.
  if (auto st = proxy->initStack(tunnelAddr, 0, &proxy->tunnelStack_, &proxy->tunnelEp_,
                                 "failed to create tunnel NIC", "failed to add tunnel protocol address");
      !st) {
    return Wrapf(st.error(), "failed to initialize tunnel netstack");
  }
  // The rule holds a bare pointer to the proxy, so it must be removed before the proxy dies.
  // tunnelRuleInstalled_ makes the destructor call Stop for that purpose even if Start was never
  // called.
  DNSProxy* p = proxy.get();
  proxy->middleDevice_->AddRule(tunnelAddr, [p](std::span<uint8_t> packet) { return p->handleTunnelResponse(packet); });
  proxy->tunnelRuleInstalled_ = true;
  return proxy;
}

Status DNSProxy::initStack(const IPAddr& addr, std::size_t headroom, std::shared_ptr<netstack::Stack>* stack,
                           std::shared_ptr<netstack::LinkEndpoint>* ep, std::string_view nicError,
                           std::string_view addrError) {
  *ep = std::make_shared<netstack::LinkEndpoint>(netstack::LinkEndpoint::Options{
      .queueLen = kLinkQueueLen, .mtu = static_cast<uint32_t>(std::max(mtu_, 0)), .headroom = headroom});
  *stack = netstack::Stack::New();
  // Both stacks have a single NIC, numbered 1. The two default routes added below send each IPv4
  // and IPv6 destination out through it, so whatever a stack transmits ends up in its endpoint's
  // outbound queue.
  if (auto st = (*stack)->CreateNIC(1, *ep); !st) return Wrapf(st.error(), nicError);
  if (auto st = (*stack)->AddAddress(1, addr); !st) return Wrapf(st.error(), addrError);
  (void)(*stack)->AddRoute(*Prefix::Parse("0.0.0.0/0"), 1);
  (void)(*stack)->AddRoute(*Prefix::Parse("::/0"), 1);
  return {};
}

DNSProxy::~DNSProxy() {
  // A second Stop returns at once, so it does not matter whether the owner has already called it.
  if (started_ || tunnelRuleInstalled_) Stop();
  // Forwarding tasks capture this and use the stacks and server lists, so they have to finish
  // before the members are destroyed.
  tasks_.Wait();
}

// Starting twice is harmless: the exchange lets one caller through and the others get success
// without doing anything. Stopping is final, since Stop closes the endpoints and stacks that a
// restart would need.
Status DNSProxy::Start() {
  if (stopped_) return Fail("DNS proxy is stopped");
  if (started_.exchange(true)) return {};
  // The socket is bound before the rule is installed so that no early query finds the port
  // closed.
  std::shared_ptr<netstack::UDPConn> conn;
  if (auto listen = stack_->ListenUDP(AddrPort{proxyIP_, kDNSPort})) {
    conn = std::move(*listen);
  } else {
    logger::Error("Failed to create DNS listener: {}", listen.error());
  }
  middleDevice_->AddRule(proxyIP_, [this](std::span<uint8_t> packet) { return handlePacket(packet); });
  // The socket is shared by the listener thread, its cancellation callback and each forwarding
  // task that still has a reply to send, so it lives until the last of them lets go.
  if (conn) listener_ = std::jthread([this, conn] { runListener(conn); });
  replySender_ = std::jthread([this] { runReplySender(); });
  if (tunnelDNS_) tunnelSender_ = std::jthread([this] { runTunnelPacketSender(); });
  logger::Info("DNS proxy started on {}:{} (tunnelDNS={})", proxyIP_.ToString(), kDNSPort, tunnelDNS_);
  return {};
}

// The order matters. The rules go first so that new batches no longer reach the proxy, then the
// cancellation and the closed endpoints wake the threads, and the stacks are closed after the
// joins because the threads still use them. Forwarding tasks are not waited for here; the
// destructor does that.
void DNSProxy::Stop() {
  if (stopped_.exchange(true)) return;
  middleDevice_->RemoveRule(proxyIP_);
  if (tunnelDNS_ && tunnelIP_.IsValid()) middleDevice_->RemoveRule(tunnelIP_);
  cancel_();
  ep_->Close();
  if (tunnelEp_) tunnelEp_->Close();
  for (auto* t : {&listener_, &replySender_, &tunnelSender_}) {
    if (t->joinable()) t->join();
  }
  stack_->Close();
  if (tunnelStack_) tunnelStack_->Close();
  logger::Info("DNS proxy stopped");
}

// ---- settings and records ----

void DNSProxy::SetLocalDNS(std::vector<std::string> servers) {
  // matchMu_ guards both server lists as well as the match patterns. An empty local list is
  // accepted, in which case forwardToLocalDNS drops the queries meant for it.
  std::unique_lock lock(matchMu_);
  localDNS_ = std::move(servers);
}

// An empty list is ignored and the previous servers stay, in keeping with NewDNSProxy, which
// refuses to build a proxy without an upstream server. Queries that have already copied the list
// finish with the old servers.
void DNSProxy::SetUpstreamDNS(std::vector<std::string> servers) {
  if (servers.empty()) return;
  std::unique_lock lock(matchMu_);
  upstreamDNS_ = std::move(servers);
}

// Normalizing happens before the lock is taken, so queries are held up for no more than the move.
// An empty list makes every name match, which sends nothing to the local DNS servers.
void DNSProxy::SetMatchDomains(std::vector<std::string> domains) {
  for (auto& d : domains) d = NormalizeName(d);
  std::unique_lock lock(matchMu_);
  matchDomains_ = std::move(domains);
}

// An empty handler turns on-demand connections off. Calls already spawned hold their own copy and
// are not affected.
void DNSProxy::SetJITHandler(JITHandler handler) {
  std::lock_guard lock(jitMu_);
  jitHandler_ = std::move(handler);
}

Status DNSProxy::AddDNSRecord(std::string_view domain, const IPAddr& ip, int siteId) {
  logger::Debug("Adding dns record for domain {} with IP {} (siteId={})", domain, ip.ToString(), siteId);
  return recordStore_.AddRecord(domain, ip, siteId);
}

void DNSProxy::RemoveDNSRecord(std::string_view domain, const std::optional<IPAddr>& ip) {
  recordStore_.RemoveRecord(domain, ip);
}

void DNSProxy::RemoveDNSRecordForSite(std::string_view domain, const std::optional<IPAddr>& ip, int siteId) {
  recordStore_.RemoveRecordForSite(domain, ip, siteId);
}

void DNSProxy::ClearDNSRecords() { recordStore_.Clear(); }

// ---- packet rules ----

bool DNSProxy::handlePacket(std::span<uint8_t> packet) {
  // The middle device copies its rule list per batch, so a batch in progress can still call here
  // after RemoveRule. Returning false lets the packet continue as if there were no rule.
  if (stopped_.load(std::memory_order_relaxed)) return false;
  auto dest = udpDestPort(packet);
  // Other traffic to the proxy address, such as a ping or DNS over TCP, is not consumed and
  // continues on its way.
  if (!dest.found || dest.port != kDNSPort) return false;
  ep_->InjectInbound(packet);
  return true;
}

bool DNSProxy::handleTunnelResponse(std::span<uint8_t> packet) {
  if (stopped_.load(std::memory_order_relaxed)) return false;
  auto dest = udpDestPort(packet);
  if (!dest.found) return false;
  {
    std::lock_guard lock(tunnelPortsLock_);
    // The tunnel address is shared with the host's ordinary tunnel traffic, so UDP packets are
    // taken only for ports that queryUpstreamTunnel has open at the moment. All others are left to
    // the host.
    if (!tunnelActivePorts_.contains(dest.port)) return false;
  }
  tunnelEp_->InjectInbound(packet);
  return true;
}

// ---- tasks ----

void DNSProxy::runListener(std::shared_ptr<netstack::UDPConn> conn) {
  logger::Debug("DNS proxy listening on netstack");
  // Closing the socket on cancellation ends a read at once instead of at its deadline.
  auto wake = ctx_->OnDone([conn] { conn->Close(); });
  std::vector<uint8_t> buf(kReceiveBufferSize);
  while (!ctx_->Done()) {
    // The deadline is absolute and so has to be set again before each read. A timeout is no error
    // here; it just leads back to the check of ctx_.
    conn->SetReadDeadline(MonoClock::now() + kListenerReadDeadline);
    auto got = conn->ReadFrom(buf);
    if (!got) {
      if (got.error().Is(ErrorKind::Timeout)) continue;
      // A closed socket cannot recover; looping on it would only spin.
      if (ctx_->Done() || got.error().Is(ErrorKind::Closed)) break;
      logger::Error("DNS read error: {}", got.error());
      continue;
    }
    // This is a view into buf, which the next read overwrites. Planning and local answers are done
    // before then, but a forwarding task outlives the iteration and therefore takes a copy.
    std::span<const uint8_t> query(buf.data(), got->n);
    QueryPlan plan = planQuery(query);
    if (plan.kind == QueryPlan::Kind::Drop) continue;
    if (plan.kind == QueryPlan::Kind::Answer) {
      // Local answers never wait on anything, so they go out from here.
      sendReply(*conn, plan.answer, got->from);
      continue;
    }
    // The plan is moved into the task below, so the name is copied first for the log line when no
    // task could be started.
    std::string name = plan.name;
    auto spawned = spawn([this, conn, from = got->from, q = std::vector<uint8_t>(query.begin(), query.end()),
                          plan = std::move(plan)] {
      if (auto response = forward(plan, q)) sendReply(*conn, *response, from);
    });
    if (!spawned) logger::Debug("DNS proxy busy, dropping query for {}: {}", name, spawned.error());
  }
}

// Waits for one reply, then adds those already queued up to kReplyBatch: with 40 waiting, the
// first write carries 32 and the next 8. The spans in bufs point into the packets owned by batch,
// so they are built after batch is complete and are rebuilt in each round.
void DNSProxy::runReplySender() {
  std::vector<std::vector<uint8_t>> batch;
  std::vector<std::span<uint8_t>> bufs;
  while (auto packet = ep_->ReadOutbound(ctx_)) {
    // Replies that are already waiting go out in the same write.
    batch.clear();
    batch.push_back(std::move(*packet));
    while (batch.size() < kReplyBatch) {
      auto more = ep_->TryReadOutbound();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    bufs.assign(batch.begin(), batch.end());
    // The offset must equal the headroom given to initStack for this stack, because each packet's
    // IP header starts right after it.
    if (auto w = middleDevice_->WriteToTun(bufs, kReplyHeadroom); !w) {
      logger::Error("Failed to write DNS response to TUN: {}", w.error());
    }
  }
}

// Carries the packets of tunnel queries to the engine, which reads them as if the host had sent
// them. InjectOutbound drops packets when its queue is full; the query concerned then runs into
// its deadline. On the way out, packets still queued are discarded.
void DNSProxy::runTunnelPacketSender() {
  logger::Debug("DNS tunnel packet sender started");
  while (auto packet = tunnelEp_->ReadOutbound(ctx_)) middleDevice_->InjectOutbound(std::move(*packet));
  logger::Debug("DNS tunnel packet sender exiting");
  tunnelEp_->DrainOutbound();
}

Status DNSProxy::spawn(std::function<void()> task) { return tasks_.Go(std::move(task)); }

// ---- query handling ----

std::optional<std::vector<uint8_t>> DNSProxy::HandleQuery(std::span<const uint8_t> query) {
  // Makes the same decision as the listener but forwards on the calling thread, so the caller
  // waits while servers are asked. No value means that there is nothing to send back.
  QueryPlan plan = planQuery(query);
  switch (plan.kind) {
    case QueryPlan::Kind::Drop:
      return std::nullopt;
    case QueryPlan::Kind::Answer:
      return std::move(plan.answer);
    default:
      return forward(plan, query);
  }
}

// The plan starts as Drop, so the early returns for an unreadable query or one without a question
// need to set nothing. The name is copied into the plan as text because the parsed packet is freed
// on return.
DNSProxy::QueryPlan DNSProxy::planQuery(std::span<const uint8_t> query) {
  QueryPlan plan;
  ldns_pkt* raw = nullptr;
  ldns_status st = ldns_wire2pkt(&raw, query.data(), query.size());
  PktPtr pkt(raw);
  if (st != LDNS_STATUS_OK) {
    logger::Error("Failed to parse DNS query: {}", ldns_get_errorstr_by_id(st));
    return plan;
  }
  const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(pkt.get()), 0);
  if (ldns_pkt_qdcount(pkt.get()) == 0 || question == nullptr) {
    logger::Debug("DNS query has no questions");
    return plan;
  }
  plan.name = rdfText(ldns_rr_owner(question));
  auto qtype = static_cast<uint16_t>(ldns_rr_get_type(question));
  if (logger::Get().Enabled(logger::LogLevel::Debug)) {
    logger::Debug("DNS query for {} (type {})", plan.name, typeMnemonic(qtype));
  }

  // This test comes before the record lookup, so a name outside the match domains goes to the
  // local DNS servers even if a record exists for it. Reverse names of PTR queries are tested in
  // the same way.
  if (!matchesConfiguredDomains(plan.name)) {
    if (logger::Get().Enabled(logger::LogLevel::Debug)) {
      std::shared_lock lock(matchMu_);
      logger::Debug("Query for {} does not match configured domains, forwarding to local DNS {}", plan.name,
                    gofmt::V(localDNS_));
    }
    plan.kind = QueryPlan::Kind::Local;
    return plan;
  }

  std::optional<std::vector<uint8_t>> local;
  // Records can answer just these three types. A query of another type, MX for example, goes
  // upstream even when the name has an address record.
  if (qtype == kTypeA || qtype == kTypeAAAA || qtype == kTypePTR) {
    local = checkLocalRecords(pkt.get(), question, plan.name, qtype);
  }
  if (local) {
    // Looking up an address suggests that traffic to it will follow, so it may bring up the site's
    // connection; a reverse lookup does not.
    if (qtype != kTypePTR) triggerJIT(plan.name);
    plan.kind = QueryPlan::Kind::Answer;
    plan.answer = std::move(*local);
    return plan;
  }
  if (logger::Get().Enabled(logger::LogLevel::Debug)) {
    std::shared_lock lock(matchMu_);
    logger::Debug("No local record for {}, forwarding upstream to {}", plan.name, gofmt::V(upstreamDNS_));
  }
  plan.kind = QueryPlan::Kind::Upstream;
  return plan;
}

std::optional<std::vector<uint8_t>> DNSProxy::checkLocalRecords(const ldns_pkt* query, const ldns_rr* question,
                                                                const std::string& name, uint16_t qtype) {
  // No value covers both a missing record and a reply that could not be built. planQuery treats
  // the two alike and forwards the query upstream.
  if (qtype == kTypePTR) {
    auto target = recordStore_.GetPTRRecord(name);
    if (!target) return std::nullopt;
    logger::Debug("Found local PTR record for {} -> {}", name, *target);
    PktPtr reply = newLocalReply(query, question);
    if (!reply || !pushAnswer(reply.get(), question, LDNS_RR_TYPE_PTR, ldns_dname_new_frm_str(target->c_str()))) {
      return std::nullopt;
    }
    return pack(reply.get());
  }
  auto records = recordStore_.GetRecords(name, qtype);
  // If the store returns a set that is present but empty, the loop adds nothing and the reply goes
  // out as a success without answers instead of being forwarded.
  if (!records) return std::nullopt;
  logger::Debug("Found {} local record(s) for {}", records->size(), name);
  PktPtr reply = newLocalReply(query, question);
  if (!reply) return std::nullopt;
  for (const auto& ip : *records) {
    // A answers carry the 4-byte form, AAAA answers the 16-byte form.
    ldns_rdf* rdata = qtype == kTypeA
                          ? ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, 4, ip.Unmap().V4Bytes())
                          : ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, 16, ip.As16().data());
    if (!pushAnswer(reply.get(), question, qtype == kTypeA ? LDNS_RR_TYPE_A : LDNS_RR_TYPE_AAAA, rdata)) {
      return std::nullopt;
    }
  }
  return pack(reply.get());
}

// The handler is copied under jitMu_ and runs on a task without the lock, so it may take its time
// or call SetJITHandler itself. It is called for each locally answered address query, so it has to
// cope with repeated calls for the same site.
void DNSProxy::triggerJIT(const std::string& name) {
  JITHandler handler;
  {
    std::lock_guard lock(jitMu_);
    handler = jitHandler_;
  }
  if (!handler) return;
  auto site = recordStore_.GetSiteIdForDomain(name);
  // Site 0 counts as no site, so a record added with that id never asks for a connection.
  if (!site || *site == 0) return;
  // The answer does not wait for the connection the handler asks for.
  if (auto st = spawn([handler = std::move(handler), siteId = *site] { handler(siteId); }); !st) {
    logger::Debug("DNS proxy busy, no on-demand connection for {}: {}", name, st.error());
  }
}

bool DNSProxy::matchesConfiguredDomains(std::string_view name) const {
  std::shared_lock lock(matchMu_);
  if (matchDomains_.empty()) return true;
  std::string normal = NormalizeName(name);
  for (const auto& pattern : matchDomains_) {
    if (matchWildcard(pattern, normal)) return true;
  }
  return false;
}

// Expects an Upstream or Local plan; whatever is not Upstream is treated as Local. The query's
// original bytes are sent on, so the answer carries the id the host is waiting for.
std::optional<std::vector<uint8_t>> DNSProxy::forward(const QueryPlan& plan, std::span<const uint8_t> query) {
  if (plan.kind == QueryPlan::Kind::Upstream) {
    auto response = forwardToUpstream(query);
    if (!response) logger::Error("Failed to get DNS response for {}", plan.name);
    return response;
  }
  auto response = forwardToLocalDNS(plan.name, query);
  if (!response) logger::Error("Failed to get DNS response for {} from local DNS", plan.name);
  return response;
}

// Uses at most the first two servers of the list, one after the other. The second is asked only
// when the exchange with the first failed. The list is copied so that matchMu_ is not held during
// network waits, which would block the setters.
std::optional<std::vector<uint8_t>> DNSProxy::forwardToUpstream(std::span<const uint8_t> query) {
  std::vector<std::string> servers;
  {
    std::shared_lock lock(matchMu_);
    servers = upstreamDNS_;
  }
  if (servers.empty()) return std::nullopt;
  auto ask = [&](const std::string& server) {
    return tunnelDNS_ ? queryUpstreamTunnel(server, query) : queryUpstreamDirect(server, query);
  };
  auto response = ask(servers[0]);
  if (response) return std::move(*response);
  if (servers.size() < 2) return std::nullopt;
  logger::Debug("Primary DNS failed, trying secondary: {}", response.error());
  response = ask(servers[1]);
  if (response) return std::move(*response);
  logger::Error("Both DNS servers failed: {}", response.error());
  return std::nullopt;
}

// Goes through the whole list in order until one server answers. These servers are always asked
// directly, even when tunnelDNS_ sends the upstream queries through the tunnel.
std::optional<std::vector<uint8_t>> DNSProxy::forwardToLocalDNS(const std::string& name,
                                                                std::span<const uint8_t> query) {
  std::vector<std::string> servers;
  {
    std::shared_lock lock(matchMu_);
    servers = localDNS_;
  }
  if (servers.empty()) {
    logger::Warn("No local DNS servers configured, dropping query for {}", name);
    return std::nullopt;
  }
  std::optional<Error> last;
  for (const auto& server : servers) {
    auto response = queryUpstreamDirect(server, query);
    if (response) return std::move(*response);
    last = response.error();
  }
  // last is set here: the list was not empty, and each pass that did not return stored its error.
  logger::Error("All local DNS servers failed: {}", *last);
  return std::nullopt;
}

Result<std::vector<uint8_t>> DNSProxy::queryUpstreamDirect(const std::string& server,
                                                            std::span<const uint8_t> query) {
  auto addr = resolveServer(server);
  if (!addr) return Fail(addr.error());
  auto response = util::DNSExchange(query, *addr, kQueryTimeout);
  if (!response) return response;
  if (auto st = checkParses(*response); !st) return Fail(st.error());
  return response;
}

// Sends one query from the tunnel address over the second stack. runTunnelPacketSender carries it
// to the engine, and handleTunnelResponse brings the reply back to this socket.
Result<std::vector<uint8_t>> DNSProxy::queryUpstreamTunnel(const std::string& server,
                                                            std::span<const uint8_t> query) {
  if (!tunnelStack_) return Fail("tunnel netstack not initialized");
  auto addr = resolveServer(server);
  if (!addr) return Wrapf(addr.error(), "failed to dial tunnel");
  // Port 0 lets the stack pick a free local port, so parallel queries each have a socket of their
  // own. The chosen port is read back below.
  auto dialed = tunnelStack_->DialUDP(AddrPort{tunnelIP_, 0}, *addr);
  if (!dialed) return Wrapf(dialed.error(), "failed to dial tunnel");
  std::unique_ptr<netstack::UDPConn> conn = std::move(*dialed);
  uint16_t port = conn->LocalAddr().port;
  {
    // The port must be registered before the query is written; otherwise a quick reply would not
    // be recognized by handleTunnelResponse and would go to the host.
    std::lock_guard lock(tunnelPortsLock_);
    tunnelActivePorts_.insert(port);
  }
  // Closes the socket and unregisters the port on every return path. It is declared after conn and
  // so is destroyed before it, which keeps its plain pointer valid.
  struct Release {
    DNSProxy* proxy;
    netstack::UDPConn* conn;
    uint16_t port;
    ~Release() {
      conn->Close();
      std::lock_guard lock(proxy->tunnelPortsLock_);
      proxy->tunnelActivePorts_.erase(port);
    }
  } release{this, conn.get(), port};
  // Stop ends a wait on the network at once.
  auto wake = ctx_->OnDone([c = conn.get()] { c->Close(); });

  // Set once, outside the loop, so that stray datagrams cannot extend the wait: if one arrives
  // after 1.5 s, 0.5 s remain for the real answer.
  conn->SetReadDeadline(MonoClock::now() + kQueryTimeout);
  if (auto w = conn->Write(query); !w) return Wrapf(w.error(), "failed to send query");
  std::vector<uint8_t> buf(kReceiveBufferSize);
  for (;;) {
    auto n = conn->Read(buf);
    if (!n) return Wrapf(n.error(), "failed to read response");
    std::span<const uint8_t> response(buf.data(), *n);
    // Stray or stale datagrams on the port are not the answer; keep waiting for it.
    if (!util::DNSResponseMatchesQuery(query, response)) continue;
    // A reply that matches the query but does not parse ends this attempt with an error, and
    // forwardToUpstream then turns to the second server if there is one.
    if (auto st = checkParses(response); !st) return Fail(st.error());
    return std::vector<uint8_t>(response.begin(), response.end());
  }
}

}  // namespace norvan::dns
