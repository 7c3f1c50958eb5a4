// A stand-in for the assistant engine Agent Sorvik, for tests and development: its health route,
// the REST routes the assistant panel calls (explain with streaming, show-me, generate, plans,
// generation settings, avatar models) and the host WebSocket on /v1/host with its challenge and
// HMAC-SHA256 answer. Node's built-in modules only.
//
//   node index.mjs [--host 127.0.0.1] [--port 8767] [--secret TEXT] [--protocol 1] [--version V]
//                  [--unhealthy] [--vrm-dir DIR]
//
// Prints "Listening on http://HOST:PORT" once it accepts connections. Imported as a module,
// `startOrvaneStandin(options)` gives the same server with hooks for tests.
import { createHash, createHmac, randomBytes, randomUUID, timingSafeEqual } from 'node:crypto';
import { once } from 'node:events';
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const WS_GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const MAX_BODY = 1024 * 1024;
const MAX_FRAME = 1024 * 1024;
const FINAL_STATES = new Set(['cancelled', 'completed', 'failed', 'invalidated', 'expired']);

// The answer to a challenge: lower-case hex HMAC-SHA256 keyed with the secret's text.
export function challengeResponse(secret, challenge) {
  return createHmac('sha256', Buffer.from(secret, 'utf8')).update(Buffer.from(challenge, 'utf8')).digest('hex');
}

// ---- WebSocket framing (server side: frames from the client are masked, ours are not) ----

function frame(opcode, payload) {
  const data = Buffer.isBuffer(payload) ? payload : Buffer.from(payload, 'utf8');
  let header;
  if (data.length < 126) header = Buffer.from([0x80 | opcode, data.length]);
  else if (data.length < 65536) {
    header = Buffer.alloc(4);
    header[0] = 0x80 | opcode;
    header[1] = 126;
    header.writeUInt16BE(data.length, 2);
  } else {
    header = Buffer.alloc(10);
    header[0] = 0x80 | opcode;
    header[1] = 127;
    header.writeBigUInt64BE(BigInt(data.length), 2);
  }
  return Buffer.concat([header, data]);
}

class HostSocket {
  constructor(socket, onText, onClose) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.fragments = [];
    this.closed = false;
    socket.on('data', (chunk) => {
      this.buffer = Buffer.concat([this.buffer, chunk]);
      this.#drain(onText);
    });
    const closed = () => {
      if (this.closed) return;
      this.closed = true;
      onClose();
    };
    socket.on('close', closed);
    socket.on('error', closed);
  }

  #drain(onText) {
    for (;;) {
      const b = this.buffer;
      if (b.length < 2) return;
      const fin = (b[0] & 0x80) !== 0;
      const opcode = b[0] & 0x0f;
      const masked = (b[1] & 0x80) !== 0;
      let length = b[1] & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (b.length < 4) return;
        length = b.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        if (b.length < 10) return;
        const big = b.readBigUInt64BE(2);
        if (big > BigInt(MAX_FRAME)) return this.close(1009);
        length = Number(big);
        offset = 10;
      }
      if (!masked || length > MAX_FRAME) return this.close(1002);
      if (b.length < offset + 4 + length) return;
      const mask = b.subarray(offset, offset + 4);
      const data = Buffer.from(b.subarray(offset + 4, offset + 4 + length));
      for (let i = 0; i < data.length; i++) data[i] ^= mask[i & 3];
      this.buffer = b.subarray(offset + 4 + length);
      if (opcode === 0x8) return this.close(1000);
      if (opcode === 0x9) {
        this.socket.write(frame(0xa, data));
        continue;
      }
      if (opcode === 0xa) continue;
      if (opcode === 0x1 || opcode === 0x0) {
        this.fragments.push(data);
        if (this.fragments.reduce((n, f) => n + f.length, 0) > MAX_FRAME) return this.close(1009);
        if (fin) {
          const text = Buffer.concat(this.fragments).toString('utf8');
          this.fragments = [];
          onText(text);
        }
        continue;
      }
      return this.close(1003);
    }
  }

  send(message) {
    if (!this.closed) this.socket.write(frame(0x1, JSON.stringify(message)));
  }

  close(code = 1000) {
    if (this.closed) return;
    const payload = Buffer.alloc(2);
    payload.writeUInt16BE(code, 0);
    this.socket.end(frame(0x8, payload));
    setTimeout(() => this.socket.destroy(), 200).unref();
  }
}

// ---- the server ----

export async function startOrvaneStandin(options = {}) {
  const config = {
    host: options.host ?? '127.0.0.1',
    port: options.port ?? 8767,
    secret: options.secret ?? 'orvane-dev-secret',
    protocol: options.protocol ?? 1,
    version: options.version ?? '0.0.0-standin',
    healthy: options.healthy ?? true,
    vrmDir: options.vrmDir ?? null,
    vrmModels: options.vrmModels ?? [],
    // Answers of the explain routes: a function of the question, or a fixed text.
    explainAnswer: options.explainAnswer ?? ((q) => `You asked: ${q}`),
    citations: options.citations ?? ['docs/overview.md'],
    tokenDelayMs: options.tokenDelayMs ?? 10,
    // Parameters that /v1/generate fills in, by command id.
    generated: options.generated ?? {},
  };
  const state = {
    log: [], // every host message received and every REST call: {kind, ...}
    hosts: new Set(), // authenticated and registered connections
    sockets: new Set(),
    plans: new Map(),
    settings: { providerId: 'deepseek', model: 'deepseek-v4-flash', reasoningMode: 'fast' },
    streamGate: null, // a promise the explain stream waits on after its first token
    pendingCommands: new Map(),
    counter: 0,
  };

  const emitter = {
    waiters: [],
    notify() {
      for (const w of [...this.waiters]) if (w.test()) w.resolve();
      this.waiters = this.waiters.filter((w) => !w.done);
    },
  };
  function record(entry) {
    state.log.push(entry);
    emitter.notify();
  }

  function sendAll(message) {
    for (const h of state.hosts) h.ws.send(message);
  }

  function hostCommand(host, type, payload) {
    const requestId = `engine-${++state.counter}`;
    return new Promise((resolve) => {
      state.pendingCommands.set(requestId, { conn: host, resolve });
      host.ws.send({ type, requestId, payload });
    });
  }

  function onHostConnection(ws) {
    const conn = { ws, challenge: randomBytes(16).toString('hex'), authenticated: false, instanceId: null, manifest: null };
    state.sockets.add(conn);
    ws.send({ type: 'challenge', requestId: `challenge-${++state.counter}`, payload: { challenge: conn.challenge } });
    return {
      conn,
      onText(text) {
        let msg;
        try {
          msg = JSON.parse(text);
        } catch {
          return ws.send({ type: 'error', requestId: '', payload: { message: 'Invalid JSON message' } });
        }
        const { type, requestId, payload = {} } = msg ?? {};
        record({ kind: 'host', type, requestId, payload, instanceId: conn.instanceId });
        const reply = (t, p = {}) => ws.send({ type: t, requestId, payload: p });
        const fail = (message) => reply('error', { message });
        if (type === 'authenticate') {
          const expected = Buffer.from(challengeResponse(config.secret, conn.challenge));
          const given = Buffer.from(String(payload.response ?? ''));
          if (given.length !== expected.length || !timingSafeEqual(given, expected)) return fail('Unauthorized: invalid challenge response');
          conn.authenticated = true;
          return reply('authenticated');
        }
        if (!conn.authenticated) return fail('Unauthorized: authenticate first');
        if (type === 'register') {
          if (typeof payload.instanceId !== 'string' || !payload.instanceId) return fail('register needs an instanceId');
          conn.instanceId = payload.instanceId;
          conn.manifest = payload.manifest ?? {};
          state.hosts.add(conn);
          emitter.notify();
          return reply('registered', { instanceId: conn.instanceId });
        }
        if (type === 'context.update' || type === 'foreground.update') return reply('ack');
        if (type === 'command.result') {
          const pending = state.pendingCommands.get(requestId);
          state.pendingCommands.delete(requestId);
          pending?.resolve(payload);
          return;
        }
        return fail(`Unknown message type: ${type}`);
      },
    };
  }

  // ---- REST ----

  // Pages of this machine only: loopback origins and the desktop shell's own scheme.
  function localOrigin(origin) {
    try {
      const u = new URL(origin);
      return u.protocol === 'mnera-ui:' || ['127.0.0.1', 'localhost', '[::1]'].includes(u.hostname);
    } catch {
      return false;
    }
  }

  function cors(req, res) {
    const origin = req.headers.origin;
    if (origin && localOrigin(origin)) {
      res.setHeader('Access-Control-Allow-Origin', origin);
      res.setHeader('Vary', 'Origin');
      res.setHeader('Access-Control-Allow-Methods', 'GET, POST, PUT, OPTIONS');
      res.setHeader('Access-Control-Allow-Headers', 'Content-Type');
    }
  }

  function json(res, status, body) {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify(body));
  }

  async function readJson(req) {
    let size = 0;
    const chunks = [];
    for await (const c of req) {
      size += c.length;
      if (size > MAX_BODY) throw Object.assign(new Error('body too large'), { status: 413 });
      chunks.push(c);
    }
    const text = Buffer.concat(chunks).toString('utf8');
    if (!text) return {};
    try {
      return JSON.parse(text);
    } catch {
      throw Object.assign(new Error('body is not JSON'), { status: 400 });
    }
  }

  function riskOf(commandId) {
    for (const h of state.hosts) {
      const c = (h.manifest?.commands ?? []).find((x) => x?.id === commandId);
      if (c) return { risk: c.risk ?? 'low', undoStrategy: c.undoStrategy ?? 'none' };
    }
    return { risk: 'low', undoStrategy: 'none' };
  }

  function anchorLabel(anchorId) {
    for (const h of state.hosts) {
      const a = (h.manifest?.anchors ?? []).find((x) => x?.id === anchorId);
      if (a) return { label: a.label ?? anchorId, navigation: a.navigation ?? {} };
    }
    return { label: anchorId, navigation: {} };
  }

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  async function explainStream(res, question) {
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    const answer = typeof config.explainAnswer === 'function' ? config.explainAnswer(question) : String(config.explainAnswer);
    const tokens = answer.match(/\S+\s*|\s+/g) ?? [];
    res.write(`data: ${JSON.stringify({ status: 'retrieving' })}\n\n`);
    res.write(`: a comment line the client skips\n`);
    res.write(`data: ${JSON.stringify({ status: 'thinking' })}\n\n`);
    for (let i = 0; i < tokens.length; i++) {
      res.write(`data: ${JSON.stringify({ token: tokens[i] })}\n\n`);
      if (i === 0 && state.streamGate) await state.streamGate;
      await sleep(config.tokenDelayMs);
    }
    res.write(`data: ${JSON.stringify({ citations: config.citations })}\n\n`);
    res.end('data: [DONE]\n\n');
  }

  async function route(req, res) {
    const url = new URL(req.url, 'http://standin');
    const path = url.pathname;
    const method = req.method;
    if (method === 'OPTIONS') {
      res.writeHead(204);
      return res.end();
    }
    if (method === 'GET' && path === '/health') {
      return json(res, 200, { healthy: config.healthy, protocol: config.protocol, version: config.version });
    }
    const body = method === 'POST' || method === 'PUT' ? await readJson(req) : {};
    record({ kind: 'rest', method, path, body });

    if (method === 'POST' && path === '/v1/explain') {
      const answer = typeof config.explainAnswer === 'function' ? config.explainAnswer(String(body.question ?? '')) : String(config.explainAnswer);
      return json(res, 200, { answer, citations: config.citations });
    }
    if (method === 'POST' && path === '/v1/explain/stream') {
      if (typeof body.question !== 'string' || !body.question.trim()) return json(res, 422, { detail: 'question is required' });
      return explainStream(res, body.question);
    }
    if (method === 'POST' && path === '/v1/show-me') {
      if (typeof body.anchorId !== 'string' || !body.anchorId) return json(res, 422, { detail: 'anchorId is required' });
      if (state.hosts.size === 0) return json(res, 409, { detail: 'No app is connected' });
      const { label, navigation } = anchorLabel(body.anchorId);
      sendAll({ type: 'ui.highlight', requestId: `engine-${++state.counter}`, payload: { anchorId: body.anchorId, label, navigation } });
      return json(res, 200, { ok: true });
    }
    if (method === 'POST' && path === '/v1/generate') {
      const parameters = config.generated[body.commandId] ?? {};
      const injectionDetected = /ignore (all )?previous/i.test(String(body.brief ?? ''));
      return json(res, 200, { parameters, injectionDetected });
    }
    if (method === 'POST' && path === '/v1/generate/content') return json(res, 200, { content: `Content for: ${body.brief ?? ''}` });
    if (method === 'POST' && path === '/v1/generate/content/batch') {
      const count = Number.isInteger(body.count) && body.count > 0 && body.count <= 20 ? body.count : 1;
      return json(res, 200, { items: Array.from({ length: count }, (_, i) => ({ content: `Item ${i + 1}: ${body.brief ?? ''}` })) });
    }
    if (method === 'POST' && path === '/v1/generate/content/stream') {
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      res.write(`data: ${JSON.stringify({ delta: String(body.brief ?? '') })}\n\n`);
      return res.end('data: [DONE]\n\n');
    }
    if (method === 'POST' && path === '/v1/narration/rewrite') return json(res, 200, { text: String(body.text ?? '') });
    if (path === '/v1/generation-settings') {
      if (method === 'GET') return json(res, 200, state.settings);
      if (method === 'PUT') {
        for (const k of ['providerId', 'model', 'reasoningMode']) {
          if (typeof body[k] !== 'string' || !body[k].trim()) return json(res, 422, { detail: `${k} is required` });
        }
        state.settings = { providerId: body.providerId, model: body.model, reasoningMode: body.reasoningMode };
        return json(res, 200, state.settings);
      }
    }
    if (method === 'GET' && path === '/v1/providers/tollvex/activity') return json(res, 200, { active: false, requests: 0 });
    if (method === 'POST' && path === '/v1/plans') {
      const commands = Array.isArray(body.commands) ? body.commands : [];
      if (commands.length === 0 || commands.some((c) => typeof c?.commandId !== 'string')) return json(res, 422, { detail: 'commands are required' });
      const plan = {
        id: `plan-${randomUUID()}`,
        state: 'waiting_approval',
        commands: commands.map((c) => ({ commandId: c.commandId, parameters: c.parameters ?? {}, ...riskOf(c.commandId) })),
      };
      state.plans.set(plan.id, plan);
      return json(res, 200, plan);
    }
    const planMatch = /^\/v1\/plans\/([^/]+)\/(approve|execute|cancel)$/.exec(path);
    if (method === 'POST' && planMatch) {
      const plan = state.plans.get(decodeURIComponent(planMatch[1]));
      if (!plan) return json(res, 404, { detail: 'Plan not found' });
      const action = planMatch[2];
      if (FINAL_STATES.has(plan.state)) return json(res, 409, { detail: `Plan is ${plan.state}` });
      if (action === 'cancel') {
        plan.state = 'cancelled';
        return json(res, 200, plan);
      }
      if (action === 'approve') {
        if (plan.state !== 'waiting_approval') return json(res, 409, { detail: `Plan is ${plan.state}` });
        plan.state = 'approved';
        return json(res, 200, plan);
      }
      if (plan.state !== 'approved') return json(res, 409, { detail: 'Plan is not approved' });
      if (plan.commands.some((c) => c.risk === 'high') && body.immediateConfirmation !== true) {
        return json(res, 409, { detail: 'High-risk plan needs immediate confirmation' });
      }
      const host = [...state.hosts].at(-1);
      if (!host) return json(res, 409, { detail: 'No app is connected' });
      plan.state = 'executing';
      let failure = null;
      for (const c of plan.commands) {
        const result = await hostCommand(host, 'command.execute', { commandId: c.commandId, parameters: c.parameters, undoStrategy: c.undoStrategy });
        if (!result?.success) {
          failure = String(result?.error ?? 'Command failed');
          break;
        }
      }
      plan.state = failure ? 'failed' : 'completed';
      return json(res, 200, { plan, receipt: failure ? { completed: false, failure } : { completed: true } });
    }
    if (method === 'GET' && path === '/v1/avatar/vrm') return json(res, 200, { models: config.vrmModels });
    const vrmMatch = /^\/v1\/avatar\/vrm\/([^/]+)$/.exec(path);
    if (method === 'GET' && vrmMatch) {
      const name = decodeURIComponent(vrmMatch[1]);
      const known = config.vrmModels.some((m) => m.filename === name);
      const file = config.vrmDir && known && /^[\w.-]+$/.test(name) ? join(config.vrmDir, name) : null;
      if (!file || !existsSync(file)) return json(res, 404, { detail: 'Model not found' });
      res.writeHead(200, { 'content-type': 'model/gltf-binary' });
      return res.end(readFileSync(file));
    }
    return json(res, 404, { detail: 'Not found' });
  }

  const server = createServer((req, res) => {
    cors(req, res);
    route(req, res).catch((e) => {
      if (!res.headersSent) json(res, e.status ?? 500, { detail: e.message });
      else res.destroy();
    });
  });

  server.on('upgrade', (req, socket) => {
    const key = req.headers['sec-websocket-key'];
    if (new URL(req.url, 'http://standin').pathname !== '/v1/host' || !key || String(req.headers.upgrade).toLowerCase() !== 'websocket') {
      socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
      return;
    }
    const accept = createHash('sha1').update(key + WS_GUID).digest('base64');
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    let handler;
    const ws = new HostSocket(
      socket,
      (text) => handler.onText(text),
      () => {
        state.sockets.delete(handler.conn);
        state.hosts.delete(handler.conn);
        // Commands the closed connection will never answer fail now.
        for (const [id, pending] of state.pendingCommands) {
          if (pending.conn !== handler.conn) continue;
          state.pendingCommands.delete(id);
          pending.resolve({ success: false, error: 'The app disconnected before answering' });
        }
        record({ kind: 'closed', instanceId: handler.conn.instanceId });
      },
    );
    handler = onHostConnection(ws);
  });

  server.listen(config.port, config.host);
  await once(server, 'listening');
  const port = server.address().port;

  return {
    url: `http://${config.host}:${port}`,
    port,
    config,
    log: state.log,
    settings: () => state.settings,
    hosts: () => [...state.hosts].map((h) => ({ instanceId: h.instanceId, manifest: h.manifest })),
    // Resolves when `test` (called after every recorded event) holds; rejects after `timeoutMs`.
    waitFor(test, timeoutMs = 30000) {
      return new Promise((resolve, reject) => {
        const w = { test, done: false };
        const timer = setTimeout(() => {
          w.done = true;
          reject(new Error('timed out waiting on the assistant stand-in'));
        }, timeoutMs);
        w.resolve = () => {
          w.done = true;
          clearTimeout(timer);
          resolve();
        };
        if (test()) return w.resolve();
        emitter.waiters.push(w);
      });
    },
    // Holds every explain stream after its first token until the returned function is called.
    holdStreams() {
      let release;
      state.streamGate = new Promise((r) => (release = r));
      return () => {
        state.streamGate = null;
        release();
      };
    },
    // Sends `message` to every registered host connection.
    sendToHosts: sendAll,
    // Closes every host connection from the engine's side.
    closeHosts() {
      for (const c of state.sockets) c.ws.close(1001);
    },
    close() {
      for (const c of state.sockets) c.ws.socket.destroy();
      return new Promise((r) => server.close(r));
    },
  };
}

function parseArgs(argv) {
  const options = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--host') options.host = value();
    else if (a === '--port') options.port = Number(value());
    else if (a === '--secret') options.secret = value();
    else if (a === '--protocol') options.protocol = Number(value());
    else if (a === '--version') options.version = value();
    else if (a === '--unhealthy') options.healthy = false;
    else if (a === '--vrm-dir') options.vrmDir = value();
    else throw new Error(`unknown option ${a}`);
  }
  if (options.port !== undefined && !(Number.isInteger(options.port) && options.port >= 0 && options.port < 65536)) {
    throw new Error('--port needs a number from 0 to 65535');
  }
  return options;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  let options;
  try {
    options = parseArgs(process.argv.slice(2));
  } catch (e) {
    console.error(`orvane-standin: ${e.message}`);
    process.exit(2);
  }
  if (options.vrmDir) {
    const { readdirSync } = await import('node:fs');
    options.vrmModels = readdirSync(options.vrmDir)
      .filter((f) => f.endsWith('.vrm'))
      .map((f) => ({ filename: f, name: f.replace(/\.vrm$/, '') }));
  }
  const standin = await startOrvaneStandin(options);
  console.log(`Listening on ${standin.url}`);
  const stop = () => standin.close().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}
