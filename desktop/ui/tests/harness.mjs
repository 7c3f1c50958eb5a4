// Test harness for the web UI: the real engine and the local-model stand-in from build/bin, the
// built bundle served from a throw-away static server, and Debian's headless Chromium driven by
// playwright-core. Every port is chosen by the system.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createServer } from 'node:http';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const uiDir = resolve(here, '..');
export const binDir = process.env.MNERA_BIN_DIR || resolve(uiDir, '../../build/bin');
export const distDir = process.env.MNERA_UI_DIST || resolve(uiDir, 'dist');
export const artifactDir = process.env.MNERA_UI_ARTIFACTS || resolve(uiDir, '../../build/ui-artifacts');

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.svg': 'image/svg+xml' };

// Serves the bundle on 127.0.0.1 with an ephemeral port.
export async function serveBundle() {
  const dist = distDir;
  if (!existsSync(join(dist, 'index.html'))) throw new Error(`the UI bundle is not built in ${dist}`);
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    let file = join(dist, path === '/' ? 'index.html' : path);
    if (!file.startsWith(dist) || !existsSync(file)) file = join(dist, 'index.html');
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

// Starts a child and resolves when its output matches `ready`; rejects when it exits first.
function startChild(program, args, env, ready, label, cwd) {
  const child = spawn(program, args, { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  return new Promise((resolvePromise, reject) => {
    const timer = setTimeout(() => reject(new Error(`${label} did not start:\n${output}`)), 30000);
    const onData = (chunk) => {
      output += chunk;
      const m = ready.exec(output);
      if (m) {
        clearTimeout(timer);
        resolvePromise({ child, match: m, output: () => output });
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${label} exited with ${code}:\n${output}`));
    });
  });
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  await once(child, 'exit');
  clearTimeout(timer);
}

// The local-model stand-in and an engine over a fresh data folder, admitting `origin` for CORS. Its
// working folder (which the onboarding scan reads) is empty and apart from its home folder.
export async function startEngine(origin, extraEnv = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'mnera-ui-'));
  const endpoint = join(dir, 'tollvex-endpoint.json');
  // The stand-in publishes where it listens in `endpoint` (and removes the file when it stops).
  const startStandin = async () => {
    const child = spawn(join(binDir, 'mnera-model-standin'), ['--host', '127.0.0.1', '--port', '0', '--endpoint-file', endpoint], { stdio: 'ignore' });
    for (let i = 0; i < 600 && !existsSync(endpoint); i++) await new Promise((r) => setTimeout(r, 50));
    if (!existsSync(endpoint)) throw new Error('the model stand-in did not start');
    return child;
  };
  let standin = await startStandin();
  mkdirSync(join(dir, 'home'));
  mkdirSync(join(dir, 'work'));
  const env = {
    PATH: process.env.PATH,
    HOME: join(dir, 'home'),
    MNERA_DATA_DIR: join(dir, 'data'),
    MNERA_BACKEND: 'embedded',
    MNERA_DISCOVERY_PEERS: '',
    TOLLVEX_ENDPOINT_FILE: endpoint,
    MNERA_CORS_ORIGINS: origin,
    ...extraEnv,
  };
  const launch = (port) => startChild(join(binDir, 'mnera-engine'), [String(port)], env, /Listening on (http:\/\/[0-9.]+:(\d+))/, 'mnera-engine', join(dir, 'work'));
  let engine = await launch(0);
  const port = Number(engine.match[2]);
  return {
    url: engine.match[1],
    home: env.HOME,
    dir,
    // Stops the engine (its data stays) and resolves once it has exited.
    async halt() {
      await stopChild(engine.child);
    },
    // Starts the engine again over the same data on the same port.
    async resume() {
      engine = await launch(port);
    },
    // Stops the local-model stand-in: the engine stays up without its model service.
    async stopModel() {
      await stopChild(standin);
    },
    // Starts the local-model stand-in again; the engine finds it through the endpoint file.
    async startModel() {
      standin = await startStandin();
    },
    async stop() {
      await stopChild(engine.child);
      await stopChild(standin);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// `extraArgs` add Chromium switches (for example a software WebGL for the 3D avatar).
export async function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', ...extraArgs],
  });
}

// A page of the UI talking to `engineUrl`; `shell` fakes the desktop shell's command interface
// with canned answers (a command absent from it is refused as the shell refuses unknown ones).
export async function openUi(browser, origin, engineUrl, { shell, path = '/', viewport = { width: 1280, height: 860 } } = {}) {
  const context = await browser.newContext({ viewport, acceptDownloads: true });
  if (shell) {
    await context.addInitScript((answers) => {
      const listeners = {};
      window.__MNERA_IPC__ = {
        invoke: async (name, args) => {
          (window.__shellCalls = window.__shellCalls || []).push({ name, args });
          if (!(name in answers)) throw `Command ${name} not found`;
          const a = answers[name];
          if (a && a.reject) throw a.reject;
          return a;
        },
        listen: (event, handler) => {
          (listeners[event] = listeners[event] || []).push(handler);
          return () => {};
        },
      };
      window.__emitShellEvent = (event, payload) => (listeners[event] || []).forEach((h) => h(payload));
    }, shell);
  }
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${origin}/?engine=${encodeURIComponent(engineUrl)}#${path}`);
  return { page, context, errors };
}

export async function screenshot(page, name, { fullPage = true } = {}) {
  mkdirSync(artifactDir, { recursive: true });
  await page.screenshot({ path: join(artifactDir, `${name}.png`), fullPage });
}

// One call of the engine's REST API from the test itself; `agent` names the calling agent.
export async function rest(target, path, body, { agent, method } = {}) {
  const headers = { 'content-type': 'application/json' };
  if (agent) headers['x-agent-id'] = agent;
  const response = await fetch(target.url + path, {
    method: method ?? (body === undefined ? 'GET' : 'POST'),
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`${path}: ${response.status} ${await response.text()}`);
  return response.status === 204 || response.status === 202 ? null : response.json();
}

// Polls `check` (a function answering true when done) until it holds, failing after `ms`.
export async function until(check, ms = 15000, what = 'the condition') {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export function writeFile(path, text) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}
