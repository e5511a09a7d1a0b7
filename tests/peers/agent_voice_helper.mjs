#!/usr/bin/env node
// A stand-in for the reply-voice helper. It speaks the helper's line protocol; what it does is
// steered by words in the request's text (so each test says it where it speaks):
//   #chunks:N     a streaming reply of N chunks (default 1)
//   #dur:MS       each chunk lasts MS milliseconds of audio (default 60)
//   #gap:MS       wait MS before each chunk (default 0)
//   #die:K        exit before chunk K (0: before the first); with #once only on the first helper
//   #once         the #die, #garbage and #error words act on the first helper of the test only
//   #garbage      print a line of plain text instead of the first reply
//   #error:TEXT   answer {"ok":false,"error":TEXT} (TEXT up to the next space; "-" for none)
//   #mute         never answer a cancel
//   #step:MS      announce a step of MS ms before the first chunk; #load marks it a model load
//   #badwav       the first chunk is not a WAV file
//   #hang         write the chunks, then never answer done
// Every request line is appended to $KORVEL_FAKE_VOICE_DIR/requests.log, every start to
// starts.log. Chunk K's audio is a constant value (K+1)/10, so the order of what plays shows.
import { createInterface } from "node:readline";
import { appendFileSync, existsSync, writeFileSync, unlinkSync } from "node:fs";

const dir = process.env.KORVEL_FAKE_VOICE_DIR || "/tmp";
appendFileSync(`${dir}/starts.log`, `${process.pid} ${process.argv.slice(2).join(" ")}\n`);

function reply(v) { process.stdout.write((typeof v === "string" ? v : JSON.stringify(v)) + "\n"); }
function word(text, name) {
  const m = new RegExp(`#${name}(?::(\\S+))?`).exec(text);
  return m ? (m[1] ?? true) : undefined;
}
function wav(path, ms, value) {
  const rate = 16000, n = Math.floor(rate * ms / 1000);
  const b = Buffer.alloc(44 + n * 2);
  b.write("RIFF", 0); b.writeUInt32LE(36 + n * 2, 4); b.write("WAVE", 8); b.write("fmt ", 12);
  b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22); b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * 2, 28); b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34); b.write("data", 36);
  b.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(value * 32767), 44 + i * 2);
  writeFileSync(path, b);
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The first helper of a test leaves a marker; later ones see it.
const first = !existsSync(`${dir}/first-helper-done`);
writeFileSync(`${dir}/first-helper-done`, "");

let current = null;
let mute = false;

async function stream(req, job) {
  const text = String(req.text ?? "");
  const once = word(text, "once") !== undefined;
  const acts = !once || first;
  const chunks = Number(word(text, "chunks") ?? 1);
  const dur = Number(word(text, "dur") ?? 60);
  const gap = Number(word(text, "gap") ?? 0);
  const die = word(text, "die");
  const step = word(text, "step");
  if (acts && word(text, "garbage") !== undefined) { reply("this is not json"); return undefined; }
  const error = word(text, "error");
  if (acts && error !== undefined) return { ok: false, ...(error === "-" ? {} : { error: String(error) }) };
  if (step !== undefined) reply({ step: Number(step), load: word(text, "load") !== undefined });
  for (let k = 0; k < chunks; k++) {
    if (acts && die !== undefined && Number(die) === k) process.exit(3);
    for (let t = 0; t < gap && !job.cancelled; t += 10) await sleep(10);
    if (job.cancelled) return null;
    const path = req.kind === "synthesize" ? String(req.outputPath) : `${req.outputPrefix}${k}.wav`;
    if (k === 0 && word(text, "badwav") !== undefined) writeFileSync(path, "not a wav");
    else wav(path, dur, (k + 1) / 10);
    if (req.kind === "synthesize") return { ok: true, outputPath: path, langs: ["en"] };
    reply({ ok: true, outputPath: path, lang: k % 2 ? "fr" : "en" });
  }
  if (word(text, "hang") !== undefined) { await new Promise(() => {}); }
  return { ok: true, done: true };
}

async function handle(req) {
  const job = { cancelled: false };
  current = job;
  const text = String(req.text ?? "");
  mute = word(text, "mute") !== undefined;
  let result;
  if (req.kind === "warm") result = { ok: true };
  else if (req.kind === "prewarm") {
    const ms = Number(process.env.KORVEL_FAKE_VOICE_PREWARM_MS || 0);
    for (let t = 0; t < ms && !job.cancelled; t += 10) await sleep(10);
    result = job.cancelled ? null : { ok: true, warmed: req.languages };
  } else result = await stream(req, job);
  current = null;
  if (result === undefined) return;
  if (job.cancelled) { if (!mute) reply({ cancelled: true }); }
  else reply(result);
}

let queue = Promise.resolve();
createInterface({ input: process.stdin }).on("line", (line) => {
  appendFileSync(`${dir}/requests.log`, line + "\n");
  const req = JSON.parse(line);
  if (req.kind === "cancel") {
    if (current) current.cancelled = true;
    else if (!mute) queue = queue.then(() => reply({ cancelled: true }));
    return;
  }
  queue = queue.then(() => handle(req));
}).on("close", () => process.exit(0));
