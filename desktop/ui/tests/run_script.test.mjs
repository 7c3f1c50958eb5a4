// `make run` and its script: it builds only the programs it starts; its lines say whose they are
// and where the web UI finds this engine; a second run while one runs stops at once with one clear
// line and leaves the first one's engine and model service alone.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, test } from 'node:test';
import { binDir, uiDir, until } from './harness.mjs';

const script = resolve(uiDir, '../../scripts/run.sh');
const dirs = [];
const children = [];

after(async () => {
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await once(child, 'exit');
    }
  }
  for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
});

// A port the system has just handed out and let go again.
async function freePort() {
  const server = createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

function run(port, dataDir) {
  const child = spawn('bash', [script], {
    env: { PATH: process.env.PATH, HOME: dataDir, MNERA_DATA_DIR: join(dataDir, 'data'), MNERA_ENGINE_PORT: String(port), MNERA_BIN_DIR: binDir, MNERA_DISCOVERY_PEERS: '' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  children.push(child);
  let output = '';
  child.stdout.on('data', (c) => (output += c));
  child.stderr.on('data', (c) => (output += c));
  return { child, output: () => output };
}

async function health(port) {
  try {
    return await (await fetch(`http://127.0.0.1:${port}/health`)).json();
  } catch {
    return null;
  }
}

test('a second run on a taken port says so and leaves the first one healthy', async () => {
  const dataDir = mkdtempSync(join(tmpdir(), 'mnera-run-'));
  dirs.push(dataDir);
  const port = await freePort();
  const first = run(port, dataDir);
  await until(async () => (await health(port))?.status === 'ok', 30000, `the first run's engine on ${port}\n${first.output()}`);
  // The stand-in's line is labelled, and the web UI is told to call the engine on this port.
  await until(() => /^run: web UI: .*$/m.test(first.output()), 10000, 'the web UI hint');
  assert.match(first.output(), /^run: model stand-in: listening on http:\/\/127\.0\.0\.1:\d+$/m);
  assert.doesNotMatch(first.output(), /^listening on/m);
  assert.match(first.output(), new RegExp(`^run: web UI: .*http://localhost:1420/\\?engine=http://127\\.0\\.0\\.1:${port}$`, 'm'));

  const second = run(port, dataDir);
  const [code] = await once(second.child, 'exit');
  assert.notEqual(code, 0);
  const lines = second.output().trim().split('\n');
  assert.equal(lines.length, 1, second.output());
  assert.match(lines[0], new RegExp(`Port ${port} on 127.0.0.1 is already taken`));

  // The first engine still reaches its model service, on every check over a few seconds' worth.
  for (let i = 0; i < 5; i++) {
    const answer = await health(port);
    assert.equal(answer?.status, 'ok', `the first engine turned ${answer?.status}`);
    assert.equal(answer?.tollvex_healthy, true);
  }
  first.child.kill('SIGINT');
  await once(first.child, 'exit');
});

test('make run builds the programs it starts, not every target', () => {
  const plan = execFileSync('make', ['-n', 'run'], { cwd: resolve(uiDir, '../..'), encoding: 'utf8' });
  const builds = plan.split('\n').filter((line) => /cmake --build/.test(line));
  assert.ok(builds.length > 0, plan);
  for (const line of builds) {
    const targets = /--target (.+)$/.exec(line)?.[1].trim().split(/\s+/);
    assert.ok(targets, `builds every target: ${line}`);
    assert.ok(targets.includes('mnera-engine') && targets.includes('mnera-model-standin'), line);
    assert.ok(!targets.some((t) => /^(all|test_|bench|mnera_ui$|agent-mnera$)/.test(t)), line);
  }
});
