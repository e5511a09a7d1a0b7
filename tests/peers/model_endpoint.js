"use strict";
// A loopback model endpoint for the real agent programs: it answers the three wire formats they
// speak with scripted turns, streamed as server-sent events.
//   POST /v1/messages          Messages API (Claude Code)
//   POST /v1/responses         Responses API (Codex)
//   POST /v1/chat/completions  chat completions (OpenCode)
// The turn is chosen from the newest user text of the request:
//   "conformance:tool PATH"  first a call of the agent's file-reading tool on PATH, then (once
//                            the tool's result comes back) a text quoting that result;
//   "conformance:long"       a long answer streamed slowly (a cancel lands in the middle of it);
//   "conformance:korvel"     a call of korvel-core's ask_user (after the agent's tool search when
//                            it defers the tool), then (once its answer is back) one of its
//                            update_task with that answer, then a text;
//   "conformance:desktop TITLE"  korvel-core's desktop_interact: get_windows, then focus_window
//                            on the listed window titled TITLE, then a text with its answer;
//   "conformance:desktop-read TITLE"  desktop_interact: get_windows, get_ui_tree of the window
//                            titled TITLE, screenshot_cursor_screen, then a text;
//   "conformance:desktop-type TITLE | SENTENCE"  desktop_interact: get_windows, get_ui_tree of the
//                            window titled TITLE, paste_text_at_point of SENTENCE into its text
//                            area (x and y, which the action requires, unused there), press_key
//                            ctrl+s into that window (the editor saves its file), then a text;
//   "conformance:desktop-click TITLE | LABEL"  desktop_interact: get_windows, get_ui_tree of the
//                            window whose title starts with TITLE, click_point aimed at its
//                            element titled LABEL (its semantic target, and its centre as x and
//                            y), then a text;
//   a dictated transcript between "<transcript-NONCE>" and "</transcript-NONCE>" lines (a
//                            polish): the transcript without its filler words ("um", "uh"),
//                            its first letter capitalised, ending with a full stop;
//   anything else            one short text.
// Requests without tools (titles, summaries) get a short text at once.
//
// node model_endpoint.js LOG_FILE   prints "listening PORT" on standard output, then serves until
// its standard input ends; every request is appended to LOG_FILE as one JSON line
// {"path", "headers", "body", "turn"} (authorization headers left out).

const fs = require("node:fs");
const http = require("node:http");

const logFile = process.argv[2];
const SHORT_TEXT = "Hello from the loopback model.";
const LONG_PIECES = 400;
const LONG_STEP_MS = 50;
let nextId = 1;

function id(prefix) {
  return `${prefix}_${nextId++}`;
}

function log(entry) {
  if (!logFile) return;
  fs.appendFileSync(logFile, `${JSON.stringify(entry)}\n`);
}

// ---- reading requests ----

function textOf(content) {
  if (typeof content === "string") return content;
  if (!Array.isArray(content)) return "";
  return content
    .map((part) => (typeof part === "string" ? part : typeof part?.text === "string" ? part.text : ""))
    .join("\n");
}

// The newest user text, whether a tool result came after it, and the tool names offered.
function readMessages(format, body) {
  let userText = "";
  let toolResult = null;
  let toolResults = 0;  // since the newest user text
  let calls = [];  // names of the tools called since the newest user text
  const tools = [];
  if (format === "messages") {
    // A tool offered with defer_loading must be loaded through the tool search before a call.
    for (const t of body.tools || []) if (t?.name && t.defer_loading !== true) tools.push(t.name);
    for (const m of body.messages || []) {
      if (m.role === "assistant" && Array.isArray(m.content)) {
        for (const p of m.content) if (p?.type === "tool_use" && p.name) calls.push(p.name);
      }
      if (m.role !== "user") continue;
      const parts = Array.isArray(m.content) ? m.content : [{ type: "text", text: m.content }];
      const results = parts.filter((p) => p?.type === "tool_result");
      if (results.length > 0) {
        toolResult = results.map((r) => textOf(r.content)).join("\n");
        toolResults += 1;
        continue;
      }
      const text = parts.filter((p) => p?.type === "text").map((p) => p.text).join("\n");
      userText = text;
      toolResult = null;
      toolResults = 0;
      calls = [];
    }
  } else if (format === "responses") {
    // A namespace tool groups its tools (Codex offers an MCP server's tools so): they are named
    // "namespace/tool" here, and called with the namespace beside the name.
    for (const t of body.tools || []) {
      if (t?.type === "namespace" && Array.isArray(t.tools)) {
        for (const sub of t.tools) if (sub?.name) tools.push(`${t.name}/${sub.name}`);
      } else if (t?.name) {
        tools.push(t.name);
      }
    }
    for (const item of body.input || []) {
      if (item.type === "function_call_output" || item.type === "custom_tool_call_output") {
        toolResult = typeof item.output === "string" ? item.output : JSON.stringify(item.output);
        toolResults += 1;
      } else if (item.type === "function_call" && item.name) {
        calls.push(item.namespace ? `${item.namespace}/${item.name}` : item.name);
      } else if ((item.type === "message" || !item.type) && item.role === "user") {
        userText = textOf(item.content);
        toolResult = null;
        toolResults = 0;
        calls = [];
      }
    }
  } else {
    for (const t of body.tools || []) if (t?.function?.name) tools.push(t.function.name);
    for (const m of body.messages || []) {
      if (m.role === "tool") {
        toolResult = textOf(m.content);
        toolResults += 1;
      } else if (m.role === "assistant" && Array.isArray(m.tool_calls)) {
        for (const c of m.tool_calls) if (c?.function?.name) calls.push(c.function.name);
      } else if (m.role === "user") {
        userText = textOf(m.content);
        toolResult = null;
        toolResults = 0;
        calls = [];
      }
    }
  }
  return { userText, toolResult, toolResults, calls, tools };
}

// The name under which the agent offers korvel-core's tool `tool`: among the tools (prefixed with
// the server's name as MCP tools are, or plain), else among the tools it defers (named somewhere
// in the request, loaded through its tool search).
function korvelTool(tools, tool, body) {
  // The agent's own MCP form first (always offered while the server runs), then a plain name (the
  // program may offer the tool in its own right too).
  const listed = tools.find((n) => n.endsWith(tool) && n.includes("korvel")) || tools.find((n) => n === tool);
  if (listed) return { name: listed, deferred: false };
  // (In the request's JSON text a name may follow an escape such as "\\n": it starts at "mcp__".)
  const named = new RegExp(`mcp__korvel[A-Za-z0-9_-]*${tool}|korvel[A-Za-z0-9_-]*${tool}`).exec(JSON.stringify(body));
  return named ? { name: named[0], deferred: true } : null;
}

// The korvel-core turn: ask_user, then update_task with its answer, then a text. Tools the agent
// defers are loaded first through its tool search.
function korvelTurn(body, tools, toolResult, calls) {
  const ask = korvelTool(tools, "ask_user", body);
  const update = korvelTool(tools, "update_task", body);
  if (!ask || !update) return { kind: "text", text: `No korvel-core tools among: ${tools.join(", ")}` };
  if (!calls.includes(ask.name)) {
    if (ask.deferred && tools.includes("ToolSearch") && !calls.includes("ToolSearch")) {
      return { kind: "tool", call: { name: "ToolSearch", input: { query: `select:${ask.name},${update.name}` } } };
    }
    const input = {
      question: "Which colour should the report use?",
      options: [
        { id: "blue", label: "Blue" },
        { id: "green", label: "Green" },
      ],
      timeout_seconds: 120,
    };
    return { kind: "tool", call: { name: ask.name, input } };
  }
  if (!calls.includes(update.name)) {
    const summary = `The user answered: ${String(toolResult).trim().slice(0, 300)}`;
    return { kind: "tool", call: { name: update.name, input: { status: "completed", summary } } };
  }
  return { kind: "text", text: `Task updated: ${String(toolResult).trim().slice(0, 200)}` };
}

// The desktop turn: desktop_interact lists the windows, then focuses the one titled `title`
// (found in the listing's answer: window records have their keys in order, so the title comes
// right before the window id), then a text. A deferred tool is loaded through the tool search.
function desktopTurn(body, tools, toolResult, calls, title) {
  const { desktop, made, turn } = desktopStart(body, tools, calls);
  if (turn) return turn;
  const text = String(toolResult);
  if (made === 1) {
    const id = windowIdIn(text, title);
    if (!id) return { kind: "text", text: `Desktop failed: no window titled ${title} in ${text.slice(0, 600)}` };
    return { kind: "tool", call: { name: desktop.name, input: { action: "focus_window", params: { window_id: id } } } };
  }
  return { kind: "text", text: `Desktop done: ${text.trim().slice(0, 300)}` };
}

// The start of a desktop turn: korvel-core's desktop_interact (loaded through the tool search
// when the agent defers it), the calls of it made so far, and the first call (get_windows) as
// `turn` while none was made.
function desktopStart(body, tools, calls) {
  const desktop = korvelTool(tools, "desktop_interact", body);
  if (!desktop) return { turn: { kind: "text", text: `No korvel-core desktop_interact among: ${tools.join(", ")}` } };
  const made = calls.filter((n) => n === desktop.name).length;
  if (made > 0) return { desktop, made };
  if (desktop.deferred && tools.includes("ToolSearch") && !calls.includes("ToolSearch")) {
    return { turn: { kind: "tool", call: { name: "ToolSearch", input: { query: `select:${desktop.name}` } } } };
  }
  return { turn: { kind: "tool", call: { name: desktop.name, input: { action: "get_windows", params: {} } } } };
}

// The window id of the listed window titled `title` in a get_windows answer (a JSON text, possibly
// quoted again by the agent or inside a request's own JSON text), or null.
function windowIdIn(text, title, prefix = false) {
  const escaped = title.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + (prefix ? '[^"\\\\]*' : "");
  const found = new RegExp(`title\\\\*"\\s*:\\s*\\\\*"${escaped}\\\\*"\\s*,\\s*\\\\*"window_id\\\\*"\\s*:\\s*\\\\*"([^"\\\\]+)`).exec(text);
  return found ? found[1] : null;
}

// The desktop reading turn: the windows, the semantic tree of the one titled `title`, a screenshot
// of the display under the pointer, then a text naming what came back.
function desktopReadTurn(body, tools, toolResult, calls, title) {
  const { desktop, made, turn } = desktopStart(body, tools, calls);
  if (turn) return turn;
  const text = String(toolResult);
  if (made === 1) {
    const id = windowIdIn(text, title);
    if (!id) return { kind: "text", text: `Desktop failed: no window titled ${title} in ${text.slice(0, 600)}` };
    return { kind: "tool", call: { name: desktop.name, input: { action: "get_ui_tree", params: { window_id: id } } } };
  }
  if (made === 2) {
    return { kind: "tool", call: { name: desktop.name, input: { action: "screenshot_cursor_screen", params: {} } } };
  }
  return { kind: "text", text: `Desktop read: ${text.trim().slice(0, 300)}` };
}

// The typing turn: the windows, the semantic tree of the window titled `title`, the sentence
// pasted into its text area (the first element whose role takes text), the window's save key,
// then a text. The window id of the listing is found again in the request.
function desktopTypeTurn(body, tools, toolResult, calls, title, sentence) {
  const { desktop, made, turn } = desktopStart(body, tools, calls);
  if (turn) return turn;
  const text = String(toolResult);
  const id = windowIdIn(made === 1 ? text : JSON.stringify(body), title);
  if (!id) return { kind: "text", text: `Desktop failed: no window titled ${title} in ${text.slice(0, 600)}` };
  if (made === 1) {
    return { kind: "tool", call: { name: desktop.name, input: { action: "get_ui_tree", params: { window_id: id } } } };
  }
  if (made === 2) {
    const area = textAreaIn(text);
    if (!area) return { kind: "text", text: `Desktop failed: no text area in ${text.slice(0, 600)}` };
    const target = { snapshot_id: area.snapshot, element_id: area.element, window_id: id };
    const params = { semantic_target: target, text: sentence, x: 0, y: 0 };
    return { kind: "tool", call: { name: desktop.name, input: { action: "paste_text_at_point", params } } };
  }
  if (made === 3) {
    const params = { window_id: id, keys: "ctrl+s", x: 0, y: 0 };
    return { kind: "tool", call: { name: desktop.name, input: { action: "press_key", params } } };
  }
  return { kind: "text", text: `Desktop typed: ${text.trim().slice(0, 300)}` };
}

// The clicking turn: the windows, the semantic tree of the window whose title starts with
// `title`, a click aimed at its element titled `label`, then a text.
function desktopClickTurn(body, tools, toolResult, calls, title, label) {
  const { desktop, made, turn } = desktopStart(body, tools, calls);
  if (turn) return turn;
  const text = String(toolResult);
  const id = windowIdIn(made === 1 ? text : JSON.stringify(body), title, true);
  if (!id) return { kind: "text", text: `Desktop failed: no window titled ${title} in ${text.slice(0, 600)}` };
  if (made === 1) {
    return { kind: "tool", call: { name: desktop.name, input: { action: "get_ui_tree", params: { window_id: id } } } };
  }
  if (made === 2) {
    const element = titledElementIn(text, label);
    if (!element) return { kind: "text", text: `Desktop failed: no element titled ${label} in ${text.slice(0, 600)}` };
    const target = { snapshot_id: element.snapshot, element_id: element.element, window_id: id };
    const params = { semantic_target: target, window_id: id, x: element.x, y: element.y };
    return { kind: "tool", call: { name: desktop.name, input: { action: "click_point", params } } };
  }
  return { kind: "text", text: `Desktop clicked: ${text.trim().slice(0, 300)}` };
}

// The snapshot id of a get_ui_tree answer, and the id and the centre of its element titled
// `label` (an element record's keys are sorted: its bounds come first, then its id, then its
// title, with no other bounds between), or null.
function titledElementIn(text, label) {
  const q = '\\\\*"';
  const escaped = label.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const snapshot = new RegExp(`snapshot_id${q}\\s*:\\s*${q}([^"\\\\]+)`).exec(text);
  const n = (key) => `${q}${key}${q}\\s*:\\s*(-?[0-9.]+)`;
  const element = new RegExp(
    `${q}bounds${q}\\s*:\\s*\\{${n("height")}\\s*,\\s*${n("width")}\\s*,\\s*${n("x")}\\s*,\\s*${n("y")}\\s*\\}` +
      `(?:(?!${q}bounds${q}).)*?${q}id${q}\\s*:\\s*${q}([^"\\\\]+)${q}(?:(?!${q}bounds${q}).)*?${q}title${q}\\s*:\\s*${q}${escaped}${q}`,
  ).exec(text);
  if (!snapshot || !element) return null;
  const [height, width, x, y] = element.slice(1, 5).map(Number);
  return { snapshot: snapshot[1], element: element[5], x: Math.round(x + width / 2), y: Math.round(y + height / 2) };
}

// The snapshot id of a get_ui_tree answer and the id of its first element whose role takes text
// (an element record's keys are sorted: its id comes before its role, with no other id between),
// or null.
function textAreaIn(text) {
  const q = '\\\\*"';
  const snapshot = new RegExp(`snapshot_id${q}\\s*:\\s*${q}([^"\\\\]+)`).exec(text);
  const element = new RegExp(
    `${q}id${q}\\s*:\\s*${q}([^"\\\\]+)${q}(?:(?!${q}id${q}).)*?${q}role${q}\\s*:\\s*${q}(?:Edit|Document)${q}`,
  ).exec(text);
  return snapshot && element ? { snapshot: snapshot[1], element: element[1] } : null;
}

// The file-reading call for the tools this agent offers.
function toolCall(tools, file) {
  const has = (name) => tools.includes(name);
  if (has("Read")) return { name: "Read", input: { file_path: file } };
  if (has("read")) return { name: "read", input: { filePath: file } };
  if (has("shell_command")) return { name: "shell_command", input: { command: `cat ${file}` } };
  if (has("exec_command")) return { name: "exec_command", input: { cmd: `cat ${file}` } };
  if (has("shell")) return { name: "shell", input: { command: ["cat", file] } };
  return null;
}

// The polish of a dictated transcript.
function polished(transcript) {
  let text = transcript.replace(/\b(um|uh),?\s+/gi, "").trim();
  if (text.length > 0) text = text[0].toUpperCase() + text.slice(1);
  if (!/[.!?]$/.test(text)) text += ".";
  return text;
}

// The scripted turn: {kind: "text", text} | {kind: "long"} | {kind: "tool", call}.
function chooseTurn(format, body) {
  const { userText, toolResult, calls, tools } = readMessages(format, body);
  const polish = /<transcript-([0-9a-f]{8})>\n([\s\S]*?)\n<\/transcript-\1>/.exec(userText);
  if (polish) return { kind: "text", text: polished(polish[2]) };
  if (tools.length === 0) return { kind: "text", text: "Conformance run" };
  if (userText.includes("conformance:korvel")) return korvelTurn(body, tools, toolResult, calls);
  const clickAsk = /conformance:desktop-click ([^|"<>\n]+?) \| ([^"<>\n]+?)(?:$|["<\n])/.exec(userText);
  if (clickAsk) return desktopClickTurn(body, tools, toolResult, calls, clickAsk[1].trim(), clickAsk[2].trim());
  const typeAsk = /conformance:desktop-type ([^|"<>\n]+?) \| ([^"<>\n]+?)(?:$|["<\n])/.exec(userText);
  if (typeAsk) return desktopTypeTurn(body, tools, toolResult, calls, typeAsk[1].trim(), typeAsk[2].trim());
  const readAsk = /conformance:desktop-read ([^"<>\n]+?)(?:$|["<\n])/.exec(userText);
  if (readAsk) return desktopReadTurn(body, tools, toolResult, calls, readAsk[1].trim());
  const desktopAsk = /conformance:desktop ([^"<>\n]+?)(?:$|["<\n])/.exec(userText);
  if (desktopAsk) return desktopTurn(body, tools, toolResult, calls, desktopAsk[1].trim());
  if (toolResult !== null) return { kind: "text", text: `The tool said: ${toolResult.trim().slice(0, 200)}` };
  const toolAsk = /conformance:tool ([^\s"'<>]+)/.exec(userText);
  if (toolAsk) {
    const call = toolCall(tools, toolAsk[1]);
    if (call) return { kind: "tool", call };
    return { kind: "text", text: `No file-reading tool among: ${tools.join(", ")}` };
  }
  if (userText.includes("conformance:long")) return { kind: "long" };
  return { kind: "text", text: SHORT_TEXT };
}

function longPiece(i) {
  return `Line ${i + 1} of a long streamed answer.\n`;
}

// ---- streaming ----

// Writes events one by one; `pace` in milliseconds between them after the first. Stops when the
// client goes away.
function stream(res, events, pace) {
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache", connection: "keep-alive" });
  let i = 0;
  let closed = false;
  res.on("close", () => {
    closed = true;
  });
  const step = () => {
    if (closed) return;
    while (i < events.length) {
      const e = events[i++];
      res.write(e.event ? `event: ${e.event}\ndata: ${e.data}\n\n` : `data: ${e.data}\n\n`);
      if (pace > 0 && e.slow) {
        setTimeout(step, pace);
        return;
      }
    }
    res.end();
  };
  step();
}

function usageMessages() {
  return { input_tokens: 12, output_tokens: 8, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 };
}

function messagesEvents(body, turn) {
  const ev = (type, data) => ({ event: type, data: JSON.stringify({ type, ...data }) });
  const out = [
    ev("message_start", {
      message: {
        id: id("msg"),
        type: "message",
        role: "assistant",
        model: body.model,
        content: [],
        stop_reason: null,
        stop_sequence: null,
        usage: { ...usageMessages(), output_tokens: 1 },
      },
    }),
  ];
  let stop = "end_turn";
  if (turn.kind === "tool") {
    out.push(
      ev("content_block_start", {
        index: 0,
        content_block: { type: "tool_use", id: id("toolu"), name: turn.call.name, input: {} },
      }),
      ev("content_block_delta", {
        index: 0,
        delta: { type: "input_json_delta", partial_json: JSON.stringify(turn.call.input) },
      }),
      ev("content_block_stop", { index: 0 }),
    );
    stop = "tool_use";
  } else {
    out.push(ev("content_block_start", { index: 0, content_block: { type: "text", text: "" } }));
    const pieces = turn.kind === "long" ? Array.from({ length: LONG_PIECES }, (_, i) => longPiece(i)) : [turn.text];
    for (const p of pieces) out.push({ ...ev("content_block_delta", { index: 0, delta: { type: "text_delta", text: p } }), slow: turn.kind === "long" });
    out.push(ev("content_block_stop", { index: 0 }));
  }
  out.push(
    ev("message_delta", { delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: 8 } }),
    ev("message_stop", {}),
  );
  return out;
}

function messagesJson(body, turn) {
  const text = turn.kind === "text" ? turn.text : SHORT_TEXT;
  return {
    id: id("msg"),
    type: "message",
    role: "assistant",
    model: body.model,
    content: [{ type: "text", text }],
    stop_reason: "end_turn",
    stop_sequence: null,
    usage: usageMessages(),
  };
}

function responsesEvents(body, turn) {
  let seq = 0;
  const ev = (type, data) => ({ event: type, data: JSON.stringify({ type, sequence_number: seq++, ...data }) });
  const responseId = id("resp");
  const base = { id: responseId, object: "response", created_at: Math.floor(Date.now() / 1000), model: body.model };
  const out = [ev("response.created", { response: { ...base, status: "in_progress", output: [] } })];
  let item;
  if (turn.kind === "tool") {
    const slash = turn.call.name.indexOf("/");
    item = {
      type: "function_call",
      id: id("fc"),
      call_id: id("call"),
      name: slash < 0 ? turn.call.name : turn.call.name.slice(slash + 1),
      arguments: JSON.stringify(turn.call.input),
      status: "completed",
    };
    if (slash >= 0) item.namespace = turn.call.name.slice(0, slash);
    out.push(ev("response.output_item.added", { output_index: 0, item: { ...item, arguments: "", status: "in_progress" } }));
    out.push(ev("response.function_call_arguments.delta", { output_index: 0, item_id: item.id, delta: item.arguments }));
    out.push(ev("response.function_call_arguments.done", { output_index: 0, item_id: item.id, arguments: item.arguments }));
  } else {
    const itemId = id("msg");
    const pieces = turn.kind === "long" ? Array.from({ length: LONG_PIECES }, (_, i) => longPiece(i)) : [turn.text];
    const text = pieces.join("");
    item = {
      type: "message",
      id: itemId,
      role: "assistant",
      status: "completed",
      content: [{ type: "output_text", text, annotations: [] }],
    };
    out.push(
      ev("response.output_item.added", { output_index: 0, item: { ...item, status: "in_progress", content: [] } }),
    );
    out.push(
      ev("response.content_part.added", {
        output_index: 0,
        item_id: itemId,
        content_index: 0,
        part: { type: "output_text", text: "", annotations: [] },
      }),
    );
    for (const p of pieces) {
      out.push({
        ...ev("response.output_text.delta", { output_index: 0, item_id: itemId, content_index: 0, delta: p }),
        slow: turn.kind === "long",
      });
    }
    out.push(ev("response.output_text.done", { output_index: 0, item_id: itemId, content_index: 0, text }));
    out.push(
      ev("response.content_part.done", {
        output_index: 0,
        item_id: itemId,
        content_index: 0,
        part: { type: "output_text", text, annotations: [] },
      }),
    );
  }
  out.push(ev("response.output_item.done", { output_index: 0, item }));
  out.push(
    ev("response.completed", {
      response: {
        ...base,
        status: "completed",
        output: [item],
        usage: {
          input_tokens: 12,
          input_tokens_details: { cached_tokens: 0 },
          output_tokens: 8,
          output_tokens_details: { reasoning_tokens: 0 },
          total_tokens: 20,
        },
      },
    }),
  );
  return out;
}

function chatEvents(body, turn) {
  const chunkId = id("chatcmpl");
  const created = Math.floor(Date.now() / 1000);
  const chunk = (delta, finish, extra = {}) => ({
    data: JSON.stringify({
      id: chunkId,
      object: "chat.completion.chunk",
      created,
      model: body.model,
      choices: [{ index: 0, delta, finish_reason: finish }],
      ...extra,
    }),
  });
  const out = [chunk({ role: "assistant", content: "" }, null)];
  let finish = "stop";
  if (turn.kind === "tool") {
    out.push(
      chunk(
        {
          tool_calls: [
            {
              index: 0,
              id: id("call"),
              type: "function",
              function: { name: turn.call.name, arguments: JSON.stringify(turn.call.input) },
            },
          ],
        },
        null,
      ),
    );
    finish = "tool_calls";
  } else {
    const pieces = turn.kind === "long" ? Array.from({ length: LONG_PIECES }, (_, i) => longPiece(i)) : [turn.text];
    for (const p of pieces) out.push({ ...chunk({ content: p }, null), slow: turn.kind === "long" });
  }
  out.push(chunk({}, finish, { usage: { prompt_tokens: 12, completion_tokens: 8, total_tokens: 20 } }));
  out.push({ data: "[DONE]" });
  return out;
}

function chatJson(body, turn) {
  const text = turn.kind === "text" ? turn.text : SHORT_TEXT;
  return {
    id: id("chatcmpl"),
    object: "chat.completion",
    created: Math.floor(Date.now() / 1000),
    model: body.model,
    choices: [{ index: 0, message: { role: "assistant", content: text }, finish_reason: "stop" }],
    usage: { prompt_tokens: 12, completion_tokens: 8, total_tokens: 20 },
  };
}

// ---- the server ----

const FORMATS = {
  "/v1/messages": { name: "messages", events: messagesEvents, json: messagesJson },
  "/v1/responses": { name: "responses", events: responsesEvents, json: null },
  "/v1/chat/completions": { name: "chat", events: chatEvents, json: chatJson },
};

function loggedHeaders(headers) {
  const out = {};
  for (const [k, v] of Object.entries(headers)) {
    if (k === "authorization" || k === "x-api-key") out[k] = "(set)";
    else out[k] = v;
  }
  return out;
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const raw = Buffer.concat(chunks).toString("utf8");
    let body = null;
    try {
      body = raw ? JSON.parse(raw) : null;
    } catch {
      body = raw;
    }
    const url = new URL(req.url, "http://127.0.0.1");
    const path = url.pathname.replace(/\/+$/, "");
    const entry = { method: req.method, path: req.url, headers: loggedHeaders(req.headers), body };

    if (req.method === "POST" && path === "/v1/messages/count_tokens") {
      log(entry);
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ input_tokens: 12 }));
      return;
    }
    if (req.method === "GET" && path === "/v1/models") {
      log(entry);
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ object: "list", data: [{ id: "conformance-model", object: "model", owned_by: "korvel" }] }));
      return;
    }
    const format = FORMATS[path];
    if (req.method !== "POST" || !format || body === null || typeof body !== "object") {
      log({ ...entry, status: 404 });
      res.writeHead(404, { "content-type": "application/json" });
      res.end(JSON.stringify({ error: { type: "not_found", message: `no route for ${req.method} ${req.url}` } }));
      return;
    }
    const turn = chooseTurn(format.name, body);
    log({ ...entry, turn: turn.kind });
    const streaming = format.name === "responses" || body.stream === true;
    if (!streaming) {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify(format.json(body, turn)));
      return;
    }
    stream(res, format.events(body, turn), LONG_STEP_MS);
  });
});

server.listen(0, "127.0.0.1", () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
