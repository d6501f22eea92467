// Browser tests of the pages' own scripts and layout over the shipped templates rendered with
// sample data (PATHVANE_PAGE_PREVIEW_DIR, written by the server tests): the new-job form, the
// job list, delete confirmations, escaping and the phone layout.
'use strict';
const assert = require('node:assert/strict');
const fs = require('fs');
const { after, before, describe, test } = require('node:test');
const { launch } = require('./chromium');
const { serveFolder } = require('./static_site');
const { navigate } = require('./page_helpers');

const previews = process.env.PATHVANE_PAGE_PREVIEW_DIR;
let site;
let browser;

before(async () => {
  assert.ok(previews && fs.existsSync(`${previews}/new_job.html`), 'PATHVANE_PAGE_PREVIEW_DIR holds no rendered pages');
  site = await serveFolder(previews);
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (site) site.close();
});

async function open(name, options = {}) {
  const context = await browser.newContext(options);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(site.base + name);
  return { context, page, errors };
}

// Which of the new-job form's fields can be seen now.
function visibleFields(page) {
  return page.evaluate(() => ['Source', 'DestinationAgent', 'DestinationCustom', 'port', 'duration', 'streams']
    .filter((id) => document.getElementById(id).offsetParent !== null));
}

// Submits the form and returns the posted fields, without a server behind the page.
async function posted(page) {
  let body = null;
  await page.route('**/jobs/add', (route) => {
    body = route.request().postData();
    route.fulfill({ status: 200, body: 'ok' });
  });
  await navigate(page, () => page.getByRole('button', { name: 'Start test' }).click(), '/jobs/add');
  return Object.fromEntries(new URLSearchParams(body));
}

describe('new job form', () => {
  test('shows only the fields its test type needs and posts them', async () => {
    const { context, page, errors } = await open('new_job.html');
    assert.deepEqual(await visibleFields(page), ['Source', 'DestinationAgent']);

    await page.check('input[name="testType"][value="connect"]');
    assert.deepEqual(await visibleFields(page), ['Source', 'DestinationAgent', 'port']);
    await page.check('input[name="destchk"][value="custom"]');
    assert.deepEqual(await visibleFields(page), ['Source', 'DestinationCustom', 'port']);
    await page.getByLabel('Destination host').fill('example.org');
    await page.getByLabel(/^Port/).fill('443');
    assert.deepEqual(await posted(page), {
      testType: 'connect', Source: '1', destchk: 'custom', DestinationCustom: 'example.org', port: '443',
    });

    // A speed test always goes to an agent: the typed host is not offered.
    await page.goBack();
    await page.check('input[name="destchk"][value="custom"]');
    await page.check('input[name="testType"][value="speed"]');
    assert.deepEqual(await visibleFields(page), ['Source', 'DestinationAgent', 'duration', 'streams']);
    assert.equal(await page.locator('input[name="destchk"][value="custom"]').isVisible(), false);
    await page.selectOption('#DestinationAgent', '3');
    assert.deepEqual(await posted(page), {
      testType: 'speed', Source: '1', destchk: 'agent', DestinationAgent: '3', duration: '5', streams: '1',
    });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a probe series and, for a repeated test, its thresholds', async () => {
    const { context, page, errors } = await open('new_job.html');
    const shown = (ids) => page.evaluate((list) => list.filter((id) => document.getElementById(id).offsetParent !== null), ids);
    const extra = ['count', 'interval', 'maxRtt', 'maxLoss', 'minSpeed'];
    assert.deepEqual(await shown(extra), ['count', 'interval']);
    await page.getByLabel(/^Probes/).fill('100');
    await page.getByLabel(/^Every … seconds/).fill('0.2');
    await page.getByLabel(/^Repeat every/).fill('5');
    assert.deepEqual(await shown(extra), ['count', 'interval', 'maxRtt', 'maxLoss']);
    await page.getByLabel(/^Highest loss/).fill('2');
    assert.deepEqual(await posted(page), {
      testType: 'ping', Source: '1', destchk: 'agent', DestinationAgent: '1', count: '100', interval: '0.2',
      repeat: '5', maxLoss: '2', alertAfter: '2',
    });
    await page.goBack();
    await page.check('input[name="testType"][value="speed"]');
    assert.deepEqual(await shown(extra), ['maxRtt', 'minSpeed']);
    await page.getByLabel(/^Repeat every/).fill('');
    assert.deepEqual(await shown(extra), []);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a refused post comes back with what was entered, its error in the error box', async () => {
    const { context, page, errors } = await open('new_job_refused.html');
    assert.equal(await page.locator('.message.error').innerText(), 'Failed: Invalid port');
    assert.equal(await page.locator('.message.ok').count(), 0);
    assert.equal(await page.locator('input[name="testType"]:checked').getAttribute('value'), 'connect');
    assert.deepEqual(await visibleFields(page), ['Source', 'DestinationCustom', 'port']);
    assert.equal(await page.locator('#Source').inputValue(), '3');
    assert.equal(await page.locator('#DestinationCustom').inputValue(), 'db.lab');
    assert.equal(await page.locator('#port').inputValue(), '80x');
    assert.equal(await page.locator('#repeat').inputValue(), '5');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('without scripts every field is there', async () => {
    const { context, page } = await open('new_job.html', { javaScriptEnabled: false });
    assert.deepEqual(await visibleFields(page), ['Source', 'DestinationAgent', 'DestinationCustom', 'port', 'duration', 'streams']);
    await context.close();
  });

  test('lists the agents by name, or by host before they reported one', async () => {
    const { context, page } = await open('new_job.html');
    const names = await page.locator('#Source option').allInnerTexts();
    assert.deepEqual(names.map((n) => n.split(' · ')[0]), ['lab-east', '<img src=x onerror=alert(1)>', 'agent_03.lab', '192.0.2.7']);
    await context.close();
  });
});

describe('job list', () => {
  test('newest first, failed jobs marked, a pending speed job running, refreshed while pending', async () => {
    const { context, page, errors } = await open('list_jobs.html');
    const order = await page.locator('#jobs tbody tr').evaluateAll((rows) => rows.map((r) => r.dataset.updated));
    assert.deepEqual(order, ['0001-01-01T00:00:00Z', '2026-12-18T20:03:00+01:00', '2026-12-18T20:01:02.5+01:00',
      '2026-12-18T19:55:10+01:00', '']);
    assert.equal(await page.locator('#jobs tbody tr').last().locator('time').innerText(), '–');
    const first = page.locator('#jobs tbody tr').first();
    assert.equal(await first.locator('.state').innerText(), 'running');
    assert.equal(await first.locator('time').innerText(), 'waiting for result');
    const failed = page.locator('#jobs tbody tr[data-status="failed"]');
    assert.equal(await failed.count(), 1);
    assert.notEqual(await failed.locator('td').first().evaluate((td) => getComputedStyle(td).boxShadow), 'none');
    assert.equal(await page.locator('#refresh-note').isVisible(), true);
    await page.waitForEvent('load', { timeout: 10000 });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('no refresh once every job is final', async () => {
    const { context, page } = await open('list_jobs_finished.html');
    assert.equal(await page.locator('#refresh-note').isVisible(), false);
    assert.equal(await page.locator('.state[data-state="running"]').count(), 0);
    await context.close();
  });
});

describe('lists', () => {
  test('an agent named as markup is shown as text and delete asks first', async () => {
    const { context, page, errors } = await open('list_agents.html');
    const dialogs = [];
    page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
    assert.equal(await page.locator('main img').count(), 0);
    assert.equal(await page.locator('tbody tr').nth(1).locator('strong').innerText(), '<img src=x onerror=alert(1)>');
    assert.deepEqual(await page.locator('tbody .state').allInnerTexts(), ['up', 'up', 'down', 'pending']);
    assert.deepEqual(await page.locator('tbody .reason-text').allInnerTexts(),
      ['Refused at the ping job, ' + new Date('2026-12-18T20:01:02+01:00').toLocaleString() +
        '. Edit the agent and enter the AuthToken of its config.json.', 'unknown host']);
    assert.deepEqual(dialogs, [], 'no script of an agent ran');
    await page.locator('tbody tr').nth(2).getByRole('link', { name: 'Delete' }).click();
    assert.deepEqual(dialogs, ['Delete agent 3 (agent_03.lab)?']);
    assert.match(page.url(), /list_agents\.html$/, 'dismissed: nothing deleted');
    page.removeAllListeners('dialog');
    page.once('dialog', (d) => d.accept());
    await page.route('**/agentadmin/3/delete', (route) => route.fulfill({ status: 200, body: 'deleted' }));
    await Promise.all([page.waitForURL('**/agentadmin/3/delete'),
      page.locator('tbody tr').nth(2).getByRole('link', { name: 'Delete' }).click()]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('every page fits a phone screen, tables as stacked rows', async () => {
    const { context, page } = await open('list_users.html', { viewport: { width: 390, height: 800 } });
    for (const name of fs.readdirSync(previews).filter((f) => f.endsWith('.html')).sort()) {
      await page.goto(site.base + name);
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true, name);
      for (const head of await page.locator('table.data thead').all()) assert.equal(await head.isVisible(), false, name);
      const spilling = await page.locator('table.data td *').evaluateAll((parts) => parts
        .filter((el) => el.getBoundingClientRect().right > el.closest('tr').getBoundingClientRect().right + 1)
        .map((el) => el.closest('td').getAttribute('data-label')));
      assert.deepEqual(spilling, [], `${name}: content wider than its row`);
    }
    await context.close();
  });
});
