// Browser-tab audio over /ws end to end: the page's PCM frames become "Tab" rows through the stand-in
// recogniser, also when the page disappears in the middle of an utterance.
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include "pipeline/pipeline_fixture.h"
#include "server/local_router.h"
#include "support/test_server.h"
#include "support/ws_test_client.h"

namespace corvana::testing {
namespace {

using namespace std::chrono_literals;
using pipeline::testing::Pipeline;
using pipeline::testing::voice;
using pipeline::testing::whisper_reply;

constexpr std::string_view kSaid = "Welcome to the design review";

// `samples` as the page sends them: messages of 2,048 16-bit little-endian samples.
std::vector<std::string> page_frames(const std::vector<float>& samples) {
  std::vector<std::string> out;
  for (size_t at = 0; at < samples.size(); at += 2048) {
    std::string msg;
    for (size_t i = at; i < std::min(samples.size(), at + 2048); ++i) {
      const auto v = static_cast<uint16_t>(static_cast<int16_t>(std::lround(samples[i] * 32767.0f)));
      msg.push_back(static_cast<char>(v & 0xff));
      msg.push_back(static_cast<char>(v >> 8));
    }
    out.push_back(std::move(msg));
  }
  return out;
}

class TabAudioOverWs : public ::testing::Test, public Pipeline {
 protected:
  void SetUp() override {
    use_whisper(whisper_reply(std::string(kSaid), "english") + "delay_ms=" + std::to_string(recognition_ms) + "\n");
    set_language("en");
    server_ = std::make_unique<TestServer>(server::build_local_router(shared_state()));
  }
  void TearDown() override { server_.reset(); }
  std::string target() { return "/ws?token=" + state().session_token; }

  int recognition_ms = 20;
  std::unique_ptr<TestServer> server_;
};

TEST_F(TabAudioOverWs, FramesBecomeTabRowsOnEveryPage) {
  WsTestClient page(server_->port(), target());
  auto frames = page_frames(voice(16384));
  for (auto& f : page_frames(std::vector<float>(12288, 0.0f))) frames.push_back(f);
  for (const auto& f : frames) page.write_binary(f);
  // One meter event per frame, then the row (and its partials) in bus order.
  std::string row;
  for (int i = 0; i < 100 && row.empty(); ++i) {
    auto text = page.read();
    if (text.find(R"("type":"row")") != std::string::npos) row = text;
  }
  ASSERT_FALSE(row.empty());
  auto event = nlohmann::json::parse(row);
  EXPECT_EQ(event["row"]["source"], "Tab");
  EXPECT_EQ(event["row"]["raw"], kSaid);
  EXPECT_EQ(rows().size(), 1u);
}

class TabAudioOverWsSlow : public TabAudioOverWs {
 protected:
  TabAudioOverWsSlow() { recognition_ms = 1500; }
};

// The page vanishes mid-utterance (a crashed tab: no Close frame) while events keep going out, so the
// connection's sending side fails too. The utterance it was in still becomes a stored row.
TEST_F(TabAudioOverWsSlow, TheLastUtteranceSurvivesAVanishedPage) {
  WsTestClient page(server_->port(), target());
  const auto frames = page_frames(voice(9600));  // 600 ms: open, and long enough for a row
  for (const auto& f : frames) page.write_binary(f);
  for (size_t i = 0; i < frames.size(); ++i) (void)page.read();  // every frame has been read
  page.reset();
  // Everything published while the recognition runs goes to a socket that is gone.
  for (int i = 0; i < 40; ++i) {
    state().events_tx.send("news " + std::to_string(i));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(wait_until([&] { return rows().size() == 1; }));
  const auto stored = rows()[0];
  EXPECT_EQ(stored.source, "Tab");
  EXPECT_EQ(stored.raw, kSaid);
  EXPECT_EQ(queued().size(), 1u);
}

}  // namespace
}  // namespace corvana::testing
