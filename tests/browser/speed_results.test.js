// Browser tests of what a speed test with parallel streams shows: the CPU-bound flag beside the
// rate in the job list, the grid and the history, each stream's rate and both agents' CPU time.
// PATHVANE_SCREENSHOT_DIR, when set, receives screenshots of the pages.
'use strict';
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { describe, test } = require('node:test');
const { logIn, openPage } = require('./page_helpers');
const { useServerAndBrowser } = require('./suite_setup');

function minutesAgo(m) { return new Date(Date.now() - m * 60000).toISOString(); }

// A speed job file as the server writes it for a test with streams.
function writeSpeedJob(folder, key, job) {
  const file = path.join(folder, 'jobs', `${key}.json`);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, JSON.stringify({ ID: key, Type: 'speed', State: 'complete', Source: '1 (lab)',
    Destination: '2 (edge)', Port: '', Duration: '5', RTT: '1 ms', Speed: '', Size: '', Status: 'success', Updated: '',
    Reason: '', Schedule: '', Degraded: '', Streams: '', StreamBps: '', FetchProcessUs: '', FetchThreadUs: '',
    FetchWallUs: '', SendProcessUs: '', SendThreadUs: '', SendWallUs: '', CPUBound: '', ...job }));
}

const env = useServerAndBrowser({
  prepare(server) {
    const f = server.folder;
    // An older test of four streams, not CPU-bound; the newest of one stream, bound by the fetching side.
    writeSpeedJob(f, '2/5a1b2c3d-0000-4000-8000-000000000001', {
      Speed: '9.6 Gbps', Size: '5.6 GB', Streams: '4', StreamBps: '2400000000,1900000000,2600000000,2700000000',
      FetchProcessUs: '9000000', FetchThreadUs: '4100000', FetchWallUs: '5000000', SendProcessUs: '8000000',
      SendThreadUs: '3900000', SendWallUs: '5000000', CPUBound: 'no', Updated: minutesAgo(30) });
    writeSpeedJob(f, '2/5a1b2c3d-0000-4000-8000-000000000002', {
      Speed: '3.1 Gbps', Size: '1.8 GB', Streams: '1', StreamBps: '3100000000', FetchProcessUs: '5100000',
      FetchThreadUs: '4900000', FetchWallUs: '5000000', SendProcessUs: '4300000', SendThreadUs: '4200000',
      SendWallUs: '5000000', CPUBound: 'fetching', Updated: minutesAgo(5) });
    fs.writeFileSync(path.join(f, 'config.json'), JSON.stringify({ Agents: [
      { ID: '1', Name: 'lab', FQDN: '127.0.0.1', Port: '9', AuthToken: 'agent-token-for-tests-0123456789', State: 'pending' },
      { ID: '2', Name: 'edge', FQDN: '127.0.0.2', Port: '9', AuthToken: 'agent-token-for-tests-0123456789', State: 'pending' }] }));
  },
});

async function loggedIn(options) {
  const opened = await openPage(env.browser, env.server.base, options);
  await logIn(opened.page, 'admin', env.server.adminPassword);
  return opened;
}

async function shot(page, name) {
  const dir = process.env.PATHVANE_SCREENSHOT_DIR;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`), fullPage: true });
}

describe('speed tests with streams', () => {
  test('the job list shows the CPU-bound flag beside the rate, each stream and both sides\' CPU', async () => {
    const { context, page, errors } = await loggedIn();
    await page.goto('/jobs');
    const rows = page.locator('tbody tr[data-type="speed"]');
    assert.equal(await rows.count(), 2);
    const bound = rows.filter({ hasText: '3.1 Gbps' });
    assert.equal(await bound.locator('.cpu-bound').innerText(), 'CPU-bound (fetching agent)');
    // Beside the rate: the flag is the element right after the rate's.
    assert.equal(await bound.locator('.metric:has-text("3.1 Gbps") + .cpu-bound').count(), 1);
    assert.equal(await bound.locator('.figures.streams').innerText(), '1 stream: 3.1 Gbps');
    assert.equal(await bound.locator('.figures.cpu').innerText(),
      'Busiest thread, share of a core: fetching agent 98\u00a0%, sending agent 84\u00a0%');
    const free = rows.filter({ hasText: '9.6 Gbps' });
    assert.equal(await free.locator('.cpu-bound').count(), 0);
    assert.equal(await free.locator('.figures.streams').innerText(), '4 streams: 2.4 Gbps, 1.9 Gbps, 2.6 Gbps, 2.7 Gbps');
    await shot(page, 'jobs-speed-streams');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the grid flags the latest result, and its history lists the CPU-bound results', async () => {
    const { context, page, errors } = await loggedIn();
    await page.goto('/grid');
    const cell = page.locator('#grid-speed tbody td').first();
    assert.equal(await cell.locator('.value').innerText(), '3.1 Gbps');
    assert.equal(await cell.locator('.value + .cpu-bound').innerText(), 'CPU-bound');
    assert.match(await cell.locator('a').getAttribute('title'), /: 3\.1 Gbps, CPU-bound \(fetching agent\), 5 min ago$/);
    assert.match(await page.locator('.legend').innerText(), /more than 90 % of a core/);
    await shot(page, 'grid-speed-cpu-bound');
    await page.goto('/history?type=speed&source=1&agent=2&range=day');
    assert.equal(await page.locator('#chart canvas').count(), 1);
    assert.equal(await page.locator('#cpu-bound li').count(), 1);
    assert.match(await page.locator('#cpu-bound li').innerText(), /3\.1 Gbps\s*CPU-bound \(fetching agent\)$/);
    assert.match(await page.locator('.hint', { hasText: 'CPU-bound' }).innerText(), /^1 of 2 results were CPU-bound/);
    await shot(page, 'history-speed-cpu-bound');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('on a phone the flags and figures wrap inside the page', async () => {
    const { context, page } = await loggedIn({ viewport: { width: 390, height: 800 } });
    for (const address of ['/jobs', '/grid', '/history?type=speed&source=1&agent=2&range=day']) {
      await page.goto(address);
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1), address);
    }
    await page.goto('/jobs');
    await shot(page, 'jobs-speed-streams-phone');
    await context.close();
  });
});
