// The on-device dictation worker: transcribes speech with a Whisper model of the dictation
// catalogue through whisper.cpp (the npm binding @fugood/whisper.node), for the program's core.
//
//   node korvel-dictation.mjs --worker MODEL_ID MODEL_FOLDER
//
// Protocol: one JSON object per line on standard input, one per line on standard output, nothing
// else on standard output. One-shot requests ("warm", "transcribe") are answered one line each,
// in request order; stream lines ("stream-start", "stream-audio", "stream-end", "stream-cancel")
// carry a "stream" id, and their replies ("partial", then one "final" or failure line) carry it
// too. Nothing is fetched: the model is the ggml file in MODEL_FOLDER, and without one every
// request is answered with the "model missing" error.
//
// KORVEL_DICTATION_ENGINE names a module to use instead of whisper.cpp (the tests' engine); it
// exports load(folder, modelId) -> { transcribe(Float32Array 16 kHz, { language }) -> { text,
// language, segments: [{ text, startMs, endMs }] } }.
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { pathToFileURL } from 'node:url';

const RATE = 16000;
const PARTIAL_EVERY = RATE * 2; // a partial after each two seconds of new audio
const MAX_STREAM_SAMPLES = RATE * 600;

const at = process.argv.indexOf('--worker');
const modelId = at >= 0 ? process.argv[at + 1] : undefined;
const folder = at >= 0 ? process.argv[at + 2] : undefined;

const say = (value) => process.stdout.write(JSON.stringify(value) + '\n');
const failure = (error) => ({ ok: false, error: String(error?.message ?? error) });

// ---- the engine ----

function modelFile() {
  if (!folder || !fs.existsSync(folder)) return undefined;
  const files = fs.readdirSync(folder).filter((f) => f.endsWith('.bin')).sort();
  const ggml = files.find((f) => f.startsWith('ggml'));
  return ggml ?? files[0];
}

async function whisperEngine() {
  const file = modelFile();
  if (!file) throw new Error(`The dictation model ${modelId} is missing from ${folder}.`);
  let binding;
  try {
    binding = await import('@fugood/whisper.node');
  } catch (error) {
    throw new Error(`The on-device speech engine is not installed: ${error.message}`);
  }
  const initWhisper = binding.initWhisper ?? binding.default?.initWhisper;
  const context = await initWhisper({ filePath: path.join(folder, file), useGpu: false });
  return {
    async transcribe(samples, { language }) {
      const { promise } = context.transcribeData(samples.buffer.slice(samples.byteOffset, samples.byteOffset + samples.byteLength), {
        language: language && language !== 'auto' ? language : 'auto',
      });
      const result = await promise;
      return {
        text: result.result ?? '',
        language: result.language,
        // whisper.cpp counts segment times in hundredths of a second.
        segments: (result.segments ?? []).map((s) => ({ text: s.text, startMs: s.t0 * 10, endMs: s.t1 * 10 })),
      };
    },
  };
}

let enginePromise;
function engine() {
  if (!enginePromise) {
    const custom = process.env.KORVEL_DICTATION_ENGINE;
    enginePromise = custom
      ? import(pathToFileURL(custom).href).then((m) => m.load(folder, modelId))
      : whisperEngine();
    // A failed load is tried again at the next request (the model may have been installed since).
    enginePromise.catch(() => {
      enginePromise = undefined;
    });
  }
  return enginePromise;
}

function transcriptReply(result, language) {
  const text = String(result.text ?? '').trim();
  const reply = { ok: true, text };
  const lang = result.language ?? (language !== 'auto' ? language : undefined);
  if (typeof lang === 'string' && /^[A-Za-z0-9-]{1,16}$/.test(lang)) reply.language = lang;
  reply.speech_segments = (result.segments ?? [])
    .filter((s) => typeof s.text === 'string' && s.text.trim() !== '')
    .map((s) => ({ text: s.text.trim(), start_ms: Number(s.startMs), end_ms: Number(s.endMs) }));
  return reply;
}

// ---- audio ----

function resample(samples, rate) {
  if (rate === RATE || samples.length === 0) return samples;
  const out = new Float32Array(Math.floor((samples.length * RATE) / rate));
  const step = rate / RATE;
  for (let i = 0; i < out.length; i++) {
    const x = i * step;
    const j = Math.floor(x);
    const k = Math.min(j + 1, samples.length - 1);
    out[i] = samples[j] + (samples[k] - samples[j]) * (x - j);
  }
  return out;
}

// A WAV file's samples as mono 32-bit floats at 16 kHz (16-bit PCM or 32-bit float).
function readWav(file) {
  const b = fs.readFileSync(file);
  if (b.length < 12 || b.toString('latin1', 0, 4) !== 'RIFF' || b.toString('latin1', 8, 12) !== 'WAVE') {
    throw new Error('not a WAV file');
  }
  let format;
  for (let pos = 12; pos + 8 <= b.length; ) {
    const id = b.toString('latin1', pos, pos + 4);
    const size = b.readUInt32LE(pos + 4);
    const body = pos + 8;
    if (id === 'fmt ' && body + 16 <= b.length) {
      format = { tag: b.readUInt16LE(body), channels: b.readUInt16LE(body + 2), rate: b.readUInt32LE(body + 4), bits: b.readUInt16LE(body + 14) };
    } else if (id === 'data') {
      if (!format) throw new Error('the WAV file has no format chunk');
      const { tag, channels, rate, bits } = format;
      const pcm16 = tag === 1 && bits === 16;
      const float32 = tag === 3 && bits === 32;
      if ((!pcm16 && !float32) || channels < 1 || rate < 1) throw new Error('unsupported WAV format');
      const width = bits / 8;
      const end = Math.min(b.length, body + size);
      const frames = Math.floor((end - body) / (width * channels));
      const mono = new Float32Array(frames);
      for (let i = 0; i < frames; i++) {
        let sum = 0;
        for (let c = 0; c < channels; c++) {
          const o = body + (i * channels + c) * width;
          sum += pcm16 ? b.readInt16LE(o) / 32768 : b.readFloatLE(o);
        }
        mono[i] = sum / channels;
      }
      return resample(mono, rate);
    }
    pos = body + size + (size & 1);
  }
  throw new Error(format ? 'the WAV file has no data' : 'the WAV file has no format chunk');
}

function decodePcm(pcm) {
  const bytes = Buffer.from(String(pcm ?? ''), 'base64');
  const out = new Float32Array(Math.floor(bytes.length / 4));
  for (let i = 0; i < out.length; i++) out[i] = bytes.readFloatLE(i * 4);
  return out;
}

// ---- requests ----

// The language to decode in. A named one is kept; for "auto", the language heard in the last
// dictation when the user speaks it (or names no languages), else the user's only language;
// otherwise the model detects it.
function decodingLanguage(request, language) {
  if (language !== 'auto') return language;
  const spoken = Array.isArray(request.languages) ? request.languages.filter((l) => typeof l === 'string') : [];
  const recent = typeof request.recentLanguage === 'string' ? request.recentLanguage : undefined;
  if (recent && (spoken.length === 0 || spoken.includes(recent))) return recent;
  if (spoken.length === 1) return spoken[0];
  return 'auto';
}

async function oneShot(request) {
  switch (request.kind) {
    case 'warm':
      await engine();
      return { ok: true };
    case 'transcribe': {
      if (typeof request.inputPath !== 'string') throw new Error('transcribe needs inputPath');
      const samples = readWav(request.inputPath);
      const language = typeof request.language === 'string' ? request.language : 'auto';
      const result = await (await engine()).transcribe(samples, { language: decodingLanguage(request, language) });
      return transcriptReply(result, language);
    }
    default:
      throw new Error(`unknown request: ${request.kind}`);
  }
}

const streams = new Map();

function stream(request) {
  const id = request.stream;
  if (!Number.isSafeInteger(id) || id < 0) return;
  switch (request.kind) {
    case 'stream-start':
      streams.set(id, { chunks: [], samples: 0, sincePartial: 0, work: Promise.resolve(), failed: undefined });
      return;
    case 'stream-cancel':
      streams.delete(id);
      return;
    case 'stream-audio': {
      const s = streams.get(id);
      if (!s || s.failed) return;
      const rate = Number.isSafeInteger(request.sampleRate) && request.sampleRate > 0 ? request.sampleRate : RATE;
      const samples = resample(decodePcm(request.pcm), rate);
      if (s.samples + samples.length > MAX_STREAM_SAMPLES) {
        s.failed = 'the dictation stream is too long';
        return;
      }
      s.chunks.push(samples);
      s.samples += samples.length;
      s.sincePartial += samples.length;
      if (s.sincePartial >= PARTIAL_EVERY) {
        s.sincePartial = 0;
        const audio = joined(s);
        s.work = s.work.then(async () => {
          if (!streams.has(id)) return;
          try {
            const result = await (await engine()).transcribe(audio, { language: 'auto' });
            const text = String(result.text ?? '').trim();
            if (text && streams.has(id)) say({ stream: id, type: 'partial', text });
          } catch {
            // A failed partial is not the stream's end; the final result decides.
          }
        });
      }
      return;
    }
    case 'stream-end': {
      const s = streams.get(id);
      if (!s) return;
      s.work = s.work.then(async () => {
        if (!streams.has(id)) return;
        streams.delete(id);
        if (s.failed) return say({ stream: id, type: 'error', error: s.failed });
        try {
          const result = await (await engine()).transcribe(joined(s), { language: 'auto' });
          say({ stream: id, type: 'final', ...transcriptReply(result, 'auto') });
        } catch (error) {
          say({ stream: id, type: 'error', error: failure(error).error });
        }
      });
      return;
    }
  }
}

function joined(s) {
  const out = new Float32Array(s.samples);
  let at = 0;
  for (const c of s.chunks) {
    out.set(c, at);
    at += c.length;
  }
  s.chunks = [out];
  return out;
}

// One-shot replies keep the order of their requests.
let queue = Promise.resolve();
readline.createInterface({ input: process.stdin, crlfDelay: Infinity }).on('line', (line) => {
  let request;
  try {
    request = JSON.parse(line);
  } catch {
    request = undefined;
  }
  if (request === null || typeof request !== 'object' || Array.isArray(request)) {
    queue = queue.then(() => say(failure('unreadable request')));
    return;
  }
  if (Object.hasOwn(request, 'stream')) {
    stream(request);
    return;
  }
  queue = queue.then(async () => {
    try {
      say(await oneShot(request));
    } catch (error) {
      say(failure(error));
    }
  });
});
