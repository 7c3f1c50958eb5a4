// The assistant panel in headless Chromium against the assistant stand-in on its fixed address
// 127.0.0.1:8767 (the panel's host URL allows no other) and the real memory engine: the host
// handshake, discovery answers, an Explain stream, Show Me, Do It plans and the 3D avatar.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startOrvaneStandin } from '../../../sidecars/orvane-standin/index.mjs';
import { launchBrowser, openUi, screenshot, serveBundle, startEngine, uiDir } from './harness.mjs';
import { glbFile, vrmFile } from './vrm_fixture.mjs';

const COMPATIBLE = { available: true, compatible: true, version: '1.4.2', protocol: 1, reason: null, foreign_engine: false };
const NOT_RESPONDING = { available: false, compatible: false, version: null, protocol: null, reason: 'Agent Sorvik engine is not responding on localhost:8767', foreign_engine: false };
const KEY_REJECTED =
  "The Agent Sorvik engine did not accept this app's key. If another copy of the engine is running (for example from a development setup), close it and choose Retry connection.";
// A secret as the shell makes it: 64 hex digits, used as text (a client that decoded the hex
// would compute a different answer and be refused).
const SECRET = randomBytes(32).toString('hex');

let bundle;
let engine;
let browser;
let standin;
let vrmDir;

before(async () => {
  vrmDir = mkdtempSync(join(tmpdir(), 'mnera-vrm-'));
  writeFileSync(join(vrmDir, 'tiny.vrm'), vrmFile());
  writeFileSync(join(vrmDir, 'plain.vrm'), glbFile());
  try {
    standin = await startOrvaneStandin({ port: 8767, secret: SECRET, version: '1.4.2', vrmDir, vrmModels: [], tokenDelayMs: 5 });
  } catch (e) {
    throw new Error(`the assistant stand-in needs 127.0.0.1:8767, which is in use (${e.message})`);
  }
  bundle = await serveBundle();
  engine = await startEngine(bundle.origin);
  browser = await launchBrowser(['--use-angle=swiftshader', '--enable-unsafe-swiftshader']);
});

after(async () => {
  await browser?.close();
  await engine?.stop();
  await bundle?.close();
  await standin?.close();
  if (vrmDir) rmSync(vrmDir, { recursive: true, force: true });
});

function shellWith(overrides = {}) {
  return { discover_orvane_engine: COMPATIBLE, get_orvane_host_secret: SECRET, ...overrides };
}

async function openAssistant(shell, path = '/') {
  const ui = await openUi(browser, bundle.origin, engine.url, { shell, path });
  await ui.page.getByRole('button', { name: 'Open Agent Sorvik' }).click();
  return ui;
}

const badge = (page) => page.getByTestId('agent-sorvik-host-status');

async function waitBadge(page, text, timeout = 30000) {
  await page.waitForFunction((t) => document.querySelector('[data-testid="agent-sorvik-host-status"]')?.textContent === t, text, { timeout });
}

describe('assistant panel', () => {
  test('the host handshake with the right secret registers, reports context and focus, and survives a lost socket', async () => {
    const before = standin.log.length;
    const { page, context, errors } = await openAssistant(shellWith());
    await waitBadge(page, 'Ready');
    assert.equal(await badge(page).getAttribute('data-engine-version'), '1.4.2');
    const hosts = standin.hosts();
    assert.equal(hosts.length, 1);
    const instanceId = hosts[0].instanceId;
    assert.match(instanceId, /^agent-mnera-[0-9a-f-]{36}$/);
    assert.ok(hosts[0].manifest.commands.some((c) => c.id === 'archive_memory' && c.risk === 'high'));
    const mine = () => standin.log.slice(before).filter((e) => e.kind === 'host');
    await standin.waitFor(() => mine().some((e) => e.type === 'foreground.update'));
    const update = mine().find((e) => e.type === 'context.update');
    assert.equal(update.payload.app, 'agent-mnera');
    assert.equal(typeof update.payload.revision, 'number');
    assert.deepEqual(mine().slice(0, 4).map((e) => e.type), ['authenticate', 'register', 'context.update', 'foreground.update']);
    assert.match(mine()[0].requestId, /^host-1$/);

    // The engine drops the socket: the badge stays Ready and the client comes back by itself
    // with the same instance id, sending context and focus again.
    const mark = standin.log.length;
    standin.closeHosts();
    await standin.waitFor(() => standin.log.slice(mark).some((e) => e.kind === 'host' && e.type === 'foreground.update'));
    assert.equal(await badge(page).textContent(), 'Ready');
    assert.deepEqual(standin.hosts().map((h) => h.instanceId), [instanceId]);
    assert.deepEqual(
      standin.log.slice(mark).filter((e) => e.kind === 'host').map((e) => e.type).slice(0, 4),
      ['authenticate', 'register', 'context.update', 'foreground.update'],
    );

    // Commands from the engine: a rollback (which this app does not offer) and a command it does
    // not declare both come back as failed results carrying the executor's reason.
    for (const [message, error] of [
      [{ type: 'command.rollback', requestId: 'rb-1', payload: { commandId: 'remember_memory' } }, 'Rollback is not supported by Agent Mnera'],
      [{ type: 'command.execute', requestId: 'ex-1', payload: { commandId: 'drop_everything', parameters: {} } }, 'Unknown command: drop_everything'],
    ]) {
      standin.sendToHosts(message);
      await standin.waitFor(() => standin.log.some((e) => e.type === 'command.result' && e.requestId === message.requestId));
      const result = standin.log.find((e) => e.type === 'command.result' && e.requestId === message.requestId);
      assert.deepEqual(result.payload, { success: false, output: {}, error });
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a refused key, a missing secret and a failed shell command each end offline with their text', async () => {
    const cases = [
      { name: 'wrong secret', shell: shellWith({ get_orvane_host_secret: 'not-the-secret' }), message: KEY_REJECTED },
      { name: 'hex decoded secret', shell: shellWith({ get_orvane_host_secret: Buffer.from(SECRET, 'hex').toString('latin1') }), message: KEY_REJECTED },
      { name: 'empty secret', shell: shellWith({ get_orvane_host_secret: '' }), message: 'The Agent Sorvik host secret is unavailable from the OS keyring.' },
      // The shell rejects a failed command with its own message, a plain string: the reader sees it.
      { name: 'blank secret rejected by the shell', shell: shellWith({ get_orvane_host_secret: { reject: 'the stored Agent Sorvik host secret is empty' } }), message: 'the stored Agent Sorvik host secret is empty' },
      {
        name: 'keyring that does not answer',
        shell: shellWith({ get_orvane_host_secret: { reject: 'could not read the Agent Sorvik host secret: the OS keyring did not answer within 60 seconds' } }),
        message: 'could not read the Agent Sorvik host secret: the OS keyring did not answer within 60 seconds',
      },
      { name: 'shell rejection without a message', shell: shellWith({ get_orvane_host_secret: { reject: ' ' } }), message: 'Agent Sorvik host connection failed.' },
      { name: 'wrong protocol', shell: shellWith({ discover_orvane_engine: { ...COMPATIBLE, compatible: false, protocol: 2, reason: 'Agent Sorvik protocol mismatch (expected 1)' } }), message: 'Agent Sorvik protocol mismatch (expected 1)' },
      {
        name: 'foreign engine',
        shell: shellWith({ discover_orvane_engine: { ...NOT_RESPONDING, reason: 'x', foreign_engine: true } }),
        message:
          "Another program is already using Agent Sorvik's port (8767), so this app's own engine could not start. This is usually a leftover development engine, for example the Docker container \"orvane-orvane-engine-1\". Close it, then choose Retry connection.",
      },
    ];
    for (const c of cases) {
      await standin.waitFor(() => standin.hosts().length === 0);
      const { page, context } = await openAssistant(c.shell);
      await waitBadge(page, 'Offline');
      assert.equal(await badge(page).getAttribute('title'), c.message, c.name);
      // The window itself says it, beside the retry button.
      await page.getByText(c.message, { exact: true }).first().waitFor();
      await page.getByRole('button', { name: 'Retry connection' }).waitFor();
      assert.equal(standin.hosts().length, 0, `${c.name}: no registration`);
      if (c.name === 'foreign engine') {
        // Retry asks the shell to restart the engine (a command it does not offer: ignored).
        await page.getByRole('button', { name: 'Retry connection' }).click();
        await page.waitForFunction(() => window.__shellCalls.some((call) => call.name === 'restart_orvane_engine'));
        await waitBadge(page, 'Offline');
      }
      await context.close();
    }
  });

  test('with nothing listening the panel is offline and connects by itself once the engine is there', async () => {
    const { page, context } = await openAssistant(shellWith({ discover_orvane_engine: NOT_RESPONDING }));
    await waitBadge(page, 'Offline');
    assert.equal(await badge(page).getAttribute('title'), 'Agent Sorvik engine is not responding on localhost:8767');
    await page.getByRole('alert').filter({ hasText: 'not responding on localhost:8767' }).waitFor();
    const calls = await page.evaluate(() => window.__shellCalls.map((c) => c.name));
    assert.ok(!calls.includes('get_orvane_host_secret'), 'no secret asked before the engine is found');
    // The engine appears: the next discovery (5 seconds on) finds it without user action.
    await page.evaluate((answer) => {
      const ipc = window.__MNERA_IPC__;
      const original = ipc.invoke;
      ipc.invoke = async (name, args) => (name === 'discover_orvane_engine' ? answer : original(name, args));
    }, COMPATIBLE);
    await waitBadge(page, 'Ready');
    await context.close();
  });

  test('outside the desktop window discovery says where it works', async () => {
    const { page, context } = await openAssistant(undefined);
    await waitBadge(page, 'Offline');
    assert.equal(await badge(page).getAttribute('title'), 'Agent Sorvik engine discovery is available only in the dev host or native app');
    await context.close();
  });

  test('in a plain browser the reason stands beside Send, and Send is off only while the engine cannot be reached', async () => {
    const { page, context } = await openAssistant(undefined);
    await waitBadge(page, 'Offline');
    const note = page.getByTestId('orvane-send-note');
    await note.waitFor();
    assert.equal(await note.innerText(), 'Agent Sorvik engine discovery is available only in the dev host or native app');
    const send = page.getByRole('button', { name: 'Send', exact: true });
    assert.ok(await send.isEnabled(), 'Send is off though the runtime client reaches the engine');
    // The title bar's buttons draw icons, not a glyph the bundled fonts may lack.
    const popOut = page.getByRole('button', { name: 'Pop out' });
    assert.equal((await popOut.innerText()).trim(), '');
    assert.equal(await popOut.locator('svg').count(), 1);
    // The assistant engine stops answering: Send goes off and says why.
    await context.route('http://127.0.0.1:8767/**', (route) => route.abort('connectionrefused'));
    await page.waitForFunction(() => [...document.querySelectorAll('button')].find((b) => b.textContent === 'Send')?.disabled === true, null, { timeout: 20000 });
    assert.match(await note.innerText(), /does not answer on 127\.0\.0\.1:8767/);
    await context.unroute('http://127.0.0.1:8767/**');
    await page.waitForFunction(() => [...document.querySelectorAll('button')].find((b) => b.textContent === 'Send')?.disabled === false, null, { timeout: 20000 });
    await context.close();
  });

  test('an Explain answer streams in as it arrives and is then shown as Markdown without raw HTML', async () => {
    standin.config.explainAnswer = () =>
      'Projects group **memories**. [SOURCE docs/projects.md]\nUse the picker.\n\n<script>window.__pwned = 1</script> <img src=x onerror="window.__pwned = 2">\n\n| a | b |\n|---|---|\n| 1 | 2 |';
    standin.config.citations = ['docs/projects.md'];
    const release = standin.holdStreams();
    const { page, context, errors } = await openAssistant(shellWith());
    await waitBadge(page, 'Ready');
    await page.getByText('Ask me anything about this app.').waitFor();
    // A kept conversation comes back without its unreadable entries.
    await page.evaluate(() =>
      localStorage.setItem('agent-mnera-assistant-conversation', JSON.stringify([{ question: 'Earlier?', answer: 'Kept.', citations: [] }, { question: 'Broken', answer: 'no citations' }])),
    );
    await page.reload();
    await page.getByRole('button', { name: 'Open Agent Sorvik' }).click();
    await page.getByText('Kept.').waitFor();
    assert.equal(await page.getByText('no citations').count(), 0);
    assert.equal(await page.getByRole('group', { name: 'Avatar' }).count(), 0, 'no avatar choice without models');
    await page.getByLabel('Question').fill('How do projects work?');
    await page.keyboard.press('Enter');
    const answer = page.getByTestId('orvane-answer').last();
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="orvane-answer"]')].at(-1)?.textContent.startsWith('Projects'));
    assert.equal(await answer.getAttribute('data-streaming'), 'true');
    assert.equal(await answer.textContent(), 'Projects ');
    release();
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="orvane-answer"]')].at(-1)?.getAttribute('data-streaming') === 'false');
    assert.equal(await answer.locator('strong').textContent(), 'memories');
    assert.equal(await answer.locator('table td').first().textContent(), '1');
    const text = await answer.innerText();
    assert.doesNotMatch(text, /SOURCE/);
    assert.match(text, /memories\. Use the picker\./);
    assert.match(text, /<script>window.__pwned = 1<\/script>/);
    assert.match(text, /<img src=x onerror=/);
    assert.equal(await answer.locator('script, img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.locator('.orvane-panel__citations code', { hasText: 'docs/projects.md' }).waitFor();
    // The conversation is kept in local storage.
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('agent-mnera-assistant-conversation')));
    assert.deepEqual(stored.map((e) => e.question), ['Earlier?', 'How do projects work?']);
    assert.deepEqual(stored[1].citations, ['docs/projects.md']);
    await screenshot(page, 'assistant-explain');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('Show Me asks the engine to point at a view, and the app navigates there', async () => {
    const { page, context } = await openAssistant(shellWith());
    await waitBadge(page, 'Ready');
    await page.getByRole('tab', { name: /Show Me/ }).click();
    await page.getByLabel('Navigate to').selectOption({ label: 'Upkeep' });
    await page.getByRole('button', { name: 'Show Me', exact: true }).click();
    await page.getByTestId('orvane-notice').filter({ hasText: 'Navigated to Upkeep' }).waitFor();
    await page.getByTestId('assistant-highlight').filter({ hasText: 'Showing Upkeep' }).waitFor();
    await page.waitForFunction(() => window.location.hash === '#/upkeep');
    await context.close();
  });

  test('Do It: a plan approved and executed, one refused by the user, and parameters checked', async () => {
    standin.config.generated = {
      remember_memory: { content: 'The assistant stores this decision about release trains', type: 'decision', tags: ['assistant'] },
    };
    const { page, context } = await openAssistant(shellWith());
    await waitBadge(page, 'Ready');
    await page.getByRole('tab', { name: /Do It/ }).click();
    const notice = page.getByTestId('orvane-notice');

    // Parameters that are not a JSON object never reach the engine.
    await page.getByLabel('Command').selectOption({ label: 'Remember a memory' });
    for (const [text, message] of [['[1]', 'Parameters must be a JSON object.'], ['null', 'Parameters must be a JSON object.'], ['{', 'Parameters must be valid JSON.']]) {
      await page.getByLabel('Parameters').fill(text);
      await page.getByRole('button', { name: 'Review Plan' }).click();
      await notice.filter({ hasText: message }).waitFor();
    }

    await page.getByLabel('Describe what you want (optional)').fill('remember our release train decision');
    await page.getByRole('button', { name: 'Generate' }).click();
    await notice.filter({ hasText: 'Generated. Review the parameters below before creating a plan.' }).waitFor();
    assert.match(await page.getByLabel('Parameters').inputValue(), /"content": "The assistant stores this decision/);
    await page.getByRole('button', { name: 'Review Plan' }).click();
    await page.getByTestId('orvane-plan-state').filter({ hasText: 'waiting approval' }).waitFor();
    await page.getByRole('button', { name: 'Approve' }).click();
    await page.getByTestId('orvane-plan-state').filter({ hasText: 'approved' }).waitFor();
    await page.getByRole('button', { name: 'Execute' }).click();
    await notice.filter({ hasText: 'Plan completed.' }).waitFor();
    // The app ran the command and told the engine the new memory's id.
    const result = standin.log.filter((e) => e.kind === 'host' && e.type === 'command.result').at(-1);
    assert.equal(result.payload.success, true);
    const id = result.payload.output.id;
    const stored = async () => {
      const r = await fetch(`${engine.url}/api/v1/get`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ memory_id: id }) });
      return r.ok ? r.json() : null;
    };
    assert.match(JSON.stringify(await stored()), /release trains/);

    // A destructive command waits for the user here, who refuses it.
    await page.getByRole('button', { name: 'New plan' }).click();
    await page.getByLabel('Command').selectOption({ label: 'Archive a memory' });
    await page.getByLabel('Parameters').fill(JSON.stringify({ memory_id: id }));
    await page.getByRole('button', { name: 'Review Plan' }).click();
    await page.getByRole('button', { name: 'Approve' }).click();
    await page.getByRole('button', { name: 'Execute' }).click();
    const dialog = page.getByRole('alertdialog', { name: 'Confirm assistant command' });
    await dialog.waitFor({ timeout: 30000 }).catch(async (e) => {
      throw new Error(`${e.message}\nnotice: ${await notice.innerText()}\nlog: ${JSON.stringify(standin.log.slice(-6))}`);
    });
    assert.match(await dialog.innerText(), new RegExp(id));
    await dialog.getByRole('button', { name: 'Refuse' }).click();
    await notice.filter({ hasText: 'Refused by the user: Archive a memory' }).waitFor();
    await page.getByTestId('orvane-plan-state').filter({ hasText: 'failed' }).waitFor();
    const execute = standin.log.filter((e) => e.kind === 'rest' && /\/execute$/.test(e.path)).at(-1);
    assert.equal(execute.body.immediateConfirmation, true, 'a high-risk plan is executed with immediate confirmation');
    assert.match(JSON.stringify(await stored()), /release trains/, 'the refused archive left the memory alone');

    // A command with a parameter outside its declaration is refused by the app.
    await page.getByRole('button', { name: 'New plan' }).click();
    await page.getByLabel('Command').selectOption({ label: 'Open a view' });
    await page.getByLabel('Parameters').fill('{"view": "../../etc"}');
    await page.getByRole('button', { name: 'Review Plan' }).click();
    await page.getByRole('button', { name: 'Approve' }).click();
    await page.getByRole('button', { name: 'Execute' }).click();
    await notice.filter({ hasText: /Parameter view must be one of/ }).waitFor();
    await screenshot(page, 'assistant-do-it');
    await context.close();
  });

  test('the shared generation settings are read from the engine and saved back', async () => {
    const { page, context } = await openAssistant(shellWith());
    await waitBadge(page, 'Ready');
    await page.getByRole('tab', { name: /Do It/ }).click();
    await page.getByRole('button', { name: 'Generation settings' }).click();
    assert.equal(await page.getByLabel('Provider ID').inputValue(), 'deepseek');
    await page.getByLabel('Model ID').fill('qwen3-local');
    await page.getByLabel('Reasoning').selectOption({ label: 'Medium — maps to high' });
    await page.getByRole('button', { name: 'Save shared settings' }).click();
    await page.getByTestId('orvane-notice').filter({ hasText: 'Shared generation settings saved for connected apps.' }).waitFor();
    assert.deepEqual(standin.settings(), { providerId: 'deepseek', model: 'qwen3-local', reasoningMode: 'medium' });
    await page.getByLabel('Model ID').fill('  ');
    assert.equal(await page.getByRole('button', { name: 'Save shared settings' }).isDisabled(), true);
    await context.close();
  });

  test('in development the panel finds the engine through the dev server and names a wrong protocol', async () => {
    // The Vite development server of the UI, with the secret for the development set-up.
    process.env.VITE_ORVANE_DEV_SECRET = SECRET;
    const { createServer } = await import('vite');
    const dev = await createServer({ root: uiDir, configFile: join(uiDir, 'vite.config.js'), logLevel: 'silent', server: { host: '127.0.0.1', port: 0, strictPort: false, hmr: false } });
    try {
      await dev.listen();
      const devOrigin = `http://127.0.0.1:${dev.httpServer.address().port}`;
      // The first load compiles the sources on demand (and may reload once for new dependencies).
      const { page, context } = await openUi(browser, devOrigin, engine.url, {});
      await waitBadge(page, 'Ready', 120000);
      assert.ok(standin.log.some((e) => e.kind === 'host' && e.type === 'register'));

      standin.config.protocol = 2;
      await page.reload();
      await waitBadge(page, 'Offline', 60000);
      assert.equal(await badge(page).getAttribute('title'), 'Agent Sorvik protocol mismatch (expected 1, received 2)');
      await context.close();
    } finally {
      standin.config.protocol = 1;
      delete process.env.VITE_ORVANE_DEV_SECRET;
      await dev.close();
    }
  });

  test('the 3D avatar loads a VRM model on demand, and a plain glTF says it has no VRM data', async () => {
    standin.config.vrmModels = [
      { filename: 'tiny.vrm', name: 'Tiny' },
      { filename: 'plain.vrm', name: 'Plain glTF' },
    ];
    const { page, context, errors } = await openAssistant(shellWith());
    await page.getByRole('group', { name: 'Avatar' }).waitFor();
    await page.getByRole('button', { name: '3D' }).click();
    const avatar = page.getByTestId('orvane-avatar-3d');
    await page.waitForFunction(() => document.querySelector('[data-testid="orvane-avatar-3d"]')?.getAttribute('data-loading') === 'false', null, { timeout: 30000 });
    assert.equal(await avatar.getByRole('alert').count(), 0, await avatar.innerText());
    assert.equal(await page.evaluate(() => localStorage.getItem('orvane-avatar-kind')), 'vrm');
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('orvane-avatar-vrm'))), { filename: 'tiny.vrm', name: 'Tiny' });
    await screenshot(page, 'assistant-vrm');

    await page.getByLabel('Avatar model').selectOption({ label: 'Plain glTF' });
    await avatar.getByRole('alert').filter({ hasText: 'no VRM data' }).waitFor({ timeout: 30000 });
    assert.deepEqual(errors, []);
    standin.config.vrmModels = [];
    await context.close();
  });
});
