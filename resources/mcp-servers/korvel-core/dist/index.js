#!/usr/bin/env node
// korvel-core: the MCP server the companion gives every agent run (over standard input and
// output). Each tool posts to the companion's local event receiver and answers with its reply:
//   canvas_frame, get_workspace_context, update_task   POST /events
//   ask_user                                           POST /questions
//   desktop_interact                                   POST /desktop, or POST /events for input
// Foreground input (a paste, a key, a click, a hover, a scroll, a drag) never goes to /desktop:
// it is shown to the user as a one-step presentation that the overlay draws first, and the tool
// answers with the outcome the receiver reports once the step has run.
// Environment: KORVEL_EVENT_URL (http://127.0.0.1:<port>; empty when the program has no
// receiver, and every tool then answers that it is not running), KORVEL_EXECUTION_ID,
// KORVEL_PROJECT_ID, KORVEL_DESKTOP_TOKEN. A tool whose request fails is reported to /mcp-error.
//
// Standard output carries only the MCP protocol: every diagnostic goes to standard error.

import { randomUUID } from "node:crypto";
import http from "node:http";

import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { z } from "zod";

console.log = console.error;
console.info = console.error;
console.debug = console.error;

const SERVER = "korvel-core";
const MAX_REPLY_BYTES = 4 * 1024 * 1024;

const env = process.env;
const executionId = env.KORVEL_EXECUTION_ID || "";
const projectId = env.KORVEL_PROJECT_ID || "";

// Given when the program started this run without a receiver: its address was not the
// program's own (the port was held by someone else), so nothing is sent anywhere.
const RECEIVER_NOT_RUNNING =
  "The Korvel desktop receiver is not running, so this tool cannot reach the desktop app.";

class ReceiverNotRunning extends Error {}

// The receiver's address: only the loopback, only plain HTTP.
function receiverUrl(path) {
  if (!env.KORVEL_EVENT_URL) throw new ReceiverNotRunning(RECEIVER_NOT_RUNNING);
  const base = new URL(env.KORVEL_EVENT_URL);
  if (base.protocol !== "http:" || !["127.0.0.1", "localhost", "[::1]"].includes(base.hostname)) {
    throw new Error(`KORVEL_EVENT_URL is not a loopback HTTP address: ${base.href}`);
  }
  return new URL(path, base);
}

// POSTs a JSON body; resolves {status, body} (body parsed when it is JSON). No time limit of its
// own: a question may wait for the user as long as the receiver keeps the request open.
function post(path, body) {
  return new Promise((resolve, reject) => {
    let url;
    try {
      url = receiverUrl(path);
    } catch (err) {
      reject(err);
      return;
    }
    const text = JSON.stringify(body);
    const req = http.request(
      url,
      {
        method: "POST",
        headers: {
          "content-type": "application/json",
          "content-length": Buffer.byteLength(text),
          "x-korvel-desktop-token": env.KORVEL_DESKTOP_TOKEN || "",
        },
      },
      (res) => {
        const chunks = [];
        let size = 0;
        res.on("data", (chunk) => {
          size += chunk.length;
          if (size > MAX_REPLY_BYTES) {
            req.destroy(new Error("the receiver's reply is too large"));
            return;
          }
          chunks.push(chunk);
        });
        res.on("end", () => {
          const raw = Buffer.concat(chunks).toString("utf8");
          let parsed = raw;
          try {
            parsed = JSON.parse(raw);
          } catch {
            // a plain-text refusal of the receiver stays text
          }
          resolve({ status: res.statusCode || 0, body: parsed });
        });
        res.on("error", reject);
      },
    );
    req.on("error", reject);
    req.end(text);
  });
}

// Which native caller made this tool call, as far as the agent tells its MCP servers.
function callerIds(extra) {
  const meta = extra && typeof extra._meta === "object" && extra._meta !== null ? extra._meta : {};
  const out = {};
  if (typeof meta["claudecode/toolUseId"] === "string") out.tool_use_id = meta["claudecode/toolUseId"];
  if (typeof meta["korvel/codexWorkerThreadId"] === "string") out.codex_thread_id = meta["korvel/codexWorkerThreadId"];
  return out;
}

function event(eventBody, extra) {
  return {
    execution_id: executionId,
    project_id: projectId,
    server: SERVER,
    event: eventBody,
    ...callerIds(extra),
  };
}

async function reportError(tool, err) {
  try {
    await post("/mcp-error", {
      server: SERVER,
      tool,
      error_type: err && err.name ? String(err.name) : "Error",
      message: err && err.message ? String(err.message) : String(err),
      stacktrace: err && err.stack ? String(err.stack) : "",
      execution_id: executionId,
    });
  } catch (reportFailure) {
    console.error(`korvel-core: could not report the failure of ${tool}: ${reportFailure.message}`);
  }
}

// Runs one tool: its receiver reply as the tool's text; a refusal (status 400 and above) as a
// tool error; a request that never got an answer as a tool error, reported to /mcp-error.
async function run(tool, path, body) {
  try {
    const reply = await post(path, body);
    const text = typeof reply.body === "string" ? reply.body : JSON.stringify(reply.body);
    return { content: [{ type: "text", text }], isError: reply.status >= 400 };
  } catch (err) {
    if (err instanceof ReceiverNotRunning) return { content: [{ type: "text", text: err.message }], isError: true };
    await reportError(tool, err);
    return { content: [{ type: "text", text: `Korvel could not be reached: ${err.message}` }], isError: true };
  }
}

const server = new McpServer({ name: SERVER, version: "1.0.0" });

server.registerTool(
  "canvas_frame",
  {
    description: "Show a frame (a titled piece of content) on the user's Korvel canvas.",
    inputSchema: {
      title: z.string().max(200).describe("The frame's title"),
      content: z.string().max(200_000).describe("The frame's content (Markdown)"),
      kind: z.string().max(64).optional().describe("What the content is, for example markdown or code"),
    },
  },
  async ({ title, content, kind }, extra) =>
    run("canvas_frame", "/events", event({ action: "frame.create", frame: { title, content, kind: kind ?? "markdown" } }, extra)),
);

server.registerTool(
  "get_workspace_context",
  {
    description: "Ask Korvel for the context of the current workspace (project and open frames).",
    inputSchema: {},
  },
  async (_args, extra) => run("get_workspace_context", "/events", event({ action: "workspace.context" }, extra)),
);

server.registerTool(
  "ask_user",
  {
    description: "Ask the user a question and wait for the answer.",
    inputSchema: {
      question: z.string().min(1).max(4000).describe("The question"),
      options: z
        .array(z.object({ id: z.string().min(1).max(64), label: z.string().min(1).max(200) }))
        .max(12)
        .optional()
        .describe("Answers to choose from"),
      timeout_seconds: z.number().int().min(1).max(86_400).optional().describe("How long to wait"),
    },
  },
  async ({ question, options, timeout_seconds }, extra) => {
    const body = { execution_id: executionId, question, ...callerIds(extra) };
    if (options) body.options = options;
    if (timeout_seconds !== undefined) body.timeout_seconds = timeout_seconds;
    return run("ask_user", "/questions", body);
  },
);

// The step kind of each foreground action the overlay can show; the other foreground actions
// have no visible step yet.
const STEP_KINDS = {
  paste_text_at_point: "paste",
  press_key: "key",
  click_point: "click",
  hover_point: "hover",
  scroll_at: "scroll",
  drag_path: "drag",
};
const FOREGROUND = new Set([
  ...Object.keys(STEP_KINDS),
  "key_press",
  "type_text",
  "menu_ui_element",
  "press_ui_element",
  "press_app_command",
]);

// The visible step of one foreground action. The overlay runs `interaction` once it has drawn the
// step; the geometry says where: the agent's point or path, or, for an element or a window, a
// rectangle that the receiver places on the element's or window's bounds. The window the agent
// names is the step's target window.
function visibleStep(action, params) {
  const p = params !== null && typeof params === "object" ? params : {};
  const kind = STEP_KINDS[action];
  const step = { step_id: "action", kind, interaction: { action, params } };
  const placed = { x: 0, y: 0, width: 0, height: 0 };
  if (typeof p.window_id === "string") step.window_id = p.window_id;
  if (action === "drag_path") {
    step.global_path = { points: Array.isArray(p.path) ? p.path : [] };
  } else if (p.semantic_target !== undefined && action !== "click_point") {
    step.semantic_target = p.semantic_target;
    step.global_rect = placed;
  } else if ((kind === "paste" || kind === "key") && typeof p.window_id === "string") {
    step.global_rect = placed;
  } else if (kind === "key") {
    step.scope = "system";
    step.global_rect = placed;
  } else {
    step.global_point = { x: p.x, y: p.y };
    if (action === "click_point") {
      if (p.button !== undefined) step.button = p.button;
      if (p.click_count !== undefined) step.click_count = p.click_count;
    }
  }
  return step;
}

async function foregroundAction(action, params, extra) {
  if (!STEP_KINDS[action]) {
    return { content: [{ type: "text", text: `${action} cannot be shown as a visible step in this version, so it was not run` }], isError: true };
  }
  const presentation = {
    action: "presentation.sequence",
    presentation_id: randomUUID(),
    execution_id: executionId,
    mode: "operate",
    requested_acknowledgement: "completed",
    steps: [visibleStep(action, params)],
  };
  return run("desktop_interact", "/events", event(presentation, extra));
}

server.registerTool(
  "desktop_interact",
  {
    description:
      "Carry out one desktop action (read windows, take screenshots, open apps, ...) on the user's computer. " +
      "Input (pastes, keys, clicks, scrolls, drags) is shown to the user first and answered once it has run.",
    inputSchema: {
      action: z.string().min(1).max(64).describe("The desktop action's name"),
      params: z.record(z.any()).optional().describe("The action's parameters"),
    },
  },
  async ({ action, params }, extra) =>
    FOREGROUND.has(action)
      ? foregroundAction(action, params ?? null, extra)
      : run("desktop_interact", "/desktop", { action, params: params ?? null, execution_id: executionId }),
);

server.registerTool(
  "update_task",
  {
    description: "Report the state of the task you are working on to the user.",
    inputSchema: {
      status: z.enum(["planned", "in_progress", "blocked", "completed", "failed"]).describe("The task's state"),
      summary: z.string().max(2000).optional().describe("One or two sentences on where the task stands"),
      progress: z.number().min(0).max(1).optional().describe("Share done, from 0 to 1"),
    },
  },
  async ({ status, summary, progress }, extra) => {
    const data = { status };
    if (summary !== undefined) data.summary = summary;
    if (progress !== undefined) data.progress = progress;
    return run("update_task", "/events", event({ type: "task.update", data }, extra));
  },
);

const transport = new StdioServerTransport();
await server.connect(transport);
