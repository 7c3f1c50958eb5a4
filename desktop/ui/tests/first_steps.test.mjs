// The web UI as a new user meets it: nothing drawn over a control, no stale or false state when
// the engine goes away and comes back, the same counts in every view, memories shown by their
// words, and plain texts where the engine's answers are raw. Each journey runs in headless Chromium
// against the real engine; screenshots of every view at both window sizes are kept as artefacts.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { distDir, launchBrowser, openUi, rest, screenshot, serveBundle, startEngine, until } from './harness.mjs';

const SIZES = [
  { width: 1280, height: 860 },
  { width: 1200, height: 800 },
];
const VIEWS = ['/', '/memories', '/projects', '/agents', '/upkeep', '/transfer', '/settings'];
const UUID = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/i;

let bundle;
let browser;
let corpus; // about 60 memories over three projects from three writers
let seeded;

before(async () => {
  bundle = await serveBundle();
  browser = await launchBrowser();
  corpus = await startEngine(bundle.origin);
  seeded = { alpha: [], beta: [], default: [] };
  const writers = ['claude-code', 'codex', undefined];
  for (let i = 0; i < 60; i++) {
    const project = i % 3 === 0 ? 'payments-service-backend' : i % 3 === 1 ? 'beta' : '';
    const key = project === 'beta' ? 'beta' : project ? 'alpha' : 'default';
    const answer = await rest(corpus, '/api/v1/remember', { content: `Note ${i}: the build of part ${i} runs on ${i % 5} workers and caches its wheels`, type: 'fact', project, tags: ['build'] }, { agent: writers[i % 3] });
    seeded[key].push(answer.id);
  }
  // One archived memory: counted as archived, never as active.
  await rest(corpus, '/api/v1/forget', { memory_id: seeded.alpha[0] });
  await rest(corpus, '/api/v1/agents/heartbeat', { id: 'claude-code', agent_type: 'claude', display_name: 'Claude Code' }, { method: 'POST' });
});

after(async () => {
  await browser?.close();
  await corpus?.stop();
  await bundle?.close();
});

// Is the element's centre drawn by the element itself (nothing of the app lies over it)?
async function uncovered(locator) {
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!top && (top === el || el.contains(top));
  });
}

describe('first steps in the web UI', () => {
  test('nothing the app draws lies over a control: the pager at both window sizes', async () => {
    for (const viewport of SIZES) {
      const { page, context } = await openUi(browser, bundle.origin, corpus.url, { path: '/memories', viewport });
      const pager = page.locator('main');
      await pager.getByRole('button', { name: 'Next' }).waitFor();
      await page.locator('main').evaluate((m) => m.scrollTo(0, m.scrollHeight));
      for (const name of ['Previous', 'Next']) {
        assert.ok(await uncovered(pager.getByRole('button', { name })), `${name} is covered at ${viewport.width}x${viewport.height}`);
      }
      // Every button of the view, once scrolled into view, is its own topmost element.
      const buttons = page.locator('main button:visible');
      for (let i = 0; i < (await buttons.count()); i++) {
        const button = buttons.nth(i);
        await button.scrollIntoViewIfNeeded();
        assert.ok(await uncovered(button), `${await button.innerText()} is covered at ${viewport.width}x${viewport.height}`);
      }
      await context.close();
    }
  });

  test('the memory table: no column cut off, names on one line, j/k keep the cursor in view', async () => {
    const { page, context } = await openUi(browser, bundle.origin, corpus.url, { path: '/memories', viewport: { width: 1200, height: 800 } });
    const table = page.locator('table[aria-label="Memories"]');
    await table.locator('tbody tr').first().waitFor();
    // Project and agent names arrive after the rows on a busy machine: wait for the ones checked below.
    await table.locator('tbody td', { hasText: 'payments-service-backend' }).first().waitFor();
    await table.locator('tbody td', { hasText: 'unnamed API caller' }).first().waitFor();
    const fit = await table.evaluate((t) => {
      const card = t.parentElement.getBoundingClientRect();
      return [...t.querySelectorAll('th')].every((th) => th.getBoundingClientRect().right <= card.right + 0.5) && t.scrollWidth <= t.parentElement.clientWidth;
    });
    assert.ok(fit, 'a column of the table lies beyond its card at 1200x800');
    // A hyphenated project name and agent name each stay on one line.
    const lines = await table.locator('tbody tr').evaluateAll((rows) =>
      rows.flatMap((tr) => [...tr.querySelectorAll('td')].slice(4, 6).map((td) => {
        const range = document.createRange();
        range.selectNodeContents(td);
        return { text: td.textContent, lines: new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size };
      })));
    assert.ok(lines.some((l) => l.text === 'payments-service-backend'));
    for (const l of lines) assert.ok(l.lines <= 1, `"${l.text}" wraps over ${l.lines} lines`);
    // The writer that gave no agent name reads as words, not as the engine's placeholder.
    assert.ok(!lines.some((l) => l.text === 'rest-api'));
    assert.ok(lines.some((l) => l.text === 'unnamed API caller'));

    await page.locator('main').click({ position: { x: 5, y: 5 } });
    for (let i = 0; i < 45; i++) await page.keyboard.press('j');
    const inView = await page.evaluate(() => {
      const row = document.querySelector('table[aria-label="Memories"] tbody tr.selected');
      const main = document.querySelector('main').getBoundingClientRect();
      const r = row.getBoundingClientRect();
      return r.top >= main.top && r.bottom <= main.bottom;
    });
    assert.ok(inView, 'the cursor row moved out of view');
    await context.close();
  });

  test('the modes say what they do; filters they cannot apply are off with the reason; sorting says it sorts the page', async () => {
    const { page, context } = await openUi(browser, bundle.origin, corpus.url, { path: '/memories' });
    await page.locator('#memory-mode').waitFor();
    const modes = await page.locator('#memory-mode option').allTextContents();
    assert.ok(!modes.some((m) => /keyword/i.test(m)), `a mode is named after keywords: ${modes}`);
    assert.ok(modes.some((m) => /by meaning/.test(m)));
    await page.getByText('Filters').click();
    assert.ok(await page.getByLabel('Type filter').isDisabled(), 'newest first cannot filter by type, yet the filter is on');
    assert.match(await page.getByTestId('filters-off').innerText(), /Newest first/);
    await page.getByLabel('Find').fill('workers');
    await page.getByLabel('How').selectOption({ label: 'All matches by meaning, page by page' });
    assert.ok(await page.getByLabel('Type filter').isEnabled());
    await page.getByRole('button', { name: 'Find' }).click();
    await page.locator('table[aria-label="Memories"] tbody tr').first().waitFor();
    await page.getByRole('button', { name: 'Importance' }).click();
    assert.match(await page.getByTestId('sort-note').innerText(), /within the \d+ rows shown/);
    await context.close();
  });

  test('the same corpus gives the same counts in every view', async () => {
    const active = (await rest(corpus, '/api/v1/memories?page_size=1')).total;
    const perProject = {
      'payments-service-backend': seeded.alpha.length - 1,
      beta: seeded.beta.length,
      'default project': seeded.default.length,
    };
    assert.equal(active, Object.values(perProject).reduce((a, b) => a + b, 0));

    const { page, context } = await openUi(browser, bundle.origin, corpus.url, { path: '/' });
    const stat = page.locator('[data-stat="Active memories"]');
    await until(async () => (await stat.innerText()) === String(active), 15000, `the Overview total ${active}`);
    for (const [name, n] of Object.entries(perProject)) {
      await until(async () => (await page.locator(`[data-project-count="${name}"]`).innerText().catch(() => '')) === String(n), 15000, `${name}: ${n}`);
    }
    await page.goto(`${bundle.origin}/?engine=${encodeURIComponent(corpus.url)}#/projects`);
    for (const [name, n] of Object.entries(perProject)) {
      const card = page.locator(`[data-project-card="${name}"] [data-stat]`);
      await card.waitFor();
      assert.equal(await card.innerText(), String(n), `the ${name} card`);
    }
    await page.goto(`${bundle.origin}/?engine=${encodeURIComponent(corpus.url)}#/memories`);
    await until(async () => (await page.getByTestId('result-summary').innerText()).startsWith(`${active} active memories`), 15000, 'the Memories total');

    // The picker narrows the Overview to one project, and says what it narrows.
    await page.goto(`${bundle.origin}/?engine=${encodeURIComponent(corpus.url)}#/`);
    const picker = page.getByLabel('Project', { exact: true });
    await picker.locator('option', { hasText: 'beta' }).waitFor({ state: 'attached' });
    await picker.selectOption({ label: 'beta' });
    await page.getByTestId('overview-scope').waitFor();
    await until(async () => (await stat.innerText()) === String(perProject.beta), 15000, 'the Overview total of beta');
    await context.close();
  });

  test('agents, audit findings and the live feed show memories by their words', async () => {
    const { page, context } = await openUi(browser, bundle.origin, corpus.url, { path: '/agents' });
    const claude = page.locator('details[data-writer="claude-code"]');
    await claude.waitFor();
    // The heartbeat's display name and the writer name are one agent (the names arrive after the list).
    await until(async () => /^Claude Code/.test(await claude.locator('summary').innerText()), 15000, "the agent's display name");
    await claude.locator('summary').click();
    const list = await claude.locator('ul').innerText();
    assert.match(list, /Note \d+: the build of part/);
    assert.ok(!UUID.test(list), 'an id is shown where the memory should be');

    await page.goto(`${bundle.origin}/?engine=${encodeURIComponent(corpus.url)}#/upkeep`);
    const stale = await rest(corpus, '/api/v1/remember', { content: 'Ship the release notes today, the freeze starts tomorrow', type: 'fact' });
    await page.getByRole('button', { name: 'Run audit' }).click();
    const link = page.locator(`li[data-finding-id] a[data-memory-link="${stale.id}"]`).first();
    await link.getByText(/^Ship the release notes today/).waitFor();
    // A global audit reads the default project only: it says so.
    assert.match(await page.getByTestId('audit-coverage').innerText(), /looked at \d+ of the \d+ active memories of the default project/);

    await page.getByRole('button', { name: 'Write the log into the database' }).click();
    const notice = page.getByRole('status').filter({ hasText: /log/ });
    await notice.waitFor();
    assert.ok(!/[{}]/.test(await notice.innerText()), 'the checkpoint answer is shown as raw JSON');

    await page.goto(`${bundle.origin}/?engine=${encodeURIComponent(corpus.url)}#/`);
    await page.locator('[data-live-state="open"]').waitFor();
    await rest(corpus, '/api/v1/remember', { content: 'Deploys go through the staging gate first', type: 'decision' }, { agent: 'codex' });
    const line = page.locator('li[data-event-type="memory_write"]').first();
    await line.getByText('Deploys go through the staging gate first').waitFor();
    assert.match(await line.innerText(), /codex remembered a decision/);
    assert.ok(!UUID.test(await line.innerText()));
    await context.close();
  });

  test('a dry run that would insert nothing offers no import', async () => {
    const { page, context } = await openUi(browser, bundle.origin, corpus.url, { path: '/transfer' });
    const downloading = page.waitForEvent('download');
    await page.getByRole('button', { name: 'Export', exact: true }).click();
    const file = join(corpus.dir, 'again.mnerapack');
    await (await downloading).saveAs(file);
    await page.getByLabel('Archive file').setInputFiles(file);
    await page.getByRole('button', { name: 'Check (dry run)' }).click();
    const dry = page.getByTestId('import-dry-run');
    await dry.getByTestId('import-nothing-new').waitFor();
    assert.equal(await dry.getByRole('button', { name: 'Import' }).count(), 0);
    const text = await dry.innerText();
    assert.ok(!/audit_runs/.test(text), 'a count is named by its JSON key');
    await dry.getByRole('table', { name: 'Archive counts' }).waitFor();
    await context.close();
  });

  test('settings: no Docker daemon is a neutral state, integrations are a table, no provider chosen is said', async () => {
    const shell = {
      get_runtime_mode: 'embedded',
      autostart_status: false,
      get_llm_provider_config: { provider: '', ollama_url: 'http://127.0.0.1:11434', lm_studio_url: 'http://127.0.0.1:1234', openai_api_key: '', anthropic_api_key: '' },
      get_status: { reject: 'Failed to connect to Docker: Socket not found: /var/run/docker.sock' },
      get_resource_usage: { reject: 'Failed to connect to Docker: Socket not found: /var/run/docker.sock' },
      integrations_status: { health: { ok: true, node: 'v20.11.1' }, sides: { claude: { installed: false }, codex: { installed: true } }, status: { clients: [{ name: 'claude', configured: false }] } },
    };
    const { page, context } = await openUi(browser, bundle.origin, corpus.url, { path: '/settings', shell });
    await page.getByTestId('docker-absent').waitFor();
    assert.match(await page.getByTestId('docker-absent').innerText(), /^Docker is not running here/);
    assert.equal(await page.getByRole('alert').count(), 0, 'a missing Docker daemon is shown as an error');
    const table = page.getByRole('table', { name: 'Integration status' });
    await table.waitFor();
    assert.match(await table.innerText(), /codex › installed\s+yes/);
    assert.ok(!/[{}]/.test(await page.locator('section', { hasText: 'Agent integrations' }).innerText()));
    assert.match(await page.getByTestId('provider-none').innerText(), /^No provider has been chosen yet\./);
    await context.close();

    // In a plain browser the engine's route answers its defaults while no settings file exists.
    const plain = await openUi(browser, bundle.origin, corpus.url, { path: '/settings' });
    await plain.page.getByTestId('provider-none').waitFor();
    assert.match(await plain.page.getByTestId('provider-none').innerText(), /^No provider has been chosen yet\./);
    await plain.context.close();
  });

  test('screenshots of every view at both window sizes, nothing cut off sideways', async () => {
    for (const viewport of SIZES) {
      const { page, context, errors } = await openUi(browser, bundle.origin, corpus.url, { viewport });
      for (const view of VIEWS) {
        await page.goto(`${bundle.origin}/?engine=${encodeURIComponent(corpus.url)}#${view}`);
        await page.locator('main > *').last().waitFor();
        await page.waitForFunction(() => !document.querySelector('main [aria-busy="true"]'), null, { timeout: 15000 });
        const overflow = await page.locator('main').evaluate((m) => m.scrollWidth - m.clientWidth);
        assert.ok(overflow <= 0, `${view} is ${overflow} px too wide at ${viewport.width}x${viewport.height}`);
        // The assistant's launcher stays out of the views' area.
        const overlap = await page.evaluate(() => {
          const a = document.querySelector('.app-assistant-launcher').getBoundingClientRect();
          const m = document.querySelector('main').getBoundingClientRect();
          return a.left < m.right && a.right > m.left && a.top < m.bottom && a.bottom > m.top;
        });
        assert.ok(!overlap, `the assistant launcher lies over ${view} at ${viewport.width}x${viewport.height}`);
        const name = view === '/' ? 'overview' : view.slice(1);
        await screenshot(page, `${name}-${viewport.width}x${viewport.height}`, { fullPage: false });
      }
      assert.deepEqual(errors, []);
      await context.close();
    }
  });
});

describe('the bundle', () => {
  test('a view loads only what it needs: the charts stay unloaded until the Overview opens', async () => {
    const assets = join(distDir, 'assets');
    const charts = readdirSync(assets).filter((f) => f.endsWith('.js') && readFileSync(join(assets, f), 'utf8').includes('recharts-wrapper'));
    assert.equal(charts.length, 1, `the charts code lies in ${charts.length} files`);
    const { page, context } = await openUi(browser, bundle.origin, corpus.url, { path: '/settings' });
    const requested = new Set();
    page.on('request', (r) => requested.add(basename(new URL(r.url()).pathname)));
    await page.reload();
    await page.getByRole('heading', { name: 'Crash reports' }).waitFor();
    assert.ok(!requested.has(charts[0]), `the settings view loaded ${charts[0]}, which holds the charts`);
    await page.getByRole('link', { name: 'Overview' }).click();
    await page.getByText('Memories per day').waitFor();
    assert.ok(requested.has(charts[0]));
    await context.close();
  });
});

describe('the engine away and back', () => {
  let engine;
  before(async () => {
    engine = await startEngine(bundle.origin);
  });
  after(async () => {
    await engine?.stop();
  });

  test('an empty engine shows empty states, not skeletons', async () => {
    const { page, context } = await openUi(browser, bundle.origin, engine.url, { path: '/projects' });
    await page.getByTestId('projects-empty').waitFor();
    await context.close();
  });

  test('an unreachable engine is said in every view, never shown as an empty corpus', async () => {
    for (const view of ['/', '/upkeep', '/transfer']) {
      const { page, context } = await openUi(browser, bundle.origin, 'http://127.0.0.1:9', { path: view });
      await page.locator('[data-engine-state="unreachable"]').waitFor();
      await page.getByRole('alert').filter({ hasText: 'refused or unreachable' }).first().waitFor();
      assert.equal(await page.getByText(/No (active )?memories yet/).count(), 0, `${view} shows an unreachable engine as empty`);
      await context.close();
    }
  });

  test('when the engine comes back every open view fetches again', async () => {
    await rest(engine, '/api/v1/remember', { content: 'The engine came back and this memory is counted', type: 'fact' });
    const { page, context } = await openUi(browser, bundle.origin, engine.url, { path: '/' });
    const stat = page.locator('[data-stat="Active memories"]');
    await until(async () => (await stat.innerText()) === '1', 15000, 'the first count');
    await engine.halt();
    await page.locator('[data-engine-state="unreachable"]').waitFor({ timeout: 15000 });
    // A view opened while the engine is away fails and shows it.
    await page.goto(`${bundle.origin}/?engine=${encodeURIComponent(engine.url)}#/memories`);
    await page.getByRole('alert').first().waitFor();
    await engine.resume();
    await page.locator('[data-engine-state="ready"]').waitFor({ timeout: 15000 });
    await until(async () => (await page.getByTestId('result-summary').innerText()).startsWith('1 active memor'), 15000, 'the Memories view to fetch again');
    assert.equal(await page.getByRole('alert').count(), 0, 'an error stayed after the engine came back');
    await context.close();
  });

  test('without the model service the UI says that storing memories needs it', async () => {
    await engine.stopModel();
    const { page, context } = await openUi(browser, bundle.origin, engine.url, { path: '/memories' });
    const state = page.locator('[data-engine-state="degraded"]');
    await state.waitFor({ timeout: 15000 });
    assert.match(await state.innerText(), /storing memories needs the local-model service/);
    await page.getByRole('button', { name: 'Remember' }).click();
    await page.getByTestId('remember-model-down').waitFor();
    await page.getByLabel('Content').fill('This cannot be stored without an embedding');
    await page.getByRole('button', { name: 'Remember', exact: true }).last().click();
    const alert = page.getByRole('alert').filter({ hasText: 'needs the local-model service' });
    await alert.waitFor();
    await context.close();
  });
});
