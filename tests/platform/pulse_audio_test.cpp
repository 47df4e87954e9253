// The PulseAudio layer against a private daemon with a null sink "spk" and a null source "micnull".
#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "platform/audio_capture.h"
#include "support/pulse_daemon.h"
#include "support/test_env.h"
#include "support/test_files.h"

namespace corvana::platform {
namespace {

using namespace std::chrono_literals;
using testing::PulseDaemon;

// The daemon is shared by the whole suite, so a test that loads a module or changes the default
// source has to undo it before it ends, or the endpoint lists and defaults seen by later tests
// would differ. The backend is made anew for each test.
class PulseAudio : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { daemon_ = new PulseDaemon(); }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  // A fatal failure here keeps the test body from running, so a daemon that did not come up is
  // reported by its own error text.
  void SetUp() override { ASSERT_EQ(daemon_->error(), ""); }

  // Gives null after recording the failure, which is why callers assert the result before they use
  // it.
  std::unique_ptr<AudioSession> session() {
    auto s = backend_->open_session();
    EXPECT_TRUE(s) << (s ? "" : s.error().text);
    return s ? std::move(*s) : nullptr;
  }

  static std::vector<std::string> ids(const std::vector<std::optional<AudioEndpoint>>& list) {
    std::vector<std::string> out;
    // An entry that is empty or has no id becomes "?", so it shows up in the comparison instead of
    // silently shortening the list.
    for (const auto& e : list) out.push_back(e && e->id ? *e->id : "?");
    return out;
  }

  // Reads the stream's interleaved samples until `frames` have come (or 5 s passed).
  static std::vector<float> read_frames(CaptureStream& s, uint32_t channels, size_t frames) {
    std::vector<float> all;
    std::vector<float> buf;
    // The deadline is checked only between rounds of draining. Whole packets are appended, so the
    // result can be longer than asked for, and after a timeout shorter; callers check what they
    // got.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (all.size() < frames * channels && std::chrono::steady_clock::now() < end) {
      s.wait(100ms);
      for (;;) {
        auto n = s.next_packet_frames();
        EXPECT_TRUE(n);
        if (!n || *n == 0) break;
        buf.assign(static_cast<size_t>(*n) * channels, 0.0f);
        auto got = s.read_packet(buf);
        EXPECT_TRUE(got);
        if (!got) break;
        // A packet flagged silent counts as zeros whatever the buffer holds, so silence still
        // advances the frame count and lets the loop end.
        if (got->silent) {
          all.insert(all.end(), static_cast<size_t>(got->frames) * channels, 0.0f);
        } else {
          all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->frames * channels));
        }
      }
    }
    return all;
  }

  // Takes a stream through its whole start sequence, initializing it with the format it reported
  // itself; `format` hands that back, since callers need the channel count to turn frames into
  // samples. If activation fails the result is null and `format` is left unset.
  static std::unique_ptr<CaptureStream> started(AudioSession& session, const std::string& id, AudioFlow flow,
                                                AudioFormat& format) {
    auto stream = session.activate(id, flow);
    EXPECT_TRUE(stream);
    if (!stream) return nullptr;
    auto f = (*stream)->mix_format();
    EXPECT_TRUE(f);
    format = *f;
    EXPECT_FALSE((*stream)->device_period());
    EXPECT_TRUE((*stream)->initialize(format, 200'000));
    EXPECT_TRUE((*stream)->arm_data_event());
    EXPECT_TRUE((*stream)->open_reader());
    EXPECT_TRUE((*stream)->start());
    return std::move(*stream);
  }

  static PulseDaemon* daemon_;
  std::shared_ptr<AudioBackend> backend_ = make_system_audio_backend();
};
PulseDaemon* PulseAudio::daemon_ = nullptr;

TEST_F(PulseAudio, CaptureEndpointsAreTheSourcesThatAreNotMonitors) {
  auto s = session();
  ASSERT_TRUE(s);
  auto capture = s->endpoints(AudioFlow::capture);
  ASSERT_TRUE(capture);
  EXPECT_EQ(ids(*capture), std::vector<std::string>{"micnull"});
  EXPECT_EQ((*capture)[0]->name, "Null Input");
  auto render = s->endpoints(AudioFlow::render);
  ASSERT_TRUE(render);
  EXPECT_EQ(ids(*render), std::vector<std::string>{"spk"});
  EXPECT_EQ(s->default_endpoint(AudioFlow::capture).value(), "micnull");
  EXPECT_EQ(s->default_endpoint(AudioFlow::render).value(), "spk");

  // A remapped source is a capture endpoint like a microphone; listed in the server's order.
  auto module = daemon_->load_module("module-remap-source",
                                     {"master=spk.monitor", "source_name=remapped", "source_properties=device.description=Remapped"});
  ASSERT_TRUE(module);
  auto again = s->endpoints(AudioFlow::capture);
  ASSERT_TRUE(again);
  // Its master is the monitor spk.monitor, yet the remapped source is no monitor itself, so it is
  // listed while spk.monitor stays out.
  EXPECT_EQ(ids(*again), (std::vector<std::string>{"micnull", "remapped"}));
  EXPECT_EQ((*again)[1]->name, "Remapped");
  EXPECT_TRUE(daemon_->unload_module(*module));
}

TEST_F(PulseAudio, AMonitorAsDefaultSourceIsNoDefaultMicrophone) {
  ASSERT_EQ(daemon_->run({"/usr/bin/pactl", "set-default-source", "spk.monitor"}), 0);
  auto s = session();
  ASSERT_TRUE(s);
  auto id = s->default_endpoint(AudioFlow::capture);
  // Restored before the result is checked: a fatal assertion returns at once and would leave the
  // monitor as default for the tests that follow.
  ASSERT_EQ(daemon_->run({"/usr/bin/pactl", "set-default-source", "micnull"}), 0);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text, "No such entity");
}

TEST_F(PulseAudio, UnknownEndpointCannotBeActivated) {
  auto s = session();
  ASSERT_TRUE(s);
  for (auto flow : {AudioFlow::capture, AudioFlow::render}) {
    auto stream = s->activate("no-such-device", flow);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().text, "No such entity");
  }
}

TEST_F(PulseAudio, MicrophoneDeliversFloatFramesAtItsOwnFormat) {
  auto s = session();
  ASSERT_TRUE(s);
  AudioFormat format;
  auto stream = started(*s, "micnull", AudioFlow::capture, format);
  ASSERT_TRUE(stream);
  EXPECT_EQ(format.rate, 44100u);
  EXPECT_EQ(format.channels, 2u);
  // A tenth of a second: 4410 frames at 44100 Hz, which in two channels make 8820 samples. A null
  // source delivers pure silence, hence the exact comparison with zero below.
  const auto samples = read_frames(*stream, format.channels, 4410);
  ASSERT_GE(samples.size(), 4410u * 2);
  for (float v : samples) ASSERT_EQ(v, 0.0f);
  stream->stop();
}

TEST_F(PulseAudio, LoopbackReadsWhatTheSinkPlays) {
  const auto wav = daemon_->dir() / "tone.wav";
  testing::write_tone_wav(wav, 48000, 0.5, 440.0, 0.5);
  auto s = session();
  ASSERT_TRUE(s);
  AudioFormat format;
  auto stream = started(*s, "spk", AudioFlow::render, format);
  ASSERT_TRUE(stream);
  // The stream is already running when playback begins, so the start of the tone is not missed.
  // Nothing between here and the join may return early, as destroying a joinable thread terminates
  // the program.
  std::thread player([&] { daemon_->play(wav); });
  const auto samples = read_frames(*stream, format.channels, format.rate);  // one second
  player.join();
  float peak = 0.0f;
  for (float v : samples) peak = std::max(peak, std::fabs(v));
  // The bounds lie 0.1 either side of 0.5: silence would give a peak of 0, and a tone at double
  // level 1.0.
  EXPECT_GT(peak, 0.4f);
  EXPECT_LT(peak, 0.6f);
}

TEST_F(PulseAudio, AStreamWhoseDeviceGoesAwayFailsInsteadOfMoving) {
  auto module = daemon_->load_module("module-null-source", {"source_name=gone"});
  ASSERT_TRUE(module);
  auto s = session();
  ASSERT_TRUE(s);
  AudioFormat format;
  auto stream = started(*s, "gone", AudioFlow::capture, format);
  ASSERT_TRUE(stream);
  // Shows that the stream delivered while its source existed, so the failure awaited below comes
  // from the unloading.
  EXPECT_FALSE(read_frames(*stream, format.channels, 100).empty());
  ASSERT_TRUE(daemon_->unload_module(*module));
  // The stream is killed with its device rather than moved to the default source.
  bool failed = false;
  std::vector<float> buf(1 << 16);
  const auto end = std::chrono::steady_clock::now() + 5s;
  // Packets still queued are read and dropped until asking for the next one fails. A stream moved
  // to another source would report no error, and the loop would run out its 5 s with `failed`
  // still false.
  while (!failed && std::chrono::steady_clock::now() < end) {
    stream->wait(100ms);
    auto n = stream->next_packet_frames();
    if (!n) {
      failed = true;
      EXPECT_FALSE(n.error().text.empty());
    } else if (*n > 0) {
      (void)stream->read_packet(buf);
    }
  }
  EXPECT_TRUE(failed);
}

TEST(PulseAudioWithoutServer, SessionReportsTheConnectionFailure) {
  test_files::TempDir dir("corvana-nopulse");  // a runtime folder where no sound server listens
  test_env::Scoped keep("XDG_RUNTIME_DIR");
  test_env::set("XDG_RUNTIME_DIR", dir.path().string());
  auto s = make_system_audio_backend()->open_session();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "Connection refused");
}

}  // namespace
}  // namespace corvana::platform
