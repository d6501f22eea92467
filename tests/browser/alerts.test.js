// Browser tests of the alerts pages: a schedule whose stored runs failed shows as down, with its
// change; a webhook set up on the settings page keeps its secret out of every page and sealed in
// alerts.json; the "send a test alert" button delivers a signed post to the test's receiver.
// PATHVANE_SCREENSHOT_DIR, when set, receives screenshots of both pages.
'use strict';
const assert = require('node:assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');
const { after, before, describe, test } = require('node:test');
const { logIn, navigate, openPage } = require('./page_helpers');
const { useServerAndBrowser } = require('./suite_setup');

const kSecret = 'browser-test-webhook-secret';

function writeJob(folder, key, job) {
  const file = path.join(folder, 'jobs', `${key}.json`);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, JSON.stringify({ ID: key, Type: 'ping', State: 'completed', Source: '1 (lab)',
    Destination: 'gw.lab', Port: 'N/A', Duration: 'N/A', RTT: 'N/A', Speed: 'N/A', Size: 'N/A', Status: '',
    Updated: '', Reason: '', Schedule: '1', Degraded: '', ...job }));
}

function minutesAgo(m) { return new Date(Date.now() - m * 60000).toISOString(); }

const env = useServerAndBrowser({
  prepare(server) {
    const f = server.folder;
    fs.writeFileSync(path.join(f, 'config.json'), JSON.stringify({ Agents: [
      { ID: '1', Name: 'lab', FQDN: '127.0.0.1', Port: '9', AuthToken: 'agent-token-for-tests-0123456789', State: 'pending' }] }));
    // A schedule not due during the test, whose last two runs failed after one success.
    fs.writeFileSync(path.join(f, 'schedules.json'), JSON.stringify({ LastID: 1, Schedules: [
      { ID: '1', Type: 'ping', Source: '1', DestinationAgent: '', Destination: 'gw.lab', Port: '', Duration: '',
        EveryMinutes: 5, Paused: false, PauseReason: '', LastRun: minutesAgo(1), NextRun: new Date(Date.now() + 4 * 60000).toISOString(),
        AlertAfter: 2 }] }));
    writeJob(f, '1/0b3c4d5e-0000-4000-8000-000000000001', { Status: 'success', RTT: '4.5 ms', Updated: minutesAgo(11) });
    writeJob(f, '1/0b3c4d5e-0000-4000-8000-000000000002', { Status: 'failed', Reason: 'no answer within 2 s <b>', Updated: minutesAgo(6) });
    writeJob(f, '1/0b3c4d5e-0000-4000-8000-000000000003', { Status: 'failed', Reason: 'no answer within 2 s <b>', Updated: minutesAgo(1) });
  },
});

// The test's webhook receiver on loopback: it keeps each post and whether its signature checks.
const posts = [];
let receiver;
before(async () => {
  receiver = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const stamp = req.headers['x-pathvane-timestamp'] || '';
      const want = 'sha256=' + crypto.createHmac('sha256', kSecret).update(`${stamp}.${body}`).digest('hex');
      posts.push({ body: JSON.parse(body), signed: req.headers['x-pathvane-signature'] === want });
      res.writeHead(204).end();
    });
  });
  await new Promise((resolve) => receiver.listen(0, '127.0.0.1', resolve));
});
after(() => receiver.close());

async function shot(page, name) {
  const dir = process.env.PATHVANE_SCREENSHOT_DIR;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`), fullPage: true });
}

describe('alerts', () => {
  test('a schedule whose latest runs failed is down, with its change and reason, escaped', async () => {
    const { page, errors } = await openPage(env.browser, env.server.base);
    await logIn(page, 'admin', env.server.adminPassword);
    await page.goto('/alerts');
    const row = page.locator('#firing tbody tr');
    assert.equal(await row.count(), 1);
    assert.equal(await row.getAttribute('data-state'), 'down');
    assert.match(await row.innerText(), /ping · 1 \(lab\) → gw\.lab/);
    assert.match(await row.innerText(), /no answer within 2 s <b>/);
    assert.equal(await row.locator('a').getAttribute('href'), '/history?type=ping&source=1&host=gw.lab');
    const change = await page.locator('#changes tbody tr').first().innerText();
    assert.match(change, /ok\s*→\s*down/);
    assert.match(await page.locator('main').innerText(), /No Alertmanager or webhook is set up/);
    assert.deepEqual(errors, []);
    await shot(page, 'alerts-nothing-set-up');
  });

  test('a webhook set up on the settings page gets a signed test alert; its secret is never shown', async () => {
    const { page, errors } = await openPage(env.browser, env.server.base, {}, { acceptConfirm: true });
    await logIn(page, 'admin', env.server.adminPassword);
    await page.goto('/alerts/settings');
    // A short secret is refused and nothing is saved.
    const hook = `http://127.0.0.1:${receiver.address().port}/hook`;
    await page.locator('#hook-url').fill(hook);
    await page.locator('#hook-secret').fill('short');
    await page.locator('#hook-secret').evaluate((e) => e.removeAttribute('minlength'));
    await navigate(page, () => page.getByRole('button', { name: 'Add webhook' }).click(), '/alerts/settings');
    assert.match(await page.locator('.message.error').innerText(), /at least 16 characters/);
    assert.equal(fs.existsSync(path.join(env.server.folder, 'alerts.json')), false);

    await page.locator('#hook-url').fill(hook);
    await page.locator('#hook-secret').fill(kSecret);
    await navigate(page, () => page.getByRole('button', { name: 'Add webhook' }).click(), '/alerts/settings');
    assert.equal(await page.locator('.message.ok').innerText(), 'Webhook added');
    assert.equal(await page.locator('#targets tbody tr').count(), 1);
    assert.equal((await page.content()).includes(kSecret), false);
    const stored = fs.readFileSync(path.join(env.server.folder, 'alerts.json'), 'utf8');
    assert.equal(stored.includes(kSecret), false);
    assert.match(stored, /"Secret": "\{CRYPT\}/);
    assert.equal(fs.statSync(path.join(env.server.folder, 'alerts.json')).mode & 0o777, 0o600);
    await shot(page, 'alert-settings');

    await page.goto('/alerts');
    await navigate(page, () => page.getByRole('button', { name: 'Send a test alert' }).click(), '/alerts');
    assert.match(await page.locator('.message.ok').innerText(), /Test alert queued for 1 target/);
    for (let i = 0; i < 50 && !posts.some((p) => p.body.test); i++) await new Promise((r) => setTimeout(r, 100));
    const testPost = posts.find((p) => p.body.test);
    assert.ok(testPost, 'the receiver got the test alert');
    assert.equal(testPost.signed, true);
    assert.equal(testPost.body.status, 'firing');
    assert.equal(testPost.body.labels.alertname, 'PathvaneTestAlert');
    await page.reload();
    assert.match(await page.locator('#deliveries tbody tr').first().innerText(), /Webhook 1[\s\S]*test alert[\s\S]*sent/);
    assert.match(await page.locator('#counts').innerText(), /Webhooks\s+1\s+0\s+0/);
    assert.match(env.server.stderr, /Alert sent to webhook 1: test alert/);
    assert.equal(env.server.stderr.includes(kSecret), false);
    assert.deepEqual(errors, []);
    await shot(page, 'alerts');
    await page.setViewportSize({ width: 390, height: 844 });
    await shot(page, 'alerts-phone');
  });
});
