// What the views count and say over a corpus larger than one graph answer: every project named and
// counted, the agents' lists saying only what the app can do, the engine card and the search mode
// following the engine, the live feed naming the right writer, and figures that stay current after
// a burst of writes without a fetch per event.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { BULK_WRITER, OLD_COUNT, OLD_PROJECT, buildCorpus } from './corpus.mjs';
import { launchBrowser, openUi, rest, screenshot, serveBundle, startEngine, until } from './harness.mjs';

let bundle;
let engine;
let browser;
let seeded;

before(async () => {
  bundle = await serveBundle();
  [engine, browser] = await Promise.all([startEngine(bundle.origin), launchBrowser()]);
  seeded = await buildCorpus(engine);
});

after(async () => {
  await browser?.close();
  await engine?.stop();
  await bundle?.close();
});

const remember = (content, project, agent) => rest(engine, '/api/v1/remember', { content, type: 'fact', project }, { agent });

async function activeTotal() {
  const { stats } = await rest(engine, '/api/v1/status');
  return stats.memory_count - stats.archived_memory_count;
}

describe('figures over a large corpus', () => {
  test('every project is listed by name with its count, also one whose memories are all older than the newest 1,000', async () => {
    const { page, context, errors } = await openUi(browser, bundle.origin, engine.url, { path: '/projects' });
    const card = page.locator(`[data-project-card="${OLD_PROJECT}"]`);
    await card.waitFor({ timeout: 15000 });
    assert.match(await card.innerText(), new RegExp(`^${OLD_COUNT}$`, 'm'));
    await page.getByLabel('Project', { exact: true }).locator('option', { hasText: OLD_PROJECT }).waitFor({ state: 'attached' });
    await screenshot(page, 'figures-projects');

    await page.getByRole('link', { name: 'Overview' }).click();
    const count = page.locator(`[data-project-count="${OLD_PROJECT}"]`);
    await count.waitFor();
    assert.equal(await count.innerText(), String(OLD_COUNT));
    assert.equal(await page.getByText(/belong to projects that have none among the newest/).count(), 0);

    // Its memories carry its name, not the first characters of its id.
    await page.getByLabel('Project', { exact: true }).selectOption({ label: OLD_PROJECT });
    await page.getByRole('link', { name: 'Memories' }).click();
    const rows = page.locator('table[aria-label="Memories"] tbody tr');
    await page.getByTestId('result-summary').getByText(`${OLD_COUNT} active memories`).waitFor();
    const texts = await rows.allInnerTexts();
    assert.equal(texts.length, OLD_COUNT);
    for (const text of texts) {
      assert.match(text, new RegExp(OLD_PROJECT));
      assert.ok(!text.includes(seeded.oldProjectId.slice(0, 8)), `a raw id stands for the project name: ${text}`);
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("an agent's list says how many of its memories it shows and advises nothing the app cannot do", async () => {
    const { page, context } = await openUi(browser, bundle.origin, engine.url, { path: '/agents' });
    const writer = page.locator(`details[data-writer="${BULK_WRITER}"]`);
    await writer.waitFor();
    await writer.locator('summary').click();
    const text = await writer.innerText();
    assert.doesNotMatch(text, /filter Memories/i);
    const shown = await writer.locator('li[data-memory-row]').count();
    assert.ok(shown > 0 && shown <= 50);
    assert.match(text, new RegExp(`newest ${shown} of`));
    await context.close();
  });

  test('the live feed names the agent that wrote, and no agent for a repeated memory', async () => {
    const repeated = 'Feed check: the nightly job compacts the event log before the backup';
    await remember(repeated, 'payments', 'claude-code');
    const { page, context } = await openUi(browser, bundle.origin, engine.url, { path: '/' });
    await page.locator('[data-live-state="open"]').waitFor();
    const again = await remember(repeated, 'payments', BULK_WRITER);
    assert.equal(again.duplicate, true);
    await remember('Feed check: codex moved the backup window to 03:00', 'payments', BULK_WRITER);
    const lines = page.locator('li[data-event-type="memory_write"]');
    await until(async () => (await lines.count()) === 2 && !/memory [0-9a-f]{8}…/.test((await lines.allInnerTexts()).join('\n')), 15000, 'both writes in the feed with their words');
    const [fresh, repeat] = await lines.allInnerTexts();
    assert.match(fresh, new RegExp(`${BULK_WRITER} remembered`));
    assert.match(repeat, /nightly job compacts/);
    assert.doesNotMatch(repeat, /claude-code/, `the feed names the first writer for a repeat: ${repeat}`);
    await context.close();
  });

  test('after a burst of writes the figures are current, fetched again a few times rather than per event', async () => {
    const { page, context } = await openUi(browser, bundle.origin, engine.url, { path: '/' });
    await page.locator('[data-live-state="open"]').waitFor();
    await page.locator('[data-stat="Active memories"]').filter({ hasText: /^\d+$/ }).waitFor();
    await page.locator('.recharts-bar-rectangle').first().waitFor();
    const reads = new Map();
    page.on('request', (request) => {
      const url = new URL(request.url());
      if (url.origin === engine.url) reads.set(url.pathname, (reads.get(url.pathname) ?? 0) + 1);
    });
    const burst = 40;
    const started = Date.now();
    await Promise.all(Array.from({ length: burst }, (_, i) => remember(`Burst note ${i}: the deploy of shard ${i} finished in ${i + 3} minutes`, 'web-app', 'gemini-cli')));
    // A burst is read once when it has passed, and while it lasts at most every few seconds.
    const allowed = 2 + Math.ceil((Date.now() - started) / 3000);
    const total = await activeTotal();
    await page.locator('[data-stat="Active memories"]').filter({ hasText: new RegExp(`^${total}$`) }).waitFor();
    await until(async () => (await page.locator('li[data-event-type="memory_write"]').filter({ hasText: /Burst note/ }).count()) === burst, 15000, 'every write in the feed');
    await until(async () => !/memory [0-9a-f]{8}…/.test(await page.getByRole('list', { name: 'Live events' }).innerText()), 15000, 'the words of every write');
    const count = (path) => reads.get(path) ?? 0;
    for (const path of ['/api/v1/status', '/api/v1/graph', '/api/v1/get']) {
      assert.ok(count(path) <= allowed, `${path} read ${count(path)} times for ${burst} writes (at most ${allowed})`);
    }
    assert.ok(count('/api/v1/memories/timeline') >= 1, 'memories per day was not read again after the writes');
    await screenshot(page, 'figures-overview');
    await context.close();
  });

  test('the Engine card follows the engine in the top bar\'s own word: ready, degraded while a service is down, unreachable while it is stopped', async () => {
    const { page, context } = await openUi(browser, bundle.origin, engine.url, { path: '/' });
    const card = page.locator('[data-stat="Engine"]');
    // One state, one word: the card's word is the one the top bar says.
    const sameWord = async (level, word) => {
      const bar = page.locator(`[data-engine-state="${level}"]`);
      await bar.waitFor({ timeout: 15000 });
      await card.filter({ hasText: new RegExp(`^${word}$`) }).waitFor({ timeout: 10000 });
      assert.ok((await bar.innerText()).toLowerCase().includes(word.toLowerCase()), `the top bar says "${await bar.innerText()}" where the card says "${word}"`);
    };
    await sameWord('ready', 'Ready');
    await engine.stopModel();
    try {
      await sameWord('degraded', 'Degraded');
      await engine.halt();
      await sameWord('unreachable', 'Unreachable');
      await screenshot(page, 'figures-engine-down');
    } finally {
      await engine.startModel();
      if (!(await fetch(`${engine.url}/health`).catch(() => null))) await engine.resume();
    }
    await sameWord('ready', 'Ready');
    await context.close();
  });

  test('a search made by keywords while the model service was down is made by meaning again once it is back', async () => {
    await engine.stopModel();
    const { page, context } = await openUi(browser, bundle.origin, engine.url, { path: '/memories' });
    try {
      await page.locator('[data-engine-state="degraded"]').waitFor();
      await page.getByLabel('Find').fill('how do webhook retries back off');
      await page.getByRole('button', { name: 'Find', exact: true }).click();
      const summary = page.getByTestId('result-summary');
      await summary.filter({ hasText: /by keywords/ }).waitFor();
    } finally {
      await engine.startModel();
    }
    await page.locator('[data-engine-state="ready"]').waitFor();
    await page.getByTestId('result-summary').filter({ hasText: /matches/ }).filter({ hasNotText: /by keywords/ }).waitFor({ timeout: 10000 });
    assert.match(await page.locator('table[aria-label="Memories"] tbody tr').first().innerText(), /webhook retries/);
    await context.close();
  });
});
