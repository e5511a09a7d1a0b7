"use strict";
// What a fake agent did, for the tests that start it: one JSON line per event appended to the
// record file its launcher names ({"pid", "event", ...}). Appends of one short line each do not
// interleave between processes.

const fs = require("node:fs");

// Variables a fake records at start: the ones the companion and the bridge hand to agents.
const RECORDED_ENV = /^(KORVEL_|OPENCODE_SERVER_|CODEX_HOME$|CLAUDE_CONFIG_DIR$|PATH$|OPENROUTER_|SSH_AUTH_SOCK$|SSH_AGENT_PID$|GPG_AGENT_INFO$)/;

function recorder(file) {
  return function record(event, fields = {}) {
    if (!file) return;
    // mono_ns: the system's monotonic clock (as the launcher's steady clock reads it), so a
    // benchmark can time an event against its own marks.
    const mono_ns = process.hrtime.bigint().toString();
    fs.appendFileSync(file, `${JSON.stringify({ pid: process.pid, event, mono_ns, ...fields })}\n`);
  };
}

function startFields() {
  const env = {};
  for (const [name, value] of Object.entries(process.env)) if (RECORDED_ENV.test(name)) env[name] = value;
  return { argv: process.argv.slice(1), cwd: process.cwd(), env };
}

// The value of an option given as "--flag value" or as "--flag=value", or null.
function flagValue(args, flag) {
  const joined = args.find((arg) => arg.startsWith(`${flag}=`));
  if (joined !== undefined) return joined.slice(flag.length + 1);
  const at = args.indexOf(flag);
  return at >= 0 && at + 1 < args.length ? args[at + 1] : null;
}

function fail(message, code = 2) {
  process.stderr.write(`${message}\n`);
  process.exit(code);
}

module.exports = { fail, flagValue, recorder, startFields };
