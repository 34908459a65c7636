// The protocol core driven by hand: two sessions handshake and exchange transport packets,
// hostile messages are refused, and the timers fire on a fake clock without sleeping.
#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "wireguard/noise/cookie.h"
#include "wireguard/noise/session.h"

namespace norvan::wg::noise {
namespace {

using namespace std::chrono_literals;

// Constant jitter makes every jittered deadline predictable, so the timer tests below can compare
// times for equality instead of checking a range.
constexpr Duration kJitter = 100ms;
Duration fixedJitter() { return kJitter; }

StaticKeypair makeIdentity() {
  StaticKeypair k{crypto::GeneratePrivateKey(), {}};
  k.publicKey = crypto::PublicKey(k.privateKey);
  return k;
}

TEST(ReplayFilterTest, AcceptsEachCounterOnceInsideTheWindow) {
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  const uint64_t W = ReplayFilter::kWindowSize;
  // Taken together the cases show that the window includes its edge: a counter exactly W behind
  // the newest is still accepted, one W + 1 behind is not. After W + 1, counter 1 passes and 0
  // fails; after 3 * W, 2 * W passes and 2 * W - 1 fails.
  const std::vector<std::vector<Step>> cases = {
      {{0, true}, {0, false}, {1, true}, {1, false}, {9, true}, {8, true}, {7, true}, {7, false}},
      {{W + 1, true}, {1, true}, {0, false}, {W + 1, false}},          // the window's oldest edge
      {{W + 2, true}, {1, false}, {2, true}},                           // slid past 1
      {{3 * W, true}, {2 * W - 1, false}, {2 * W, true}, {3 * W - 1, true}},  // a long jump clears the ring
      {{kRejectAfterMessages - 1, true}, {kRejectAfterMessages, false}}, // the hard limit
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The steps of one case build on each other, so each case needs a filter with no counters
    // seen.
    ReplayFilter f;
    for (const Step& s : cases[i]) {
      EXPECT_EQ(f.ValidateCounter(s.counter, kRejectAfterMessages), s.accepted) << "case " << i << " counter " << s.counter;
    }
  }
}

// Two sessions wired together the way a device would: an index table per side.
class SessionPair : public ::testing::Test {
 protected:
  FakeClock clock;
  // The identities must stay declared above the sessions: members are initialised in declaration
  // order, and each session is built from the other side's public key.
  StaticKeypair alice = makeIdentity(), bob = makeIdentity();
  Session a{bob.publicKey, fixedJitter};  // Alice's view of Bob
  Session b{alice.publicKey, fixedJitter};
  CookieChecker bobChecker;
  // Both sides draw from this one counter, so the indexes the fixture hands out differ between a
  // and b. The tests that call CreateInitiation themselves pass numbers below 100 to stay clear of
  // it.
  uint32_t nextIndex = 100;
  // Calls that can retire a keypair report the freed indexes here. It accumulates across calls, so
  // a test interested in one call has to reset it first.
  ReleasedIndexes released;

  void SetUp() override {
    a.SetLocalKey(&alice);
    b.SetLocalKey(&bob);
    bobChecker.Init(bob.publicKey);
  }

  std::array<uint8_t, kInitiationSize> initiate(bool retry = false) {
    std::array<uint8_t, kInitiationSize> msg{};
    EXPECT_EQ(a.CreateInitiation(alice, nextIndex++, clock.Now(), clock.WallNow(), retry, msg, released),
              Session::Initiation::Created);
    return msg;
  }

  // Bob's side of an initiation; the response when he accepts it.
  std::optional<std::array<uint8_t, kResponseSize>> respond(std::span<const uint8_t> init) {
    // mac1 is checked before the message is opened, so a damaged or misaddressed initiation is
    // turned away without any Diffie-Hellman work.
    if (!bobChecker.CheckMac1(init)) return std::nullopt;
    // ConsumeInitiation learns the initiator's static key from the message and asks this callback
    // for the matching static-static secret. Returning nullopt for a key other than Alice's is
    // what refuses a stranger.
    auto c = ConsumeInitiation(init, bob, [&](const Key& k) -> std::optional<Secret32> {
      if (k != alice.publicKey) return std::nullopt;
      return b.StaticStatic();
    });
    // A message that opens correctly can still be refused: only b remembers earlier initiations,
    // so repeated timestamps and floods are caught by AcceptInitiation. No index is spent on a
    // response unless it agrees.
    if (!c || !b.AcceptInitiation(*c, clock.Now(), released)) return std::nullopt;
    std::array<uint8_t, kResponseSize> resp{};
    if (!b.CreateResponse(nextIndex++, clock.Now(), resp, released)) return std::nullopt;
    return resp;
  }

  // Leaves a ready to send but b without a current keypair; b can seal only after it has opened a
  // packet from a. The clock does not move here, so later deadlines count from the same instant.
  void handshake() {
    auto init = initiate();
    auto resp = respond(init);
    ASSERT_TRUE(resp);
    ASSERT_TRUE(a.ConsumeResponse(alice, *resp, clock.Now(), clock.WallNow(), released));
  }

  // Seals one packet from `from`; returns the datagram.
  std::vector<uint8_t> seal(Session& from, std::string_view payload) {
    auto r = from.ReserveSend(1, clock.Now());
    EXPECT_TRUE(r);
    if (!r) return {};
    // The extra 16 bytes leave room for padding, as sealing happens in place. "hello" takes 5
    // bytes plus 11 of padding; an empty payload gets none. The resize below then trims the buffer
    // to the real datagram length.
    std::vector<uint8_t> buf(kTransportOverhead + payload.size() + 16);
    std::memcpy(buf.data() + kTransportHeaderSize, payload.data(), payload.size());
    auto lease = r->keypair->Sealer();
    std::size_t pad = PaddingFor(payload.size(), 1420);
    buf.resize(r->keypair->SealTransport(lease, r->firstCounter, buf.data(), payload.size(), pad));
    // The flag separates data from keepalives, since only data obliges the peer to answer.
    // Skipping this call would leave the sender's timers unaware of the packet.
    from.OnTransportSent(*r->keypair, !payload.empty(), clock.Now());
    return buf;
  }

  // Opens a datagram at `to` with the keypair named by its receiver index.
  Session::ReceiveVerdict open(Session& to, std::vector<uint8_t> msg, std::string* payload = nullptr) {
    uint32_t receiver = LoadLE32(msg.data() + transport::kReceiver);
    KeypairPtr kp;
    // All three slots are searched because the first packet after a handshake reaches a responder
    // that has no current keypair yet.
    for (const KeypairPtr& k : {to.keypairs().current, to.keypairs().previous, to.keypairs().next}) {
      if (k && k->localIndex == receiver) kp = k;
    }
    if (!kp) return {};
    auto lease = kp->Opener();
    // Decryption overwrites msg, which is why it is taken by value: the caller's datagram stays
    // sealed and can be opened again as a replay. A negative result means failure, zero a
    // keepalive.
    long n = kp->OpenTransport(lease, msg.data(), msg.size());
    if (n < 0) return {};
    if (payload) payload->assign(reinterpret_cast<char*>(msg.data() + kTransportHeaderSize), static_cast<std::size_t>(n));
    // The session hears of the packet only after it has authenticated, so a forged counter or
    // index cannot confirm a keypair or touch the timers.
    return to.OnTransportReceived(kp, LoadLE64(msg.data() + transport::kCounter), n > 0, clock.Now(), clock.WallNow(),
                                  released);
  }
};

TEST_F(SessionPair, HandshakeThenTransportBothWays) {
  handshake();
  EXPECT_TRUE(a.keypairs().current);
  EXPECT_FALSE(b.keypairs().current) << "the responder waits for confirmation";
  EXPECT_TRUE(a.LastHandshake());

  auto first = seal(a, "hello");
  std::string got;
  auto v = open(b, first, &got);
  EXPECT_TRUE(v.accepted);
  EXPECT_TRUE(v.keypairConfirmed);
  EXPECT_EQ(got.substr(0, 5), "hello");
  EXPECT_EQ(got.size(), 16u) << "padded to 16";
  EXPECT_TRUE(b.keypairs().current);
  EXPECT_FALSE(open(b, first).accepted) << "replayed";

  auto back = seal(b, "");
  EXPECT_EQ(back.size(), kTransportMinSize) << "a keepalive";
  EXPECT_TRUE(open(a, back).accepted);

  auto tampered = seal(a, "x");
  // Byte 20 lies beyond the 16-byte header, in the encrypted part. The receiver index still finds
  // the keypair, and it is authentication that fails.
  tampered[20] ^= 1;
  EXPECT_FALSE(open(b, tampered).accepted);
}

TEST_F(SessionPair, RefusesReplayedAndFloodingInitiations) {
  auto init = initiate();
  ASSERT_TRUE(respond(init));
  EXPECT_FALSE(respond(init)) << "same timestamp";

  clock.Advance(1s);  // next TAI64N value, but...
  // Separate sessions stand in for Alice because a itself would be rate limited when asked for
  // another initiation so soon.
  Session a2{bob.publicKey, fixedJitter};
  a2.SetLocalKey(&alice);
  std::array<uint8_t, kInitiationSize> fresh{};
  ASSERT_EQ(a2.CreateInitiation(alice, 7, clock.Now(), clock.WallNow(), false, fresh, released),
            Session::Initiation::Created);
  clock.Advance(10ms);
  std::array<uint8_t, kInitiationSize> flood{};
  Session a3{bob.publicKey, fixedJitter};
  a3.SetLocalKey(&alice);
  clock.Advance(20ms);  // wall time moves the timestamp past the whitening step
  ASSERT_EQ(a3.CreateInitiation(alice, 8, clock.Now(), clock.WallNow(), false, flood, released),
            Session::Initiation::Created);
  // Both messages reach Bob at the same clock reading, 1.03 s after the first handshake. The fresh
  // one is far enough from it to pass; the second has a newer timestamp, so only the flood limit
  // can refuse it.
  EXPECT_TRUE(respond(fresh));
  EXPECT_FALSE(respond(flood)) << "two initiations within 50 ms";

  auto badMac = fresh;
  badMac[10] ^= 1;  // any change breaks mac1
  EXPECT_FALSE(respond(badMac));
}

TEST_F(SessionPair, UnknownInitiatorIsRefused) {
  // Mallory knows Bob's public key, which is all mac1 needs, so the message passes that check and
  // is refused at the key lookup in respond.
  StaticKeypair mallory = makeIdentity();
  Session m{bob.publicKey, fixedJitter};
  m.SetLocalKey(&mallory);
  std::array<uint8_t, kInitiationSize> msg{};
  ASSERT_EQ(m.CreateInitiation(mallory, 1, clock.Now(), clock.WallNow(), false, msg, released),
            Session::Initiation::Created);
  EXPECT_FALSE(respond(msg));
}

TEST_F(SessionPair, CookieReplyGivesAValidMac2) {
  auto init = initiate();
  const std::vector<uint8_t> source = {10, 0, 0, 1, 0x34, 0x12};
  EXPECT_TRUE(bobChecker.CheckMac1(init));
  EXPECT_FALSE(bobChecker.CheckMac2(init, source, clock.Now()));

  std::array<uint8_t, kCookieReplySize> reply{};
  ASSERT_TRUE(bobChecker.CreateReply(init, LoadLE32(init.data() + initiation::kSender), source, clock.Now(), reply));
  auto forged = reply;
  // Byte 40 falls inside the encrypted cookie. The genuine reply must still be accepted
  // afterwards, so a forgery may not use up the state that a keeps for it.
  forged[40] ^= 1;
  EXPECT_FALSE(a.ConsumeCookieReply(forged, clock.Now()));
  ASSERT_TRUE(a.ConsumeCookieReply(reply, clock.Now()));

  // Without this wait the session would answer RateLimited instead of building the initiation that
  // carries the cookie.
  clock.Advance(kRekeyTimeout);
  auto again = initiate(true);
  EXPECT_TRUE(bobChecker.CheckMac2(again, source, clock.Now()));
  EXPECT_FALSE(bobChecker.CheckMac2(again, std::vector<uint8_t>{10, 0, 0, 2, 0x34, 0x12}, clock.Now()))
      << "a cookie belongs to one address";
  clock.Advance(kCookieRefreshTime);
  EXPECT_FALSE(bobChecker.CheckMac2(again, source, clock.Now())) << "the secret rotated";
}

TEST_F(SessionPair, RekeyAfterTimeAndRejectAfterTime) {
  handshake();
  auto r = a.ReserveSend(1, clock.Now());
  ASSERT_TRUE(r);
  EXPECT_FALSE(a.OnTransportSent(*r->keypair, true, clock.Now()));
  clock.Advance(kRekeyAfterTime + 1s);
  EXPECT_TRUE(a.OnTransportSent(*r->keypair, true, clock.Now())) << "initiator rekeys after 120 s";
  // The clock now stands at 120 + 1 + 60 = 181 s after the handshake, just past the limit for
  // using the keypair.
  clock.Advance(kRejectAfterTime - kRekeyAfterTime);
  EXPECT_FALSE(a.ReserveSend(1, clock.Now())) << "no sending after 180 s";
}

TEST_F(SessionPair, RetransmitsWithJitterThenGivesUp) {
  MonoTime start = clock.Now();
  initiate();
  EXPECT_EQ(*a.NextDeadline(), start + kRekeyTimeout + kJitter);
  std::array<uint8_t, kInitiationSize> msg{};
  EXPECT_EQ(a.CreateInitiation(alice, 1, clock.Now(), clock.WallNow(), false, msg, released),
            Session::Initiation::RateLimited);

  int retries = 0;
  for (;;) {
    // Jumping straight to the next deadline fires each timer exactly when due, with no polling in
    // between.
    clock.Advance(*a.NextDeadline() - clock.Now());
    TimerActions act = a.PollTimers(clock.Now(), released);
    if (act.giveUp) break;
    ASSERT_TRUE(act.sendInitiation && act.initiationIsRetry);
    // The initiation sent before the loop counts as attempt 1, so the first retry reports 2.
    EXPECT_EQ(act.retryAttempt, retries + 2);
    ++retries;
    // PollTimers only asks for the retry; creating the message is what arms the next deadline.
    ASSERT_EQ(a.CreateInitiation(alice, nextIndex++, clock.Now(), clock.WallNow(), true, msg, released),
              Session::Initiation::Created);
  }
  EXPECT_EQ(retries, kMaxTimerHandshakes + 1);
  EXPECT_GE(clock.Now() - start, kRekeyAttemptTime);
  EXPECT_LT(clock.Now() - start, kRekeyAttemptTime + 3 * (kRekeyTimeout + kJitter));
}

TEST_F(SessionPair, KeepaliveAfterReceivingWithoutSending) {
  handshake();
  ASSERT_TRUE(open(b, seal(a, "data")).accepted);
  a.PollTimers(clock.Now(), released);
  MonoTime received = clock.Now();
  clock.Advance(kKeepaliveTimeout - 1ms);
  EXPECT_FALSE(b.PollTimers(clock.Now(), released).sendKeepalive);
  clock.Advance(1ms);
  EXPECT_TRUE(b.PollTimers(clock.Now(), released).sendKeepalive);
  (void)received;

  // Replying in time cancels the keepalive.
  ASSERT_TRUE(open(b, seal(a, "more")).accepted);
  // b can seal here because opening a's first packet confirmed its keypair.
  seal(b, "reply");
  clock.Advance(kKeepaliveTimeout);
  EXPECT_FALSE(b.PollTimers(clock.Now(), released).sendKeepalive);
}

TEST_F(SessionPair, NewHandshakeWhenThePeerGoesQuiet) {
  handshake();
  MonoTime sent = clock.Now();
  seal(a, "data");
  // The packet is never opened by b, so a hears nothing back. Its deadline is 10 s for the peer's
  // keepalive plus 5.1 s of rekey timeout and jitter, 15.1 s after sending.
  clock.Advance(*a.NextDeadline() - clock.Now());
  EXPECT_EQ(clock.Now(), sent + kKeepaliveTimeout + kRekeyTimeout + kJitter);
  TimerActions act = a.PollTimers(clock.Now(), released);
  EXPECT_TRUE(act.sendInitiation && act.stoppedHearing && !act.initiationIsRetry);
}

TEST_F(SessionPair, PersistentKeepalive) {
  a.SetPersistentKeepalive(25);
  handshake();
  MonoTime last = clock.Now();
  seal(a, "");
  clock.Advance(25s - 1ms);
  EXPECT_FALSE(a.PollTimers(clock.Now(), released).sendKeepalive);
  clock.Advance(1ms);
  EXPECT_TRUE(a.PollTimers(clock.Now(), released).sendKeepalive);
  EXPECT_EQ(clock.Now(), last + 25s);
}

TEST_F(SessionPair, ZeroesKeysAfterThreeRejectTimes) {
  handshake();
  ASSERT_TRUE(open(b, seal(a, "x")).accepted);
  // Saved now because the keypair is gone from the session once the keys are zeroed.
  uint32_t index = a.keypairs().current->localIndex;
  clock.Advance(3 * kRejectAfterTime - 1ms);
  EXPECT_FALSE(a.PollTimers(clock.Now(), released).zeroKeys);  // other timers fire meanwhile
  // Cleared so that the index found at the end must have been released by the final poll.
  released = {};
  clock.Advance(1ms);
  TimerActions act = a.PollTimers(clock.Now(), released);
  EXPECT_TRUE(act.zeroKeys);
  EXPECT_FALSE(a.keypairs().current);
  auto freed = released.view();
  EXPECT_NE(std::find(freed.begin(), freed.end(), index), freed.end());
}

}  // namespace
}  // namespace norvan::wg::noise
