// The voice-activity worker: judges each 10 ms frame of microphone audio for speech with the
// Silero VAD model (ONNX Runtime), at 16 kHz after linear resampling.
//
//   node korvel-vad.mjs --worker <silero_vad.onnx> [<smart-turn.onnx>]
//
// Protocol: one JSON object per line on standard input ({"kind":"audio", "capture_id",
// "segment_id", "audio_seq", "sample_rate", "pcm_f32le" (base64 of little-endian 32-bit floats),
// "echo_cancelled", "recognition_echo_cancelled"}); exactly one JSON line back per request, in
// order, echoing "capture_id", "segment_id" and "audio_seq", with "ok", "speech_probability"
// (0..1, or null before the first 32 ms window is complete) and "audio_duration_ms" (the audio
// the judgement covers: 32 for the frame that completed a window, the frame's own length when it
// carries the last window's judgement on, 0 with null). The first line is the handshake
// {"ready":true,"ok":true}. No end-of-turn model is run: "turn_probability" is never sent.
import { createInterface } from 'node:readline';
import ort from 'onnxruntime-node';

const RATE = 16000;
const WINDOW = 512; // 32 ms at 16 kHz
const CONTEXT = 64; // the samples of the previous window the model sees first
const MAX_LINE = 4096;

function send(object) {
  let line = JSON.stringify(object);
  if (Buffer.byteLength(line) + 1 > MAX_LINE) line = JSON.stringify({ ok: false, error: 'reply too long' });
  process.stdout.write(line + '\n');
}

const args = process.argv.slice(2);
if (args[0] !== '--worker' || !args[1]) {
  process.stderr.write('usage: korvel-vad.mjs --worker <model> [<smart-turn model>]\n');
  process.exit(2);
}

let session;
try {
  session = await ort.InferenceSession.create(args[1], { intraOpNumThreads: 1, interOpNumThreads: 1 });
} catch (error) {
  send({ ready: false, ok: false, error: `could not load the model: ${error.message}` });
  process.exit(1);
}

// The stream of one capture: the resampler's carry-over, the window being filled, the model's
// recurrent state and the last judgement.
function newStream(captureId) {
  return {
    captureId,
    rate: 0,
    step: 1,
    position: 0,
    last: 0,
    pending: [],
    context: new Float32Array(CONTEXT),
    state: new Float32Array(2 * 128),
    probability: null,
  };
}
let stream = newStream(null);

function resample(s, samples, rate) {
  if (rate !== s.rate) {
    s.rate = rate;
    s.step = rate / RATE;
    s.position = 0;
    s.last = 0;
  }
  if (rate === RATE) {
    for (const v of samples) s.pending.push(v);
    return;
  }
  const count = samples.length;
  while (s.position < count - 1) {
    const base = Math.floor(s.position);
    const left = base < 0 ? s.last : samples[base];
    const right = samples[base + 1];
    s.pending.push(left + (right - left) * (s.position - base));
    s.position += s.step;
  }
  s.position -= count;
  s.last = samples[count - 1];
}

async function judgeWindow(s) {
  const input = new Float32Array(CONTEXT + WINDOW);
  input.set(s.context, 0);
  for (let i = 0; i < WINDOW; i++) input[CONTEXT + i] = s.pending[i];
  s.pending.splice(0, WINDOW);
  s.context = input.slice(WINDOW, WINDOW + CONTEXT);
  const result = await session.run({
    input: new ort.Tensor('float32', input, [1, CONTEXT + WINDOW]),
    state: new ort.Tensor('float32', s.state, [2, 1, 128]),
    sr: new ort.Tensor('int64', BigInt64Array.from([BigInt(RATE)]), []),
  });
  s.state = Float32Array.from(result.stateN.data);
  return Math.min(1, Math.max(0, result.output.data[0]));
}

function decode(text) {
  const bytes = Buffer.from(text, 'base64');
  const count = Math.floor(bytes.length / 4);
  const samples = new Float32Array(count);
  for (let i = 0; i < count; i++) samples[i] = bytes.readFloatLE(i * 4);
  return samples;
}

async function answer(request) {
  const ids = { capture_id: request.capture_id, segment_id: request.segment_id, audio_seq: request.audio_seq };
  if (request.kind !== 'audio' || typeof request.capture_id !== 'string' || typeof request.pcm_f32le !== 'string' ||
      !Number.isInteger(request.sample_rate) || request.sample_rate < 8000 || request.sample_rate > 192000) {
    return { ...ids, ok: false, error: 'not an audio frame' };
  }
  if (stream.captureId !== request.capture_id) stream = newStream(request.capture_id);
  const samples = decode(request.pcm_f32le);
  if (samples.length === 0) return { ...ids, ok: false, error: 'an empty audio frame' };
  resample(stream, samples, request.sample_rate);
  let judged = false;
  while (stream.pending.length >= WINDOW) {
    stream.probability = await judgeWindow(stream);
    judged = true;
  }
  if (stream.probability === null) return { ...ids, ok: true, speech_probability: null, audio_duration_ms: 0 };
  const own = (samples.length * 1000) / request.sample_rate;
  const duration = judged ? (WINDOW * 1000) / RATE : Math.min(1024, Math.max(own, 0.001));
  return { ...ids, ok: true, speech_probability: stream.probability, audio_duration_ms: duration };
}

send({ ready: true, ok: true });

// One request at a time, answered in order.
let queue = Promise.resolve();
const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
lines.on('line', (line) => {
  queue = queue.then(async () => {
    let request;
    try {
      request = JSON.parse(line);
    } catch {
      send({ ok: false, error: 'a request that is not JSON' });
      return;
    }
    try {
      send(await answer(request));
    } catch (error) {
      send({ capture_id: request?.capture_id, segment_id: request?.segment_id, audio_seq: request?.audio_seq, ok: false,
             error: `speech detection failed: ${error.message}` });
    }
  });
});
lines.on('close', () => {
  queue.then(() => process.exit(0));
});
