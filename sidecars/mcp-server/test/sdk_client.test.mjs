// The MCP stand-in driven by the official MCP TypeScript SDK over streamable HTTP, against the real
// engine (build/bin/mnera-engine) and the local-model stand-in, all on free loopback ports.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, existsSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const binDir = process.env.MNERA_BIN_DIR || path.resolve(here, "../../../build/bin");
const serverScript = path.resolve(here, "../index.mjs");
const work = mkdtempSync(path.join(tmpdir(), "mcp-sdk-"));
// The project's one version, as the VERSION file at the source root states it.
const projectVersion = readFileSync(path.resolve(here, "../../../VERSION"), "utf8").split("\n")[0].trim();
const children = [];

after(() => {
  for (const child of children) child.kill("SIGKILL");
  rmSync(work, { recursive: true, force: true });
});

// Starts a program and resolves with the first match of `pattern` in its standard output.
function startUntil(program, args, env, pattern, timeoutMs = 30_000) {
  const child = spawn(program, args, { env: { PATH: process.env.PATH, HOME: work, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  children.push(child);
  let seen = "";
  let errors = "";
  child.stderr.on("data", (chunk) => (errors += chunk));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${program} did not start: ${seen}${errors}`)), timeoutMs);
    child.stdout.on("data", (chunk) => {
      seen += chunk;
      const match = seen.match(pattern);
      if (match) {
        clearTimeout(timer);
        resolve(match);
      }
    });
    child.on("exit", (code) => reject(new Error(`${program} ended with ${code}: ${seen}${errors}`)));
  });
}

async function startStack() {
  const endpointFile = path.join(work, "tollvex-endpoint.json");
  await startUntil(path.join(binDir, "mnera-model-standin"), ["--port", "0", "--endpoint-file", endpointFile], {}, /listening on (\S+)/);
  assert.ok(existsSync(endpointFile));
  const [, engineUrl] = await startUntil(
    path.join(binDir, "mnera-engine"),
    ["0"],
    { MNERA_DATA_DIR: path.join(work, "data"), MNERA_BACKEND: "embedded", MNERA_DISCOVERY_PEERS: "", TOLLVEX_ENDPOINT_FILE: endpointFile },
    /Listening on (http:\/\/\S+)\n/,
  );
  const [, mcpUrl] = await startUntil(
    process.execPath,
    [serverScript],
    { MCP_PORT: "0", MNERA_ENGINE_URL: engineUrl, MNERA_PARENT_PID: String(process.pid) },
    /listening on (http:\/\/\S+)\n/,
  );
  return { engineUrl, mcpUrl };
}

test("the package states the project's one version", () => {
  const manifest = JSON.parse(readFileSync(path.resolve(here, "../package.json"), "utf8"));
  const lock = JSON.parse(readFileSync(path.resolve(here, "../package-lock.json"), "utf8"));
  assert.equal(manifest.version, projectVersion, "package.json states another version than VERSION");
  assert.equal(lock.version, projectVersion, "package-lock.json states another version than VERSION");
  assert.equal(lock.packages[""].version, projectVersion, "package-lock.json states another version than VERSION");
});

function toolText(result) {
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

test("initialize, list tools, remember and recall through the real engine", async () => {
  const { mcpUrl } = await startStack();
  const client = new Client({ name: "sdk-test", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(new URL(mcpUrl));
  await client.connect(transport);
  assert.equal(client.getServerVersion().name, "agent-mnera-mcp");
  // The server is shipped as its script alone, so its version is written in it: it must be the
  // project's.
  assert.equal(client.getServerVersion().version, projectVersion, "index.mjs states another version than VERSION");
  assert.ok(transport.sessionId, "the server assigns a session");

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name).sort(), ["context", "recall", "remember", "search"]);

  const content = "The billing service retries webhooks with exponential backoff capped at ten minutes.";
  const stored = await client.callTool({ name: "remember", arguments: { content, type: "decision", project: "billing" } });
  assert.equal(stored.isError, false, toolText(stored));
  const written = JSON.parse(toolText(stored));
  assert.equal(written.memory_type, "decision");
  assert.equal(written.duplicate, false);

  const recalled = await client.callTool({ name: "recall", arguments: { query: "how are webhooks retried" } });
  assert.equal(recalled.isError, false, toolText(recalled));
  const answer = JSON.parse(toolText(recalled));
  assert.ok(answer.memories.some((m) => m.content === content), toolText(recalled));

  const found = await client.callTool({ name: "search", arguments: { query: "webhooks" } });
  assert.ok(JSON.parse(toolText(found)).memories.some((m) => m.content === content), toolText(found));

  const context = await client.callTool({ name: "context", arguments: { project: "billing" } });
  assert.equal(context.isError, false, toolText(context));

  // Errors come back as tool errors, not as failed requests.
  const bad = await client.callTool({ name: "remember", arguments: { content: "" } });
  assert.equal(bad.isError, true);
  await assert.rejects(client.callTool({ name: "forget", arguments: {} }), /Unknown tool/);

  await transport.terminateSession();
  await client.close();
});

test("the server ends by itself when its parent process is gone", async () => {
  const gone = spawn("true");
  await new Promise((resolve) => gone.on("exit", resolve));
  const server = spawn(process.execPath, [serverScript], {
    env: { PATH: process.env.PATH, MCP_PORT: "0", MNERA_PARENT_PID: String(gone.pid) },
    stdio: "ignore",
  });
  children.push(server);
  const code = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the server outlived its parent")), 15_000);
    server.on("exit", (exitCode) => {
      clearTimeout(timer);
      resolve(exitCode);
    });
  });
  assert.equal(code, 0);
});
