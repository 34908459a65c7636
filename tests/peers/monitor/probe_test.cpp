// The probe protocol, one exchange on a fake clock, and the adaptive pacing of a site's
// probes: the parts that decide what is sent when, without threads.
#include <gtest/gtest.h>

#include <vector>

#include "peers/monitor/probe.h"
#include "peers/monitor/probe_schedule.h"

namespace norvan::peers::monitor {
namespace {

using namespace std::chrono_literals;
using Step = ProbeExchange::Step;

// Checks the probe packet format, the ProbeExchange state machine and the ProbeSchedule pacing by
// calling them directly, with time passed in as a value. An exchange answers each event with a
// Step: send a request, wait until a given time, or finish with a result. The fixture's helpers
// carry out those steps and record the requests, from which tests build answers. The schedule
// tests feed results in one at a time and look at the reported status and the next interval.
int64_t stampOf(const ProbePacket& request) {
  ProbePacket response = request;
  response[4] = kProbeResponse;
  return *ParseProbeResponse(response);
}

// Turns a request into its answer by changing only the type byte at index 4; the send time in the
// last eight bytes must come back untouched to be recognised.
ProbePacket answer(const ProbePacket& request) {
  ProbePacket r = request;
  r[4] = kProbeResponse;
  return r;
}

TEST(ProbePacket, RoundTripsTheSendTimeBigEndian) {
  auto p = BuildProbePacket(kProbeRequest, 0x0102030405060708);
  // Four fixed bytes, the type, then the time with its highest byte first: 0x0102030405060708
  // becomes 1, 2, up to 8.
  EXPECT_EQ((ProbePacket{0xDE, 0xAD, 0xBE, 0xEF, 1, 1, 2, 3, 4, 5, 6, 7, 8}), p);
  EXPECT_EQ(0x0102030405060708, stampOf(p));
  // The time is signed, so a negative value must survive the trip through unsigned bytes.
  EXPECT_EQ(-5, stampOf(BuildProbePacket(kProbeRequest, -5)));
}

TEST(ProbePacket, OnlyAWellFormedResponseParses) {
  auto good = BuildProbePacket(kProbeResponse, 42);
  ASSERT_TRUE(ParseProbeResponse(good));
  // Each entry spoils the good response in a single respect, either length, type or leading bytes,
  // so that no other check can hide a missing one.
  std::vector<std::vector<uint8_t>> bad = {
      {},
      std::vector<uint8_t>(good.begin(), good.end() - 1),  // 12 bytes
      [&] { std::vector<uint8_t> v(good.begin(), good.end()); v.push_back(0); return v; }(),  // 14 bytes
      [&] { std::vector<uint8_t> v(good.begin(), good.end()); v[4] = kProbeRequest; return v; }(),
      [&] { std::vector<uint8_t> v(good.begin(), good.end()); v[0] = 0xDF; return v; }(),
  };
  for (const auto& b : bad) EXPECT_FALSE(ParseProbeResponse(b)) << b.size();
}

// Drives an exchange the way the scheduler does, on a fake clock.
class ExchangeTest : public ::testing::Test {
 protected:
  MonoTime now = MonoTime{} + 1000h;
  WallTime wall = WallTime{} + 400000h;
  // Initialised from now, which therefore has to be declared above it.
  ProbeExchange ex{ProbeSettings{}, now};
  std::vector<ProbePacket> sent;

  void advance(Duration d) {
    now += d;
    wall += std::chrono::duration_cast<WallClock::duration>(d);
  }
  // Sends what the step asks (successfully) and returns the next step.
  Step deliver(Step s) {
    // Loops because a step may ask for another send; every request is kept in sent so that tests
    // can answer a particular attempt.
    while (s.kind == Step::Send) {
      sent.push_back(s.request);
      s = ex.OnSent(true, now, wall);
    }
    return s;
  }
  // Lets time pass to the step's wake-up, as many times as asked.
  Step sleepThrough(Step s, int wakes) {
    for (int i = 0; i < wakes && s.kind == Step::Wait; ++i) {
      // Jumps exactly to the wake-up and moves only the monotonic clock; the wall clock stays
      // where it was.
      now = s.wakeAt;
      s = deliver(ex.OnWake(now, wall));
    }
    return s;
  }
};

TEST_F(ExchangeTest, TheAnswerGivesTheRoundTripOnTheMonotonicClock) {
  Step s = deliver(ex.Begin(now, wall));
  ASSERT_EQ(Step::Wait, s.kind);
  EXPECT_EQ(now + 500ms, s.wakeAt);
  advance(37ms);
  s = ex.OnDatagram(answer(sent[0]), now, wall);
  ASSERT_EQ(Step::Done, s.kind);
  EXPECT_TRUE(s.success);
  EXPECT_EQ(37ms, s.rtt);
}

TEST_F(ExchangeTest, ThreeSilentAttemptsWithAPauseAfterEachTimeOutFail) {
  MonoTime start = now;
  Step s = deliver(ex.Begin(now, wall));
  // Ten is an upper limit. Three attempts need six wake-ups, a timeout and a pause for each, and
  // the loop stops once the exchange is done.
  s = sleepThrough(s, 10);
  ASSERT_EQ(Step::Done, s.kind);
  EXPECT_FALSE(s.success);
  EXPECT_EQ(3u, sent.size());
  EXPECT_EQ(3, ex.Attempts());
  // 500 ms + 100 ms per attempt; the pause after the last one ends the exchange.
  EXPECT_EQ(start + 1800ms, now);
}

TEST_F(ExchangeTest, ADatagramThatIsNotTheAnswerStartsTheNextAttemptAtOnce) {
  Step s = deliver(ex.Begin(now, wall));
  auto wrongType = sent[0];  // a request echoed back unchanged
  auto full = answer(sent[0]);
  auto shortOne = std::vector<uint8_t>(full.begin(), full.end() - 1);
  // Well formed in every way except its time, which matches none of the requests sent.
  auto forged = BuildProbePacket(kProbeResponse, stampOf(sent[0]) - 1'000'000'000);  // a time never sent
  s = deliver(ex.OnDatagram(wrongType, now, wall));
  s = deliver(ex.OnDatagram(shortOne, now, wall));
  // The clock has not moved: each of the two bad datagrams used up an attempt and brought on the
  // next send without the pause. The third finds no attempt left and ends the exchange.
  ASSERT_EQ(3u, sent.size());
  s = ex.OnDatagram(forged, now, wall);
  ASSERT_EQ(Step::Done, s.kind);
  EXPECT_FALSE(s.success) << "a response with a time this exchange never sent made up a round trip";
}

TEST_F(ExchangeTest, ALateAnswerToAnEarlierAttemptStillCounts) {
  Step s = deliver(ex.Begin(now, wall));
  s = sleepThrough(s, 1);  // the first attempt timed out; now pausing
  advance(50ms);
  s = ex.OnDatagram(answer(sent[0]), now, wall);
  ASSERT_EQ(Step::Done, s.kind);
  EXPECT_TRUE(s.success);
  // 500 ms to the timeout plus 50 ms into the pause, measured from the first send. The wall clock
  // advanced by only 50 ms, so the result can come only from the monotonic clock.
  EXPECT_EQ(550ms, s.rtt);
}

TEST_F(ExchangeTest, AFailedSendTriesAgainAtOnceAndCountsAsAnAttempt) {
  // Avoids deliver, which reports every send as successful.
  Step s = ex.Begin(now, wall);
  ASSERT_EQ(Step::Send, s.kind);
  s = ex.OnSent(false, now, wall);
  ASSERT_EQ(Step::Send, s.kind);
  s = ex.OnSent(false, now, wall);
  ASSERT_EQ(Step::Send, s.kind);
  s = ex.OnSent(false, now, wall);
  ASSERT_EQ(Step::Done, s.kind);
  EXPECT_FALSE(s.success);
}

TEST_F(ExchangeTest, AttemptsWithinOneClockTickCarryDistinctTimes) {
  Step s = ex.Begin(now, wall);
  auto first = s.request;
  s = ex.OnSent(false, now, wall);
  // Neither clock moved between the two requests, so the exchange itself must make the times
  // differ; otherwise an answer could not be matched to its attempt.
  EXPECT_NE(stampOf(first), stampOf(s.request));
}

// ---- pacing ----

std::vector<Duration> gaps(ProbeSchedule& s, int n, bool success) {
  std::vector<Duration> out;
  for (int i = 0; i < n; ++i) {
    // Records the interval that holds after each result, not the one before it.
    s.OnResult(success, 5ms);
    out.push_back(s.Interval());
  }
  return out;
}

TEST(ProbeSchedule, ASteadySiteBacksOffByHalfAgainUpToThirtySeconds) {
  ProbeSchedule s;
  EXPECT_EQ(2s, s.Interval());  // the first probe comes one minimum after the start
  auto g = gaps(s, 11, true);
  // The first success is a change and the next two keep the minimum; growth by 1.5 starts with the
  // fourth result. After 22.78125 s the next value would be about 34.17 s, so it is capped at 30
  // s.
  std::vector<Duration> want = {2s, 2s, 2s, 3s, 4500ms, 6750ms, 10125ms, 15187500us, 22781250us, 30s, 30s};
  EXPECT_EQ(want, g);
}

TEST(ProbeSchedule, EveryProbeIsReportedButTwoLossesDoNotDisconnect) {
  ProbeSchedule s;
  auto first = s.OnResult(false, 0ms);
  EXPECT_TRUE(first.Changed) << "the first probe is a change whatever its result";
  EXPECT_FALSE(first.Connected);

  // One success is enough to connect, whereas disconnecting takes three losses in a row.
  auto up = s.OnResult(true, 12ms);
  EXPECT_TRUE(up.Changed);
  EXPECT_TRUE(up.Connected);
  EXPECT_EQ(12ms, up.RTT);
  auto again = s.OnResult(true, 13ms);
  EXPECT_FALSE(again.Changed);
  EXPECT_EQ(13ms, again.RTT) << "each probe reports its own round trip";

  for (int i = 0; i < 2; ++i) {
    // A tolerated loss keeps the connected state but reports a round trip of zero, not the last
    // measured one.
    auto lost = s.OnResult(false, 0ms);
    EXPECT_TRUE(lost.Connected) << "loss " << i + 1 << " disconnected the site";
    EXPECT_FALSE(lost.Changed);
    EXPECT_EQ(0ms, lost.RTT);
  }
  auto down = s.OnResult(false, 0ms);
  EXPECT_TRUE(down.Changed) << "the third loss in a row makes the site disconnected";
  EXPECT_FALSE(down.Connected);
  EXPECT_EQ(2s, s.Interval()) << "a change brings the interval back to the minimum";
}

TEST(ProbeSchedule, ALossBetweenSuccessesDoesNotResetTheBackOff) {
  ProbeSchedule s;
  gaps(s, 6, true);
  // Six successes bring the interval to 6.75 s. The single loss must lengthen it further, as only
  // a change of state returns it to the minimum.
  Duration before = s.Interval();
  EXPECT_FALSE(s.OnResult(false, 0ms).Changed);
  EXPECT_GT(s.Interval(), before);
}

TEST(ProbeSchedule, NewIntervalsApplyAtOnce) {
  ProbeSchedule s;
  gaps(s, 8, true);
  s.Restart(600s, 600s);
  // Eight successes had raised the interval to 15.1875 s; the new one applies without waiting for
  // another result.
  EXPECT_EQ(600s, s.Interval());
  gaps(s, 5, true);
  // With minimum and maximum equal, further successes cannot move the interval.
  EXPECT_EQ(600s, s.Interval());
}

}  // namespace
}  // namespace norvan::peers::monitor
