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
      Status: rtt === 'N/A' ? 'failed' : 'success', Updated: minutesAgo(10 * (rtts.length - i)) }));
    writeJob(f, '1/0b3c4d5e-0000-4000-8000-000000000020', {
      Type: 'connect', State: 'completed', Source: '1 (lab)', Destination: 'db.lab', Status: 'failed', Updated: minutesAgo(3) });
    writeJob(f, '2/0b3c4d5e-0000-4000-8000-000000000030', {
      Type: 'speed', State: 'complete', Source: '3 (far, "west")', Destination: '2 (edge)', Port: '', Duration: '5',
      RTT: '30 ms', Speed: '8.0 Mbps', Size: '5.0 MB', Status: 'success', Updated: minutesAgo(90) });
    // One registered agent, on a port where nothing listens: the form's tests fail, schedules stay.
    fs.writeFileSync(path.join(f, 'config.json'), JSON.stringify({ Agents: [{ ID: '1', Name: 'lab', FQDN: '127.0.0.1', Port: '9',
      AuthToken: 'agent-token-for-tests-0123456789', State: 'pending' }] }));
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

describe('grid', () => {
  test('cells show the latest result, coloured by state, and link to the history', async () => {
    const { context, page, errors } = await loggedIn();
    assert.equal((await page.goto('/grid')).status(), 200);
    const cells = await page.$$eval('#grid tbody td', (tds) => tds.map((td) => ({
      state: td.dataset.state, text: td.innerText.replace(/\s+/g, ' ').trim(), bg: getComputedStyle(td).backgroundColor })));
    // Rows 1 (lab), 3 (far, "west"); columns 2 (edge), db.lab, gw.lab.
    assert.deepEqual(cells.map((c) => c.state), ['none', 'down', 'up', 'up', 'none', 'none']);
    assert.match(cells[2].text, /^4\.00 ms 10 min ago$/);
    assert.match(cells[3].text, /^8\.0 Mbps 1 h ago$/);
    assert.equal(cells[2].bg, 'rgb(220, 252, 231)');  // up: green
    assert.equal(cells[1].bg, 'rgb(254, 226, 226)');  // down: red
    assert.equal(cells[0].bg, 'rgb(226, 232, 240)');  // none: grey
    await shot(page, 'grid');
    await page.locator('#grid td[data-state="up"] a').first().click();
    await page.waitForLoadState();
    assert.equal(new URL(page.url()).pathname, '/history');
    assert.equal(new URL(page.url()).searchParams.get('destination'), 'gw.lab');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a phone sees the grid without the page growing sideways', async () => {
    const { context, page } = await loggedIn({ viewport: { width: 390, height: 800 } });
    await page.goto('/grid');
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1));
    await context.close();
  });
});

describe('history', () => {
  test('each row of the job list links to its pair\'s history', async () => {
    const { context, page } = await loggedIn();
    await page.goto('/jobs');
    const links = await page.$$eval('#jobs a', (as) => as.filter((a) => a.textContent === 'History').map((a) => a.getAttribute('href')));
    assert.equal(links.length, 7);
    assert.ok(links.includes('/history?source=3%20%28far%2C%20%22west%22%29&destination=2%20%28edge%29'), links.join(' '));
    await context.close();
  });

  test('draws the chart with its points, marks the failure, and gives the spread', async () => {
    const { context, page, errors } = await loggedIn();
    await page.goto('/history?source=1%20(lab)&destination=gw.lab&range=hour');
    assert.equal(await page.locator('#rtt-chart canvas').count(), 1);
    assert.equal(await page.locator('#rtt-chart').getAttribute('data-drawn'), '5');
    const points = JSON.parse(await page.locator('#rtt-chart').getAttribute('data-points'));
    assert.deepEqual(points.v, [4.5, null, 6.5, 5.5, 4]);
    assert.deepEqual(points.f, [null, 0, null, null, null]);
    // The canvas holds drawn pixels, not just a blank surface.
    const inked = await page.$eval('#rtt-chart canvas', (c) => {
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 3; i < d.length; i += 4) if (d[i] !== 0) n++;
      return n;
    });
    assert.ok(inked > 500, `only ${inked} pixels drawn`);
    const row = await page.$$eval('#stats tbody tr > *', (cells) => cells.map((c) => c.textContent.trim()));
    assert.deepEqual(row, ['Round-trip time (ms)', '5', '1', '4.00', '5.00', '6.50', '6.50']);
    await shot(page, 'history');
    // The hour leaves out nothing here; a range without results says so.
    await page.goto('/history?source=3%20(far%2C%20%22west%22)&destination=2%20(edge)&range=hour');
    assert.match(await page.locator('main').innerText(), /No results for this pair in this range/);
    await page.getByRole('link', { name: 'Last day' }).click();
    await page.waitForLoadState();
    assert.equal(await page.locator('#speed-chart').getAttribute('data-drawn'), '1');
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('exports', () => {
  test('the CSV downloads with its quoting', async () => {
    const { context, page } = await loggedIn();
    await page.goto('/grid');
    await page.evaluate(() => {
      const a = document.createElement('a');
      a.href = '/rest/v1/jobs.csv?type=speed';
      a.id = 'csv';
      a.textContent = 'CSV';
      document.body.appendChild(a);
    });
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#csv')]);
    assert.equal(download.suggestedFilename(), 'jobs.csv');
    const text = fs.readFileSync(await download.path(), 'utf8');
    const lines = text.split('\r\n');
    assert.equal(lines[0], 'ID,Type,State,Source,Destination,Port,Duration,RTT,Speed,Size,Status,Updated');
    assert.match(lines[1], /^2_0b3c4d5e-0000-4000-8000-000000000030,speed,complete,"3 \(far, ""west""\)",2 \(edge\),,5,30 ms,8\.0 Mbps,5\.0 MB,success,/);
    assert.equal(lines[2], '');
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
    assert.equal(row[1], '1 (lab)');
    assert.equal(row[2], 'gw.lab:443');
    assert.equal(row[3], '5 minutes');
    assert.notEqual(row[4], '–');  // the form's run was the first
    assert.match(row[7], /^running ?failing since .* \(1 failed run\): connection refused$/);
    await shot(page, 'schedules');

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
