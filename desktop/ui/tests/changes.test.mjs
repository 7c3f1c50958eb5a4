// Every change of the corpus reaches the open views: a replacement or an archive is told to a
// reader who has scrolled, imports, batch archives and deletes, observed memories and execution
// reports are followed within seconds, Settings follows the engine's health as the top bar does,
// the memory table keeps its columns (a future date's long label included) with nothing showing
// above its header, and the result summary never names a project whose rows have not arrived.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { importArchive, memoryLine, mnerapack } from './corpus.mjs';
import { launchBrowser, openUi, rest, screenshot, serveBundle, startEngine, until } from './harness.mjs';

const ROWS = 'table[aria-label="Memories"] tbody tr';
// Generous: a loaded machine is slow, and a view that does not follow never gets there.
const FOLLOW_MS = 30000;
const DEFAULT_PROJECT_ID = '00000000-0000-4000-a000-000000000001';

let bundle;
let engine;
let browser;

before(async () => {
  bundle = await serveBundle();
  [engine, browser] = await Promise.all([startEngine(bundle.origin), launchBrowser()]);
});

after(async () => {
  await browser?.close();
  await engine?.stop();
  await bundle?.close();
});

const remember = (content, project, agent = 'codex', type = 'fact') => rest(engine, '/api/v1/remember', { content, type, project }, { agent });
const activeTotal = async (projectId) => (await rest(engine, `/api/v1/memories?page=1&page_size=1${projectId ? `&project_id=${projectId}` : ''}`)).total;
const summaryTotal = async (page) => Number(/^(\d+) active memories/.exec(await page.getByTestId('result-summary').innerText())?.[1]);

// A view opened from the Overview once the live feed is open, so that no change is missed.
async function openLive(view, viewport) {
  const opened = await openUi(browser, bundle.origin, engine.url, { path: '/', viewport });
  await opened.page.locator('[data-live-state="open"]').waitFor();
  await opened.page.getByRole('link', { name: view }).click();
  return opened;
}

describe('every change reaches the open views', () => {
  test('a reader who has scrolled is told of a replacement, and the rows shown say which were replaced, archived or deleted', async () => {
    // Long texts that differ in a version and a "now": the write path takes the second for an update.
    const rule = 'deploys through the blue cluster, retries failed jobs three times, keeps its logs for seven days and pages the on-call engineer after two failed deploys in a row';
    const target = await remember(`The ledger service with scheduler v2 ${rule}`, 'ledger', 'claude-code');
    for (let i = 0; i < 40; i++) await remember(`Ledger note ${i}: the nightly reconciliation of shard ${i} takes ${i + 3} minutes`, 'ledger');
    const ledger = (await rest(engine, '/api/v1/get', { memory_id: target.id }))?.memory.project_id;
    const { page, context, errors } = await openLive('Memories');
    await page.locator(`${ROWS}[data-memory-id="${target.id}"]`).waitFor();
    const main = page.locator('main');
    await main.evaluate((m) => m.scrollTo(0, m.scrollHeight / 2));
    const firstBefore = await page.locator(ROWS).first().getAttribute('data-memory-id');
    const totalBefore = await summaryTotal(page);

    // An agent's update replaces the memory: one new, one archived, the same total.
    const update = await remember(`The ledger service now with scheduler v3 ${rule}`, 'ledger', 'claude-code');
    const stored = (await rest(engine, '/api/v1/get', { memory_id: update.id })).memory;
    assert.equal(stored.supersedes, target.id, 'the write path did not replace the memory');
    assert.equal(await activeTotal(), totalBefore);
    const notice = page.getByTestId('new-memories');
    await notice.filter({ hasText: /^1 new memory$/ }).waitFor({ timeout: FOLLOW_MS });
    const replaced = page.locator(`${ROWS}[data-memory-id="${target.id}"]`);
    await page.locator(`${ROWS}[data-memory-id="${target.id}"][data-gone="replaced"]`).waitFor({ timeout: FOLLOW_MS });
    assert.equal(await replaced.getByTestId('row-gone').innerText(), 'replaced');

    // Rows shown that a batch archives or deletes say so where they stand.
    const ids = await page.locator(ROWS).evaluateAll((rows) => rows.map((r) => r.getAttribute('data-memory-id')));
    const [archived, deleted] = [ids[5], ids[6]];
    await rest(engine, '/api/v1/memories/archive-batch', { ids: [archived] });
    await rest(engine, '/api/v1/memories/delete-batch', { ids: [deleted] });
    await page.locator(`${ROWS}[data-memory-id="${archived}"][data-gone="archived"]`).waitFor({ timeout: FOLLOW_MS });
    await page.locator(`${ROWS}[data-memory-id="${deleted}"][data-gone="deleted"]`).waitFor({ timeout: FOLLOW_MS });
    assert.equal(await page.locator(ROWS).first().getAttribute('data-memory-id'), firstBefore, 'the rows moved under the reader');
    await screenshot(page, 'changes-replaced-rows', { fullPage: false });

    // The notice shows the list as it is now: the update on top, the replaced and gone ones out.
    await notice.click();
    await until(async () => (await page.locator(ROWS).first().getAttribute('data-memory-id')) === update.id, FOLLOW_MS, 'the update on top');
    for (const id of [target.id, archived, deleted]) assert.equal(await page.locator(`${ROWS}[data-memory-id="${id}"]`).count(), 0, `${id} is still listed`);
    assert.equal(await page.locator(`${ROWS}[data-gone]`).count(), 0);
    assert.equal(await summaryTotal(page), await activeTotal());
    assert.ok(ledger);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('imports, batch archives and deletes, observed memories and execution reports are followed within seconds', async () => {
    const { page, context } = await openLive('Memories');
    await page.locator(ROWS).first().waitFor();
    const follows = async (what) => {
      const total = await activeTotal();
      await until(async () => (await summaryTotal(page)) === total, FOLLOW_MS, `the total after ${what}`);
    };
    const lines = [0, 1, 2].map((i) => memoryLine(`Imported rule ${i}: the archive job keeps ${i + 2} copies`, DEFAULT_PROJECT_ID, new Date(Date.now() - 86400000 * (i + 2)).toISOString(), 'claude-code'));
    await importArchive(engine, mnerapack(lines, []));
    await follows('an import');
    await page.locator(ROWS).filter({ hasText: 'Imported rule 2' }).waitFor({ timeout: FOLLOW_MS });

    // A batch too large to be told memory by memory (an id named again is archived again).
    await rest(engine, '/api/v1/memories/archive-batch', { ids: [...Array(1001).fill(lines[0].id), lines[1].id] });
    await follows('a batch archive');
    await rest(engine, '/api/v1/memories/delete-batch', { ids: [lines[2].id] });
    await follows('a batch delete');
    assert.equal(await page.locator(ROWS).filter({ hasText: 'Imported rule' }).count(), 0);

    await rest(engine, '/api/v1/observe', { project: 'ledger', content: 'The hooks saw the ledger tests time out on CI' }, { agent: 'hook' });
    await page.locator(ROWS).filter({ hasText: 'ledger tests time out' }).waitFor({ timeout: FOLLOW_MS });
    await rest(engine, '/api/v1/remember-execution', { status: 'pass', summary: 'Raise the ledger test timeout' }, { agent: 'tollvex-worker' });
    await page.locator(ROWS).filter({ hasText: 'Raise the ledger test timeout — pass' }).waitFor({ timeout: FOLLOW_MS });
    await follows('an observation and an execution report');

    // The Overview's feed names them too.
    await page.getByRole('link', { name: 'Overview' }).click();
    const lines2 = [memoryLine('Imported rule 9: the archive job runs at 03:00', DEFAULT_PROJECT_ID, new Date(Date.now() - 86400000).toISOString(), 'claude-code')];
    await importArchive(engine, mnerapack(lines2, []));
    await page.locator('li[data-event-type="memories_changed"]').filter({ hasText: '1 memory imported from an archive' }).waitFor({ timeout: FOLLOW_MS });
    await rest(engine, '/api/v1/memories/delete-batch', { ids: [lines2[0].id] });
    await page.locator('li[data-event-type="memory_deleted"]').first().waitFor({ timeout: FOLLOW_MS });
    await context.close();
  });

  test('Settings says what the model service does now, as the top bar does', async () => {
    const { page, context } = await openUi(browser, bundle.origin, engine.url, { path: '/settings' });
    const service = page.getByTestId('model-service');
    await service.filter({ hasText: 'which answers now' }).waitFor({ timeout: FOLLOW_MS });
    await engine.stopModel();
    try {
      await page.locator('[data-engine-state="degraded"]').waitFor({ timeout: FOLLOW_MS });
      await service.filter({ hasText: 'which does not answer now' }).waitFor({ timeout: FOLLOW_MS });
    } finally {
      await engine.startModel();
    }
    await page.locator('[data-engine-state="ready"]').waitFor({ timeout: FOLLOW_MS });
    await service.filter({ hasText: 'which answers now' }).waitFor({ timeout: FOLLOW_MS });
    await context.close();
  });

  test('a future date keeps the Age column narrow and the rows whole, and nothing shows above the column header', async () => {
    // Enough rows to scroll the table under its header.
    const filler = Array.from({ length: 40 }, (_, i) => memoryLine(`Filler note ${i}: the cache warms in ${i + 1} seconds`, DEFAULT_PROJECT_ID, new Date(Date.now() - 3600000 * (i + 1)).toISOString(), 'codex'));
    const future = memoryLine('Planned cut-over of the ledger to the new cluster', DEFAULT_PROJECT_ID, '2031-05-04T10:00:00Z', 'claude-code', 'context');
    await importArchive(engine, mnerapack([future, ...filler], []));
    await rest(engine, '/api/v1/remember-execution', { status: 'fail', summary: 'Migrate the billing schema' }, { agent: 'tollvex-worker' });
    for (const viewport of [{ width: 1280, height: 860 }, { width: 900, height: 700 }]) {
      const { page, context } = await openUi(browser, bundle.origin, engine.url, { path: '/memories', viewport });
      const future = page.locator(ROWS).filter({ hasText: 'Planned cut-over' });
      await future.waitFor({ timeout: FOLLOW_MS });
      const execution = page.locator(ROWS).filter({ hasText: 'Migrate the billing schema' });
      await execution.waitFor({ timeout: FOLLOW_MS });
      const age = await future.locator('td').nth(6).innerText();
      assert.match(age, /2031/);
      assert.match(age, /in the future/);
      const widths = await page.evaluate(() => {
        const ths = [...document.querySelectorAll('table[aria-label="Memories"] thead th')];
        const box = (el) => Math.round(el.getBoundingClientRect().width);
        return { content: box(ths[1]), age: box(ths[6]), table: box(ths[0].closest('table')) };
      });
      // The content takes what the other columns leave, and the Age column no more than a short date.
      assert.ok(widths.age <= 96, `the Age column is ${widths.age}px wide at ${viewport.width}px`);
      assert.ok(widths.content >= widths.table * 0.33, `the content column is ${widths.content}px of ${widths.table}px at ${viewport.width}px`);
      // The execution row's first line is whole: its task and its outcome.
      const line = execution.locator('td').nth(1).locator('div.truncate').first();
      assert.equal(await line.innerText(), 'Migrate the billing schema — fail');
      assert.ok(await line.evaluate((el) => el.scrollWidth <= el.clientWidth + 1), `the execution row's status is cut at ${viewport.width}px`);

      await screenshot(page, `changes-future-${viewport.width}`, { fullPage: false });
      // Scrolled: the column header sits at the top of the view, and no row shows above it.
      await page.locator('main').evaluate((m) => m.scrollTo(0, 400));
      const band = await page.evaluate(() => {
        const main = document.querySelector('main').getBoundingClientRect();
        const head = document.querySelector('table[aria-label="Memories"] thead th').getBoundingClientRect();
        const seen = [];
        for (let y = Math.ceil(main.top); y < Math.floor(head.top); y += 2) {
          for (const x of [main.left + 40, main.left + main.width / 2, main.right - 60]) {
            const el = document.elementFromPoint(x, y);
            if (el?.closest('tbody')) seen.push(`${Math.round(x)},${y}: ${el.closest('tr')?.innerText.slice(0, 30)}`);
          }
        }
        return { mainTop: main.top, headTop: head.top, seen };
      });
      assert.deepEqual(band.seen, [], `rows show above the header at ${viewport.width}px (main ${band.mainTop}, header ${band.headTop})`);
      assert.ok(band.headTop <= band.mainTop + 1, `the header sticks ${band.headTop - band.mainTop}px below the top at ${viewport.width}px`);
      await screenshot(page, `changes-columns-${viewport.width}`, { fullPage: false });
      await context.close();
    }
  });

  test('the result summary names the project of the rows it stands over while the chosen project loads', async () => {
    await remember('Alpha keeps its ledger in Postgres', 'alpha');
    await remember('Beta renders its charts on the server', 'beta');
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    // The rows of one project are held back until the test lets them through: a slow engine.
    let release;
    const held = new Promise((r) => { release = r; });
    await context.route(/\/api\/v1\/memories\?page=1&page_size=50&project_id=/, async (route) => { await held; await route.continue().catch(() => {}); });
    const page = await context.newPage();
    await page.goto(`${bundle.origin}/?engine=${encodeURIComponent(engine.url)}#/memories`);
    await page.locator(ROWS).filter({ hasText: 'Beta renders' }).waitFor({ timeout: FOLLOW_MS });
    const picker = page.getByLabel('Project', { exact: true });
    await picker.locator('option', { hasText: 'alpha' }).waitFor({ state: 'attached' });
    const asked = page.waitForRequest(/page_size=50&project_id=/);
    await picker.selectOption({ label: 'alpha' });
    // While alpha's rows are on their way, the summary still speaks of the rows shown.
    await asked;
    const summary = page.getByTestId('result-summary');
    assert.doesNotMatch(await summary.innerText(), /alpha/);
    assert.equal(await page.locator(ROWS).filter({ hasText: 'Beta renders' }).count(), 1);
    release();
    await summary.getByText(/ in alpha,/).waitFor({ timeout: FOLLOW_MS });
    const texts = await page.locator(ROWS).allInnerTexts();
    assert.ok(texts.length >= 1);
    for (const text of texts) assert.match(text, /alpha/);
    await context.close();
  });
});
