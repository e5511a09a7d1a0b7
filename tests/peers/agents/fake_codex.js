"use strict";
// A Codex-like app server for tests, started as "codex app-server --listen ws://127.0.0.1:P":
// JSON-RPC 2.0 in WebSocket text messages on 127.0.0.1:P (no path).
//
//   "initialize"    -> {"userAgent": ...}          "initialized" (notification) -> nothing
//   "thread/start"  -> {"thread": {"id": new id}}
//   "thread/resume" -> {"thread": {"id": the id}} for a thread started by any fake app server of the
//                      same test (kept beside the record file, as Codex keeps threads on disk), else
//                      an error
//   "turn/start"    -> {"turn": {"id", "status": "inProgress"}}, then the notifications
//                      "turn/started", "item/agentMessage/delta", "item/completed" (agentMessage)
//                      and "turn/completed" (status "completed")
//   "turn/interrupt" -> {}                         any other request -> error -32601
// Every connection sees the same threads; a thread outlives the process that started it.

const crypto = require("node:crypto");
const fs = require("node:fs");
const http = require("node:http");

const { fail, flagValue, recorder, startFields } = require("./record");
const { acceptUpgrade } = require("./websocket");

function promptText(input) {
  if (!Array.isArray(input)) return "";
  return input
    .filter((item) => item && item.type === "text" && typeof item.text === "string")
    .map((item) => item.text)
    .join("\n");
}

function main({ record: recordFile } = {}) {
  const record = recorder(recordFile);
  // Configuration overrides ("-c key=value") come before the subcommand, as Codex takes them.
  let args = process.argv.slice(2);
  while (args[0] === "-c" && args.length >= 2) args = args.slice(2);
  record("start", startFields());
  if (args[0] !== "app-server") fail("usage: codex app-server --listen ws://127.0.0.1:PORT");
  const listen = flagValue(args, "--listen");
  const match = /^ws:\/\/127\.0\.0\.1:(\d{1,5})$/.exec(listen || "");
  if (!match) fail(`--listen must be ws://127.0.0.1:PORT, got ${JSON.stringify(listen)}`);
  const port = Number(match[1]);

  const threads = new Set();
  const store = recordFile ? `${recordFile}.codex-threads` : null;
  const known = (threadId) => {
    if (threads.has(threadId)) return true;
    if (!store || !fs.existsSync(store)) return false;
    const found = fs.readFileSync(store, "utf8").split("\n").includes(threadId);
    if (found) threads.add(threadId);
    return found;
  };
  let turns = 0;

  function onRequest(text, conn) {
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      process.stderr.write(`unreadable message: ${text.slice(0, 80)}\n`);
      return;
    }
    const { id, method, params = {} } = message;
    const reply = (result) => conn.sendText(JSON.stringify({ id, result }));
    const error = (code, msg) => conn.sendText(JSON.stringify({ id, error: { code, message: msg } }));
    const notify = (name, body) => conn.sendText(JSON.stringify({ method: name, params: body }));
    if (id === undefined) return; // notifications ("initialized") need no answer
    switch (method) {
      case "initialize":
        record("initialize", { params });
        return reply({ userAgent: "fake-codex/0.0.0" });
      case "thread/start": {
        const threadId = `thr_${crypto.randomUUID()}`;
        threads.add(threadId);
        if (store) fs.appendFileSync(store, `${threadId}\n`);
        record("thread", { method, params, thread_id: threadId });
        return reply({ thread: { id: threadId } });
      }
      case "thread/resume": {
        record("thread", { method, params, thread_id: params.threadId });
        if (!known(params.threadId)) return error(-32600, `no thread found for id ${params.threadId}`);
        return reply({ thread: { id: params.threadId } });
      }
      case "turn/start": {
        const threadId = params.threadId;
        if (!threads.has(threadId)) return error(-32600, `unknown thread ${threadId}`);
        turns += 1;
        const turnId = `turn_${turns}`;
        const itemId = `item_${turns}`;
        const answer = `Fake reply ${turns}: ${promptText(params.input)}`;
        record("prompt", { thread_id: threadId, input: params.input });
        reply({ turn: { id: turnId, status: "inProgress", items: [], error: null } });
        notify("turn/started", { threadId, turn: { id: turnId, status: "inProgress", items: [], error: null } });
        notify("item/agentMessage/delta", { threadId, turnId, itemId, delta: answer });
        notify("item/completed", { threadId, turnId, item: { type: "agentMessage", id: itemId, text: answer } });
        notify("turn/completed", { threadId, turn: { id: turnId, status: "completed", items: [], error: null } });
        return undefined;
      }
      case "turn/interrupt":
        return reply({});
      default:
        return error(-32601, `method not found: ${method}`);
    }
  }

  const server = http.createServer((req, res) => {
    res.writeHead(426, { "Content-Type": "text/plain" });
    res.end("WebSocket upgrade required\n");
  });
  server.on("upgrade", (req, socket) => acceptUpgrade(req, socket, onRequest));
  server.on("error", (err) => fail(`listen on ${listen}: ${err.message}`, 3));
  server.listen(port, "127.0.0.1", () => {
    process.stderr.write(`fake codex listening on ${listen}\n`);
    record("listening", { port });
  });
  // The companion ends the server by ending its process group; a closed standard input also ends it.
  process.stdin.on("end", () => process.exit(0));
  process.stdin.resume();
}

module.exports = { main };
