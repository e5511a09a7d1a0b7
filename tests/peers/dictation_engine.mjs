// A speech engine for the dictation worker (loaded through KORVEL_DICTATION_ENGINE): it "hears"
// how much audio it was given and how loud it was, so a test can tell that the samples arrived
// whole, at 16 kHz, mono.
export async function load(folder, modelId) {
  return {
    async transcribe(samples, { language }) {
      let peak = 0;
      for (const s of samples) peak = Math.max(peak, Math.abs(s));
      return {
        text: ` heard ${samples.length} samples peak ${peak.toFixed(2)} `,
        language: language === 'auto' ? 'en' : language,
        segments: [{ text: ` ${modelId} `, startMs: 0, endMs: (samples.length / 16000) * 1000 }, { text: '  ', startMs: 0, endMs: 1 }],
      };
    },
  };
}
