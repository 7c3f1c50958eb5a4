// Reading and moving through the memories with a large corpus: texts in their own direction, a very
// long memory whose details and actions stay in view, a pager that says where it is, a content
// column that stays readable at every window size, the keyboard reaching everything with focus
// going where things open, and views that say what they compare.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { LONG_MARK, RTL_TEXT, buildCorpus } from './corpus.mjs';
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

const ROWS = 'table[aria-label="Memories"] tbody tr';
const SMALLEST = { width: 900, height: 600 };

// The texts written right to left whose element does not follow the text's own direction.
function misdirected(page) {
  return page.evaluate(() => {
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!/[\u0590-\u08ff]/.test(node.textContent)) continue;
      // An isolating <bdi> without a dir attribute takes its text's own direction too.
      const owner = node.parentElement.closest('[dir], bdi');
      if (!owner || (owner.hasAttribute('dir') ? owner.getAttribute('dir') !== 'auto' : owner.tagName !== 'BDI')) out.push(node.textContent.slice(0, 40));
    }
    return out;
  });
}

// The element's box lies inside the viewport.
const inViewport = (locator) => locator.evaluate((el) => {
  const r = el.getBoundingClientRect();
  return r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth;
});

describe('reading the memories', () => {
  test('every text written right to left follows its own direction, in the table, the drawer, the agents and the feed', async () => {
    const { page, context } = await openUi(browser, bundle.origin, engine.url, { path: '/memories' });
    await page.locator(ROWS).filter({ hasText: RTL_TEXT.slice(0, 12) }).waitFor();
    await page.locator(ROWS).filter({ hasText: 'הבדיקות' }).waitFor();
    assert.deepEqual(await misdirected(page), []);
    await page.locator(ROWS).filter({ hasText: RTL_TEXT.slice(0, 12) }).click();
    await page.getByTestId('memory-content').waitFor();
    assert.deepEqual(await misdirected(page), []);
    await screenshot(page, 'reading-rtl');

    await page.goto(`${bundle.origin}/?engine=${encodeURIComponent(engine.url)}#/agents`);
    await page.locator('details[data-writer="gemini-cli"] summary').click();
    await page.locator('details[data-writer="gemini-cli"]').getByText(RTL_TEXT.slice(0, 12)).waitFor();
    assert.deepEqual(await misdirected(page), []);

    await page.goto(`${bundle.origin}/?engine=${encodeURIComponent(engine.url)}#/`);
    await page.locator('[data-live-state="open"]').waitFor();
    await rest(engine, '/api/v1/remember', { content: 'מדריך ההתקנה עודכן לגרסה החדשה', type: 'fact', project: 'web-app' }, { agent: 'claude-code' });
    await page.getByRole('list', { name: 'Live events' }).getByText('מדריך ההתקנה').waitFor();
    assert.deepEqual(await misdirected(page), []);
    await context.close();
  });

  test('a 10,000-character memory keeps its details and actions in view, the content scrolls, dates read as dates', async () => {
    for (const viewport of [{ width: 1280, height: 860 }, SMALLEST]) {
      const { page, context } = await openUi(browser, bundle.origin, engine.url, { path: `/memories?id=${seeded.ids.long}`, viewport });
      const content = page.getByTestId('memory-content');
      await content.getByText(LONG_MARK).waitFor();
      const drawer = page.locator('[aria-label="Memory"]');
      for (const control of [drawer.getByRole('button', { name: 'Archive' }), drawer.getByRole('button', { name: 'Share' }), drawer.getByText('Created', { exact: true })]) {
        assert.ok(await inViewport(control), `${await control.innerText()} is out of view at ${viewport.width}x${viewport.height}`);
      }
      assert.ok(await content.evaluate((el) => el.scrollHeight > el.clientHeight + 100 && getComputedStyle(el).overflowY === 'auto'), 'the content does not scroll on its own');
      const created = await drawer.getByTestId('memory-created').innerText();
      assert.doesNotMatch(created, /\d{4}-\d\d-\d\dT\d\d:\d\d/, `a raw ISO time: ${created}`);
      assert.match(created, /\d/);
      await screenshot(page, `reading-long-${viewport.width}`);
      await context.close();
    }
  });

  test('the pager says page N of M, opens the next page at its top, and the table header stays in view', async () => {
    const { total } = await rest(engine, '/api/v1/memories?page=1&page_size=1');
    const { page, context } = await openUi(browser, bundle.origin, engine.url, { path: '/memories' });
    const pager = page.getByTestId('pager');
    await pager.waitFor();
    assert.match(await pager.innerText(), new RegExp(`Page 1 of ${Math.ceil(total / 50)}`));
    const main = page.locator('main');
    await main.evaluate((m) => m.scrollTo(0, m.scrollHeight / 2));
    const header = await page.locator('table[aria-label="Memories"] thead th').first().evaluate((th) => {
      const r = th.getBoundingClientRect();
      const m = document.querySelector('main').getBoundingClientRect();
      return { top: r.top, mainTop: m.top, bottom: r.bottom };
    });
    assert.ok(header.top >= header.mainTop - 1 && header.bottom > header.mainTop + 5, `the header scrolled away: ${JSON.stringify(header)}`);

    await main.evaluate((m) => m.scrollTo(0, m.scrollHeight));
    const first = await page.locator(ROWS).first().getAttribute('data-memory-id');
    await pager.getByRole('button', { name: 'Next' }).click();
    await pager.getByText(`Page 2 of ${Math.ceil(total / 50)}`).waitFor();
    await until(async () => (await page.locator(ROWS).first().getAttribute('data-memory-id')) !== first, 10000, 'the second page');
    assert.ok(await page.locator(ROWS).first().evaluate((row) => {
      const r = row.getBoundingClientRect();
      const m = document.querySelector('main').getBoundingClientRect();
      return r.top >= m.top && r.bottom <= m.bottom;
    }), 'the new page did not open at its top');
    await context.close();
  });

  test('the content column stays readable and no column is cut, down to the smallest window', async () => {
    for (const viewport of [{ width: 1024, height: 768 }, SMALLEST]) {
      const { page, context } = await openUi(browser, bundle.origin, engine.url, { path: '/memories', viewport });
      await page.locator(ROWS).first().waitFor();
      const layout = await page.locator('table[aria-label="Memories"]').evaluate((t) => {
        const card = t.parentElement.getBoundingClientRect();
        const heads = [...t.querySelectorAll('thead th')].filter((th) => th.getClientRects().length > 0);
        const content = heads.find((th) => th.textContent.trim().startsWith('Content')).getBoundingClientRect();
        return { cut: heads.filter((th) => th.getBoundingClientRect().right > card.right + 0.5).map((th) => th.textContent), content: content.width, scroll: t.scrollWidth - t.parentElement.clientWidth };
      });
      assert.deepEqual(layout.cut, [], `columns cut at ${viewport.width}x${viewport.height}`);
      assert.ok(layout.scroll <= 0, `the table is wider than its card at ${viewport.width}x${viewport.height}`);
      assert.ok(layout.content >= 240, `the content column is ${layout.content} px wide at ${viewport.width}x${viewport.height}`);
      await screenshot(page, `reading-table-${viewport.width}`, { fullPage: false });
      await context.close();
    }
  });

  test('the keyboard reaches the rows, focus goes into what opens and back, Escape closes one thing, the safe button holds the focus', async () => {
    const { page, context } = await openUi(browser, bundle.origin, engine.url, { path: '/memories' });
    await page.locator(ROWS).first().waitFor();
    await page.getByTestId('result-summary').click();
    let row = null;
    for (let i = 0; i < 30 && !row; i++) {
      await page.keyboard.press('Tab');
      row = await page.evaluate(() => document.activeElement?.closest('tr[data-memory-id]')?.getAttribute('data-memory-id') ?? null);
    }
    assert.ok(row, 'no row of the table takes the focus with Tab');
    await page.keyboard.press('Enter');
    const drawer = page.locator('[aria-label="Memory"]');
    await drawer.waitFor();
    assert.ok(await drawer.evaluate((d) => d.contains(document.activeElement)), 'the drawer did not take the focus');

    await drawer.getByRole('button', { name: 'Archive' }).click();
    const confirm = page.getByRole('button', { name: 'Cancel' });
    await confirm.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Cancel', 'the destructive button holds the focus');
    // Tab stays inside the confirmation.
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Cancel', 'Tab left the confirmation');
    await page.keyboard.press('Escape');
    await confirm.waitFor({ state: 'detached' });
    assert.ok(await drawer.isVisible(), 'one Escape closed the drawer under the confirmation too');
    await page.keyboard.press('Escape');
    await drawer.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.closest('tr[data-memory-id]')?.getAttribute('data-memory-id')), row, 'the focus did not return to the row that opened the drawer');

    // After a recall from the top bar, j moves in the results instead of typing.
    const search = page.getByLabel('Recall by meaning');
    await search.fill('webhook retries');
    await search.press('Enter');
    await page.getByTestId('result-summary').filter({ hasText: /best first/ }).waitFor();
    await page.locator(`${ROWS}.selected`).first().waitFor();
    const before = await page.locator(`${ROWS}.selected`).getAttribute('data-memory-id');
    await page.keyboard.press('j');
    assert.equal(await search.inputValue(), 'webhook retries');
    assert.notEqual(await page.locator(`${ROWS}.selected`).getAttribute('data-memory-id'), before);
    await context.close();
  });

  test('the drawer sits over a backdrop, sortable headers look sortable and alike, an audit compares with what it audited', async () => {
    const { page, context } = await openUi(browser, bundle.origin, engine.url, { path: '/memories' });
    await page.locator(ROWS).first().waitFor();
    const heads = await page.locator('table[aria-label="Memories"] thead th').evaluateAll((ths) => ths.map((th) => {
      const button = th.querySelector('button');
      return { label: th.textContent.trim(), sortable: !!button, sort: th.getAttribute('aria-sort'), icon: !!button?.querySelector('svg'), transform: getComputedStyle(button ?? th).textTransform };
    }));
    assert.equal(new Set(heads.map((h) => h.transform)).size, 1, `headers differ in case: ${JSON.stringify(heads)}`);
    for (const h of heads.filter((x) => x.sortable)) assert.ok(h.sort && h.icon, `${h.label} does not look sortable`);
    assert.ok(heads.filter((h) => h.sortable).length >= 3);

    await page.locator(ROWS).first().click();
    const drawer = page.locator('[aria-label="Memory"]');
    await drawer.waitFor();
    const topBar = await page.getByLabel('Recall by meaning').evaluate((input) => {
      const r = input.getBoundingClientRect();
      const top = document.elementFromPoint(r.left + 5, r.top + r.height / 2);
      return { covered: top !== input, backdrop: !!top?.closest('[data-backdrop]') };
    });
    assert.deepEqual(topBar, { covered: true, backdrop: true });
    await screenshot(page, 'reading-drawer', { fullPage: false });
    await page.mouse.click(20, 300);
    await drawer.waitFor({ state: 'detached' });

    const total = (await rest(engine, '/api/v1/memories?page=1&page_size=1')).total;
    await page.getByLabel('Project', { exact: true }).selectOption({ label: 'payments' });
    await page.getByRole('link', { name: 'Upkeep' }).click();
    await page.getByLabel('Audit scope').selectOption('project');
    await page.getByRole('button', { name: 'Run audit' }).click();
    const run = page.getByTestId('audit-run');
    await run.waitFor();
    assert.doesNotMatch(await run.innerText(), new RegExp(`of the ${total} active`), 'a project audit compared with the whole corpus');
    await context.close();
  });
});
