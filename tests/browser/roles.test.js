// Browser tests of roles and API tokens: a viewer sees every page but no add, edit or delete
// control; an operator runs tests and schedules but administers nothing; tokens are shown once,
// listed with their last use and revoked; the administrator reads the audit page.
// PATHVANE_SCREENSHOT_DIR, when set, receives screenshots of the token and audit pages.
'use strict';
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { describe, test } = require('node:test');
const { logIn, navigate, openPage } = require('./page_helpers');
const { useServerAndBrowser } = require('./suite_setup');

const PASSWORDS = { vera: 'vera-viewer-pass', otto: 'otto-operator-pass' };

const env = useServerAndBrowser({
  prepare(server) {
    const f = server.folder;
    // A config.json as users of before roles have it: admin without a "Role" stays an administrator.
    fs.writeFileSync(path.join(f, 'config.json'), JSON.stringify({
      Agents: [{ ID: '1', Name: 'lab', FQDN: '127.0.0.1', Port: '9', AuthToken: 'agent-token-for-tests-0123456789', State: 'pending' }],
      Users: [{ Username: 'admin', Password: server.adminPassword },
        { Username: 'vera', Password: PASSWORDS.vera, Role: 'viewer' },
        { Username: 'otto', Password: PASSWORDS.otto, Role: 'operator' }] }));
    const job = path.join(f, 'jobs', '1', '0b3c4d5e-0000-4000-8000-000000000001.json');
    fs.mkdirSync(path.dirname(job), { recursive: true });
    fs.writeFileSync(job, JSON.stringify({ ID: '1_0b3c4d5e-0000-4000-8000-000000000001', Type: 'ping', State: 'completed',
      Source: '1 (lab)', Destination: 'gw.lab', Port: 'N/A', Duration: 'N/A', RTT: '4.5 ms', Speed: 'N/A', Size: 'N/A',
      Status: 'success', Updated: new Date().toISOString() }));
  },
});

async function as(user, password) {
  const session = await openPage(env.browser, env.server.base, {}, { acceptConfirm: true });
  await logIn(session.page, user, password);
  return session;
}

async function shot(page, name) {
  const dir = process.env.PATHVANE_SCREENSHOT_DIR;
  if (dir) await page.screenshot({ path: path.join(dir, `${name}.png`), fullPage: true });
}

// The links and buttons that change something, on the page now shown.
async function changeControls(page) {
  return page.locator([
    'main a[href$="/add"]', 'main a[href*="/delete"]', 'main a[href*="/edit"]', 'main a[href*="/reset"]',
    'main form[action*="/schedules/"]', 'main form[action*="/role"]', 'main form[action="/jobs/add"]',
  ].join(', ')).count();
}

describe('roles', () => {
  test('the operator starts a repeated test, which the viewer then sees without controls', async () => {
    const otto = await as('otto', PASSWORDS.otto);
    await otto.page.goto('/jobs/add');
    await otto.page.locator('input[name="destchk"][value="custom"]').check();
    await otto.page.getByLabel('Destination host').fill('gw.lab');
    await otto.page.getByLabel(/Repeat every/).fill('60');
    await navigate(otto.page, () => otto.page.getByRole('button', { name: 'Start test' }).click(), '/jobs/add');
    await otto.page.goto('/schedules');
    assert.equal(await otto.page.locator('#schedules tbody tr').count(), 1, 'the operator made a schedule');
    assert.ok(await otto.page.getByRole('button', { name: 'Pause' }).count() > 0, 'and may pause it');
    await otto.page.goto('/jobs');
    assert.ok(await otto.page.getByRole('link', { name: 'New job' }).count() === 1);
    await otto.page.goto('/useradmin');
    assert.equal(await otto.page.getByRole('link', { name: 'Add user' }).count(), 0, 'the operator adds no users');
    await otto.page.goto('/agentadmin');
    assert.equal(await otto.page.getByRole('link', { name: 'Edit' }).count(), 0);
    const refused = await otto.page.goto('/agentadmin/add');
    assert.equal(refused.status(), 403);
    assert.match(await otto.page.locator('body').innerText(), /needs the administrator role; otto \(session\) has the operator role/);
    await otto.context.close();

    const vera = await as('vera', PASSWORDS.vera);
    for (const [address, rows] of [['/useradmin', 'tbody tr'], ['/agentadmin', 'tbody tr'], ['/jobs', '#jobs tbody tr'],
      ['/schedules', '#schedules tbody tr'], ['/grid', 'main table'], ['/']]) {
      await vera.page.goto(address);
      if (rows) assert.ok(await vera.page.locator(rows).count() > 0, `${address} shows its rows to the viewer`);
      assert.equal(await changeControls(vera.page), 0, `${address} offers the viewer no change`);
      assert.equal(await vera.page.locator('main button:not([type="button"])').count(), 0, `${address}: no buttons`);
    }
    assert.equal(await vera.page.locator('nav a[href="/audit"]').count(), 0, 'no audit link for the viewer');
    const csv = await vera.context.request.get(`${env.server.base}/rest/v1/jobs.csv`);
    assert.equal(csv.status(), 200, 'the viewer reads exports');
    await vera.page.goto('/jobs');
    const jobs = await vera.page.locator('#jobs tbody tr').count();
    const del = await vera.page.goto('/jobs/1_0b3c4d5e-0000-4000-8000-000000000001/delete');
    assert.equal(del.status(), 403, 'a typed delete link is refused');
    await vera.page.goto('/jobs');
    assert.equal(await vera.page.locator('#jobs tbody tr').count(), jobs, 'and deleted nothing');
    await vera.context.close();
  });

  test('a token is shown once, works as a bearer token, shows its last use and is revoked at once', async () => {
    const vera = await as('vera', PASSWORDS.vera);
    await vera.page.goto('/tokens');
    const scopes = await vera.page.locator('#token-scope option').evaluateAll((o) => o.map((x) => x.value));
    assert.deepEqual(scopes, ['read'], 'a viewer makes read tokens only');
    await vera.page.getByLabel('Name').fill('nightly <export>');
    await vera.page.getByLabel(/Expires after/).fill('30');
    await navigate(vera.page, () => vera.page.getByRole('button', { name: 'Make token' }).click(), '/tokens/add');
    const token = await vera.page.locator('#token-text').innerText();
    await shot(vera.page, 'tokens-new');
    assert.match(token, /^pvt_[A-Za-z0-9_-]{40}$/);
    const cookies = await vera.context.cookies();
    assert.ok(cookies.every((c) => !c.value.includes(token)), 'never in the cookie');

    const api = await env.browser.newContext({ ignoreHTTPSErrors: true });
    const read = await api.request.get(`${env.server.base}/rest/v1/jobs`, { headers: { Authorization: `Bearer ${token}` } });
    assert.equal(read.status(), 200);
    const start = await api.request.post(`${env.server.base}/rest/v1/speed/1`,
      { headers: { Authorization: `Bearer ${token}` }, data: { agent: '1', duration: 1 } });
    assert.equal(start.status(), 403, 'a read token starts no test');

    await vera.page.goto('/tokens');
    assert.equal(await vera.page.locator('#token-text').count(), 0, 'shown once');
    const row = vera.page.locator('#tokens tbody tr', { hasText: 'nightly <export>' });
    assert.equal(await row.count(), 1);
    assert.doesNotMatch(await row.innerText(), /never/, 'the use just made is listed');
    assert.doesNotMatch(await vera.page.content(), new RegExp(token));
    await shot(vera.page, 'tokens');
    await vera.page.setViewportSize({ width: 390, height: 844 });
    await shot(vera.page, 'tokens-phone');
    await navigate(vera.page, () => row.getByRole('button', { name: 'Revoke' }).click(), '/tokens');
    assert.match(await vera.page.locator('.message.ok').innerText(), /revoked/);
    const after = await api.request.get(`${env.server.base}/rest/v1/jobs`, { headers: { Authorization: `Bearer ${token}` } });
    assert.equal(after.status(), 401);
    await api.close();
    await vera.context.close();

    const admin = await as('admin', env.server.adminPassword);
    await admin.page.goto('/audit');
    const actions = await admin.page.locator('#audit tbody tr').evaluateAll((r) => r.map((x) => x.dataset.action));
    assert.deepEqual(actions.slice(0, 3), ['token.revoke', 'token.add', 'schedule.add']);
    assert.match(await admin.page.locator('#audit tbody tr').first().innerText(), /vera\s+session/);
    await shot(admin.page, 'audit');
    await admin.page.goto('/useradmin');
    await shot(admin.page, 'users');
    await admin.context.close();
  });
});
