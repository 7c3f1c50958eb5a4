// The main journeys of the web UI, each against the real engine in headless Chromium.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openUi, screenshot, serveBundle, startEngine } from './harness.mjs';

let bundle;
let engine;
let browser;

before(async () => {
  bundle = await serveBundle();
  engine = await startEngine(bundle.origin);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await engine?.stop();
  await bundle?.close();
});

async function rest(path, body) {
  const response = await fetch(engine.url + path, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.ok(response.ok, `${path}: ${response.status} ${await response.clone().text()}`);
  return response.status === 204 ? null : response.json();
}

describe('web UI', () => {
  test('remember a memory, then find it by meaning', async () => {
    const { page, context, errors } = await openUi(browser, bundle.origin, engine.url, { path: '/memories' });
    await page.getByRole('button', { name: 'Remember' }).click();
    await page.getByLabel('Content').fill('The payment service retries webhooks three times with exponential backoff');
    await page.getByLabel('Type', { exact: true }).selectOption('decision');
    await page.getByLabel('Tags (comma-separated)').fill('payments, webhooks');
    await page.getByRole('button', { name: 'Remember', exact: true }).last().click();
    await page.getByText(/^Remembered as/).waitFor();
    await page.getByRole('button', { name: 'Close' }).click();

    await page.getByLabel('Recall by meaning').fill('how are webhooks retried');
    await page.keyboard.press('Enter');
    const row = page.locator('table[aria-label="Memories"] tbody tr').first();
    await row.waitFor();
    assert.match(await row.innerText(), /payment service retries webhooks/);
    assert.match(await row.innerText(), /payments, webhooks/);
    await row.click();
    await page.getByTestId('memory-content').waitFor();
    assert.match(await page.getByTestId('memory-content').innerText(), /exponential backoff/);
    await screenshot(page, 'memories');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the project picker filters the memories', async () => {
    await rest('/api/v1/remember', { content: 'Alpha uses Postgres for its ledger', type: 'fact', project: 'alpha' });
    await rest('/api/v1/remember', { content: 'Beta renders charts on the server', type: 'fact', project: 'beta' });
    const { page, context } = await openUi(browser, bundle.origin, engine.url, { path: '/memories' });
    const picker = page.getByLabel('Project');
    await picker.locator('option', { hasText: 'alpha' }).waitFor({ state: 'attached' });
    await picker.selectOption({ label: 'alpha' });
    await page.getByTestId('result-summary').getByText(/alpha/).waitFor();
    const rows = page.locator('table[aria-label="Memories"] tbody tr');
    await rows.first().waitFor();
    const texts = await rows.allInnerTexts();
    assert.ok(texts.length >= 1);
    for (const text of texts) assert.match(text, /alpha/);
    assert.ok(!texts.some((t) => /Beta renders/.test(t)));
    // The chosen project stays chosen in Projects, which shows its context.
    await page.getByRole('link', { name: 'Projects' }).click();
    await page.getByText('Context block').waitFor();
    await screenshot(page, 'projects');
    await context.close();
  });

  test('live events appear without reload', async () => {
    const { page, context } = await openUi(browser, bundle.origin, engine.url, { path: '/' });
    await page.locator('[data-live-state="open"]').waitFor();
    await rest('/api/v1/remember', { content: 'Live feed check: builds run on two cores', type: 'fact' });
    await page.locator('li[data-event-type="memory_write"]').first().waitFor();
    await page.locator('[data-stat="Active memories"]').filter({ hasNotText: '…' }).waitFor();
    await screenshot(page, 'overview');
    await context.close();
  });

  test('engine failures are shown, never a blank view', async () => {
    // A refused connection: nothing listens on port 9 of the loopback address.
    const down = await openUi(browser, bundle.origin, 'http://127.0.0.1:9', { path: '/' });
    await down.page.locator('[data-engine-state="unreachable"]').waitFor();
    await down.page.getByRole('alert').first().waitFor();
    assert.match(await down.page.getByRole('alert').first().innerText(), /refused or unreachable/);
    await down.context.close();

    // An answer with the engine's own detail: a context budget below its bound.
    const { page, context } = await openUi(browser, bundle.origin, engine.url, { path: '/projects' });
    await page.locator('[data-project-card]').first().click();
    await page.getByLabel('Budget', { exact: true }).fill('5');
    await page.getByRole('button', { name: 'Show' }).click();
    const alert = page.getByRole('alert');
    await alert.waitFor();
    assert.match(await alert.innerText(), /budget/);
    await context.close();
  });

  test('settings show what the shell answers', async () => {
    const shell = {
      get_runtime_mode: 'embedded',
      autostart_status: false,
      get_llm_provider_config: { provider: 'ollama', ollama_url: 'http://127.0.0.1:11434', lm_studio_url: 'http://127.0.0.1:1234', openai_api_key: 'sk-test-abcd1234', anthropic_api_key: '' },
      set_llm_provider_config: true,
      get_status: [{ name: 'mnera-postgres', state: 'running', health: 'healthy', image: 'postgres:15' }],
      get_resource_usage: [{ name: 'mnera-postgres', cpu_percent: 1.5, memory_mb: 42.25 }],
      integrations_status: { status: 'ok', health: {}, sides: [] },
    };
    const { page, context } = await openUi(browser, bundle.origin, engine.url, { path: '/settings', shell });
    await page.getByText('(this build always runs the embedded engine)').waitFor();
    await page.getByRole('cell', { name: 'mnera-postgres' }).waitFor();
    // Keys are never shown in the clear.
    assert.equal(await page.getByText('sk-test-abcd1234').count(), 0);
    assert.equal(await page.getByPlaceholder('••••••••••••1234').count(), 1);
    await page.getByLabel('LM Studio address').fill('http://127.0.0.1:4321');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Saved').waitFor();
    const calls = await page.evaluate(() => window.__shellCalls.filter((c) => c.name === 'set_llm_provider_config'));
    assert.equal(calls[0].args.config.lm_studio_url, 'http://127.0.0.1:4321');
    assert.equal(calls[0].args.config.openai_api_key, 'sk-test-abcd1234');
    await screenshot(page, 'settings');
    await context.close();
  });
});
