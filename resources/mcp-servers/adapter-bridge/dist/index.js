#!/usr/bin/env node
"use strict";
// The adapter bridge: prepares agent runs for the companion.
//
//   node index.js --stdio-server   request lines {"id","method","params"} on standard input, one
//                                  answer line {"id","ok","result"|"error"} each on standard output
//   node index.js --prepare        one params document on standard input; the PreparedExecution
//   node index.js --signature      ... or the PreparedSignature on standard output, exit code 0;
//                                  a failure exits 1 with its description on standard error
//
// Standard output carries nothing but answers: every diagnostic goes to standard error.

const readline = require("node:readline");

const { METHODS } = require("./prepare");
const { BridgeError } = require("./storage");

// Anything printed by accident must not corrupt the answers.
console.log = console.error;
console.info = console.error;
console.debug = console.error;

const MAX_INPUT_BYTES = 16 * 1024 * 1024;

function describe(err) {
  return err && typeof err.message === "string" ? err.message : String(err);
}

// Runs one method; a failure becomes {kind, message}.
function runMethod(method, params) {
  if (typeof method !== "string" || !Object.hasOwn(METHODS, method)) {
    const shown = typeof method === "string" ? method : JSON.stringify(method ?? null);
    throw new BridgeError("unknown_method", `unknown adapter bridge method: ${shown}`);
  }
  return METHODS[method](params);
}

function failure(err) {
  if (err instanceof BridgeError) return { kind: err.kind, message: err.message };
  return { kind: "internal", message: `adapter bridge failed: ${describe(err)}` };
}

// One answer line for one request line. A line that is not a request is answered with an empty
// id, so the client sees a mismatch rather than waiting.
function answerLine(line) {
  let request;
  try {
    request = JSON.parse(line);
  } catch (err) {
    return { id: "", ok: false, error: { kind: "invalid_request", message: `request is not JSON: ${describe(err)}` } };
  }
  const id = request !== null && typeof request === "object" && typeof request.id === "string" ? request.id : "";
  if (request === null || typeof request !== "object" || Array.isArray(request)) {
    return { id, ok: false, error: { kind: "invalid_request", message: "request is not an object" } };
  }
  try {
    return { id, ok: true, result: runMethod(request.method, request.params) };
  } catch (err) {
    return { id, ok: false, error: failure(err) };
  }
}

function serveStdio() {
  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  lines.on("line", (line) => {
    if (line.trim().length === 0) return;
    process.stdout.write(`${JSON.stringify(answerLine(line))}\n`);
  });
  lines.on("close", () => {
    process.exitCode = 0;
  });
}

function oneShot(method) {
  const chunks = [];
  let size = 0;
  let tooLarge = false;
  process.stdin.on("data", (chunk) => {
    size += chunk.length;
    if (size > MAX_INPUT_BYTES) tooLarge = true;
    else chunks.push(chunk);
  });
  process.stdin.on("end", () => {
    try {
      if (tooLarge) throw new BridgeError("invalid_request", "input is larger than 16 MiB");
      let params;
      try {
        params = JSON.parse(Buffer.concat(chunks).toString("utf8"));
      } catch (err) {
        throw new BridgeError("invalid_request", `input is not JSON: ${describe(err)}`);
      }
      process.stdout.write(`${JSON.stringify(runMethod(method, params))}\n`);
      process.exitCode = 0;
    } catch (err) {
      process.stderr.write(`${failure(err).message}\n`);
      process.exitCode = 1;
    }
  });
}

const MODES = {
  "--stdio-server": serveStdio,
  "--prepare": () => oneShot("prepare"),
  "--signature": () => oneShot("signature"),
};

function main() {
  // A reader that went away ends the bridge quietly.
  process.stdout.on("error", (err) => {
    if (err.code === "EPIPE") process.exit(0);
    process.stderr.write(`adapter bridge output failed: ${describe(err)}\n`);
    process.exit(1);
  });
  const flag = process.argv[2];
  if (!Object.hasOwn(MODES, flag ?? "")) {
    process.stderr.write(`usage: index.js --stdio-server | --prepare | --signature (got ${flag ?? "nothing"})\n`);
    process.exitCode = 64;
    return;
  }
  MODES[flag]();
}

main();
