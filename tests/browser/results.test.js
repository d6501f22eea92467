// Browser tests of the result pages over job files already on disk: the grid's cells and
// colours, the history chart with its points and spread, and the CSV download.
// PATHVANE_SCREENSHOT_DIR, when set, receives screenshots of the grid and a history page.
'use strict';
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { describe, test } = require('node:test');
const { useServerAndBrowser } = require('./suite_setup');

// Job files as the server writes them, with times a few minutes back from now.
function writeJob(folder, key, job) {
  const file = path.join(folder, 'jobs', `${key}.json`);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const record = { ID: key, Type: '', State: '', Source: '', Destination: '', Port: 'N/A', Duration: 'N/A', RTT: 'N/A',
    Speed: 'N/A', Size: 'N/A', Status: '', Updated: '', ...job };
  fs.writeFileSync(file, JSON.stringify(record));
}

function minutesAgo(m) { return new Date(Date.now() - m * 60000).toISOString(); }

const env = useServerAndBrowser({
  prepare(server) {
    const f = server.folder;
    // Agent 1 pings gw.lab every ten minutes: four answers and one failure (the newest answers).
    const rtts = ['4.5 ms', 'N/A', '6.5 ms', '5.5 ms', '4.0 ms'];
    rtts.forEach((rtt, i) => writeJob(f, `1/0b3c4d5e-0000-4000-8000-00000000001${i}`, {
      Type: 'ping', State: 'completed', Source: '1 (lab)', Destination: 'gw.lab', RTT: rtt,
      Status: rtt === 'N/A' ? 'failed' : 'success', Reason: rtt === 'N/A' ? 'no answer within 2 s' : '',
      Updated: minutesAgo(10 * (rtts.length - i)) }));
    // A refused connect to port 1 of the same host, newer than the pings: a cell of its own.
    writeJob(f, '1/0b3c4d5e-0000-4000-8000-000000000020', {
      Type: 'connect', State: 'completed', Source: '1 (lab)', Destination: 'gw.lab', Port: '1', Status: 'failed',
      Reason: 'Failed to perform TCP connect to gw.lab', Updated: minutesAgo(3) });
    // A ping of agent 2's address: shown as agent 2.
    writeJob(f, '1/0b3c4d5e-0000-4000-8000-000000000021', {
      Type: 'ping', State: 'completed', Source: '1 (lab)', Destination: 'edge.lab', RTT: '0.076515 ms', Status: 'success',
      Updated: minutesAgo(2) });
    // Two days old, with no schedule: stale.
    writeJob(f, '1/0b3c4d5e-0000-4000-8000-000000000022', {
      Type: 'ping', State: 'completed', Source: '1 (lab)', Destination: 'old.lab', RTT: '12 ms', Status: 'success',
      Updated: minutesAgo(2 * 24 * 60) });
    writeJob(f, '2/0b3c4d5e-0000-4000-8000-000000000030', {
      Type: 'speed', State: 'complete', Source: '3 (far, "west")', Destination: '2 (edge)', Port: '', Duration: '5',
      RTT: '30 ms', Speed: '20.4 Gbps', Size: '11.9 GB', Status: 'success', Updated: minutesAgo(90) });
    // Registered agents, on a port where nothing listens: the form's tests fail, schedules stay.
    fs.writeFileSync(path.join(f, 'config.json'), JSON.stringify({ Agents: [
      { ID: '1', Name: 'lab', FQDN: '127.0.0.1', Port: '9', AuthToken: 'agent-token-for-tests-0123456789', State: 'pending' },
      { ID: '2', Name: 'edge', FQDN: 'edge.lab', Port: '9', AuthToken: 'agent-token-for-tests-0123456789', State: 'pending' }] }));
  },
});

async function loggedIn(options = {}) {
  const context = await env.browser.newContext({ baseURL: env.server.base, ignoreHTTPSErrors: true, acceptDownloads: true, ...options });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto('/login');
  await page.getByLabel('User name').fill('admin');
  await page.getByLabel('Password').fill(env.server.adminPassword);
  await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Log in' }).click()]);
  return { context, page, errors };
}

async function shot(page, name) {
  const dir = process.env.PATHVANE_SCREENSHOT_DIR;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`), fullPage: true });
}

function cellsOf(page, type) {
  return page.$$eval(`#grid-${type} tbody td`, (tds) => tds.map((td) => ({
    state: td.dataset.state, stale: td.dataset.stale === 'true', text: td.innerText.replace(/\s+/g, ' ').trim(),
    title: td.querySelector('a') ? td.querySelector('a').title : '', bg: getComputedStyle(td).backgroundColor })));
}

describe('grid', () => {
  test('one grid per test type: a refused connect does not turn the ping of its host red', async () => {
    const { context, page, errors } = await loggedIn();
    assert.equal((await page.goto('/grid')).status(), 200);
    assert.deepEqual(await page.locator('.grid-section h2').allInnerTexts(), ['Ping', 'Connect', 'Speed']);
    // Ping: columns 2 (edge) (its address), gw.lab, old.lab.
    assert.deepEqual(await page.locator('#grid-ping thead th').allInnerTexts(), ['Source', '2 (edge)', 'gw.lab', 'old.lab']);
    const ping = await cellsOf(page, 'ping');
    assert.deepEqual(ping.map((c) => c.state), ['up', 'up', 'up']);
    assert.match(ping[0].text, /^0\.0765 ms 2 min ago$/);
    assert.match(ping[1].text, /^4\.00 ms 10 min ago$/);
    assert.equal(ping[1].bg, 'rgb(220, 252, 231)');  // up: green
    assert.deepEqual(ping.map((c) => c.stale), [false, false, true]);
    assert.match(ping[2].text, /^12\.0 ms stale · 2 d ago$/);
    assert.match(ping[2].title, /stale: no result for more than 1 day/);
    // Connect: the refused port 1 is down in red, with its reason.
    assert.deepEqual(await page.locator('#grid-connect thead th').allInnerTexts(), ['Source', 'gw.lab:1']);
    const connect = await cellsOf(page, 'connect');
    assert.equal(connect[0].state, 'down');
    assert.equal(connect[0].bg, 'rgb(254, 226, 226)');  // down: red
    assert.match(connect[0].text, /^down Failed to perform TCP connect to gw\.lab 3 min ago$/);
    assert.match(connect[0].title, /^Connect from 1 \(lab\) to gw\.lab:1: down \(Failed to perform TCP connect to gw\.lab\)/);
    const speed = await cellsOf(page, 'speed');
    assert.match(speed[0].text, /^20\.4 Gbps 1 h ago$/);
    assert.match(await page.locator('.legend').innerText(), /the latest test failed; the reason/);
    await shot(page, 'grid');
    await page.locator('#grid-ping td[data-state="up"] a').nth(1).click();
    await page.waitForLoadState();
    const url = new URL(page.url());
    assert.equal(url.pathname, '/history');
    assert.deepEqual(Object.fromEntries(url.searchParams), { type: 'ping', source: '1', host: 'gw.lab' });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a phone scrolls the grid, row headers keep whole words, the page does not grow sideways', async () => {
    const { context, page } = await loggedIn({ viewport: { width: 390, height: 800 } });
    await page.goto('/grid');
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1));
    // "3 (far, "west")" breaks between words at most: a header a few characters wide, not one.
    const widths = await page.$$eval('table.grid th[scope="row"]', (ths) => ths.map((th) => th.getBoundingClientRect().width));
    for (const w of widths) assert.ok(w >= 80, `row header ${w} px wide`);
    await shot(page, 'grid-phone');
    await context.close();
  });
});

describe('history', () => {
  test('each row of the job list links to its test\'s history; the list links the exports', async () => {
    const { context, page } = await loggedIn();
    await page.goto('/jobs');
    const links = await page.$$eval('#jobs a', (as) => as.filter((a) => a.textContent === 'History').map((a) => a.getAttribute('href')));
    assert.equal(links.length, 9);
    assert.ok(links.includes('/history?type=speed&source=3%20%28far%2C%20%22west%22%29&agent=2'), links.join(' '));
    assert.ok(links.includes('/history?type=connect&source=1&host=gw.lab&port=1'), links.join(' '));
    assert.match(await page.locator('#jobs').innerText(), /20\.4 Gbps/);
    assert.match(await page.locator('#jobs').innerText(), /12\.8 GB/);
    assert.match(await page.locator('#jobs').innerText(), /Failed to perform TCP connect to gw\.lab/);
    assert.equal(await page.locator('a[href="/rest/v1/jobs.csv?limit=1000"]').count(), 1);
    assert.equal(await page.locator('a[href="/rest/v1/jobs?limit=1000"]').count(), 1);
    await shot(page, 'jobs');
    await context.close();
  });

  test('draws the ping history alone, marks the failure with its reason, gives the spread', async () => {
    const { context, page, errors } = await loggedIn();
    await page.goto('/history?type=ping&source=1&host=gw.lab&range=hour');
    assert.equal(await page.locator('#chart canvas').count(), 1);
    assert.equal(await page.locator('#chart').getAttribute('data-drawn'), '5');
    const points = JSON.parse(await page.locator('#chart').getAttribute('data-points'));
    assert.deepEqual(points.v, [4.5, null, 6.5, 5.5, 4]);  // the connect of the same host is not among them
    assert.deepEqual(points.f, [null, 0, null, null, null]);
    assert.deepEqual(points.r, [null, 'no answer within 2 s', null, null, null]);
    // The canvas holds drawn pixels, not just a blank surface.
    const inked = await page.$eval('#chart canvas', (c) => {
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 3; i < d.length; i += 4) if (d[i] !== 0) n++;
      return n;
    });
    assert.ok(inked > 500, `only ${inked} pixels drawn`);
    const row = await page.$$eval('#stats tbody tr > *', (cells) => cells.map((c) => c.textContent.trim()));
    assert.deepEqual(row, ['Round-trip time (ms)', '5', '1', '4.00', '5.00', '6.50', '6.50']);
    assert.match(await page.locator('#failures').innerText(), /no answer within 2 s/);
    const csv = await page.locator('.exports a', { hasText: 'CSV' }).getAttribute('href');
    assert.match(csv, /^\/rest\/v1\/jobs\.csv\?type=ping&source=1&destination=gw\.lab&limit=1000&since=\d+&columns=all$/);
    await shot(page, 'history');
    assert.deepEqual(errors, []);
    await context.close();
  });

  for (const width of [1280, 390]) {
    test(`the time axis spans the chosen range, one point or many (${width} px)`, async () => {
      const { context, page, errors } = await loggedIn({ viewport: { width, height: 900 } });
      const now = Date.now() / 1000;
      const span = async () => {
        await page.waitForSelector('#chart[data-x-range]');
        return page.$eval('#chart', (el) => el.dataset.xRange.split(' ').map(Number));
      };
      // One speed result, 90 minutes old: "Last hour" has none, "Last day" spans the day.
      await page.goto('/history?type=speed&source=3%20(far%2C%20%22west%22)&agent=2&range=hour');
      assert.match(await page.locator('main').innerText(), /No results of this test in this range/);
      await page.getByRole('link', { name: 'Last day' }).click();
      await page.waitForLoadState();
      assert.equal(await page.locator('#chart').getAttribute('data-drawn'), '1');
      let [min, max] = await span();
      assert.ok(Math.abs(max - now) < 120 && Math.abs(max - min - 86400) < 1, `${min} ${max}`);
      assert.deepEqual(await page.$$eval('#stats tbody tr > *', (c) => c.map((x) => x.textContent.trim())),
        ['Throughput (Gbps)', '1', '0', '20.4', '20.4', '20.4', '20.4']);
      if (width === 1280) await shot(page, 'history-speed-day');
      // "Last hour" of the pings spans the hour, not only the 40 minutes of their data.
      await page.goto('/history?type=ping&source=1&host=gw.lab&range=hour');
      [min, max] = await span();
      assert.ok(Math.abs(max - now) < 120 && Math.abs(max - min - 3600) < 1, `${min} ${max}`);
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1));
      if (width === 390) await shot(page, 'history-phone');
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

describe('exports', () => {
  test('the CSV downloads with numbers in its cells and the units in its header', async () => {
    const { context, page } = await loggedIn();
    await page.goto('/jobs');
    const [download] = await Promise.all([page.waitForEvent('download'),
      page.locator('a[href="/rest/v1/jobs.csv?limit=1000"]').click()]);
    assert.equal(download.suggestedFilename(), 'jobs.csv');
    const lines = fs.readFileSync(await download.path(), 'utf8').split('\r\n');
    assert.equal(lines[0], 'ID,Type,State,Source,Destination,Port,Duration (s),RTT (ms),Speed (bps),Size (bytes),Status,Updated,Reason');
    const speed = lines.find((l) => l.startsWith('2_'));
    assert.match(speed, /^2_0b3c4d5e-0000-4000-8000-000000000030,speed,complete,"3 \(far, ""west""\)",2 \(edge\),,5,30,20400000000,12777527706,success,/);
    const connect = lines.find((l) => l.includes(',connect,'));
    assert.match(connect, /,gw\.lab,1,,,,,failed,[^,]+,Failed to perform TCP connect to gw\.lab$/);
    assert.ok(!lines.some((l) => l.includes('N/A')), 'no N/A among the cells');
    assert.equal(lines.at(-1), '');
    await context.close();
  });
});

describe('schedules', () => {
  test('the new-job form makes a schedule; the page pauses, resumes and deletes it', async () => {
    const { context, page, errors } = await loggedIn();
    page.on('dialog', (d) => d.accept());
    await page.goto('/jobs/add');
    await page.check('input[name="testType"][value="connect"]');
    await page.check('input[name="destchk"][value="custom"]');
    await page.getByLabel('Destination host').fill('gw.lab');
    await page.getByLabel(/^Port/).fill('443');
    await page.getByLabel(/^Repeat every/).fill('5');
    await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Start test' }).click()]);
    // Agent 1 refuses connections here: the run says why, and the schedule is kept.
    assert.equal(await page.locator('.message.ok').innerText(), 'Schedule added, repeated every 5 minutes');
    assert.match(await page.locator('.message.error').innerText(), /^Failed: the test could not start: connection refused \(job 1_/);

    await page.goto('/schedules');
    const cells = () => page.$$eval('#schedules tbody tr td', (tds) => tds.map((td) => td.textContent.replace(/\s+/g, ' ').trim()));
    let row = await cells();
    assert.equal(row[0], 'connect');
    assert.equal(row[1], '1 (lab)');  // (the source select offers agent 1 first)
    assert.equal(row[2], 'gw.lab:443');
    assert.equal(row[3], '5 minutes');
    assert.notEqual(row[4], '–');  // the form's run was the first
    assert.match(row[7], /^running ?failing since .* \(\d+ failed runs?\): connection refused$/);  // earlier tests failed to gw.lab too
    await shot(page, 'schedules');
    // On a phone every action stays: the buttons are forms, not links.
    const phone = await loggedIn({ viewport: { width: 390, height: 800 } });
    await phone.page.goto('/schedules');
    for (const name of ['Pause', 'Delete']) {
      assert.equal(await phone.page.getByRole('button', { name }).isVisible(), true, name);
    }
    assert.ok(await phone.page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1));
    await shot(phone.page, 'schedules-phone');
    await phone.context.close();

    await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Pause' }).click()]);
    assert.match(await page.locator('.message').innerText(), /Schedule paused/);
    row = await cells();
    assert.match(row[7], /^paused ?failing since/);
    assert.equal(row[5], '–');
    await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Resume' }).click()]);
    assert.match((await cells())[7], /^running/);
    await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Delete' }).click()]);
    assert.match(await page.locator('main').innerText(), /No schedules yet/);

    // A repeat out of range is refused and makes nothing.
    await page.goto('/jobs/add');
    await page.check('input[name="destchk"][value="custom"]');
    await page.getByLabel('Destination host').fill('gw.lab');
    await page.evaluate(() => { document.getElementById('repeat').removeAttribute('max'); });
    await page.getByLabel(/^Repeat every/).fill('2000');
    await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Start test' }).click()]);
    assert.match(await page.locator('.message').innerText(), /Failed: Repeat every must be from 1 to 1440 minutes/);
    await page.goto('/schedules');
    assert.match(await page.locator('main').innerText(), /No schedules yet/);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
