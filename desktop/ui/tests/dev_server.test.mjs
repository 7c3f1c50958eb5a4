// The development server while no assistant engine runs: the page's periodic probe gets a plain
// "not there" answer and the terminal stays quiet.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { after, test } from 'node:test';
import { uiDir, until } from './harness.mjs';

let server;

after(async () => {
  if (server && server.exitCode === null && server.signalCode === null) {
    // Nothing to clean up (no lock taken); a polite stop would wait for idle connections.
    server.kill('SIGKILL');
    await once(server, 'exit');
  }
});

// A port the system has just handed out and let go again: nothing listens there.
async function freePort() {
  const probe = createServer();
  probe.listen(0, '127.0.0.1');
  await once(probe, 'listening');
  const { port } = probe.address();
  await new Promise((r) => probe.close(r));
  return port;
}

test('the assistant probe through the development server fails quietly while no assistant engine runs', async () => {
  const [port, absent] = [await freePort(), await freePort()];
  server = spawn(process.execPath, [join(uiDir, 'node_modules/vite/bin/vite.js'), '--host', '127.0.0.1', '--port', String(port), '--strictPort', '--bypass-lock'], {
    cwd: uiDir,
    env: { ...process.env, MNERA_ASSISTANT_URL: `http://127.0.0.1:${absent}`, NO_COLOR: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  server.stdout.on('data', (c) => (output += c));
  server.stderr.on('data', (c) => (output += c));
  await until(() => output.includes(`127.0.0.1:${port}`), 30000, `the development server\n${output}`);
  for (let i = 0; i < 3; i++) {
    const answer = await fetch(`http://127.0.0.1:${port}/orvane/health`);
    assert.equal(answer.status, 502);
  }
  // The page itself is served.
  assert.equal((await fetch(`http://127.0.0.1:${port}/`)).status, 200);
  assert.doesNotMatch(output, /error/i, output);
});
