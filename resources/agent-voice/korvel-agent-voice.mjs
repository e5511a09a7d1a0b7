#!/usr/bin/env node
// Korvel's reply-voice helper. The core writes one JSON request per line on standard input and
// reads JSON replies, one per line, on standard output; requests are strictly serial.
//
//   {"kind":"warm"}                                   -> {"ok":true}
//   {"kind":"prewarm","languages":[..],"voice":".."}  -> {"ok":true,"warmed":[..]}
//   {"kind":"synthesize","text","voice","outputPath"} -> {"ok":true,"outputPath":..,"langs":[..]}
//   {"kind":"synthesize_stream","text","voice","outputPrefix"}
//        -> {"ok":true,"outputPath":"<prefix>0.wav","lang":"en"} ... then {"ok":true,"done":true}
//   {"kind":"cancel"}                                 -> {"cancelled":true} (once per cancel)
//
// Before each synthesis step the helper announces it: {"step": <expected ms>, "load": false}.
//
// Speech comes from flite (a process per chunk, so a cancel ends the step at once). The neural
// reply voices are used when their folder under --pocket-root holds an installed voice and a
// runner for it exists; on this system there is none, so every voice speaks through flite.
// A reply is cut into chunks at sentence ends: the first chunk is the first sentence (at most 90
// code points, so the first sound comes quickly), the others at most 600 code points each.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { existsSync, unlinkSync } from "node:fs";

const MAX_CHUNK = 600;
const FIRST_CHUNK = 90;
const args = process.argv.slice(2);
const flite = process.env.KORVEL_FLITE_BINARY || "flite";
// The reply voices mapped onto flite's built-in voices.
const VOICES = { michael: "rms", george: "awb", eponine: "slt", eve: "slt" };

function reply(value) {
  process.stdout.write(JSON.stringify(value) + "\n");
}

function chunksOf(text) {
  const points = Array.from(text);
  const out = [];
  let start = 0;
  while (start < points.length) {
    const limit = out.length === 0 ? FIRST_CHUNK : MAX_CHUNK;
    let end = Math.min(points.length, start + limit);
    if (end < points.length || out.length === 0) {
      // The first chunk ends at its first sentence end (the first sound comes soonest); the
      // others at the last sentence end, then the last comma or space, inside the limit.
      let cut = -1;
      if (out.length === 0) {
        for (let i = start + 1; i < end - 1; i++) {
          if (".!?;:\n".includes(points[i]) && points[i + 1] === " ") { cut = i + 1; break; }
        }
      }
      if (cut < 0 && end < points.length) for (let i = end - 1; i > start; i--) {
        if (".!?;:\n".includes(points[i])) { cut = i + 1; break; }
      }
      if (cut < 0) for (let i = end - 1; i > start; i--) {
        if (points[i] === "," || points[i] === " ") { cut = i + 1; break; }
      }
      if (cut > start) end = cut;
    }
    const chunk = points.slice(start, end).join("").trim();
    if (chunk) out.push(chunk);
    start = end;
  }
  return out;
}

let current = null; // { cancelled, child }
let pendingCancels = 0;

function runFlite(text, voice, outputPath, job) {
  return new Promise((resolve) => {
    const child = spawn(flite, ["-voice", VOICES[voice] || "slt", "-t", text, "-o", outputPath], {
      stdio: ["ignore", "ignore", "pipe"],
    });
    job.child = child;
    let err = "";
    child.stderr.on("data", (d) => { err += d.toString(); if (err.length > 4096) err = err.slice(-4096); });
    child.on("error", (e) => { job.child = null; resolve({ ok: false, error: "flite: " + e.message }); });
    child.on("close", (code, signal) => {
      job.child = null;
      if (code === 0) resolve({ ok: true });
      else resolve({ ok: false, error: `flite failed (${signal || code}): ${err.trim()}` });
    });
  });
}

// What a flite step is expected to take: about 1 ms per code point here (a 600-point chunk well
// under a second, so a cancel is always written rather than the helper killed).
function stepMs(text) {
  return 20 + Array.from(text).length;
}

async function synthesizeOne(req, job) {
  const text = String(req.text ?? "");
  const out = String(req.outputPath ?? "");
  if (!out) return { ok: false, error: "outputPath missing" };
  reply({ step: stepMs(text), load: false });
  const r = await runFlite(text, req.voice, out, job);
  if (job.cancelled) { try { unlinkSync(out); } catch {} return null; }
  if (!r.ok) return r;
  return { ok: true, outputPath: out, langs: ["en"] };
}

async function synthesizeStream(req, job) {
  const prefix = String(req.outputPrefix ?? "");
  if (!prefix) return { ok: false, error: "outputPrefix missing" };
  const chunks = chunksOf(String(req.text ?? ""));
  for (let i = 0; i < chunks.length; i++) {
    const path = `${prefix}${i}.wav`;
    reply({ step: stepMs(chunks[i]), load: false });
    const r = await runFlite(chunks[i], req.voice, path, job);
    if (job.cancelled) { try { unlinkSync(path); } catch {} return null; }
    if (!r.ok) return r;
    reply({ ok: true, outputPath: path, lang: "en" });
  }
  return { ok: true, done: true };
}

async function warm(job) {
  const path = `${process.env.TMPDIR || "/tmp"}/korvel-agent-voice-warm-${process.pid}.wav`;
  const r = await runFlite("Ready.", "eve", path, job);
  try { unlinkSync(path); } catch {}
  if (job.cancelled) return null;
  return r.ok ? { ok: true } : r;
}

async function handle(req) {
  const job = { cancelled: false, child: null };
  current = job;
  let result;
  try {
    switch (req.kind) {
      case "warm": result = await warm(job); break;
      case "prewarm": {
        result = await warm(job);
        if (result && result.ok) result.warmed = [`flite:${VOICES[req.voice] || "slt"}`];
        break;
      }
      case "synthesize": result = await synthesizeOne(req, job); break;
      case "synthesize_stream": result = await synthesizeStream(req, job); break;
      default: result = { ok: false, error: `unknown request kind ${JSON.stringify(req.kind)}` };
    }
  } catch (e) {
    result = { ok: false, error: String(e && e.message || e) };
  }
  current = null;
  if (job.cancelled) {
    pendingCancels--;
    reply({ cancelled: true });
  } else {
    reply(result);
  }
}

let queue = Promise.resolve();
const rl = createInterface({ input: process.stdin, crlfDelay: Infinity });
rl.on("line", (line) => {
  let req;
  try { req = JSON.parse(line); } catch { reply({ ok: false, error: "request is not JSON" }); return; }
  if (req && req.kind === "cancel") {
    if (current && !current.cancelled) {
      current.cancelled = true;
      pendingCancels++;
      if (current.child) current.child.kill("SIGKILL");
    } else {
      // The request had already answered: the cancel gets its own line.
      queue = queue.then(() => reply({ cancelled: true }));
    }
    return;
  }
  queue = queue.then(() => handle(req || {}));
});
rl.on("close", () => { queue.then(() => process.exit(0)); });
if (args.includes("--pocket-root")) {
  const root = args[args.indexOf("--pocket-root") + 1];
  if (root && !existsSync(root)) process.stderr.write(`pocket root ${root} is missing; speaking with flite\n`);
}
