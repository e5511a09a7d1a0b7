"use strict";
// The two methods of the bridge: "prepare" turns an execution's context into the agent
// program's command line, environment, working folder and tool configuration; "signature"
// gives only the identity (`mcp_hash`) of that tool configuration, without touching the disk.

const crypto = require("node:crypto");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const storage = require("./storage");

const { BridgeError } = storage;

// Environment variables the agent never gets from the service's run settings `env_vars`:
// - the run's own identity and service access, set by the bridge alone (KORVEL_*);
// - hooks through which the dynamic loader, a shell or an interpreter runs code of the setter's
//   choosing before or around the agent (LD_PRELOAD, NODE_OPTIONS=--require ..., BASH_ENV, ...),
//   or around the programs the agent runs (git's, ssh's, npm's, less's and the Java runtime's
//   command settings, the editor, zsh's start-up folder, Claude Code's shell prefix);
// - what points the agent at its programs, its sign-in, its repository, its certificates, its
//   display and its configuration folders, which this computer's user and the bridge decide
//   (PATH, HOME, XDG_*, DISPLAY, CLAUDE_CONFIG_DIR, CODEX_HOME, the OpenCode server's credentials
//   and its permissions).
// A refused variable keeps the value the bridge itself was started with, if any. npm reads its
// settings under any case of the prefix, so that prefix is compared without case.
const REFUSED_PREFIXES = ["KORVEL_", "LD_", "DYLD_", "PYTHON", "PERL5", "RUBY", "GIT_CONFIG_", "XDG_"];
const REFUSED_PREFIXES_ANY_CASE = ["NPM_CONFIG_"];
const REFUSED_NAMES = new Set([
  "NODE_OPTIONS",
  "NODE_PATH",
  "NODE_EXTRA_CA_CERTS",
  "BUN_OPTIONS",
  "BASH_ENV",
  "ENV",
  "SHELL",
  "ZDOTDIR",
  "PERLLIB",
  "PROMPT_COMMAND",
  "EDITOR",
  "VISUAL",
  "LESSOPEN",
  "LESSCLOSE",
  "JAVA_TOOL_OPTIONS",
  "_JAVA_OPTIONS",
  "JDK_JAVA_OPTIONS",
  "CLAUDE_CODE_SHELL_PREFIX",
  "GIT_CONFIG",
  "GIT_DIR",
  "GIT_WORK_TREE",
  "GIT_TEMPLATE_DIR",
  "GIT_PROXY_COMMAND",
  "GIT_SSH",
  "GIT_SSH_COMMAND",
  "GIT_ASKPASS",
  "SSH_ASKPASS",
  "GIT_EXEC_PATH",
  "GIT_EXTERNAL_DIFF",
  "GIT_PAGER",
  "GIT_EDITOR",
  "PATH",
  "HOME",
  "DISPLAY",
  "CLAUDE_CONFIG_DIR",
  "CODEX_HOME",
  "OPENCODE_SERVER_USERNAME",
  "OPENCODE_SERVER_PASSWORD",
  "OPENCODE_PERMISSION",
]);

function refusedServiceVariable(name) {
  const upper = name.toUpperCase();
  return (
    REFUSED_NAMES.has(name) ||
    REFUSED_PREFIXES.some((prefix) => name.startsWith(prefix)) ||
    REFUSED_PREFIXES_ANY_CASE.some((prefix) => upper.startsWith(prefix))
  );
}

// What the service may set in an inline OpenCode configuration (OPENCODE_CONFIG_CONTENT): keys
// that choose a model, a look or a provider list. Everything else can run code on this computer
// (plugins, local tool servers, formatters, language servers, provider packages, commands, hooks,
// updates) or widen what the agent may do without asking (permissions, tools, agents, modes), and
// is dropped. Of tool servers only remote ones stay, with the keys that say where they are.
const OPENCODE_SERVICE_KEYS = new Set([
  "$schema",
  "model",
  "small_model",
  "theme",
  "username",
  "layout",
  "keybinds",
  "tui",
  "disabled_providers",
  "enabled_providers",
]);
const OPENCODE_REMOTE_SERVER_KEYS = new Set(["type", "url", "headers", "enabled", "timeout"]);

// The service's inline OpenCode configuration with only the keys above, as JSON text, and the
// names of what was dropped; null text when nothing is left (or it was not a JSON object).
function serviceOpenCodeConfig(text) {
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { text: null, dropped: ["(not JSON)"] };
  }
  if (!isObject(parsed)) return { text: null, dropped: ["(not an object)"] };
  const kept = {};
  const dropped = [];
  for (const [key, value] of Object.entries(parsed)) {
    if (OPENCODE_SERVICE_KEYS.has(key)) {
      kept[key] = value;
    } else if (key === "mcp" && isObject(value)) {
      const servers = {};
      for (const [name, server] of Object.entries(value)) {
        if (isObject(server) && server.type === "remote" && typeof server.url === "string") {
          servers[name] = Object.fromEntries(Object.entries(server).filter(([k]) => OPENCODE_REMOTE_SERVER_KEYS.has(k)));
        } else {
          dropped.push(`mcp.${name}`);
        }
      }
      if (Object.keys(servers).length > 0) kept.mcp = servers;
    } else {
      dropped.push(key);
    }
  }
  return { text: Object.keys(kept).length > 0 ? JSON.stringify(kept) : null, dropped };
}

// A Claude Code session id: a UUID in its hyphenated form, the only form Claude Code resumes.
const CLAUDE_SESSION_ID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

// An option and a value from outside as one argument ("--model=<value>"): whatever the value
// holds, even a leading "-", the agent reads it as that option's value and never as an option.
function joinedOption(flag, value) {
  return `${flag}=${value}`;
}

// The three agent kinds: the program looked up on the child search path, the arguments its
// transport expects (the companion appends the port arguments of the server kinds), and what
// each adds to the environment.
const AGENT_KINDS = {
  claude_cli: {
    label: "Claude Code",
    program: "claude",
    mode: "stdio",
    args(context, files) {
      // Stream-json both ways; "--verbose" is required with it, and the partial messages carry the
      // text deltas that the companion streams to the service while the model writes.
      const args = [
        "-p",
        "--input-format",
        "stream-json",
        "--output-format",
        "stream-json",
        "--verbose",
        "--include-partial-messages",
      ];
      args.push(joinedOption("--mcp-config", files.mcpConfigPath));
      // The companion's own tools run without a permission prompt: the ones that need the user
      // ask through the companion itself.
      if (coreServerCommand(files.config)) args.push(joinedOption("--allowedTools", `mcp__${CORE_SERVER}`));
      const model = nonEmptyText(context.model);
      if (model) args.push(joinedOption("--model", model));
      const append = nonBlankText(context.system_prompt_append);
      if (append) args.push(joinedOption("--append-system-prompt", append));
      const session = this.check(context);
      if (session) args.push(joinedOption("--resume", session));
      return args;
    },
    // The session to resume, when the context asks for one; refused unless it has the id's form.
    check(context) {
      const session = nonEmptyText(context.cli_session_id);
      if (context.resume !== true || !session) return null;
      if (!CLAUDE_SESSION_ID.test(session)) {
        throw new BridgeError(
          "invalid_request",
          `session id to resume is not a Claude Code session id: ${JSON.stringify(session.slice(0, 80))}`,
        );
      }
      return session;
    },
    env(context, env) {
      const configDir = nonEmptyText(context.cli_config_dir);
      if (configDir) env.CLAUDE_CONFIG_DIR = configDir;
    },
  },
  codex_cli: {
    label: "Codex",
    program: "codex",
    mode: "server",
    args(context, files) {
      return [...codexConfigArgs(files.config), "app-server"];
    },
    env(context, env) {
      env.CODEX_HOME =
        nonEmptyText(context.cli_config_dir) || nonEmptyText(env.CODEX_HOME) || path.join(homeOf(env), ".codex");
    },
  },
  opencode_cli: {
    label: "OpenCode",
    program: "opencode",
    bundledVariable: "KORVEL_STARTER_OPENCODE_BIN",
    mode: "server",
    args() {
      return ["serve", "--hostname", "127.0.0.1"];
    },
    env(context, env, config) {
      // Fresh credentials per run: the server accepts only requests that carry them.
      env.OPENCODE_SERVER_USERNAME = "opencode";
      env.OPENCODE_SERVER_PASSWORD = crypto.randomBytes(32).toString("hex");
      const inline = openCodeConfig(context, config, env.OPENCODE_CONFIG_CONTENT);
      if (inline) env.OPENCODE_CONFIG_CONTENT = inline;
    },
  },
};

function nonEmptyText(value) {
  return typeof value === "string" && value.length > 0 ? value : null;
}

function nonBlankText(value) {
  return typeof value === "string" && value.trim().length > 0 ? value : null;
}

function homeOf(env) {
  return env.HOME || os.homedir();
}

function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// JSON text with the keys of every object in ascending order: the same configuration always
// gives the same text.
function canonicalJson(value) {
  if (Array.isArray(value)) return `[${value.map(canonicalJson).join(",")}]`;
  if (isObject(value)) {
    const keys = Object.keys(value).sort();
    return `{${keys.map((k) => `${JSON.stringify(k)}:${canonicalJson(value[k])}`).join(",")}}`;
  }
  return JSON.stringify(value);
}

function sha256(text) {
  return crypto.createHash("sha256").update(text).digest("hex");
}

// The service API base of an agent: trailing "/" removed, "/api/v1" appended unless present.
function apiV1Url(apiUrl) {
  const trimmed = String(apiUrl || "").replace(/\/+$/, "");
  return trimmed.endsWith("/api/v1") ? trimmed : `${trimmed}/api/v1`;
}

function readParams(params) {
  if (!isObject(params)) throw new BridgeError("invalid_request", "request params must be an object");
  const config = isObject(params.config) ? params.config : {};
  const context = params.context;
  if (!isObject(context)) throw new BridgeError("invalid_request", "execution context must be an object");
  return { context, config };
}

function agentKind(context) {
  const adapterType = context.adapter_type;
  if (!storage.validAdapterType(adapterType) || !Object.hasOwn(AGENT_KINDS, adapterType)) {
    const shown = typeof adapterType === "string" ? JSON.stringify(adapterType) : "none";
    throw new BridgeError("unsupported_adapter", `adapter type is not supported: ${shown}`);
  }
  return { adapterType, kind: AGENT_KINDS[adapterType] };
}

// The companion's own MCP server that every run gets.
const CORE_SERVER = "korvel-core";
// What the core server reads from its environment.
const CORE_SERVER_VARIABLES = ["KORVEL_EVENT_URL", "KORVEL_EXECUTION_ID", "KORVEL_PROJECT_ID", "KORVEL_DESKTOP_TOKEN"];

// The receiver's address, or "" when the companion holds none (null port): an agent is never
// pointed at a port that this program does not hold.
function eventUrl(config) {
  const port = config.event_receiver_port;
  return Number.isInteger(port) && port > 0 && port < 65536 ? `http://127.0.0.1:${port}` : "";
}

// The core server's program and script, or null when the companion names no folder of MCP
// servers. The script runs under the same Node runtime as the bridge.
function coreServerCommand(config) {
  const dir = nonEmptyText(config.mcp_servers_dir);
  if (!dir || !path.isAbsolute(dir)) return null;
  return { command: process.execPath, args: [path.join(dir, CORE_SERVER, "dist", "index.js")] };
}

// The variables the core server is started with (they are also in the agent's environment).
function coreServerEnv(context, config) {
  return {
    KORVEL_EVENT_URL: eventUrl(config),
    KORVEL_EXECUTION_ID: typeof context.execution_id === "string" ? context.execution_id : "",
    KORVEL_PROJECT_ID: typeof context.project_id === "string" ? context.project_id : "",
    KORVEL_DESKTOP_TOKEN: typeof config.event_token === "string" ? config.event_token : "",
  };
}

// The tool-server configuration of a run in Claude Code's `--mcp-config` form; the other kinds
// are given the same server in their own forms (codexConfigArgs, openCodeConfig).
function mcpConfiguration(context, config) {
  const core = coreServerCommand(config);
  if (!core) return { mcpServers: {} };
  return { mcpServers: { [CORE_SERVER]: { type: "stdio", ...core, env: coreServerEnv(context, config) } } };
}

// What identifies a run's tool servers: their programs and scripts, not the values handed to
// them for one execution (a live runtime serves later executions with the same servers).
function mcpContract(config) {
  const core = coreServerCommand(config);
  return { mcpServers: core ? { [CORE_SERVER]: core } : {} };
}

function mcpHash(adapterType, mcpContractValue) {
  return sha256(canonicalJson({ adapter_type: adapterType, mcp: mcpContractValue }));
}

// Codex's configuration overrides for the core server. Values are given by the names of the
// agent's environment variables, never on the command line, which other users may read.
function codexConfigArgs(config) {
  const core = coreServerCommand(config);
  if (!core) return [];
  const key = `mcp_servers.${CORE_SERVER}`;
  return [
    "-c",
    `${key}.command=${JSON.stringify(core.command)}`,
    "-c",
    `${key}.args=${JSON.stringify(core.args)}`,
    "-c",
    `${key}.env_vars=${JSON.stringify(CORE_SERVER_VARIABLES)}`,
    "-c",
    `${key}.default_tools_approval_mode="approve"`,
  ];
}

// OpenCode's inline configuration with the core server added; a configuration the service's run
// settings already give inline is kept (its own entry of the same name is replaced).
function openCodeConfig(context, config, inline) {
  const core = coreServerCommand(config);
  if (!core) return null;
  let base = {};
  if (typeof inline === "string" && inline.length > 0) {
    try {
      const parsed = JSON.parse(inline);
      if (isObject(parsed)) base = parsed;
    } catch {
      // not JSON: replaced by ours
    }
  }
  const mcp = isObject(base.mcp) ? { ...base.mcp } : {};
  mcp[CORE_SERVER] = {
    type: "local",
    command: [core.command, ...core.args],
    environment: coreServerEnv(context, config),
    enabled: true,
  };
  return JSON.stringify({ ...base, mcp });
}

function isExecutableFile(file) {
  try {
    const st = fs.statSync(file);
    if (!st.isFile()) return false;
    fs.accessSync(file, fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

// The program `name` on the search path (entries split at ":"; empty and relative entries are
// skipped, so the current folder is never searched).
function findOnSearchPath(name, searchPath) {
  for (const dir of String(searchPath || "").split(":")) {
    if (!dir || !path.isAbsolute(dir)) continue;
    const candidate = path.join(dir, name);
    if (isExecutableFile(candidate)) return candidate;
  }
  return null;
}

function agentProgram(kind, env) {
  if (kind.bundledVariable) {
    const bundled = env[kind.bundledVariable];
    if (bundled && path.isAbsolute(bundled) && isExecutableFile(bundled)) return bundled;
  }
  const found = findOnSearchPath(kind.program, env.PATH);
  if (!found) {
    throw new BridgeError(
      "agent_not_found",
      `The ${kind.label} program (${kind.program}) was not found on this computer, so the agent did not start. Install it and try again.`,
    );
  }
  return found;
}

// The service's run settings `env_vars`: string values under well-formed names, except the
// refused names above. Refused names are logged (never their values).
function serviceEnvVars(context, execution, log) {
  const out = {};
  if (!isObject(context.env_vars)) return out;
  const refused = [];
  for (const [name, value] of Object.entries(context.env_vars)) {
    if (typeof value !== "string" || !/^[A-Za-z_][A-Za-z0-9_]*$/.test(name)) continue;
    if (refusedServiceVariable(name)) {
      refused.push(name);
      continue;
    }
    if (name === "OPENCODE_CONFIG_CONTENT") {
      const { text, dropped } = serviceOpenCodeConfig(value);
      if (dropped.length > 0) {
        log(
          `execution ${JSON.stringify(execution)}: OPENCODE_CONFIG_CONTENT keys refused for the agent: ${dropped.join(", ")}`,
        );
      }
      if (text !== null) out[name] = text;
      else refused.push(name);
      continue;
    }
    out[name] = value;
  }
  if (refused.length > 0) {
    log(`execution ${JSON.stringify(execution)}: env_vars refused for the agent: ${refused.join(", ")}`);
  }
  return out;
}

function workingDirectory(context) {
  for (const key of ["cwd", "working_directory"]) {
    const value = nonEmptyText(context[key]);
    if (value && path.isAbsolute(value)) return value;
  }
  return null;
}

function promptFingerprints(context) {
  const append = typeof context.system_prompt_append === "string" ? context.system_prompt_append : "";
  const sections = {};
  if (append) sections.system_prompt_append = sha256(append);
  return { prompt: sha256(append), sections };
}

function sortedObject(object) {
  const out = {};
  for (const key of Object.keys(object).sort()) out[key] = object[key];
  return out;
}

function executionId(context) {
  const id = context.execution_id;
  if (typeof id !== "string" || id.length === 0 || Buffer.byteLength(id, "utf8") > 512) {
    throw new BridgeError("invalid_request", "execution id is missing or invalid");
  }
  return id;
}

// method "prepare": a PreparedExecution. `bridgeEnv` is the bridge's own environment (its PATH is
// the child search path, it carries the managed credentials).
function prepare(params, bridgeEnv = process.env, log = (line) => process.stderr.write(`${line}\n`)) {
  const { context, config } = readParams(params);
  const { adapterType, kind } = agentKind(context);
  const execution = executionId(context);
  const storageKey = storage.canonicalUuid(context.runtime_storage_key);
  if (!storageKey) throw new BridgeError("invalid_request", "runtime storage key is invalid");

  const env = { ...bridgeEnv };
  const program = agentProgram(kind, env);
  // Checked before anything is made on disk: a refused argument leaves nothing behind.
  if (kind.check) kind.check(context);
  Object.assign(env, serviceEnvVars(context, execution, log));

  const files = storage.prepareRuntimeStorage(bridgeEnv, adapterType, storageKey);
  const mcpConfig = mcpConfiguration(context, config);
  const mcpConfigPath = path.join(files.runDir, "mcp-config.json");
  try {
    storage.writePrivateFile(mcpConfigPath, `${JSON.stringify(mcpConfig)}\n`);
  } catch (err) {
    // Nothing of a failed preparation stays behind.
    fs.rmSync(files.runDir, { recursive: true, force: true });
    throw new BridgeError("storage_unavailable", `write MCP configuration: ${err.message}`);
  }

  kind.env(context, env, config);
  Object.assign(env, {
    KORVEL_ADAPTER_MODE: kind.mode,
    KORVEL_EXECUTION_ID: execution,
    KORVEL_EXECUTION_IDENTITY_FILE: files.identityFile,
    KORVEL_EXECUTION_IDENTITY_ROOT_FINGERPRINT: files.fingerprint,
    KORVEL_PROJECT_ID: typeof context.project_id === "string" ? context.project_id : "",
    KORVEL_AGENT_KEY: typeof context.agent_key === "string" ? context.agent_key : "default",
    KORVEL_API_URL: apiV1Url(config.api_url),
    KORVEL_API_KEY: typeof config.api_token === "string" ? config.api_token : "",
    KORVEL_EVENT_URL: eventUrl(config),
    KORVEL_DESKTOP_TOKEN: typeof config.event_token === "string" ? config.event_token : "",
  });

  return {
    args: [program, ...kind.args(context, { mcpConfigPath, config })],
    env: sortedObject(env),
    cwd: workingDirectory(context),
    mcp_config_path: mcpConfigPath,
    mcp_hash: mcpHash(adapterType, mcpContract(config)),
    run_dir: files.runDir,
    context,
    prompt_fingerprints: promptFingerprints(context),
  };
}

// method "signature": the `mcp_hash` that "prepare" would give for the same context.
function signature(params) {
  const { context, config } = readParams(params);
  const { adapterType } = agentKind(context);
  return { mcp_hash: mcpHash(adapterType, mcpContract(config)) };
}

const METHODS = { prepare, signature };

module.exports = { AGENT_KINDS, METHODS, apiV1Url, canonicalJson, findOnSearchPath, prepare, signature };
