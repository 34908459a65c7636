/*
 * Reads and changes systemd-resolved's DNS settings through sd-bus on the system bus. Bus::Open
 * connects and makes sure the service is running; the other calls then use that one connection,
 * which the Bus object owns and closes. Each call keeps its error, request and reply in a local
 * CallState, so pointers read out of a reply are good only until that state goes out of scope.
 * Failures pass through busError, which prefers resolved's own message.
 */
#include "dns/platform/resolved_linux.h"

#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cstring>

namespace norvan::dns::resolved {

namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
constexpr const char* kLink = "org.freedesktop.resolve1.Link";

// Frees a bus error and a message when leaving a call.
struct CallState {
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without the C compound literal clang refuses in C++
  sd_bus_message* reply = nullptr;
  sd_bus_message* request = nullptr;
  // The unref calls accept null, so a call that fails before filling all three fields needs no
  // special case.
  ~CallState() {
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(request);
  }
};

// resolved's own text when it sent one ("Link 7 not known"), else the errno's.
Error busError(const sd_bus_error& error, int r) {
  if (error.message != nullptr && error.message[0] != '\0') return Error(error.message);
  // sd-bus reports failure as a negative errno, so -ETIMEDOUT is turned positive before strerror.
  return Error(std::strerror(r < 0 ? -r : r));
}

// Success may be any value from zero up. The error is taken by reference, so callers can make the
// bus call inside the argument list and still have its message seen here.
Status check(int r, const sd_bus_error& error) {
  if (r < 0) return Fail(busError(error, r));
  return {};
}

// Reads an a(iay) or the inner (iay) part of an a(iiay): addresses with their family.
int readAddress(sd_bus_message* m, IPAddr& out) {
  int32_t family = 0;
  int r = sd_bus_message_read(m, "i", &family);
  if (r < 0) return r;
  const void* data = nullptr;
  size_t size = 0;
  // The bytes are read even when the family is unknown: leaving a struct with unread fields fails,
  // and that would end the caller's loop.
  r = sd_bus_message_read_array(m, 'y', &data, &size);
  if (r < 0) return r;
  if (family == AF_INET && size == 4) {
    out = IPAddr::FromV4Bytes(static_cast<const uint8_t*>(data));
  } else if (family == AF_INET6 && size == 16) {
    out = IPAddr::FromV6Bytes(static_cast<const uint8_t*>(data));
  } else {
    // A known family with the wrong byte count lands here too. The result is 0, not an error, and
    // the callers drop the address by IsValid().
    out = IPAddr();  // a family resolved may add later: skipped
  }
  return 0;
}

}  // namespace

Result<Bus> Bus::Open(Duration timeout) {
  sd_bus* raw = nullptr;
  int r = sd_bus_open_system(&raw);
  if (r < 0) return Fail(Error::Wrap("system bus", Error(std::strerror(-r))));
  // Wrapped at once, so that every later return, failures included, closes the connection.
  Bus bus(raw);
  // sd-bus counts in microseconds: two seconds become 2000000. The value becomes the connection's
  // default for all later calls.
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  (void)sd_bus_set_method_call_timeout(raw, static_cast<uint64_t>(usec));
  CallState call;
  // Asks the bus daemon, not resolved: a call to the service's own name could make the daemon
  // start it, while this merely reports whether it runs.
  r = sd_bus_call_method(raw, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         &call.error, &call.reply, "s", kService);
  if (r < 0) return Fail(Error::Wrap("system bus", busError(call.error, r)));
  // An int, not a bool, because sd-bus stores a "b" as a full int.
  int owned = 0;
  r = sd_bus_message_read(call.reply, "b", &owned);
  if (r < 0) return Fail(Error::Wrap("system bus", Error(std::strerror(-r))));
  if (!owned) return Fail("systemd-resolved is not running");
  return bus;
}

// The source is left with null, which its destructor may pass on harmlessly.
Bus::Bus(Bus&& o) noexcept : bus_(std::exchange(o.bus_, nullptr)) {}

Bus& Bus::operator=(Bus&& o) noexcept {
  // Assigning to itself would otherwise close the very connection it is to keep.
  if (this != &o) {
    sd_bus_flush_close_unref(bus_);
    bus_ = std::exchange(o.bus_, nullptr);
  }
  return *this;
}

Bus::~Bus() { sd_bus_flush_close_unref(bus_); }

Result<std::vector<LinkServer>> Bus::Servers() {
  CallState call;
  int r = sd_bus_get_property(bus_, kService, kPath, kManager, "DNS", &call.error, &call.reply, "a(iiay)");
  if (r < 0) return Fail(busError(call.error, r));
  std::vector<LinkServer> out;
  if ((r = sd_bus_message_enter_container(call.reply, 'a', "(iiay)")) < 0) return Fail(busError(call.error, r));
  // Positive means an entry was entered, 0 the end of the array, negative a failure. Each break
  // leaves r negative, so the test after the loop tells a full read from a broken one, and no
  // partial list is returned.
  while ((r = sd_bus_message_enter_container(call.reply, 'r', "iiay")) > 0) {
    LinkServer server;
    int32_t ifindex = 0;
    if ((r = sd_bus_message_read(call.reply, "i", &ifindex)) < 0) break;
    if ((r = readAddress(call.reply, server.address)) < 0) break;
    // Each struct must be left before the next can be entered.
    if ((r = sd_bus_message_exit_container(call.reply)) < 0) break;
    server.ifindex = ifindex;
    if (server.address.IsValid()) out.push_back(server);
  }
  if (r < 0) return Fail(busError(call.error, r));
  return out;
}

Result<std::vector<IPAddr>> Bus::LinkServers(int ifindex) {
  // Two states, because `path` points into this reply and must stay valid while the second call
  // uses it.
  CallState link;
  // resolved keeps per-link properties on a separate object; GetLink turns the index into that
  // object's path.
  int r = sd_bus_call_method(bus_, kService, kPath, kManager, "GetLink", &link.error, &link.reply, "i", ifindex);
  if (r < 0) return Fail(busError(link.error, r));
  const char* path = nullptr;
  if ((r = sd_bus_message_read(link.reply, "o", &path)) < 0) return Fail(busError(link.error, r));
  CallState call;
  r = sd_bus_get_property(bus_, kService, path, kLink, "DNS", &call.error, &call.reply, "a(iay)");
  if (r < 0) return Fail(busError(call.error, r));
  std::vector<IPAddr> out;
  if ((r = sd_bus_message_enter_container(call.reply, 'a', "(iay)")) < 0) return Fail(busError(call.error, r));
  while ((r = sd_bus_message_enter_container(call.reply, 'r', "iay")) > 0) {
    IPAddr address;
    if ((r = readAddress(call.reply, address)) < 0) break;
    if ((r = sd_bus_message_exit_container(call.reply)) < 0) break;
    if (address.IsValid()) out.push_back(address);
  }
  if (r < 0) return Fail(busError(call.error, r));
  return out;
}

Status Bus::SetLinkDNS(int ifindex, const std::vector<IPAddr>& servers) {
  CallState call;
  int r = sd_bus_message_new_method_call(bus_, &call.request, kService, kPath, kManager, "SetLinkDNS");
  // Each step runs only if the ones before it worked, so the first failure skips the rest and
  // reaches the single check before the send. An empty list goes out as an empty array.
  if (r >= 0) r = sd_bus_message_append(call.request, "i", ifindex);
  if (r >= 0) r = sd_bus_message_open_container(call.request, 'a', "(iay)");
  for (const auto& ip : servers) {
    if (r < 0) break;
    r = sd_bus_message_open_container(call.request, 'r', "iay");
    if (r >= 0) r = sd_bus_message_append(call.request, "i", ip.Is4() ? AF_INET : AF_INET6);
    if (r >= 0) r = sd_bus_message_append_array(call.request, 'y', ip.data(), ip.size());
    if (r >= 0) r = sd_bus_message_close_container(call.request);
  }
  if (r >= 0) r = sd_bus_message_close_container(call.request);
  if (r < 0) return Fail(busError(call.error, r));
  // A timeout of 0 selects the connection's default, set in Open.
  return check(sd_bus_call(bus_, call.request, 0, &call.error, &call.reply), call.error);
}

Status Bus::SetLinkDomains(int ifindex, const std::vector<LinkDomain>& domains) {
  CallState call;
  int r = sd_bus_message_new_method_call(bus_, &call.request, kService, kPath, kManager, "SetLinkDomains");
  if (r >= 0) r = sd_bus_message_append(call.request, "i", ifindex);
  if (r >= 0) r = sd_bus_message_open_container(call.request, 'a', "(sb)");
  for (const auto& d : domains) {
    if (r < 0) break;
    // The route-only flag travels as its own field, so "." with true means "~." and no tilde
    // belongs in the string. The cast gives "b" the int it expects.
    r = sd_bus_message_append(call.request, "(sb)", d.domain.c_str(), static_cast<int>(d.routeOnly));
  }
  if (r >= 0) r = sd_bus_message_close_container(call.request);
  if (r < 0) return Fail(busError(call.error, r));
  return check(sd_bus_call(bus_, call.request, 0, &call.error, &call.reply), call.error);
}

Status Bus::SetLinkDefaultRoute(int ifindex, bool enable) {
  CallState call;
  int r = sd_bus_call_method(bus_, kService, kPath, kManager, "SetLinkDefaultRoute", &call.error, &call.reply, "ib",
                             ifindex, static_cast<int>(enable));
  // An older resolved without this method answers with an error, which comes back as the Status;
  // the same holds for the two calls below.
  return check(r, call.error);
}

Status Bus::SetLinkLLMNR(int ifindex, const std::string& mode) {
  CallState call;
  int r = sd_bus_call_method(bus_, kService, kPath, kManager, "SetLinkLLMNR", &call.error, &call.reply, "is", ifindex,
                             mode.c_str());
  return check(r, call.error);
}

Status Bus::SetLinkMulticastDNS(int ifindex, const std::string& mode) {
  CallState call;
  int r = sd_bus_call_method(bus_, kService, kPath, kManager, "SetLinkMulticastDNS", &call.error, &call.reply, "is",
                             ifindex, mode.c_str());
  return check(r, call.error);
}

Status Bus::RevertLink(int ifindex) {
  CallState call;
  // Clears everything set on the link at once, so no former values need to be passed in.
  int r = sd_bus_call_method(bus_, kService, kPath, kManager, "RevertLink", &call.error, &call.reply, "i", ifindex);
  return check(r, call.error);
}

}  // namespace norvan::dns::resolved
