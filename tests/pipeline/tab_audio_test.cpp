#include "pipeline/tab_audio.h"

#include <gtest/gtest.h>

#include "pipeline_fixture.h"

namespace corvana::pipeline {
namespace {

TEST(TabAudio, ReadsSigned16BitLittleEndianSamples) {
  const std::vector<unsigned char> bytes = {0x00, 0x80, 0xff, 0x7f, 0x00, 0x00, 0xff, 0xff, 0x00, 0x40, 0x07};
  const auto s = pcm16_to_samples(bytes);
  ASSERT_EQ(s.size(), 5u);  // the odd last byte is ignored
  EXPECT_EQ(s[0], -1.0f);
  EXPECT_EQ(s[1], 32767.0f / 32768.0f);
  EXPECT_EQ(s[1], 0.999969482421875f);
  EXPECT_EQ(s[2], 0.0f);
  EXPECT_EQ(s[3], -1.0f / 32768.0f);
  EXPECT_EQ(s[4], 0.5f);
  EXPECT_TRUE(pcm16_to_samples({}).empty());
  EXPECT_TRUE(pcm16_to_samples(std::vector<unsigned char>{0x12}).empty());
  EXPECT_EQ(pcm16_to_samples(std::vector<unsigned char>(4097, 0)).size(), 2048u);
}

// --- readers against the stand-in recogniser ---

using testing::Pipeline;
using testing::voice;
using testing::whisper_reply;

// 16-bit little-endian PCM of `samples`.
std::vector<unsigned char> pcm16(const std::vector<float>& samples) {
  std::vector<unsigned char> out;
  for (float v : samples) {
    const auto s = static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
    out.push_back(static_cast<unsigned char>(static_cast<uint16_t>(s) & 0xff));
    out.push_back(static_cast<unsigned char>(static_cast<uint16_t>(s) >> 8));
  }
  return out;
}

// `samples` as the page sends them: messages of 2,048 samples.
void send_as_page(TabAudioReader& r, const std::vector<float>& samples) {
  for (size_t at = 0; at < samples.size(); at += 2048) {
    const size_t end = std::min(samples.size(), at + 2048);
    r.on_binary_message(pcm16(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                                 samples.begin() + static_cast<std::ptrdiff_t>(end))));
  }
}

class TabReaders : public ::testing::Test, public Pipeline {
 protected:
  void SetUp() override {
    use_whisper(whisper_reply("Welcome to the design review", "english"));
    set_language("en");
  }
  // Runs `fn` with a reader on the pipeline's threads, as the connection's reading task would.
  template <class Fn>
  void on_reader(TabAudioReader& reader, Fn fn) {
    run([](TabAudioReader& r, Fn f) -> boost::asio::awaitable<void> {
      f(r);
      co_return;
    }(reader, std::move(fn)));
  }
};

TEST_F(TabReaders, FramesAreSegmentedAndRecognisedAsTab) {
  TabAudioReader reader(shared_state(), io().get_executor());
  on_reader(reader, [](TabAudioReader& r) {
    send_as_page(r, voice(16000));
    send_as_page(r, std::vector<float>(12288, 0.0f));
  });
  ASSERT_TRUE(wait_until([&] { return rows().size() == 1; }));
  EXPECT_EQ(rows()[0].source, "Tab");
  EXPECT_EQ(rows()[0].raw, "Welcome to the design review");
  // No run is in progress: the reader never looks at the live state.
  EXPECT_FALSE(live().running);
}

TEST_F(TabReaders, TheLastUtteranceOutlivesItsConnection) {
  {
    TabAudioReader reader(shared_state(), io().get_executor());
    // 400 ms of which 200 ms voiced: just enough for a final.
    on_reader(reader, [](TabAudioReader& r) {
      r.on_binary_message(pcm16(std::vector<float>(3200, 0.0f)));
      r.on_binary_message(pcm16(voice(3200)));
      r.finish();
    });
  }  // the reader (the connection) is gone; the recognition it started is not
  ASSERT_TRUE(wait_until([&] { return rows().size() == 1; }));
  const auto row = rows()[0];
  EXPECT_EQ(row.source, "Tab");
  EXPECT_EQ(row.end_ms - row.start_ms, 400u);
  // The row is queued for translation just after it is stored.
  std::vector<session::SubtitleRow> sent;
  EXPECT_TRUE(wait_until([&] {
    for (auto& r : queued()) sent.push_back(std::move(r));
    return sent.size() == 1;
  }));
}

TEST_F(TabReaders, EachConnectionNumbersItsUtterancesAfresh) {
  for (int connection = 0; connection < 2; ++connection) {
    SCOPED_TRACE(connection);
    TabAudioReader reader(shared_state(), io().get_executor());
    on_reader(reader, [](TabAudioReader& r) { send_as_page(r, voice(24576)); });
    std::vector<nlohmann::json> partials;
    ASSERT_TRUE(wait_until([&] {
      for (auto& e : events()) {
        if (e["type"] == "partial") partials.push_back(e);
      }
      return !partials.empty();
    }));
    EXPECT_EQ(partials[0]["utterance_id"], 1);
    EXPECT_EQ(partials[0]["source"], "Tab");
    on_reader(reader, [](TabAudioReader& r) { r.finish(); });
    ASSERT_TRUE(wait_until([&] { return rows().size() == static_cast<size_t>(connection + 1); }));
  }
}

}  // namespace
}  // namespace corvana::pipeline
