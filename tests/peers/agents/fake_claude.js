"use strict";
// A Claude-Code-like agent for tests: line-delimited JSON on standard input and output, started
// as "claude -p --input-format stream-json --output-format stream-json ...".
//
// Control requests ("initialize", "mcp_status", others) get a success response with the same
// request_id; "mcp_status" reports every server of the --mcp-config file as connected. Each user
// turn {"type":"user","message":{"content":...}} is answered with a system init line, one
// assistant message and a success result, all carrying the session id (the --resume value, or a
// fresh one). The run ends at the end of standard input.
//
// A prompt may steer the turn:
//   "[hold]"  the turn writes its init and one assistant message and then waits (for a stop);
//   "[ask]"   the turn asks permission for a Bash command (a "can_use_tool" control request) and,
//             once answered, replies "Allowed: <command>" or "Denied: <message>".

const crypto = require("node:crypto");
const fs = require("node:fs");
const readline = require("node:readline");

const { fail, flagValue, recorder, startFields } = require("./record");

function promptText(content) {
  if (typeof content === "string") return content;
  if (Array.isArray(content)) {
    return content
      .filter((block) => block && block.type === "text" && typeof block.text === "string")
      .map((block) => block.text)
      .join("\n");
  }
  return "";
}

function configuredServers(args) {
  const file = flagValue(args, "--mcp-config");
  if (!file) return [];
  try {
    const config = JSON.parse(fs.readFileSync(file, "utf8"));
    return Object.keys(config.mcpServers || {});
  } catch (err) {
    fail(`cannot read MCP configuration ${file}: ${err.message}`);
  }
  return [];
}

function main({ record: recordFile } = {}) {
  const record = recorder(recordFile);
  const args = process.argv.slice(2);
  record("start", startFields());
  if (flagValue(args, "--input-format") !== "stream-json" || flagValue(args, "--output-format") !== "stream-json") {
    fail("this agent speaks only --input-format stream-json --output-format stream-json");
  }
  const servers = configuredServers(args);
  const sessionId = flagValue(args, "--resume") || crypto.randomUUID();
  const model = flagValue(args, "--model") || "fake-model";
  process.stderr.write("fake claude ready\n");

  const write = (value) => process.stdout.write(`${JSON.stringify(value)}\n`);
  let turns = 0;
  const asked = new Map();
  const finish = (reply) => {
    write({
      type: "assistant",
      session_id: sessionId,
      parent_tool_use_id: null,
      message: { id: `msg_${turns}`, type: "message", role: "assistant", model, content: [{ type: "text", text: reply }] },
    });
    write({
      type: "result",
      subtype: "success",
      is_error: false,
      result: reply,
      session_id: sessionId,
      num_turns: turns,
      duration_ms: 1,
      total_cost_usd: 0,
      usage: { input_tokens: 1, output_tokens: 1 },
    });
  };
  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  lines.on("line", (line) => {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      process.stderr.write(`unreadable input line: ${line.slice(0, 80)}\n`);
      return;
    }
    if (message.type === "control_request") {
      const subtype = message.request && message.request.subtype;
      record("control", { subtype, request_id: message.request_id });
      let payload = {};
      if (subtype === "initialize") payload = { commands: [], models: [{ value: model }] };
      if (subtype === "mcp_status") payload = { mcpServers: servers.map((name) => ({ name, status: "connected" })) };
      write({ type: "control_response", response: { subtype: "success", request_id: message.request_id, response: payload } });
      return;
    }
    if (message.type === "control_response") {
      const response = message.response || {};
      record("permission", { request_id: response.request_id, response: response.response });
      if (!asked.has(response.request_id)) return;
      asked.delete(response.request_id);
      const answer = response.response || {};
      finish(answer.behavior === "allow" ? `Allowed: ${(answer.updatedInput || {}).command}` : `Denied: ${answer.message}`);
      return;
    }
    if (message.type === "user") {
      turns += 1;
      const text = promptText(message.message && message.message.content);
      record("prompt", { session_id: sessionId, content: message.message ? message.message.content : null });
      const reply = `Fake reply ${turns}: ${text}`;
      write({
        type: "system",
        subtype: "init",
        session_id: sessionId,
        model,
        tools: ["Task", "SendMessage", "Skill", "Bash"],
        mcp_servers: servers.map((name) => ({ name, status: "connected" })),
      });
      if (text.includes("[hold]")) {
        write({
          type: "assistant",
          session_id: sessionId,
          parent_tool_use_id: null,
          message: { id: `msg_${turns}`, type: "message", role: "assistant", model, content: [{ type: "text", text: "Working on it" }] },
        });
        return;
      }
      if (text.includes("[ask]")) {
        const requestId = `perm-${turns}`;
        asked.set(requestId, true);
        write({
          type: "control_request",
          request_id: requestId,
          request: { subtype: "can_use_tool", tool_name: "Bash", input: { command: "ls -la" }, description: "List the files" },
        });
        return;
      }
      finish(reply);
      return;
    }
    process.stderr.write(`ignored input of type ${JSON.stringify(message.type)}\n`);
  });
  lines.on("close", () => record("exit", {}));
}

module.exports = { main };
