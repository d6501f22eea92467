// Browser tests of probe series and thresholds over job files already on disk: the history of a
// ping series with its spread and its loss line, degraded results in the grid, the schedules page
// and the job list, and times shown to no finer digit than their clock's step.
// PATHVANE_SCREENSHOT_DIR, when set, receives screenshots of the pages.
'use strict';
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { describe, test } = require('node:test');
const { useServerAndBrowser } = require('./suite_setup');
const { openPage, logIn } = require('./page_helpers');

function writeJob(folder, key, job) {
  const file = path.join(folder, 'jobs', `${key}.json`);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const record = { ID: key, Type: '', State: 'completed', Source: '', Destination: '', Port: 'N/A', Duration: 'N/A',
    RTT: 'N/A', Speed: 'N/A', Size: 'N/A', Status: 'success', Updated: '', Reason: '', Schedule: '', Degraded: '', ...job };
  fs.writeFileSync(file, JSON.stringify(record));
}

function minutesAgo(m) { return new Date(Date.now() - m * 60000).toISOString(); }

// Four series of 100 pings from agent 1 to wan.lab, ten minutes apart; the third lost 5 % and
// crossed its schedule's 2 % threshold.
const series = [
  { loss: '0.000', received: '100', min: '20.101', avg: '20.412', max: '21.733', mdev: '0.231' },
  { loss: '1.000', received: '99', min: '20.087', avg: '20.533', max: '23.910', mdev: '0.498' },
  { loss: '5.000', received: '95', min: '20.230', avg: '24.871', max: '61.004', mdev: '6.120', degraded: 'loss 5.000 % above 2 %' },
  { loss: '0.000', received: '100', min: '20.055', avg: '20.389', max: '21.002', mdev: '0.187' },
];

const env = useServerAndBrowser({
  prepare(server) {
    const f = server.folder;
    series.forEach((s, i) => writeJob(f, `1/5e71e500-0000-4000-8000-00000000000${i}`, {
      Type: 'ping', Source: '1 (lab)', Destination: 'wan.lab', RTT: `${s.avg} ms`, Schedule: '1',
      Degraded: s.degraded || '', Updated: minutesAgo(10 * (series.length - i)),
      Count: '100', Interval: '0.2', Sent: '100', Received: s.received, Loss: s.loss, Min: s.min, Avg: s.avg,
      Max: s.max, Mdev: s.mdev, RTTs: '20.3 lost 20.4', Clock: 'kernel timestamp', Resolution: '1 µs' }));
    // The newest run of a second schedule crossed its RTT threshold: degraded in the grid.
    writeJob(f, '1/5e71e500-0000-4000-8000-000000000010', {
      Type: 'ping', Source: '1 (lab)', Destination: 'far.lab', RTT: '187.2345 ms', Schedule: '2',
      Degraded: 'RTT 187.235 ms above 150 ms', Updated: minutesAgo(1), Clock: 'kernel timestamp', Resolution: '1 µs' });
    // A connect on a LAN with its time in microseconds; one from the Windows echo service at 1 ms.
    writeJob(f, '1/5e71e500-0000-4000-8000-000000000020', {
      Type: 'connect', Source: '1 (lab)', Destination: 'db.lab', Port: '5432', RTT: '0 ms', Updated: minutesAgo(2),
      Clock: 'user-space monotonic clock', Resolution: '1 µs', ConnectUs: '412' });
    writeJob(f, '1/5e71e500-0000-4000-8000-000000000030', {
      Type: 'ping', Source: '1 (lab)', Destination: 'win.lab', RTT: '3.0465 ms', Updated: minutesAgo(2),
      Clock: 'user-space monotonic clock', Resolution: '1 ms' });
    fs.writeFileSync(path.join(f, 'config.json'), JSON.stringify({ Agents: [
      { ID: '1', Name: 'lab', FQDN: '127.0.0.1', Port: '9', AuthToken: 'agent-token-for-tests-0123456789', State: 'pending' }] }));
    // Paused, so that no run is made while the tests look.
    const schedule = (id, host, extra) => ({ ID: id, Type: 'ping', Source: '1', DestinationAgent: '', Destination: host,
      Port: '', Duration: '', EveryMinutes: 10, Paused: true, PauseReason: '', LastRun: minutesAgo(1), NextRun: '', ...extra });
    fs.writeFileSync(path.join(f, 'schedules.json'), JSON.stringify({ LastID: 2, Schedules: [
      schedule('1', 'wan.lab', { MaxRTT: '', MaxLoss: '2', MinSpeed: '', Count: '100', Interval: '0.2' }),
      schedule('2', 'far.lab', { MaxRTT: '150', MaxLoss: '', MinSpeed: '', Count: '', Interval: '' })] }));
  },
});

async function loggedIn(options = {}) {
  const opened = await openPage(env.browser, env.server.base, options);
  await logIn(opened.page, 'admin', env.server.adminPassword);
  return opened;
}

// A full-page screenshot into PATHVANE_SCREENSHOT_DIR, when it is set.
async function shot(page, name) {
  if (process.env.PATHVANE_SCREENSHOT_DIR) {
    await page.screenshot({ path: path.join(process.env.PATHVANE_SCREENSHOT_DIR, `${name}.png`), fullPage: true });
  }
}

function inkOf(page, selector) {
  return page.$eval(selector, (c) => {
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 3; i < d.length; i += 4) if (d[i] !== 0) n++;
    return n;
  });
}

describe('probe series', () => {
  for (const width of [1280, 390]) {
    test(`a ping series' history: mean with its spread, a loss line under it, the degraded run marked (${width} px)`, async () => {
      const { context, page, errors } = await loggedIn({ viewport: { width, height: 900 } });
      await page.goto('/history?type=ping&source=1&host=wan.lab&range=hour');
      const points = JSON.parse(await page.locator('#chart').getAttribute('data-points'));
      assert.deepEqual(points.v, [20.412, 20.533, 24.871, 20.389]);
      assert.deepEqual(points.lo, [20.101, 20.087, 20.23, 20.055]);
      assert.deepEqual(points.hi, [21.733, 23.91, 61.004, 21.002]);
      assert.deepEqual(points.l, [0, 1, 5, 0]);
      assert.deepEqual(points.d, [null, null, 'loss 5.000 % above 2 %', null]);
      assert.equal(await page.locator('#loss-block').isVisible(), true);
      assert.equal(await page.locator('#loss-chart').getAttribute('data-drawn'), '4');
      assert.ok(await inkOf(page, '#loss-chart canvas') > 300, 'the loss line is drawn');
      assert.ok(await inkOf(page, '#chart canvas') > 500, 'the times are drawn');
      const rows = await page.$$eval('#stats tbody tr', (trs) => trs.map((tr) => Array.from(tr.children, (c) => c.textContent.trim())));
      // Three decimals of ms at most: the clock's step is 1 µs.
      assert.deepEqual(rows, [['Round-trip time (ms)', '4', '0', '20.4', '20.5', '24.9', '24.9'],
        ['Loss (%)', '4', '0', '0', '0.5', '5.0', '5.0']]);
      assert.match(await page.locator('.hint').first().innerText(), /Orange marks .* \(1 in this range\)/);
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1));
      await shot(page, width === 1280 ? 'history-series' : 'history-series-phone');
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  test('degraded results are orange in the grid, on the schedules page and in the job list', async () => {
    const { context, page, errors } = await loggedIn();
    await page.goto('/grid');
    const cells = await page.$$eval('#grid-ping tbody td', (tds) => tds.map((td) => ({
      state: td.dataset.state, text: td.innerText.replace(/\s+/g, ' ').trim(), bg: getComputedStyle(td).backgroundColor })));
    assert.deepEqual(cells.map((c) => c.state), ['degraded', 'up', 'up']);
    assert.equal(cells[0].bg, 'rgb(255, 237, 213)');
    assert.match(cells[0].text, /^187 ms RTT 187\.235 ms above 150 ms 1 min ago$/);
    // The Windows echo service's whole milliseconds, and a series shown with its loss.
    assert.match(cells[1].text, /^20\.4 ms · 0 % loss 10 min ago$/);
    assert.match(cells[2].text, /^3 ms 2 min ago$/);
    const connect = await page.$$eval('#grid-connect tbody td', (tds) => tds.map((td) => td.innerText.replace(/\s+/g, ' ').trim()));
    assert.match(connect[0], /^0\.412 ms 2 min ago$/);
    assert.match(await page.locator('.legend').innerText(), /crossed a threshold of its schedule/);
    await shot(page, 'grid-degraded');

    await page.goto('/schedules');
    const rows = await page.$$eval('#schedules tbody tr', (trs) => trs.map((tr) => tr.innerText.replace(/\s+/g, ' ')));
    assert.match(rows[0], /100 probes every 0\.2 s/);
    assert.match(rows[0], /degraded at loss above 2 %/);
    assert.match(rows[0], /20\.4 ms · 0 % loss/);
    assert.match(rows[1], /degraded at RTT above 150 ms/);
    assert.match(rows[1], /187 ms RTT 187\.235 ms above 150 ms/);
    assert.equal(await page.locator('#schedules tr[data-id="2"] .cell').getAttribute('data-state'), 'degraded');
    await shot(page, 'schedules-thresholds');

    await page.goto('/jobs');
    const degraded = page.locator('#jobs tr[data-degraded="true"]');
    assert.equal(await degraded.count(), 2);
    assert.match(await degraded.first().innerText(), /degraded: (loss 5\.000 % above 2 %|RTT 187\.235 ms above 150 ms)/);
    const text = await page.locator('#jobs').innerText();
    assert.match(text, /5\.00 % loss \(95 of 100\)/);
    assert.match(text, /min 20\.2 · max 61\.0 · mdev 6\.12 ms/);
    assert.match(text, /kernel timestamp, 1 µs/);
    assert.match(text, /RTT 0\.412 ms/);
    await shot(page, 'jobs-series');
    assert.deepEqual(errors, []);
    await context.close();
  });
});
