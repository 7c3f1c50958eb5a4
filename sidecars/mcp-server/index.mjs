// Stand-in MCP server shipped beside the desktop shell: Model Context Protocol over streamable
// HTTP on 127.0.0.1:$MCP_PORT/mcp, with the tools remember, recall, search and context, each one
// call of the memory engine's REST API at $MNERA_ENGINE_URL. Node's built-in modules only.
// It ends by itself when the process $MNERA_PARENT_PID is gone.
import http from "node:http";
import { randomUUID } from "node:crypto";

const ENGINE_URL = (process.env.MNERA_ENGINE_URL || "http://127.0.0.1:9090").replace(/\/+$/, "");
const PORT = Number.parseInt(process.env.MCP_PORT ?? "3100", 10);
const AGENT_ID = process.env.MNERA_AGENT_ID || "mcp-server";
const API_KEY = process.env.MNERA_API_KEY || "";
const PARENT_PID = Number.parseInt(process.env.MNERA_PARENT_PID ?? "", 10);
const MAX_BODY_BYTES = 1 << 20;
const ENGINE_TIMEOUT_MS = 30_000;
const SUPPORTED_VERSIONS = ["2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"];
// The project's one version, as the VERSION file at the source root states it: the server ships as
// this script alone, so the version is written here, and its test fails when the two differ.
const SERVER_INFO = { name: "agent-mnera-mcp", version: "0.3.5" };
const MEMORY_TYPES = ["decision", "error", "pattern", "entity", "preference", "context", "fact"];

const TOOLS = [
  {
    name: "remember",
    description: "Store a memory (decision, error, pattern, entity, preference, context or fact) in the shared memory.",
    inputSchema: {
      type: "object",
      properties: {
        content: { type: "string", description: "The text to remember." },
        type: { type: "string", enum: MEMORY_TYPES, description: "Kind of memory (default fact)." },
        importance: { type: "number", minimum: 0, maximum: 1 },
        project: { type: "string", description: "Project name; the global project when absent." },
        tags: { type: "array", items: { type: "string" } },
      },
      required: ["content"],
    },
    call: (args) => engine("/api/v1/remember", {
      content: args.content,
      type: args.type ?? "fact",
      ...pick(args, ["importance", "project", "tags"]),
    }),
  },
  {
    name: "recall",
    description: "Recall the memories most relevant to a query, ranked by meaning, importance and recency.",
    inputSchema: {
      type: "object",
      properties: {
        query: { type: "string" },
        limit: { type: "integer", minimum: 1 },
        filter: { type: "object", description: "memory_type, source_agent, project_id, tags, min_importance ..." },
      },
      required: ["query"],
    },
    call: (args) => engine("/api/v1/recall", { query: args.query, ...pick(args, ["limit", "filter"]) }),
  },
  {
    name: "search",
    description: "Search memories by text, one page at a time.",
    inputSchema: {
      type: "object",
      properties: {
        query: { type: "string" },
        page: { type: "integer", minimum: 1 },
        page_size: { type: "integer", minimum: 1 },
        filter: { type: "object" },
      },
      required: ["query"],
    },
    call: (args) => engine("/api/v1/search", { query: args.query, ...pick(args, ["page", "page_size", "filter"]) }),
  },
  {
    name: "context",
    description: "A budget-bounded context block of a project's memories for a prompt.",
    inputSchema: {
      type: "object",
      properties: {
        project: { type: "string" },
        budget: { type: "integer", minimum: 32, maximum: 4000 },
      },
      required: ["project"],
    },
    call: (args) => engine("/api/v1/context", { project: args.project, ...pick(args, ["budget"]) }),
  },
];

// Open sessions: id -> negotiated protocol version. Bounded so that clients that never close
// theirs cannot grow it without end.
const MAX_SESSIONS = 1000;
const sessions = new Map();

function pick(source, keys) {
  const out = {};
  for (const key of keys) if (source[key] !== undefined) out[key] = source[key];
  return out;
}

class ToolError extends Error {}

let currentSessionId = "";

async function engine(path, body) {
  const headers = {
    "content-type": "application/json",
    "x-agent-id": AGENT_ID,
    "x-session-id": currentSessionId,
  };
  if (API_KEY) headers["x-mnera-key"] = API_KEY;
  let response;
  try {
    response = await fetch(ENGINE_URL + path, {
      method: "POST",
      headers,
      body: JSON.stringify(body),
      signal: AbortSignal.timeout(ENGINE_TIMEOUT_MS),
    });
  } catch (error) {
    throw new ToolError(`memory engine unreachable at ${ENGINE_URL}: ${error.message}`);
  }
  const text = await response.text();
  if (!response.ok) throw new ToolError(`memory engine answered ${response.status}: ${text}`);
  return text;
}

function rpcResult(id, result) {
  return { jsonrpc: "2.0", id, result };
}

function rpcError(id, code, message) {
  return { jsonrpc: "2.0", id: id ?? null, error: { code, message } };
}

function checkArguments(tool, args) {
  if (args === null || typeof args !== "object" || Array.isArray(args)) return "arguments must be an object";
  for (const key of tool.inputSchema.required) {
    if (typeof args[key] !== "string" || args[key].length === 0) return `"${key}" must be a non-empty string`;
  }
  if (args.type !== undefined && !MEMORY_TYPES.includes(args.type)) return `"type" must be one of ${MEMORY_TYPES.join(", ")}`;
  return null;
}

// Handles one JSON-RPC message; answers the response object, or null for a notification.
async function handleMessage(message, sessionId) {
  if (message === null || typeof message !== "object" || message.jsonrpc !== "2.0" || typeof message.method !== "string") {
    if (message && typeof message === "object" && ("result" in message || "error" in message)) return null;
    return rpcError(message?.id, -32600, "Invalid Request");
  }
  const isNotification = !("id" in message);
  const { id, method, params = {} } = message;
  if (isNotification) return null;
  switch (method) {
    case "initialize": {
      const requested = params.protocolVersion;
      const protocolVersion = SUPPORTED_VERSIONS.includes(requested) ? requested : SUPPORTED_VERSIONS[0];
      sessions.set(sessionId, protocolVersion);
      return rpcResult(id, { protocolVersion, capabilities: { tools: { listChanged: false } }, serverInfo: SERVER_INFO });
    }
    case "ping":
      return rpcResult(id, {});
    case "tools/list":
      return rpcResult(id, { tools: TOOLS.map(({ name, description, inputSchema }) => ({ name, description, inputSchema })) });
    case "tools/call": {
      const tool = TOOLS.find((t) => t.name === params.name);
      if (!tool) return rpcError(id, -32602, `Unknown tool: ${params.name}`);
      const args = params.arguments ?? {};
      const problem = checkArguments(tool, args);
      if (problem) return rpcResult(id, { content: [{ type: "text", text: problem }], isError: true });
      try {
        currentSessionId = sessionId;
        const text = await tool.call(args);
        return rpcResult(id, { content: [{ type: "text", text }], isError: false });
      } catch (error) {
        if (!(error instanceof ToolError)) throw error;
        return rpcResult(id, { content: [{ type: "text", text: error.message }], isError: true });
      }
    }
    default:
      return rpcError(id, -32601, `Method not found: ${method}`);
  }
}

function send(res, status, body, headers = {}) {
  const payload = body === undefined ? "" : JSON.stringify(body);
  res.writeHead(status, {
    ...(body === undefined ? {} : { "content-type": "application/json" }),
    ...headers,
  });
  res.end(payload);
}

// Pages of other sites must not drive a local server through the browser (DNS rebinding).
function originAllowed(origin) {
  if (!origin) return true;
  try {
    const { hostname } = new URL(origin);
    return hostname === "localhost" || hostname === "127.0.0.1" || hostname === "[::1]" || origin.startsWith("mnera-ui://");
  } catch {
    return false;
  }
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on("data", (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY_BYTES) {
        reject(Object.assign(new Error("request body too large"), { status: 413 }));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}

async function handlePost(req, res) {
  let parsed;
  try {
    parsed = JSON.parse(await readBody(req));
  } catch (error) {
    if (error.status === 413) return send(res, 413, rpcError(null, -32600, error.message));
    return send(res, 400, rpcError(null, -32700, "Parse error"));
  }
  const messages = Array.isArray(parsed) ? parsed : [parsed];
  if (messages.length === 0) return send(res, 400, rpcError(null, -32600, "Invalid Request"));
  const initializing = messages.some((m) => m && m.method === "initialize");
  let sessionId = req.headers["mcp-session-id"];
  if (initializing) {
    if (messages.length > 1) return send(res, 400, rpcError(null, -32600, "initialize must be sent alone"));
    if (sessions.size >= MAX_SESSIONS) sessions.delete(sessions.keys().next().value);
    sessionId = randomUUID();
  } else if (!sessionId) {
    return send(res, 400, rpcError(null, -32000, "Bad Request: Mcp-Session-Id header is required"));
  } else if (!sessions.has(sessionId)) {
    return send(res, 404, rpcError(null, -32001, "Session not found"));
  }
  const answers = [];
  for (const message of messages) {
    const answer = await handleMessage(message, sessionId);
    if (answer) answers.push(answer);
  }
  const headers = { "mcp-session-id": sessionId };
  if (answers.length === 0) return send(res, 202, undefined, headers);
  return send(res, 200, Array.isArray(parsed) ? answers : answers[0], headers);
}

const server = http.createServer(async (req, res) => {
  try {
    const url = new URL(req.url, "http://127.0.0.1");
    if (url.pathname !== "/mcp") return send(res, 404, { error: "not found" });
    if (!originAllowed(req.headers.origin)) return send(res, 403, rpcError(null, -32000, "Forbidden origin"));
    if (req.method === "POST") return await handlePost(req, res);
    if (req.method === "DELETE") {
      const id = req.headers["mcp-session-id"];
      if (!id || !sessions.delete(id)) return send(res, 404, rpcError(null, -32001, "Session not found"));
      return send(res, 200, undefined);
    }
    // No server-initiated stream is offered.
    return send(res, 405, rpcError(null, -32000, "Method not allowed"), { allow: "POST, DELETE" });
  } catch (error) {
    if (!res.headersSent) send(res, 500, rpcError(null, -32603, "Internal error"));
    console.error(`[mcp-server] ${error.stack || error}`);
  }
});

function parentGone() {
  if (!Number.isInteger(PARENT_PID) || PARENT_PID <= 0) return false;
  if (process.ppid !== PARENT_PID) return true;
  try {
    process.kill(PARENT_PID, 0);
    return false;
  } catch (error) {
    return error.code === "ESRCH";
  }
}

function shutdown() {
  server.close();
  process.exit(0);
}

server.listen(Number.isInteger(PORT) ? PORT : 3100, "127.0.0.1", () => {
  console.log(`listening on http://127.0.0.1:${server.address().port}/mcp`);
});
server.on("error", (error) => {
  console.error(`[mcp-server] ${error.message}`);
  process.exit(1);
});
if (Number.isInteger(PARENT_PID) && PARENT_PID > 0) setInterval(() => parentGone() && shutdown(), 1000).unref();
process.on("SIGTERM", shutdown);
process.on("SIGINT", shutdown);
