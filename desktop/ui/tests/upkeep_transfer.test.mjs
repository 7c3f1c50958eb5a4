// Upkeep and transfer journeys of the web UI: an audit applied, an archive carried from one engine
// to another, and the onboarding scan of an agent's home folder.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openUi, screenshot, serveBundle, startEngine, writeFile } from './harness.mjs';

let bundle;
let engine;
let second;
let browser;

before(async () => {
  bundle = await serveBundle();
  [engine, second] = await Promise.all([startEngine(bundle.origin), startEngine(bundle.origin)]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await engine?.stop();
  await second?.stop();
  await bundle?.close();
});

async function remember(target, content, extra = {}) {
  const response = await fetch(target.url + '/api/v1/remember', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ content, type: 'fact', ...extra }),
  });
  assert.equal(response.status, 200);
  return response.json();
}

describe('upkeep and transfer', () => {
  test('an audit finding is reviewed, then applied after confirmation', async () => {
    const stale = await remember(engine, 'Ship it today');
    const { page, context } = await openUi(browser, bundle.origin, engine.url, { path: '/upkeep' });
    await page.getByRole('button', { name: 'Run audit' }).click();
    const finding = page.locator('li[data-finding-id]').filter({ has: page.locator(`a[href$="${stale.id}"]`) }).first();
    await finding.waitFor();
    await finding.getByRole('checkbox').check();
    await page.getByRole('button', { name: /^Apply 1 chosen/ }).click();
    // Nothing happens before the confirmation.
    await page.getByRole('dialog').waitFor();
    await page.getByRole('button', { name: 'Apply 1 findings' }).click();
    await page.getByText('1 findings applied, 0 skipped').waitFor();
    await screenshot(page, 'upkeep');
    const got = await (await fetch(engine.url + '/api/v1/get', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ memory_id: stale.id, include_archived: true }) })).json();
    assert.equal(got.memory.is_archived, true);
    await context.close();
  });

  test('an export imports into a second engine, dry run first', async () => {
    await remember(engine, 'Archives carry memories between machines', { project: 'carry' });
    const { page, context } = await openUi(browser, bundle.origin, engine.url, { path: '/transfer' });
    const downloading = page.waitForEvent('download');
    await page.getByRole('button', { name: 'Export', exact: true }).click();
    const download = await downloading;
    const name = download.suggestedFilename();
    assert.match(name, /^mnera-all-\d{4}-\d\d-\d\d\.mnerapack$/);
    const file = join(engine.dir, name);
    await download.saveAs(file);
    await page.getByText(`as ${name}`).waitFor();
    await context.close();

    const other = await openUi(browser, bundle.origin, second.url, { path: '/transfer' });
    await other.page.getByLabel('Archive file').setInputFiles(file);
    await other.page.getByRole('button', { name: 'Check (dry run)' }).click();
    const dry = other.page.getByTestId('import-dry-run');
    await dry.waitFor();
    assert.match(await dry.innerText(), /Would insert .*memories/);
    await other.page.getByRole('button', { name: 'Import', exact: true }).first().click();
    await other.page.getByRole('dialog').getByRole('button', { name: 'Import' }).click();
    await other.page.getByText(/^Inserted .*memories/).waitFor();
    const search = await (await fetch(second.url + '/api/v1/search', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ query: 'Archives carry memories' }) })).json();
    assert.equal(search.memories.length, 1);
    await screenshot(other.page, 'transfer');
    await other.context.close();
  });

  test('the onboarding scan finds instruction files and imports the chosen drafts', async () => {
    writeFile(join(second.home, '.claude', 'CLAUDE.md'), '- Prefer rebase over merge\n- Keep functions short\n');
    const { page, context } = await openUi(browser, bundle.origin, second.url, { path: '/transfer' });
    await page.getByRole('button', { name: 'Scan' }).click();
    const findings = page.getByTestId('onboarding-findings');
    await findings.getByText('Keep functions short').waitFor();
    await findings.getByLabel('Choose draft 2').uncheck();
    await page.getByRole('button', { name: 'Import 1 chosen' }).click();
    await page.getByText('1 memories imported, 0 already known').waitFor();
    await context.close();
  });
});
