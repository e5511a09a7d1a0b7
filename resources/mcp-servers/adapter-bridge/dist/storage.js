"use strict";
// Runtime storage of a prepared run: the runtime root, one folder per adapter type and runtime
// storage key below it (private to the user), the identity file's path and the root's
// fingerprint (device and inode of the root, as the companion computes it when it binds the
// run), and a fresh run folder per preparation.

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const IDENTITY_FILE_NAME = ".korvel-execution-identity.json";
const PRIVATE_MODE = 0o700;

class BridgeError extends Error {
  constructor(kind, message) {
    super(message);
    this.kind = kind;
  }
}

// 1 to 64 bytes: a lower-case ASCII letter, then lower-case letters, digits or "_".
function validAdapterType(value) {
  return typeof value === "string" && /^[a-z][a-z0-9_]{0,63}$/.test(value);
}

// The canonical text (lower-case, hyphenated 8-4-4-4-12) of a UUID given in one of the standard
// forms: 32 hex digits, 36 hyphenated, 38 in braces, or "urn:uuid:" and the hyphenated form.
// Null when the text is none of them.
function canonicalUuid(text) {
  if (typeof text !== "string") return null;
  let body = text;
  if (body.length === 45 && body.slice(0, 9).toLowerCase() === "urn:uuid:") body = body.slice(9);
  else if (body.length === 38 && body[0] === "{" && body[37] === "}") body = body.slice(1, 37);
  let hex;
  if (body.length === 36) {
    if (!/^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/.test(body)) return null;
    hex = body.replace(/-/g, "");
  } else if (body.length === 32 && text.length === 32) {
    if (!/^[0-9a-fA-F]{32}$/.test(body)) return null;
    hex = body;
  } else {
    return null;
  }
  hex = hex.toLowerCase();
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// The folder that holds every runtime storage folder: KORVEL_RUNTIME_STATE_DIR when set and not
// empty, else the home folder's ".korvel-companion/runtime-sessions".
function runtimeRoot(env) {
  const configured = env.KORVEL_RUNTIME_STATE_DIR;
  if (configured) return path.resolve(configured);
  const home = env.HOME || os.homedir();
  if (!home) throw new BridgeError("storage_unavailable", "runtime storage root is unavailable");
  return path.join(path.resolve(home), ".korvel-companion", "runtime-sessions");
}

// Makes `dir` a real folder private to this user: created when missing, refused when it is a
// link or anything but a folder, its mode narrowed to 0700 when this user owns it.
function ensurePrivateDir(dir) {
  try {
    fs.mkdirSync(dir, { recursive: true, mode: PRIVATE_MODE });
  } catch (err) {
    if (err.code !== "EEXIST") {
      throw new BridgeError("storage_unavailable", `create runtime storage ${dir}: ${err.message}`);
    }
  }
  let st;
  try {
    st = fs.lstatSync(dir);
  } catch (err) {
    throw new BridgeError("storage_unavailable", `inspect runtime storage ${dir}: ${err.message}`);
  }
  if (!st.isDirectory() || st.isSymbolicLink()) {
    throw new BridgeError("storage_unsafe", `runtime storage ${dir} is not a real directory`);
  }
  if ((st.mode & 0o077) !== 0 && typeof process.getuid === "function" && st.uid === process.getuid()) {
    fs.chmodSync(dir, PRIVATE_MODE);
  }
}

// "device:inode" of the root folder, in decimal, without following a link.
function rootFingerprint(root) {
  const st = fs.lstatSync(root, { bigint: true });
  return `${st.dev}:${st.ino}`;
}

// Creates (or reuses) the runtime storage of one run and a fresh run folder in it. Returns the
// folders, the identity file's path and the root fingerprint.
function prepareRuntimeStorage(env, adapterType, storageKey) {
  const root = runtimeRoot(env);
  const adapterDir = path.join(root, adapterType);
  const runtimeDir = path.join(adapterDir, storageKey);
  for (const dir of [root, adapterDir, runtimeDir]) ensurePrivateDir(dir);
  let runDir;
  try {
    runDir = fs.mkdtempSync(path.join(runtimeDir, "run-"));
  } catch (err) {
    throw new BridgeError("storage_unavailable", `create run directory: ${err.message}`);
  }
  return {
    root,
    runtimeDir,
    runDir,
    identityFile: path.join(runtimeDir, IDENTITY_FILE_NAME),
    fingerprint: rootFingerprint(root),
  };
}

// Writes a file only this user can read, replacing it atomically.
function writePrivateFile(file, text) {
  const temp = `${file}.${process.pid}.tmp`;
  fs.writeFileSync(temp, text, { mode: 0o600, flag: "w" });
  fs.renameSync(temp, file);
}

module.exports = {
  BridgeError,
  IDENTITY_FILE_NAME,
  canonicalUuid,
  prepareRuntimeStorage,
  rootFingerprint,
  runtimeRoot,
  validAdapterType,
  writePrivateFile,
};
