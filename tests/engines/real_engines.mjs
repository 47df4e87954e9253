// What both halves of the engine suite's binary case share: the real engines' paths, which
// tests/engines/run.sh and tests/engines/windows/run.sh set, and the tab audio they are given.

export const realEngines = {
  whisperServer: process.env.CORVANA_WHISPER_SERVER,
  llamaServer: process.env.CORVANA_LLAMA_SERVER,
  whisperModel: process.env.CORVANA_WHISPER_MODEL,
  gemmaModel: process.env.CORVANA_GEMMA_MODEL,
};

// 1.5 s of a voiced sound and 1 s of silence as the page streams tab audio: 16-bit mono PCM at
// 16 kHz in 40 ms messages.
export function tabAudioMessages() {
  const rate = 16000;
  const samples = new Int16Array(Math.round(rate * 2.5));
  for (let i = 0; i < rate * 1.5; i++) {
    const t = i / rate;
    samples[i] = Math.round(32767 * 0.3 * (Math.sin(2 * Math.PI * 150 * t) + 0.5 * Math.sin(4 * Math.PI * 150 * t)));
  }
  const bytes = Buffer.from(samples.buffer);
  const out = [];
  for (let at = 0; at < bytes.length; at += 1280) out.push(bytes.subarray(at, at + 1280));
  return out;
}
