/*
 * Drives the capture thread's function against a fake audio system and checks what comes out:
 * chunks on the channel, an error event on the bus, console text, and the outcome kept in the
 * shared set-up object. The harness builds the thread's parameters and keeps the receiving ends.
 * Where an injected failure ends the capture, the function is called directly on the test's
 * thread; where capture would go on, it gets a thread of its own, which ends through the stop flag
 * or a dropped receiver. Join or wait for that thread before reading its console output or stream
 * counts.
 */
#include "pipeline/audio_wasapi.h"

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runtime/task.h"
#include "support/fake_audio.h"

namespace corvana::pipeline {
namespace {

using namespace std::chrono_literals;
using testing::AudioStep;
using testing::FakeAudio;
using testing::FakePacket;
using Flow = platform::AudioFlow;

// Everything the bus holds for `rx` right now.
std::vector<std::string> drain(rt::BroadcastReceiver<std::string>& rx) {
  boost::asio::io_context io;
  std::vector<std::string> out;
  auto done = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          auto got = co_await rt::with_timeout(rx.recv(), 20ms);
          // Twenty quiet milliseconds or a closed bus end the loop. A result that is neither
          // closed nor a string is passed over and reading goes on.
          if (!got || std::holds_alternative<rt::Closed>(*got)) co_return;
          if (auto* s = std::get_if<std::string>(&*got)) out.push_back(*s);
        }
      },
      boost::asio::use_future);
  // Returns once the coroutine has finished, so its references to `rx` and `out` stay valid
  // throughout.
  io.run();
  done.get();
  return out;
}

// A capture thread's parameters over a fresh channel and bus; the test keeps the receiving ends.
struct Harness {
  std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CaptureSetup> setup = std::make_shared<CaptureSetup>();
  // Optional so that a test can reset it and close the channel under a running thread.
  std::optional<rt::ChannelReceiver<AudioChunk>> chunks;
  // Filled only when params() is asked for events; drain(*h.bus) needs that.
  std::optional<rt::BroadcastReceiver<std::string>> bus;

  // Replaces `chunks` and `bus` on each call, so use one harness per capture. Both senders move
  // into the result and no copy stays behind, which is why the channel closes as soon as the
  // capture lets go of its parameters.
  CaptureParams params(std::string label, bool loopback, std::optional<std::string> device = std::nullopt,
                       bool with_events = true) {
    auto [tx, rx] = rt::make_channel<AudioChunk>(kCaptureChannelCapacity);
    chunks.emplace(std::move(rx));
    std::optional<rt::BroadcastSender<std::string>> events;
    if (with_events) {
      auto [btx, brx] = rt::make_broadcast<std::string>(64);
      bus.emplace(std::move(brx));
      events = std::move(btx);
    }
    return CaptureParams{std::move(device), std::move(label), stop, std::move(tx), std::move(events), loopback, audio,
                         setup};
  }

  // Chunks until `n` have come (or 5 s passed); the thread keeps running.
  std::vector<AudioChunk> take(size_t n) {
    std::vector<AudioChunk> out;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
      // An empty channel and a closed one look the same here. If the thread ended early, the loop
      // runs out its five seconds and returns fewer chunks than asked, so callers check the size.
      if (auto c = chunks->try_recv()) {
        out.push_back(std::move(*c));
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return out;
  }
};

struct StepCase {
  const char* name;
  AudioStep step;
  bool loopback;
  std::string want;
};

TEST(CaptureThread, EachFailedStepEndsTheThreadWithItsText) {
  // Each text is a prefix for the step followed by the fake's "boom". Both default endpoints share
  // one prefix, while the initialize text tells the two directions apart by the loopback flag.
  const StepCase cases[] = {
      {"session", AudioStep::session, false, "COM init: boom"},
      {"default capture endpoint", AudioStep::default_endpoint, false, "default device: boom"},
      {"default render endpoint", AudioStep::default_endpoint, true, "default device: boom"},
      {"activate", AudioStep::activate, false, "IAudioClient: boom"},
      {"mix format", AudioStep::mix_format, false, "mixformat: boom"},
      {"initialize microphone", AudioStep::initialize, false, "initialize_client(loopback=false): boom"},
      {"initialize loopback", AudioStep::initialize, true, "initialize_client(loopback=true): boom"},
      {"data event", AudioStep::data_event, false, "eventhandle: boom"},
      {"reader", AudioStep::reader, true, "captureclient: boom"},
      {"start", AudioStep::start, false, "start_stream: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.audio->fail(c.step, "boom");
    const std::string label = c.loopback ? "partner" : "mic";
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Runs on the test's own thread and returns because the injected step fails. The parameters,
    // with both senders, are gone by the end of this statement.
    run_wasapi_capture(h.params(label, c.loopback));
    // The LIVE line belongs to a finished set-up, so none of these failures may print it.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[wasapi:" + label + "] capture stopped: " + c.want + "\n");
    EXPECT_EQ(drain(*h.bus), std::vector<std::string>{
                                 R"({"channel":")" + label + R"(","error":")" + c.want + R"(","type":"audio_error"})"});
    // The set-up object keeps the bare text, without the "[wasapi:...]" prefix that the console
    // line has.
    EXPECT_EQ(h.setup->error(), c.want);
    EXPECT_FALSE(h.setup->live());
    // Nothing was sent and the thread's sender is gone: the channel is closed and empty.
    EXPECT_FALSE(h.chunks->try_recv());
    EXPECT_EQ(h.audio->live_streams(), 0);
  }
}

TEST(CaptureThread, ChoosesTheEndpointByIdOrTheDefault) {
  struct Case {
    const char* name;
    std::optional<std::string> device;
    std::optional<std::string> want_opened;  // nullopt: the thread fails
    std::string want_error;
  };
  const Case cases[] = {
      {"absent", std::nullopt, "mic-def", ""},
      {"empty is the default too", "", "mic-def", ""},
      {"the chosen id, past an unreadable entry", "mic-2", "mic-2", ""},
      {"an id no active endpoint has", "mic-9", std::nullopt, "Selected audio device not found"},
      {"ids compare byte for byte", "MIC-2", std::nullopt, "Selected audio device not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The wanted "mic-2" stands last, behind an entry that cannot be read and one without an id.
    // The search has to step over both instead of failing on them.
    h.audio->capture_endpoints = {platform::AudioEndpoint{"mic-1", "One"}, std::nullopt,
                                  platform::AudioEndpoint{std::nullopt, "No id"}, platform::AudioEndpoint{"mic-2", "Two"}};
    h.audio->default_capture = "mic-def";
    h.audio->fail(AudioStep::start, "stop here");  // every case ends right after opening
    ::testing::internal::CaptureStderr();
    // The last argument leaves the bus out, so the thread has to cope without one and stderr is
    // the only report.
    run_wasapi_capture(h.params("mic", false, c.device, false));
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.want_opened) {
      EXPECT_EQ(h.audio->activated(), std::vector<std::string>{*c.want_opened});
      EXPECT_EQ(err, "[wasapi:mic] capture stopped: start_stream: stop here\n");
    } else {
      // An unknown id ends the capture before any device is activated; it does not fall back to
      // the default.
      EXPECT_TRUE(h.audio->activated().empty());
      EXPECT_EQ(err, "[wasapi:mic] capture stopped: " + c.want_error + "\n");
    }
  }

  Harness h;
  // A chosen id has to be looked up in the list, so a list that cannot be read ends the capture
  // with its own prefix.
  h.audio->fail(AudioStep::enumerate, "no list");
  ::testing::internal::CaptureStderr();
  run_wasapi_capture(h.params("mic", false, "mic-1", false));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[wasapi:mic] capture stopped: enum devices: no list\n");
}

TEST(CaptureThread, RefusesAnUnusableMixFormat) {
  // Either value alone is enough to refuse: 7,999 Hz fails with two good channels, and zero
  // channels fail at a good rate.
  const std::tuple<uint32_t, uint32_t, std::string> cases[] = {
      {7999, 2, "Invalid WASAPI mixformat: rate=7999, ch=2"},
      {48000, 0, "Invalid WASAPI mixformat: rate=48000, ch=0"},
      {0, 0, "Invalid WASAPI mixformat: rate=0, ch=0"},
  };
  for (const auto& [rate, channels, want] : cases) {
    SCOPED_TRACE(want);
    Harness h;
    h.audio->format[Flow::capture] = {rate, channels};
    ::testing::internal::CaptureStderr();
    run_wasapi_capture(h.params("mic", false));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[wasapi:mic] capture stopped: " + want + "\n");
  }
}

TEST(CaptureThread, BufferDurationIsTheDevicePeriodButAtLeastTwentyMilliseconds) {
  // Durations are in units of 100 ns, so 200,000 is 20 ms. A 3 ms period (30,000) or none at all
  // is raised to that, and 25 ms (250,000) is kept.
  const std::pair<std::optional<int64_t>, int64_t> cases[] = {
      {std::nullopt, 200'000}, {30'000, 200'000}, {200'000, 200'000}, {250'000, 250'000}};
  for (const auto& [period, want] : cases) {
    Harness h;
    h.audio->period = period;
    // The data event step comes after the client was initialised, so the duration has been passed
    // on by the time the thread ends.
    h.audio->fail(AudioStep::data_event, "x");
    ::testing::internal::CaptureStderr();
    run_wasapi_capture(h.params("mic", false));
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(h.audio->buffer_duration(), want);
  }
}

// Interleaved stereo frames whose two channels average to the frame's index: frame f is (f, f).
FakePacket stereo_ramp(uint32_t& next, uint32_t frames) {
  FakePacket p;
  for (uint32_t f = 0; f < frames; ++f, ++next) {
    p.interleaved.push_back(static_cast<float>(next));
    p.interleaved.push_back(static_cast<float>(next));
  }
  return p;
}

TEST(CaptureThread, CutsFortyMillisecondChunksAcrossPacketsOfAnySize) {
  Harness h;
  // The packets below add up to 7,686 frames. The first two, 7 + 1,913, fill chunk 0 exactly. The
  // one of 3,845 covers frames 1,922 to 5,766: the rest of chunk 1, all of chunk 2 and the start
  // of chunk 3.
  uint32_t next = 0;
  // 48 kHz stereo: 1,920 frames a chunk. The packets straddle chunk borders in every way.
  for (uint32_t frames : {7u, 1913u, 1u, 1u, 3845u, 1918u, 1u}) h.audio->queue(Flow::capture, stereo_ramp(next, frames));
  FakePacket silent;
  silent.silent = true;
  silent.silent_frames = 1920;
  silent.interleaved.assign(1920 * 2, 0.9f);  // whatever a silent packet holds is not looked at
  h.audio->queue(Flow::capture, silent);
  const uint32_t total = next + 1920;  // 9,606 frames: five whole chunks, 6 frames left over

  ::testing::internal::CaptureStdout();
  // Needs its own thread: running out of queued packets does not end the capture, only the stop
  // flag does.
  std::thread t(run_wasapi_capture, h.params("mic", false));
  auto got = h.take(5);
  // Raised only after the five chunks are in, as the thread may otherwise stop with packets still
  // queued.
  h.stop->store(true);
  t.join();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[wasapi:mic] LIVE (loopback=false, rate=48000Hz, ch=2)\n");
  EXPECT_EQ(total / 1920, 5u);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_FALSE(h.chunks->try_recv());  // the 6 frames left never make a chunk
  for (size_t k = 0; k < got.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(got[k].label, "mic");
    ASSERT_EQ(got[k].samples.size(), 640u);
    for (size_t i = 0; i < 640; ++i) {
      // Output i of chunk k comes from stream frame k * 1,920 + 3 * i, as 48 kHz is three times 16
      // kHz. Chunk 4 starts at frame 7,680, so its first two outputs are 7,680 and 7,683; from
      // 7,686 on the silent packet gives zeros.
      const size_t frame = k * 1920 + 3 * i;
      const float want = frame < next ? static_cast<float>(frame) : 0.0f;
      ASSERT_EQ(got[k].samples[i], want) << i;
    }
  }
  EXPECT_TRUE(h.setup->live());
  EXPECT_EQ(h.audio->stops(), 1);
}

TEST(CaptureThread, StopFlagAndClosedChannelEndQuietly) {
  {
    SCOPED_TRACE("stop flag");
    Harness h;
    // An endless stream keeps packets coming, so the thread is still capturing when the flag is
    // raised.
    h.audio->set_endless(Flow::render);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::thread t(run_wasapi_capture, h.params("partner", true));
    EXPECT_EQ(h.take(2).size(), 2u);
    h.stop->store(true);
    t.join();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[wasapi:partner] LIVE (loopback=true, rate=48000Hz, ch=2)\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(drain(*h.bus).empty());
    EXPECT_EQ(h.audio->stops(), 1);
    EXPECT_EQ(h.audio->live_streams(), 0);
  }
  {
    SCOPED_TRACE("receiver gone");
    Harness h;
    // The thread notices the missing receiver when it sends, so it needs packets that go on
    // filling chunks.
    h.audio->set_endless(Flow::capture);
    ::testing::internal::CaptureStderr();
    std::thread t(run_wasapi_capture, h.params("mic", false));
    EXPECT_EQ(h.take(1).size(), 1u);
    h.chunks.reset();
    t.join();  // ends at its next send
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(drain(*h.bus).empty());
    EXPECT_EQ(h.audio->stops(), 1);
  }
}

TEST(CaptureThread, DeviceLostWhileCapturingIsReported) {
  const std::tuple<AudioStep, std::string> cases[] = {
      {AudioStep::packet_size, "Mất kết nối thiết bị âm thanh (gone)"},
      {AudioStep::read_packet, "Thiết bị âm thanh bị ngắt (gone)"},
  };
  for (const auto& [step, want] : cases) {
    SCOPED_TRACE(want);
    Harness h;
    uint32_t next = 0;
    // A waiting packet gives the read step something to fail on. Its 100 frames are far below the
    // 1,920 of a chunk, so no chunk is completed.
    h.audio->queue(Flow::render, stereo_ramp(next, 100));
    h.audio->fail(step, "gone");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    run_wasapi_capture(h.params("partner", true));
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[wasapi:partner] capture stopped: " + want + "\n");
    EXPECT_EQ(drain(*h.bus), std::vector<std::string>{R"({"channel":"partner","error":")" + want +
                                                      R"(","type":"audio_error"})"});
    EXPECT_EQ(h.setup->error(), std::nullopt);  // the set-up itself went well
    EXPECT_TRUE(h.setup->live());
    // The stream is stopped once on this path too, just as after a normal end.
    EXPECT_EQ(h.audio->stops(), 1);
  }
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // A thread may end between the listing and this read. The name then stays empty, which does
      // no harm to a search for one given name.
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

TEST(CaptureThread, SpawnedThreadIsNamedAfterItsLabel) {
  Harness h;
  h.audio->set_endless(Flow::render);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(spawn_capture_thread(h.params("partner", true)));
  // A received chunk proves that the new thread is up and running before the names are read.
  EXPECT_EQ(h.take(1).size(), 1u);
  const auto names = thread_names();
  // Linux keeps at most 15 characters of a thread name; "wasapi-partner" has 14, so it is found
  // uncut.
  EXPECT_NE(std::find(names.begin(), names.end(), "wasapi-partner"), names.end());
  h.stop->store(true);
  // The spawn call gives back no thread to join, so the closing of its stream is what tells the
  // test that the capture is over.
  EXPECT_TRUE(h.audio->wait_streams_closed(5s));
  (void)::testing::internal::GetCapturedStdout();
}

TEST(CaptureThread, ThreadThatCannotStartDropsItsParameters) {
  Harness h;
  std::string asked;
  // Takes the place of the real thread start and reports a failure, so the test needs no actual
  // shortage of threads.
  h.audio->on_thread_start = [&](const std::string& name) -> Status {
    asked = name;
    return make_error("Resource temporarily unavailable (os error 11)");
  };
  auto st = spawn_capture_thread(h.params("mic", false));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "spawn wasapi thread: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(asked, "wasapi-mic");
  // The only sender went with the parameters: the channel is closed already.
  boost::asio::io_context io;
  // With a sender still alive this receive would wait and io.run() would not return. An empty
  // result therefore shows that the channel is closed.
  auto closed = boost::asio::co_spawn(io, h.chunks->recv(), boost::asio::use_future);
  io.run();
  EXPECT_FALSE(closed.get());
}

}  // namespace
}  // namespace corvana::pipeline
