"use strict";
// An OpenCode-like server for tests, started as "opencode serve [--hostname 127.0.0.1] --port P":
// HTTP on 127.0.0.1:P. When OPENCODE_SERVER_PASSWORD is set every request must carry
// "Authorization: Basic" with OPENCODE_SERVER_USERNAME (default "opencode") and that password,
// else 401; a request whose target holds the password is refused with 400 and recorded.
//
//   GET  /health                      {"healthy": true}
//   POST /session                     a new session {"id": ...}
//   GET  /session/{id}                the session, or 404 for one this server does not have
//   POST /session/{id}/prompt_async   204; the reply follows on the event stream
//   GET  /event                       server-sent events: "server.connected", then per prompt
//                                     message.updated, message.part.updated (text, step-finish
//                                     with reason "stop") and session.idle
//   GET  /session/status {}, /provider, /session/{id}/children [], /session/{id}/message [],
//   POST /session/{id}/abort true

const crypto = require("node:crypto");
const http = require("node:http");

const { fail, flagValue, recorder, startFields } = require("./record");

function promptText(parts) {
  if (!Array.isArray(parts)) return "";
  return parts
    .filter((part) => part && part.type === "text" && typeof part.text === "string")
    .map((part) => part.text)
    .join("\n");
}

function sameSecret(a, b) {
  const left = Buffer.from(a);
  const right = Buffer.from(b);
  return left.length === right.length && crypto.timingSafeEqual(left, right);
}

function main({ record: recordFile } = {}) {
  const record = recorder(recordFile);
  const args = process.argv.slice(2);
  record("start", startFields());
  if (args[0] !== "serve") fail("usage: opencode serve --port PORT");
  const hostname = flagValue(args, "--hostname") || "127.0.0.1";
  if (hostname !== "127.0.0.1") fail(`--hostname must be 127.0.0.1, got ${hostname}`);
  const port = Number(flagValue(args, "--port"));
  if (!Number.isInteger(port) || port <= 0 || port > 65535) fail(`--port must be a port number`);

  const password = process.env.OPENCODE_SERVER_PASSWORD || "";
  const username = process.env.OPENCODE_SERVER_USERNAME || "opencode";
  const expectedAuth = password ? `Basic ${Buffer.from(`${username}:${password}`).toString("base64")}` : "";

  const sessions = new Map();
  const streams = new Set();
  let prompts = 0;

  const broadcast = (type, properties) => {
    const block = `data: ${JSON.stringify({ type, properties })}\n\n`;
    for (const res of streams) res.write(block);
  };
  const json = (res, status, body) => {
    res.writeHead(status, { "Content-Type": "application/json" });
    res.end(JSON.stringify(body));
  };

  function answerPrompt(sessionId, parts) {
    prompts += 1;
    const messageID = `msg_${prompts}`;
    const text = `Fake reply ${prompts}: ${promptText(parts)}`;
    const info = { id: messageID, sessionID: sessionId, role: "assistant", providerID: "fake", modelID: "fake-model" };
    broadcast("message.updated", { info });
    broadcast("message.part.updated", { part: { id: `prt_${prompts}_text`, sessionID: sessionId, messageID, type: "text", text } });
    broadcast("message.part.updated", {
      part: { id: `prt_${prompts}_step`, sessionID: sessionId, messageID, type: "step-finish", reason: "stop" },
    });
    broadcast("session.idle", { sessionID: sessionId });
  }

  function route(req, res, body) {
    const url = new URL(req.url, "http://127.0.0.1");
    const parts = url.pathname.split("/").filter(Boolean).map(decodeURIComponent);
    const method = req.method;
    if (method === "GET" && url.pathname === "/health") return json(res, 200, { healthy: true, version: "0.0.0-fake" });
    if (method === "GET" && url.pathname === "/event") {
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache", Connection: "keep-alive" });
      res.write(`data: ${JSON.stringify({ type: "server.connected", properties: {} })}\n\n`);
      streams.add(res);
      // (A request's own "close" comes once its body is read; the response's when the client goes.)
      res.on("close", () => streams.delete(res));
      return undefined;
    }
    if (method === "GET" && url.pathname === "/provider") return json(res, 200, { all: [], default: {}, connected: [] });
    if (method === "GET" && url.pathname === "/session/status") return json(res, 200, {});
    if (method === "POST" && url.pathname === "/session") {
      const id = `ses_${crypto.randomUUID().replace(/-/g, "")}`;
      const session = { id, title: "fake session", time: { created: Date.now() } };
      sessions.set(id, session);
      record("session", { id, created: true });
      return json(res, 200, session);
    }
    if (parts[0] === "session" && parts.length >= 2) {
      const session = sessions.get(parts[1]);
      if (!session) return json(res, 404, { name: "NotFoundError", data: { message: `Session not found: ${parts[1]}` } });
      if (method === "GET" && parts.length === 2) return json(res, 200, session);
      if (method === "GET" && parts[2] === "children") return json(res, 200, []);
      if (method === "GET" && parts[2] === "message") return json(res, 200, []);
      if (method === "POST" && parts[2] === "abort") return json(res, 200, true);
      if (method === "POST" && parts[2] === "prompt_async") {
        let prompt;
        try {
          prompt = JSON.parse(body);
        } catch {
          return json(res, 400, { error: "body is not JSON" });
        }
        record("prompt", { session_id: session.id, body: prompt });
        res.writeHead(204);
        res.end();
        return answerPrompt(session.id, prompt.parts);
      }
    }
    return json(res, 404, { error: `no route ${method} ${url.pathname}` });
  }

  const server = http.createServer((req, res) => {
    if (password && req.url.includes(password)) {
      record("violation", { reason: "password in the request target" });
      return json(res, 400, { error: "credentials in the URL" });
    }
    if (expectedAuth && !sameSecret(String(req.headers.authorization || ""), expectedAuth)) {
      res.writeHead(401, { "WWW-Authenticate": 'Basic realm="opencode"' });
      return res.end();
    }
    const chunks = [];
    req.on("data", (chunk) => chunks.push(chunk));
    req.on("end", () => route(req, res, Buffer.concat(chunks).toString("utf8")));
    return undefined;
  });
  server.on("error", (err) => fail(`listen on 127.0.0.1:${port}: ${err.message}`, 3));
  server.listen(port, "127.0.0.1", () => {
    process.stderr.write(`fake opencode listening on 127.0.0.1:${port}\n`);
    record("listening", { port });
  });
  process.stdin.on("end", () => process.exit(0));
  process.stdin.resume();
}

module.exports = { main };
