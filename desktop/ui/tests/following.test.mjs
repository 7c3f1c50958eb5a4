// The views follow the agents' writes and say only what is true: new memories arrive in Memories
// and Agents without a reload (and never move under a reader who has scrolled or paged), the
// drawer walks the whole chain of replaced memories, loading is said as loading, odd dates read as
// what they are, execution reports are told apart, one state has one word, an unreachable engine
// is said once, the keyboard starts at the view, and an export is named for what it holds.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { importArchive, memoryLine, mnerapack } from './corpus.mjs';
import { launchBrowser, openUi, rest, screenshot, serveBundle, startEngine, until } from './harness.mjs';

const ROWS = 'table[aria-label="Memories"] tbody tr';
const SEEDED = 60;
// Generous: a loaded machine is slow, and a view that does not follow never gets there.
const FOLLOW_MS = 30000;

let bundle;
let engine;
let browser;

before(async () => {
  bundle = await serveBundle();
  [engine, browser] = await Promise.all([startEngine(bundle.origin), launchBrowser()]);
  for (let i = 0; i < SEEDED; i++) {
    await rest(engine, '/api/v1/remember', { content: `Seed note ${i}: the cache of part ${i} lives ${i % 7} minutes`, type: 'fact', project: 'seed' }, { agent: 'codex' });
  }
});

after(async () => {
  await browser?.close();
  await engine?.stop();
  await bundle?.close();
});

const DEFAULT_PROJECT_ID = '00000000-0000-4000-a000-000000000001';
const line = (content, createdAt, { type = 'decision', ...replaced } = {}) => memoryLine(content, DEFAULT_PROJECT_ID, createdAt, 'claude-code', type, replaced);
const importLines = (lines) => importArchive(engine, mnerapack(lines, []));

// A view opened from the Overview once the live feed is open, so that no write is missed.
async function openLive(view) {
  const opened = await openUi(browser, bundle.origin, engine.url, { path: '/' });
  await opened.page.locator('[data-live-state="open"]').waitFor();
  await opened.page.getByRole('link', { name: view }).click();
  return opened;
}

const remember = (content, agent) => rest(engine, '/api/v1/remember', { content, type: 'fact', project: 'seed' }, { agent });
const activeTotal = async () => (await rest(engine, '/api/v1/memories?page=1&page_size=1')).total;
const rowTexts = (page) => page.locator(ROWS).allInnerTexts();
const summaryTotal = async (page) => Number(/^(\d+) active memories/.exec(await page.getByTestId('result-summary').innerText())?.[1]);

describe('the views follow the writes and say what is true', () => {
  test('Newest first shows new memories as they are written, or says how many arrived when the reader has scrolled or paged', async () => {
    const { page, context, errors } = await openLive('Memories');
    await page.locator(ROWS).first().waitFor();
    const listReads = [];
    page.on('request', (r) => { if (/\/api\/v1\/memories\?page=\d+&page_size=50$/.test(r.url())) listReads.push(r.url()); });

    // At the top of the first page: the burst arrives, with one read of the list for it.
    const before = await summaryTotal(page);
    for (let i = 0; i < 5; i++) await remember(`Burst note ${i}: the deploy of wave ${i} waits for the canary`, 'burst-writer');
    await until(async () => (await rowTexts(page)).some((t) => t.includes('Burst note 4')), FOLLOW_MS, 'the burst in Newest first');
    await until(async () => (await summaryTotal(page)) === before + 5, FOLLOW_MS, 'the new total');
    assert.ok(listReads.length < 5, `the list was read ${listReads.length} times for one burst of 5 writes`);

    // Scrolled down: nothing moves; a notice says how many arrived and shows them on a click.
    const main = page.locator('main');
    await main.evaluate((m) => m.scrollTo(0, m.scrollHeight / 2));
    const firstBefore = await page.locator(ROWS).first().getAttribute('data-memory-id');
    // The row in the middle of the window, and where the reader sees it.
    const inSight = () => page.evaluate(() => {
      const m = document.querySelector('main').getBoundingClientRect();
      const row = document.elementFromPoint(m.left + m.width / 2, m.top + m.height / 2)?.closest('tr[data-memory-id]');
      return row ? { id: row.getAttribute('data-memory-id'), top: Math.round(row.getBoundingClientRect().top) } : null;
    });
    const sightBefore = await inSight();
    assert.ok(sightBefore, 'no row in the middle of the window');
    for (let i = 0; i < 3; i++) await remember(`Scrolled note ${i}: the queue drains in ${i + 2} minutes`, 'burst-writer');
    const notice = page.getByTestId('new-memories');
    await notice.filter({ hasText: /^3 new memories$/ }).waitFor({ timeout: FOLLOW_MS });
    assert.equal(await page.locator(ROWS).first().getAttribute('data-memory-id'), firstBefore, 'the rows moved under the reader');
    assert.deepEqual(await inSight(), sightBefore, 'the rows moved under the reader');
    assert.ok(await notice.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const m = document.querySelector('main').getBoundingClientRect();
      return r.top >= m.top && r.bottom <= m.bottom && document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === el;
    }), 'the notice is out of sight or covered');
    await screenshot(page, 'following-new-memories', { fullPage: false });
    await notice.click();
    await until(async () => (await page.locator(ROWS).first().innerText()).includes('Scrolled note 2'), FOLLOW_MS, 'the arrived memories on top');
    await notice.waitFor({ state: 'detached' });

    // On the second page: the same notice, and its click opens the first page.
    await page.getByTestId('pager').getByRole('button', { name: 'Next' }).click();
    await page.getByTestId('pager').getByText(/^Page 2 of/).waitFor();
    const secondFirst = await page.locator(ROWS).first().getAttribute('data-memory-id');
    for (let i = 0; i < 2; i++) await remember(`Paged note ${i}: the index rebuild takes ${i + 4} minutes`, 'burst-writer');
    await notice.filter({ hasText: /^2 new memories$/ }).waitFor({ timeout: FOLLOW_MS });
    assert.equal(await page.locator(ROWS).first().getAttribute('data-memory-id'), secondFirst);
    await notice.click();
    await page.getByTestId('pager').getByText(/^Page 1 of/).waitFor();
    await until(async () => (await page.locator(ROWS).first().innerText()).includes('Paged note 1'), FOLLOW_MS, 'the first page with the arrived memories');
    assert.equal(await summaryTotal(page), await activeTotal());
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('Agents lists a new writer with its count within seconds of its write', async () => {
    const { page, context } = await openLive('Agents');
    await page.locator('details[data-writer="codex"]').waitFor();
    await remember('Late note 0: the nightly build moved to 02:00', 'late-writer');
    await remember('Late note 1: the nightly build keeps seven days of logs', 'late-writer');
    const late = page.locator('details[data-writer="late-writer"] summary');
    await late.filter({ hasText: '2 memories' }).waitFor({ timeout: FOLLOW_MS });
    await rest(engine, '/api/v1/agents/heartbeat', { id: 'late-writer', agent_type: 'codex', display_name: 'Late Writer' }, { method: 'POST' });
    await page.getByRole('cell', { name: 'Late Writer' }).waitFor({ timeout: FOLLOW_MS });
    await context.close();
  });

  test('the drawer lists the whole chain of replaced memories, whatever their age, with the archived mark in view', async () => {
    const long = 'with a long explanation of why the older rule gave way, so that its first words fill the line '.repeat(3);
    const v1 = line(`Release rule v1: ship on Fridays ${long}`, '2024-01-02T10:00:00Z', { archived: true });
    const v2 = line(`Release rule v2: ship on Thursdays ${long}`, '2024-02-02T10:00:00Z', { supersedes: v1.id, archived: true });
    const v3 = line(`Release rule v3: ship on Wednesdays ${long}`, '2024-03-02T10:00:00Z', { supersedes: v2.id, archived: true });
    const v4 = line('Release rule v4: ship on Tuesdays, never in a freeze', '2024-04-02T10:00:00Z', { supersedes: v3.id });
    await importLines([v1, v2, v3, v4]);
    for (const viewport of [{ width: 1280, height: 860 }, { width: 900, height: 700 }]) {
      const { page, context } = await openUi(browser, bundle.origin, engine.url, { path: `/memories?id=${v4.id}`, viewport });
      const history = page.getByTestId('memory-history');
      await until(async () => (await history.locator('li').count().catch(() => 0)) === 3 && (await history.innerText()).includes('Release rule v1'), FOLLOW_MS, 'the three replaced memories');
      const items = await history.locator('li').allInnerTexts();
      assert.deepEqual(items.map((t) => /Release rule (v\d)/.exec(t)?.[1]), ['v3', 'v2', 'v1']);
      const drawer = await page.locator('[aria-label="Memory"]').boundingBox();
      for (const label of await history.getByText('(archived)').all()) {
        const box = await label.boundingBox();
        assert.ok(box && box.x + box.width <= drawer.x + drawer.width - 1 && box.width > 20, `"(archived)" is cut at ${viewport.width}px: ${JSON.stringify(box)}`);
      }
      await screenshot(page, `following-history-${viewport.width}`, { fullPage: false });
      await context.close();
    }
  });

  test('the Overview says it is loading its agents until the status answers, then names them', async () => {
    await rest(engine, '/api/v1/agents/heartbeat', { id: 'claude-code', agent_type: 'claude', display_name: 'Claude Code' }, { method: 'POST' });
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    let release;
    const held = new Promise((r) => { release = r; });
    await context.route(/\/api\/v1\/status$/, async (route) => { await held; await route.continue().catch(() => {}); });
    const page = await context.newPage();
    await page.goto(`${bundle.origin}/?engine=${encodeURIComponent(engine.url)}#/`);
    const agents = page.locator('section').filter({ has: page.getByRole('heading', { name: 'Active agents', exact: true }) });
    await agents.waitFor();
    await agents.locator('[aria-busy="true"]').waitFor();
    assert.equal(await agents.getByText('No agent is active.').count(), 0);
    release();
    await agents.getByText('Claude Code').waitFor({ timeout: FOLLOW_MS });
    await context.close();
  });

  test('a memory dated in the future shows its date marked as in the future, not "0 s ago"', async () => {
    const future = line('Planned cut-over of the ledger to the new cluster', '2031-05-04T10:00:00Z', { type: 'context' });
    await importLines([future]);
    const { page, context } = await openUi(browser, bundle.origin, engine.url, { path: '/memories' });
    const row = page.locator(ROWS).filter({ hasText: 'Planned cut-over' });
    await row.waitFor({ timeout: FOLLOW_MS });
    const age = await row.locator('td').nth(6).innerText();
    assert.match(age, /2031/);
    assert.match(age, /in the future/);
    assert.doesNotMatch(age, /ago/);
    await row.click();
    const created = await page.getByTestId('memory-created').innerText();
    assert.match(created, /2031/);
    assert.match(created, /in the future/);
    assert.doesNotMatch(created, /ago/);
    await context.close();
  });

  test('execution reports are told apart in the list by their task and outcome', async () => {
    const reports = [
      { status: 'pass', summary: 'Fix the flaky login test', target_files: ['src/login.ts'] },
      { status: 'fail', summary: 'Migrate the billing schema', target_files: ['db/billing.sql'] },
    ];
    for (const r of reports) await rest(engine, '/api/v1/remember-execution', r, { agent: 'tollvex-worker' });
    const { page, context } = await openUi(browser, bundle.origin, engine.url, { path: '/memories' });
    for (const r of reports) {
      const row = page.locator(ROWS).filter({ hasText: r.summary });
      await row.waitFor({ timeout: FOLLOW_MS });
      assert.match(await row.locator('td').nth(1).innerText(), new RegExp(`${r.summary} — ${r.status}`));
    }
    for (const text of await rowTexts(page)) assert.doesNotMatch(text, /Operational execution memory/);
    await context.close();
  });

  test('Projects rings no project and shows no context while the picker says "All projects"', async () => {
    const { page, context } = await openUi(browser, bundle.origin, engine.url, { path: '/projects' });
    await page.locator('[data-project-card="seed"]').waitFor();
    assert.equal(await page.getByLabel('Project', { exact: true }).inputValue(), '');
    assert.equal(await page.locator('[data-project-card][aria-pressed="true"], [data-project-card].ring-2').count(), 0, 'a project is ringed under "All projects"');
    assert.equal(await page.getByText('Context block').count(), 0, 'a project context is shown under "All projects"');
    await page.getByTestId('projects-choose').waitFor();
    await page.locator('[data-project-card="seed"]').click();
    await page.getByText('Context block').waitFor();
    assert.equal(await page.locator('[data-project-card="seed"]').getAttribute('aria-pressed'), 'true');
    assert.equal(await page.getByLabel('Project', { exact: true }).locator('option:checked').innerText(), 'seed');
    await context.close();
  });

  test('an unreachable engine on Memories is one error, with no "Loading…" beside it', async () => {
    const { page, context } = await openUi(browser, bundle.origin, 'http://127.0.0.1:9', { path: '/memories' });
    await page.locator('[data-engine-state="unreachable"]').waitFor();
    await page.getByText('Nothing to show while the engine does not answer.').waitFor();
    assert.equal(await page.getByRole('alert').count(), 1, `errors: ${await page.getByRole('alert').allInnerTexts()}`);
    assert.doesNotMatch(await page.locator('main').innerText(), /Loading/);
    await context.close();
  });

  test('the keyboard starts with a skip link to the view, reaches the assistant after the view, and never stops on the chart', async () => {
    const { page, context } = await openUi(browser, bundle.origin, engine.url, { path: '/' });
    await page.locator('.recharts-surface').first().waitFor();
    await page.getByRole('button', { name: 'Open Agent Sorvik' }).waitFor();
    await page.keyboard.press('Tab');
    const first = await page.evaluate(() => ({ tag: document.activeElement?.tagName, text: document.activeElement?.textContent?.trim() }));
    assert.deepEqual(first, { tag: 'A', text: 'Skip to main content' });
    assert.ok(await page.evaluate(() => {
      const r = document.activeElement.getBoundingClientRect();
      return r.top >= 0 && r.left >= 0 && r.height > 10 && document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === document.activeElement;
    }), 'the focused skip link is not in sight');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'main-content');

    await page.reload();
    await page.locator('.recharts-surface').first().waitFor();
    const stops = [];
    for (let i = 0; i < 150; i++) {
      await page.keyboard.press('Tab');
      const stop = await page.evaluate(() => {
        const el = document.activeElement;
        if (!el || el === document.body) return null;
        return {
          label: el.getAttribute('aria-label') || el.textContent?.trim().slice(0, 30) || el.tagName,
          inMain: !!el.closest('main'),
          inChart: !!el.closest('.recharts-wrapper'),
          launcher: el.getAttribute('aria-label') === 'Open Agent Sorvik',
        };
      });
      if (!stop || (stops.length && stop.label === stops[0].label && i > 5)) break;
      stops.push(stop);
    }
    assert.deepEqual(stops.filter((s) => s.inChart), [], 'the chart takes the focus');
    const launcher = stops.findIndex((s) => s.launcher);
    const lastInMain = stops.map((s) => s.inMain).lastIndexOf(true);
    assert.ok(lastInMain > 0, 'Tab never reached the view');
    assert.ok(launcher > lastInMain, `the assistant button (stop ${launcher}) comes before the view's last control (stop ${lastInMain})`);
    await context.close();
  });

  test('Settings names the model service the engine uses, from its health; the assistant suggests a question the app can answer', async () => {
    const health = await rest(engine, '/health');
    const { page, context } = await openUi(browser, bundle.origin, engine.url, { path: '/settings' });
    const service = page.getByTestId('model-service');
    await service.waitFor();
    const text = await service.innerText();
    assert.match(text, /Agent Tollvex/);
    assert.ok(text.includes(health.embed_model), text);
    assert.match(text, health.tollvex_healthy ? /which answers now/ : /does not answer now/);
    assert.doesNotMatch(await page.locator('main').innerText(), /assumes ollama/);

    await page.getByRole('button', { name: 'Open Agent Sorvik' }).click();
    await page.getByText('Ask me anything about this app.').waitFor();
    const hint = await page.locator('.orvane-panel__hint').innerText();
    assert.doesNotMatch(hint, /create a project/);
    assert.match(hint, /^Try ".+\?"$/);
    await context.close();
  });

  test('an export is saved under a name that says its scope and its day', async () => {
    const { page, context } = await openUi(browser, bundle.origin, engine.url, { path: '/transfer' });
    const day = new Date().toLocaleDateString('sv');
    const exportAs = async () => {
      const [download] = await Promise.all([page.waitForEvent('download', { timeout: FOLLOW_MS }), page.getByRole('button', { name: 'Export', exact: true }).click()]);
      return download.suggestedFilename();
    };
    assert.equal(await exportAs(), `mnera-all-${day}.mnerapack`);
    await page.getByLabel('projects', { exact: true }).uncheck();
    await page.getByLabel('audit runs', { exact: true }).uncheck();
    assert.equal(await exportAs(), `mnera-memories-${day}.mnerapack`);
    await page.getByRole('status').filter({ hasText: `as mnera-memories-${day}.mnerapack` }).waitFor();
    await context.close();
  });
});
