// The Core Audio layer of the Windows build against a real sound server: tests/wine/capture.test.mjs
// runs this program under Wine beside a private PulseAudio daemon (a null sink and a null source) and
// plays a tone into the sink with paplay between the lines "[wasapi-test] listening" and
// "[wasapi-test] done" that this program prints. Nothing here assumes what the sound server or Wine
// make of the devices (names, rates, how many endpoints): only what every Windows system promises.
#include <windows.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "pipeline/audio_check.h"
#include "pipeline/audio_devices.h"
#include "pipeline/audio_wasapi.h"
#include "platform/audio_capture.h"
#include "runtime/task.h"

namespace corvana::platform {
namespace {

using namespace std::chrono_literals;

// A tone played at half scale has an RMS near 0.35; silence and dither stay far below this.
constexpr float kHeard = 0.05f;
constexpr auto kListenLimit = 20s;
// Sound the speaker still renders from the harness's last tone (stopped at "done") is gone by then;
// what is heard during this time is not counted.
constexpr auto kSettle = 300ms;

std::unique_ptr<AudioSession> open_session() {
  auto s = make_system_audio_backend()->open_session();
  EXPECT_TRUE(s) << s.error().text;
  return s ? std::move(*s) : nullptr;
}

// Tells the harness to play, or to stop playing.
void announce(const char* line) {
  std::printf("[wasapi-test] %s\n", line);
  std::fflush(stdout);
}

struct Listener {
  std::string id;
  std::unique_ptr<CaptureStream> stream;
  uint32_t channels = 0;
  std::vector<float> packet;
  float loudest = 0.0f;  // the highest RMS of one packet
};

// Sets a stream up the way a capture thread does; the first failing step's text, else "".
std::string start_listener(AudioSession& session, Listener& l, AudioFlow flow) {
  auto stream = session.activate(l.id, flow);
  if (!stream) return "activate: " + stream.error().text;
  l.stream = std::move(*stream);
  auto format = l.stream->mix_format();
  if (!format) return "mix format: " + format.error().text;
  EXPECT_GE(format->rate, 8000u);
  EXPECT_GE(format->channels, 1u);
  l.channels = format->channels;
  const int64_t buffer = std::max<int64_t>(l.stream->device_period().value_or(0), 200'000);
  if (auto st = l.stream->initialize(*format, buffer); !st) return "initialize: " + st.error().text;
  if (auto st = l.stream->arm_data_event(); !st) return "event: " + st.error().text;
  if (auto st = l.stream->open_reader(); !st) return "reader: " + st.error().text;
  if (auto st = l.stream->start(); !st) return "start: " + st.error().text;
  return "";
}

// Drains the waiting packets and keeps the loudest one's level.
void drain(Listener& l) {
  for (;;) {
    auto frames = l.stream->next_packet_frames();
    ASSERT_TRUE(frames) << frames.error().text;
    if (*frames == 0) return;
    l.packet.assign(static_cast<size_t>(*frames) * l.channels, 0.0f);
    auto read = l.stream->read_packet(l.packet);
    ASSERT_TRUE(read) << read.error().text;
    ASSERT_EQ(read->frames, *frames);
    if (read->silent || read->frames == 0) continue;
    double sum = 0.0;
    for (size_t i = 0; i < static_cast<size_t>(read->frames) * l.channels; ++i) sum += double(l.packet[i]) * l.packet[i];
    l.loudest = std::max(l.loudest, static_cast<float>(std::sqrt(sum / (double(read->frames) * l.channels))));
  }
}

// Listens on every stream while the harness plays, until one of them hears the tone or time runs out.
void listen(std::vector<Listener>& listeners) {
  const auto settled = std::chrono::steady_clock::now() + kSettle;
  while (std::chrono::steady_clock::now() < settled) {
    for (auto& l : listeners) {
      l.stream->wait(20ms);
      drain(l);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  for (auto& l : listeners) l.loudest = 0.0f;
  announce("listening");
  const auto end = std::chrono::steady_clock::now() + kListenLimit;
  bool heard = false;
  while (!heard && std::chrono::steady_clock::now() < end) {
    for (auto& l : listeners) {
      l.stream->wait(20ms);
      drain(l);
      if (::testing::Test::HasFatalFailure()) break;
      heard = heard || l.loudest >= kHeard;
    }
    if (::testing::Test::HasFatalFailure()) break;
  }
  announce("done");
  for (auto& l : listeners) l.stream->stop();
}

// True when every sender of the channel is gone within `limit` (what is still queued is dropped).
bool closes_within(rt::ChannelReceiver<pipeline::AudioChunk>& rx, std::chrono::milliseconds limit) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<bool> {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
          auto got = co_await rt::with_timeout(rx.recv(), 50ms);
          if (got && !*got) co_return true;  // closed
        }
        co_return false;
      },
      boost::asio::use_future);
  io.run();
  return done.get();
}

TEST(WasapiEndpoints, EveryActiveEndpointHasAnIdAndANameAndEachDefaultIsAmongThem) {
  auto s = open_session();
  ASSERT_TRUE(s);
  for (AudioFlow flow : {AudioFlow::capture, AudioFlow::render}) {
    SCOPED_TRACE(flow == AudioFlow::capture ? "capture" : "render");
    auto list = s->endpoints(flow);
    ASSERT_TRUE(list) << list.error().text;
    ASSERT_FALSE(list->empty());
    std::set<std::string> ids;
    for (const auto& e : *list) {
      ASSERT_TRUE(e);
      ASSERT_TRUE(e->id);
      EXPECT_FALSE(e->id->empty());
      ASSERT_TRUE(e->name) << *e->id;
      EXPECT_FALSE(e->name->empty()) << *e->id;
      EXPECT_TRUE(ids.insert(*e->id).second) << "listed twice: " << *e->id;
    }
    auto def = s->default_endpoint(flow);
    ASSERT_TRUE(def) << def.error().text;
    EXPECT_EQ(ids.count(*def), 1u) << *def;
  }
}

TEST(WasapiEndpoints, AnIdNoEndpointHasIsNotActivated) {
  auto s = open_session();
  ASSERT_TRUE(s);
  auto stream = s->activate("{0.0.1.00000000}.{00000000-0000-0000-0000-000000000000}", AudioFlow::capture);
  ASSERT_FALSE(stream);
  // The call that failed and its HRESULT; the code itself is the system's business.
  EXPECT_TRUE(stream.error().text.starts_with("IMMDeviceEnumerator::GetDevice failed: HRESULT 0x")) << stream.error().text;
}

// The speaker's sound reaches a capture endpoint (Wine lists the sink's monitor as one): open every
// capture endpoint as a microphone, play into the speaker, and one of them must hear it.
TEST(WasapiCapture, ACaptureEndpointHearsWhatTheSpeakerPlays) {
  auto s = open_session();
  ASSERT_TRUE(s);
  auto list = s->endpoints(AudioFlow::capture);
  ASSERT_TRUE(list) << list.error().text;
  std::vector<Listener> listeners;
  for (const auto& e : *list) {
    ASSERT_TRUE(e && e->id);
    Listener l;
    l.id = *e->id;
    const std::string failed = start_listener(*s, l, AudioFlow::capture);
    ASSERT_EQ(failed, "") << l.id;
    listeners.push_back(std::move(l));
  }
  listen(listeners);
  float loudest = 0.0f;
  for (const auto& l : listeners) loudest = std::max(loudest, l.loudest);
  EXPECT_GE(loudest, kHeard);
}

TEST(WasapiCapture, TheDefaultSpeakerIsHeardByLoopback) {
  auto s = open_session();
  ASSERT_TRUE(s);
  auto id = s->default_endpoint(AudioFlow::render);
  ASSERT_TRUE(id) << id.error().text;
  Listener l;
  l.id = *id;
  const std::string failed = start_listener(*s, l, AudioFlow::render);
  if (failed.find("AUDCLNT_E_WRONG_ENDPOINT_TYPE") != std::string::npos) {
    GTEST_SKIP() << "Wine 8 cannot hand out a loopback capture client: " << failed;
  }
  ASSERT_EQ(failed, "");
  std::vector<Listener> listeners;
  listeners.push_back(std::move(l));
  listen(listeners);
  EXPECT_GE(listeners[0].loudest, kHeard);
}

TEST(WasapiThreads, ACaptureThreadCarriesItsName) {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get_description = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get_description == nullptr) GTEST_SKIP() << "this Windows cannot name threads";
  std::promise<std::wstring> name;
  auto backend = make_system_audio_backend();
  auto started = backend->start_thread("wasapi-partner", [&name, get_description] {
    PWSTR text = nullptr;
    std::wstring got;
    if (SUCCEEDED(get_description(::GetCurrentThread(), &text)) && text != nullptr) got = text;
    ::LocalFree(text);
    name.set_value(got);
  });
  ASSERT_TRUE(started) << started.error().text;
  auto got = name.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), L"wasapi-partner");
}

// The device list of the page, built on this layer: inputs first, then outputs, one default of each.
TEST(WasapiDeviceList, InputsThenOutputsEachWithItsDefault) {
  auto backend = make_system_audio_backend();
  const auto devices = pipeline::list_audio_devices(*backend);
  auto s = open_session();
  ASSERT_TRUE(s);
  std::vector<std::string> expected;
  for (AudioFlow flow : {AudioFlow::capture, AudioFlow::render}) {
    auto list = s->endpoints(flow);
    ASSERT_TRUE(list) << list.error().text;
    auto def = s->default_endpoint(flow);
    ASSERT_TRUE(def) << def.error().text;
    const char* kind = flow == AudioFlow::capture ? "input" : "output";
    for (const auto& e : *list) {
      ASSERT_TRUE(e && e->id && e->name);
      expected.push_back(std::string(kind) + " " + *e->id + " " + *e->name + (*e->id == *def ? " default" : ""));
    }
  }
  std::vector<std::string> got;
  for (const auto& d : devices) got.push_back(d.kind + " " + d.id + " " + d.name + (d.is_default ? " default" : ""));
  EXPECT_EQ(got, expected);
}

// The capture threads of a run, each on one capture endpoint as its microphone: every chunk is 40 ms
// at 16 kHz whatever the endpoint's rate, one of them hears the speaker, and the stop flag ends them.
TEST(WasapiCaptureThreads, MicrophoneThreadsSendTheirSoundIn40MsChunksAndEndOnTheStopFlag) {
  auto backend = make_system_audio_backend();
  auto s = open_session();
  ASSERT_TRUE(s);
  auto list = s->endpoints(AudioFlow::capture);
  ASSERT_TRUE(list) << list.error().text;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  struct Thread {
    std::string id;
    std::shared_ptr<pipeline::CaptureSetup> setup = std::make_shared<pipeline::CaptureSetup>();
    std::optional<rt::ChannelReceiver<pipeline::AudioChunk>> chunks;
    float loudest = 0.0f;
    size_t count = 0;
  };
  std::vector<Thread> threads(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    ASSERT_TRUE((*list)[i] && (*list)[i]->id);
    threads[i].id = *(*list)[i]->id;
    auto [tx, rx] = rt::make_channel<pipeline::AudioChunk>(pipeline::kCaptureChannelCapacity);
    threads[i].chunks.emplace(std::move(rx));
    auto started = pipeline::spawn_capture_thread(pipeline::CaptureParams{
        threads[i].id, "mic", stop, std::move(tx), std::nullopt, false, backend, threads[i].setup});
    ASSERT_TRUE(started) << started.error().text;
  }
  for (auto& t : threads) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!t.setup->live() && !t.setup->error() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(t.setup->live()) << t.id << ": " << t.setup->error().value_or("no answer");
  }
  const auto settled = std::chrono::steady_clock::now() + kSettle;
  while (std::chrono::steady_clock::now() < settled) {
    for (auto& t : threads) {
      while (t.chunks->try_recv()) {
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  announce("listening");
  const auto end = std::chrono::steady_clock::now() + kListenLimit;
  bool heard = false;
  while (!heard && std::chrono::steady_clock::now() < end) {
    bool any = false;
    for (auto& t : threads) {
      while (auto chunk = t.chunks->try_recv()) {
        any = true;
        ++t.count;
        EXPECT_EQ(chunk->label, "mic");
        ASSERT_EQ(chunk->samples.size(), 640u) << t.id;
        t.loudest = std::max(t.loudest, pipeline::chunk_level(chunk->samples));
        heard = heard || t.loudest >= kHeard;
      }
    }
    if (!any) std::this_thread::sleep_for(5ms);
  }
  announce("done");
  EXPECT_TRUE(heard);
  stop->store(true);
  // Each thread sees the flag within one wait and drops its sender: its channel then closes.
  for (auto& t : threads) EXPECT_TRUE(closes_within(*t.chunks, 5s)) << t.id;
}

}  // namespace
}  // namespace corvana::platform
