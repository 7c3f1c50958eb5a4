#!/usr/bin/env node
// Stand-in agent-integration installer shipped beside the desktop shell. It knows the coding-agent
// clients claude and codex and records, per client, that the shared memory's MCP server is to be
// used, in <family folder>/integrations/<client>.json; it never edits a client's own files.
// Commands: status, health, sides, apply os --client <list> [--side os|both]. With --json it
// prints exactly one JSON object on standard output: {"result": ...} or {"error": "..."}.
// Node's built-in modules only.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const KNOWN_CLIENTS = ["claude", "codex"];
const CLIENT_FOLDERS = { claude: ".claude", codex: ".codex" };
const MCP_URL = "http://127.0.0.1:3100/mcp";
const HEALTH_TIMEOUT_MS = 2000;

function homeFolder() {
  return process.env.HOME || os.homedir();
}

// <data home>/Halvorn, the folder the desktop programs of the family share.
function familyFolder() {
  const xdg = process.env.XDG_DATA_HOME;
  const dataHome = xdg && xdg.startsWith("/") ? xdg : path.join(homeFolder(), ".local", "share");
  return path.join(dataHome, "Halvorn");
}

function recordPath(client) {
  return path.join(familyFolder(), "integrations", `${client}.json`);
}

function readJson(file) {
  try {
    return JSON.parse(fs.readFileSync(file, "utf8"));
  } catch {
    return null;
  }
}

class UsageError extends Error {}

// The value after `name` in the arguments, or undefined.
function option(args, name) {
  const at = args.indexOf(name);
  if (at < 0) return undefined;
  if (at + 1 >= args.length || args[at + 1].startsWith("--")) throw new UsageError(`${name} needs a value`);
  return args[at + 1];
}

function status() {
  const clients = {};
  for (const client of KNOWN_CLIENTS) {
    const record = readJson(recordPath(client));
    clients[client] = {
      detected: fs.existsSync(path.join(homeFolder(), CLIENT_FOLDERS[client])),
      applied: record !== null,
      sides: record && Array.isArray(record.sides) ? record.sides : [],
    };
  }
  return { clients };
}

async function health() {
  const endpointFile = path.join(familyFolder(), "mnera-endpoint.json");
  const endpoint = readJson(endpointFile);
  if (!endpoint || typeof endpoint.baseUrl !== "string") return { engine: "not running", endpoint_file: endpointFile };
  try {
    const response = await fetch(`${endpoint.baseUrl.replace(/\/+$/, "")}/health`, {
      signal: AbortSignal.timeout(HEALTH_TIMEOUT_MS),
    });
    return { engine: response.ok ? "ok" : `status ${response.status}`, endpoint_file: endpointFile };
  } catch (error) {
    return { engine: "unreachable", endpoint_file: endpointFile, reason: String(error.message || error) };
  }
}

function sides() {
  // WSL is a second side only on Windows hosts.
  return { sides: process.platform === "win32" ? ["os", "wsl"] : ["os"] };
}

// The MCP address the running shell published, else the fixed one.
function mcpUrl() {
  const endpoint = readJson(path.join(familyFolder(), "mnera-endpoint.json"));
  return endpoint && typeof endpoint.mcpUrl === "string" ? endpoint.mcpUrl : MCP_URL;
}

function apply(args) {
  if (args[0] !== "os") throw new UsageError("apply needs the side os first");
  const list = option(args, "--client");
  if (!list) throw new UsageError("apply needs --client");
  const chosen = list.split(",");
  for (const client of chosen) {
    if (!KNOWN_CLIENTS.includes(client)) throw new UsageError(`unknown client ${client}`);
  }
  const side = option(args, "--side") ?? "os";
  if (side !== "os" && side !== "both") throw new UsageError(`unknown side ${side}`);
  const sidesApplied = side === "both" && process.platform === "win32" ? ["os", "wsl"] : ["os"];
  const skipped = side === "both" && process.platform !== "win32" ? ["wsl"] : [];
  fs.mkdirSync(path.join(familyFolder(), "integrations"), { recursive: true });
  for (const client of chosen) {
    const record = { client, mcp_url: mcpUrl(), sides: sidesApplied, applied_at: new Date().toISOString() };
    fs.writeFileSync(recordPath(client), JSON.stringify(record, null, 2) + "\n");
  }
  return { applied: chosen, sides: sidesApplied, skipped_sides: skipped };
}

async function main(argv) {
  const json = argv.includes("--json");
  const args = argv.filter((a) => a !== "--json");
  const [command, ...rest] = args;
  let answer;
  let code = 0;
  try {
    if (command === "status") answer = { result: status() };
    else if (command === "health") answer = { result: await health() };
    else if (command === "sides") answer = { result: sides() };
    else if (command === "apply") answer = { result: apply(rest) };
    else throw new UsageError(`unknown command ${command ?? "(none)"}; use status, health, sides or apply`);
  } catch (error) {
    answer = { error: String(error.message || error) };
    code = error instanceof UsageError ? 2 : 1;
  }
  if (json) process.stdout.write(JSON.stringify(answer) + "\n");
  else process.stdout.write((answer.error ?? JSON.stringify(answer.result, null, 2)) + "\n");
  process.exitCode = code;
}

await main(process.argv.slice(2));
