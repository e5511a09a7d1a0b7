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
// names is the step's target window. A key aimed at neither an element nor a window goes to the
// system: the step and the action's own parameters both say so, since the overlay reads the one
// and the executor the other.
function visibleStep(action, params) {
  let p = params !== null && typeof params === "object" && !Array.isArray(params) ? params : {};
  const kind = STEP_KINDS[action];
  if (kind === "key" && p.semantic_target === undefined && typeof p.window_id !== "string" && p.scope === undefined) {
    p = { ...p, scope: "system" };
    params = p;
  }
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
    if (typeof p.scope === "string") step.scope = p.scope;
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

// The forms the program's own answers tell agents to send, beside {action, params}: `look`
// (what: state, tree, find, screenshot, ...), `open` ({app}, {url} or {path}) and `window`
// ({action, window_id}). Each names one action of the desktop executor; `include` of a look at
// the state adds further reads to its answer. Given as a member of the call or as its action
// with the verb's object as params.
const LOOKS = {
  state: "get_state",
  tree: "get_ui_tree",
  windows: "get_windows",
  screens: "get_screens",
  cursor: "get_cursor",
  element: "element_at_point",
  text: "find_window_text",
  permissions: "get_permission_status",
  tabs: "get_browser_tabs",
};
const INCLUDES = { permissions: "get_permission_status", tabs: "get_browser_tabs", windows: "get_windows", screens: "get_screens" };
const WINDOW_ACTIONS = {
  restore: "focus_window",
  focus: "focus_window",
  minimize: "minimize_window",
  frame: "set_window_frame",
  arrange: "arrange_window",
  move_to_screen: "move_window_to_screen",
};
const VERBS = ["look", "open", "window"];

const quoted = (value) => JSON.stringify(String(value).slice(0, 64));
const list = (names) => names.map((n) => `'${n}'`).join(", ");

// The verb's object: a bare text is its `what` (look), its target (open) or its action (window).
function verbObject(verb, value) {
  if (value === undefined || value === null) return {};
  if (typeof value === "string") {
    if (verb === "look") return { what: value };
    if (verb === "window") return { action: value };
    return /^[a-z][a-z0-9+.-]*:/i.test(value) ? { url: value } : { app: value };
  }
  if (typeof value === "object" && !Array.isArray(value)) return value;
  return null;
}

function without(object, ...keys) {
  const out = { ...object };
  for (const key of keys) delete out[key];
  return out;
}

// {action, params, include} of a verb, or {error}.
function verbAction(verb, value) {
  const p = verbObject(verb, value);
  if (p === null) return { error: `${verb} takes an object, for example ${verb}:{...}` };
  if (verb === "look") {
    const what = p.what ?? "state";
    const rest = without(p, "what", "include");
    if (what === "find") {
      if (Array.isArray(rest.targets)) return { action: "find_ui_elements", params: rest };
      if (rest.query !== undefined) {
        const query = typeof rest.query === "string" ? { title: rest.query } : rest.query;
        return { action: "search_ui_elements", params: { ...rest, query } };
      }
      const title = rest.title ?? rest.name ?? rest.label;
      return { action: "find_ui_element", params: { ...without(rest, "name", "label"), title } };
    }
    if (what === "screenshot") {
      const aimed = ["window_id", "display_id", "x", "y", "width", "height"].some((k) => rest[k] !== undefined);
      return { action: aimed ? "screenshot_area" : "screenshot_cursor_screen", params: rest };
    }
    const action = typeof what === "string" && Object.hasOwn(LOOKS, what) ? LOOKS[what] : undefined;
    if (!action) return { error: `look what:${quoted(what)} is not a look: what is one of ${list(["find", "screenshot", ...Object.keys(LOOKS)])}` };
    let include = [];
    if (p.include !== undefined) {
      if (what !== "state") return { error: "include goes with look what:'state'" };
      if (!Array.isArray(p.include)) return { error: `include is a list, for example include:['permissions']` };
      for (const name of p.include) {
        if (typeof name !== "string" || !Object.hasOwn(INCLUDES, name)) {
          return { error: `look state cannot include ${quoted(name)}: it includes ${list(Object.keys(INCLUDES))}` };
        }
      }
      include = [...new Set(p.include)];
    }
    return { action, params: rest, include };
  }
  if (verb === "open") {
    const targets = ["app", "url", "path"].filter((k) => p[k] !== undefined);
    if (targets.length !== 1) return { error: "open takes exactly one of app, url and path, for example open:{app:'Text Editor'}" };
    if (p.app !== undefined) return { action: "open_app", params: { ...without(p, "app"), app_name: p.app } };
    if (p.url !== undefined) return { action: "open_url", params: p };
    return { action: "open_path", params: p };
  }
  const action = typeof p.action === "string" && Object.hasOwn(WINDOW_ACTIONS, p.action) ? WINDOW_ACTIONS[p.action] : undefined;
  if (!action) return { error: `window action:${quoted(p.action)} is not a window action: it is one of ${list(Object.keys(WINDOW_ACTIONS))}` };
  return { action, params: without(p, "action") };
}

function toolError(text) {
  return { content: [{ type: "text", text }], isError: true };
}

// One read of the /desktop route: {ok, value} or the tool's answer to return as it stands.
async function desktopRead(action, params) {
  try {
    const reply = await post("/desktop", { action, params, execution_id: executionId });
    return { ok: reply.status < 400, value: reply.body };
  } catch (err) {
    await reportError("desktop_interact", err);
    return { failed: toolError(`Korvel could not be reached: ${err.message}`) };
  }
}

// A look at the state with the reads it includes, each under its own name; a read that fails
// is its error there.
async function lookWithIncludes(action, params, include) {
  const main = await desktopRead(action, params);
  if (main.failed) return main.failed;
  const text = (value) => (typeof value === "string" ? value : JSON.stringify(value));
  if (!main.ok || main.value === null || typeof main.value !== "object" || Array.isArray(main.value)) {
    return { content: [{ type: "text", text: text(main.value) }], isError: !main.ok };
  }
  const answer = { ...main.value };
  for (const name of include) {
    const read = await desktopRead(INCLUDES[name], null);
    if (read.failed) return read.failed;
    answer[name] = read.ok ? read.value : { error: typeof read.value === "object" && read.value ? read.value.error ?? read.value : read.value };
  }
  return { content: [{ type: "text", text: JSON.stringify(answer) }], isError: false };
}

async function desktopInteract(args, extra) {
  let { action, params } = args;
  const given = VERBS.filter((verb) => args[verb] !== undefined);
  if (given.length + (action !== undefined ? 1 : 0) !== 1) {
    return toolError("desktop_interact takes one of action (with params), look, open and window");
  }
  let include = [];
  const verb = given[0] ?? (VERBS.includes(action) ? action : undefined);
  if (verb) {
    const resolved = verbAction(verb, given.length ? args[verb] : params);
    if (resolved.error) return toolError(resolved.error);
    ({ action, params } = resolved);
    include = resolved.include ?? [];
  }
  if (FOREGROUND.has(action)) return foregroundAction(action, params ?? null, extra);
  if (include.length) return lookWithIncludes(action, params ?? null, include);
  return run("desktop_interact", "/desktop", { action, params: params ?? null, execution_id: executionId });
}

const verbSchema = z.union([z.string().max(64), z.record(z.any())]);

server.registerTool(
  "desktop_interact",
  {
    description:
      "Carry out one desktop action (read windows, take screenshots, open apps, ...) on the user's computer. " +
      "Give action with its params, or one of: look:{what:'state'|'tree'|'find'|'screenshot'|'windows'|'screens'|" +
      "'element'|'text', ...} (include:['permissions','tabs'] with what:'state'), open:{app|url|path}, " +
      "window:{action:'restore'|'focus'|'minimize'|'frame'|'arrange'|'move_to_screen', window_id}. " +
      "Input (pastes, keys, clicks, scrolls, drags) is shown to the user first and answered once it has run.",
    inputSchema: {
      action: z.string().min(1).max(64).optional().describe("The desktop action's name"),
      params: z.record(z.any()).optional().describe("The action's parameters"),
      look: verbSchema.optional().describe("Read the desktop: what (state, tree, find, screenshot, ...) and its parameters"),
      open: verbSchema.optional().describe("Open an app, a URL or a path: {app}, {url} or {path}"),
      window: verbSchema.optional().describe("Act on a window: {action, window_id, ...}"),
    },
  },
  async (args, extra) => desktopInteract(args, extra),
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
