// The wake worker: listens for the wake phrase in the microphone frames the core sends.
//   node korvel-wake.mjs --worker WAKE_FOLDER
// WAKE_FOLDER holds keyphrase.json (the phrase, the detection threshold, the pronunciation
// dictionary and where the acoustic model may be) and the dictionary. The spotting is done by
// pocketsphinx's keyphrase search (Debian's pocketsphinx_continuous with its US English model),
// fed with the audio resampled to 16 kHz, 16-bit.
//
// Protocol (one JSON object per line both ways): first line out {"ready":true,"ok":true} once the
// spotter has loaded its model (or {"ready":false,"ok":false,"error":...}); then one reply per
// audio request, in order, echoing capture_id, segment_id and audio_seq, with "wake_detected"
// true on the first reply after the spotter heard the phrase.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

const SPOTTER_RATE = 16000;
const READY_LIMIT_MS = 4000;

function send(object) {
  process.stdout.write(JSON.stringify(object) + '\n');
}

function fail(error) {
  send({ ready: false, ok: false, error });
  process.exit(1);
}

function findProgram(name) {
  for (const dir of (process.env.PATH || '').split(':')) {
    if (!dir) continue;
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      if (fs.statSync(candidate).isFile()) return candidate;
    } catch {}
  }
  return null;
}

function loadSettings(folder) {
  let settings;
  try {
    settings = JSON.parse(fs.readFileSync(path.join(folder, 'keyphrase.json'), 'utf8'));
  } catch (e) {
    fail(`the wake settings cannot be read: ${e.message}`);
  }
  const phrase = typeof settings.phrase === 'string' ? settings.phrase.trim().toLowerCase() : '';
  if (!/^[a-z' ]{1,64}$/.test(phrase)) fail('the wake phrase is missing or not plain words');
  const threshold = Number(settings.threshold);
  if (!Number.isFinite(threshold) || threshold <= 0 || threshold >= 1) fail('the wake threshold must lie between 0 and 1');
  const dictionary = path.join(folder, path.basename(String(settings.dictionary || 'keyphrase.dict')));
  if (!fs.existsSync(dictionary)) fail('the wake dictionary is missing');
  const models = Array.isArray(settings.acoustic_models) ? settings.acoustic_models : [];
  const model = models.find((m) => typeof m === 'string' && fs.existsSync(path.join(m, 'mdef')));
  if (!model) fail('no acoustic model for the wake phrase is installed');
  return { phrase, threshold, dictionary, model };
}

// Linear resampling to 16 kHz that carries its position across frames.
class Resampler {
  constructor() {
    this.rate = 0;
    this.position = 0; // in input samples, relative to the current frame's first sample
    this.last = 0;     // the previous frame's last sample
  }
  push(samples, rate) {
    if (rate !== this.rate) {
      this.rate = rate;
      this.position = 0;
      this.last = samples.length ? samples[0] : 0;
    }
    const step = rate / SPOTTER_RATE;
    const out = [];
    // Position -1 is the previous frame's last sample.
    while (this.position < samples.length - 1 + 1e-9 && samples.length) {
      const i = Math.floor(this.position);
      const f = this.position - i;
      const a = i < 0 ? this.last : samples[i];
      const b = i + 1 < samples.length ? samples[i + 1] : samples[samples.length - 1];
      out.push(a + (b - a) * f);
      this.position += step;
    }
    if (samples.length) {
      this.position -= samples.length;
      this.last = samples[samples.length - 1];
    }
    const pcm = Buffer.alloc(out.length * 2);
    for (let k = 0; k < out.length; k++) {
      const v = Math.max(-1, Math.min(1, out[k]));
      pcm.writeInt16LE(Math.round(v * 32767), k * 2);
    }
    return pcm;
  }
}

function decodeSamples(text) {
  const bytes = Buffer.from(text, 'base64');
  const count = Math.floor(bytes.length / 4);
  const samples = new Float32Array(count);
  for (let i = 0; i < count; i++) samples[i] = bytes.readFloatLE(i * 4);
  return samples;
}

const folderArg = process.argv.indexOf('--worker');
if (folderArg < 0 || !process.argv[folderArg + 1]) fail('usage: korvel-wake.mjs --worker WAKE_FOLDER');
const settings = loadSettings(process.argv[folderArg + 1]);
const program = findProgram('pocketsphinx_continuous');
if (!program) fail('pocketsphinx_continuous is not installed');

// The spotter reads a file by name, and Node's child pipes are sockets, which cannot be opened by
// name: "cat" in front gives it a real pipe. The command is fixed; the settings travel as
// arguments, never as shell text.
const cat = findProgram('cat');
const shell = findProgram('sh');
if (!cat || !shell) fail('the keyword spotter needs sh and cat');
const spotter = spawn(
  shell,
  ['-c', '"$0" | exec "$@"', cat, program, '-infile', '/dev/stdin', '-hmm', settings.model, '-dict',
    settings.dictionary, '-keyphrase', settings.phrase, '-kws_threshold', String(settings.threshold)],
  { stdio: ['pipe', 'pipe', 'pipe'] },
);
let spotterAlive = true;
let ready = false;
let heard = false;
spotter.on('error', (e) => fail(`the keyword spotter cannot start: ${e.message}`));
spotter.on('exit', () => {
  spotterAlive = false;
  if (!ready) fail('the keyword spotter could not load its model');
});
spotter.stdin.on('error', () => { spotterAlive = false; });
const readyTimer = setTimeout(() => fail('the keyword spotter did not load its model in time'), READY_LIMIT_MS);
readline.createInterface({ input: spotter.stderr }).on('line', (line) => {
  if (!ready && /continuous\.c\(\d+\)/.test(line)) {
    ready = true;
    clearTimeout(readyTimer);
    send({ ready: true, ok: true });
  }
});
readline.createInterface({ input: spotter.stdout }).on('line', (line) => {
  if (line.trim().toLowerCase().includes(settings.phrase)) heard = true;
});

const resampler = new Resampler();
const requests = readline.createInterface({ input: process.stdin });
requests.on('line', (line) => {
  let request;
  try {
    request = JSON.parse(line);
  } catch {
    send({ ok: false, error: 'unreadable request' });
    return;
  }
  const reply = { capture_id: request.capture_id, segment_id: request.segment_id, audio_seq: request.audio_seq };
  const rate = request.sample_rate;
  if (request.kind !== 'audio' || typeof request.pcm_f32le !== 'string' || !Number.isInteger(rate) || rate < 8000 ||
      rate > 192000) {
    send({ ...reply, ok: false, error: 'not an audio frame' });
    return;
  }
  if (!spotterAlive) {
    send({ ...reply, ok: false, error: 'the keyword spotter has stopped' });
    return;
  }
  spotter.stdin.write(resampler.push(decodeSamples(request.pcm_f32le), rate));
  const detected = heard;
  heard = false;
  send({ ...reply, ok: true, wake_detected: detected });
});
requests.on('close', () => {
  // The end of the audio ends cat and then the spotter.
  spotter.stdin.end();
  process.exit(0);
});
