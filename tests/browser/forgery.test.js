// Browser tests of forged requests: a page of another origin on the same host (another port of
// 127.0.0.1, over HTTPS, so the browser counts it as the same site and sends the session cookie)
// tries to change the server through a logged-in browser; the server's own pages do the same
// things and succeed.
'use strict';
const assert = require('node:assert/strict');
const fs = require('fs');
const https = require('https');
const path = require('path');
const { after, before, describe, test } = require('node:test');
const { logIn, navigate, openPage } = require('./page_helpers');
const { useServerAndBrowser } = require('./suite_setup');

const env = useServerAndBrowser();
let other; // { base, close }

// The other site: each path of `pages` is one HTML page, served with the server's own
// certificate on a port of the system's choosing.
function serveOtherSite(folder, pages) {
  const options = { cert: fs.readFileSync(path.join(folder, 'cert.pem')), key: fs.readFileSync(path.join(folder, 'key.pem')) };
  const site = https.createServer(options, (req, res) => {
    const page = pages(req.url);
    res.writeHead(page ? 200 : 404, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(page || '');
  });
  return new Promise((resolve) => {
    site.listen(0, '127.0.0.1', () => resolve({ base: `https://127.0.0.1:${site.address().port}`, close: () => site.close() }));
  });
}

// The forgeries, each a page of the other site aimed at the server at `s`.
function forgeries(s) {
  const done = '<script>function done() { document.title = "done"; }</script>';
  return {
    '/img': `${done}<img src="${s}/useradmin/bob/delete" onload="done()" onerror="done()">`,
    '/fetch': `${done}<script>
      fetch("${s}/useradmin/add", { method: "POST", mode: "no-cors", credentials: "include",
        body: new URLSearchParams({ username: "eve", newpwd1: "e", newpwd2: "e" }) }).then(done, done);
    </script>`,
    '/form': `<form method="post" action="${s}/useradmin/add">
      <input name="username" value="mallory"><input name="newpwd1" value="m"><input name="newpwd2" value="m">
      </form><script>document.forms[0].submit();</script>`,
    '/navigate': `<script>location.href = "${s}/useradmin/bob/delete";</script>`,
    '/start': '<p>Elsewhere</p>',
    '/frame': `<iframe src="${s}/useradmin" width="600" height="400"></iframe>`,
  };
}

async function users(page) {
  await page.goto('/useradmin');
  return page.locator('tbody td[data-label="User name"]').allInnerTexts();
}

describe('forged requests', () => {
  before(async () => {
    other = await serveOtherSite(env.server.folder, (url) => forgeries(env.server.base)[url]);
  });
  after(() => other && other.close());

  test('a page of another origin changes nothing through a logged-in browser', async () => {
    const { context, page } = await openPage(env.browser, env.server.base);
    await logIn(page, 'admin', env.server.adminPassword);
    // bob, added from the server's own page.
    await page.goto('/useradmin/add');
    await page.getByLabel('User name').fill('bob');
    await page.getByLabel('Password', { exact: true }).fill('bob-pass');
    await page.getByLabel('Repeat password').fill('bob-pass');
    await navigate(page, () => page.getByRole('button', { name: 'Add user' }).click(), '/useradmin');
    assert.deepEqual(await users(page), ['admin', 'bob']);

    // The cookie does travel from that site (same site, another port), so SameSite alone would
    // not stop these: a plain navigation from there shows the logged-in list.
    const attack = await context.newPage();
    await attack.goto(`${other.base}/start`);
    await attack.evaluate((s) => { location.href = `${s}/useradmin`; }, env.server.base);
    await attack.waitForURL((u) => u.origin === env.server.base);
    assert.match(await attack.content(), /<strong>bob<\/strong>/);

    for (const [name, wait] of [['/img', 'title'], ['/fetch', 'title'], ['/form', 'server'], ['/navigate', 'server']]) {
      await attack.goto(`${other.base}${name}`);
      if (wait === 'title') {
        await attack.waitForFunction(() => document.title === 'done');
      } else {
        await attack.waitForURL((u) => u.origin === env.server.base);
        assert.match(await attack.content(), /another site/, `${name}: the refusal is shown`);
      }
    }
    await attack.goto(`${other.base}/frame`);
    const frame = attack.frames().find((f) => f !== attack.mainFrame());
    await attack.waitForTimeout(500);
    const framed = await frame.evaluate(() => document.body ? document.body.innerText : '').catch(() => '');
    assert.doesNotMatch(framed, /bob/, 'the pages are not shown inside another site');

    assert.deepEqual(await users(page), ['admin', 'bob']);
    const log = env.server.stderr;
    assert.match(log, /Refused GET \/useradmin\/bob\/delete from another origin \(Sec-Fetch-Site: same-site\)/);
    assert.match(log, /Refused POST \/useradmin\/add from another origin \(Sec-Fetch-Site: same-site\)/);
    assert.doesNotMatch(log, /New user (eve|mallory)/);
    await context.close();
  });

  test('the same actions from the server\'s own pages work, and its scripts run under its policy', async () => {
    const { context, page, errors } = await openPage(env.browser, env.server.base);
    const blocked = [];
    page.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) blocked.push(m.text()); });
    await logIn(page, 'admin', env.server.adminPassword);
    await page.goto('/useradmin');
    const added = await page.evaluate(async () => (await fetch('/useradmin/add', {
      method: 'POST', body: new URLSearchParams({ username: 'eve', newpwd1: 'e', newpwd2: 'e' }) })).status);
    assert.equal(added, 200);
    assert.ok((await users(page)).includes('eve'));
    await page.evaluate(() => new Promise((r) => { const i = new Image(); i.onload = i.onerror = r; i.src = '/useradmin/eve/delete'; }));
    assert.ok(!(await users(page)).includes('eve'));
    await navigate(page, () => page.evaluate(() => {
      const f = document.createElement('form');
      f.method = 'post';
      f.action = '/useradmin/add';
      for (const [k, v] of [['username', 'mallory'], ['newpwd1', 'm'], ['newpwd2', 'm']]) {
        const i = document.createElement('input');
        i.name = k;
        i.value = v;
        f.appendChild(i);
      }
      document.body.appendChild(f);
      f.submit();
    }), '/useradmin');
    assert.equal(await page.locator('.message.ok').innerText(), 'New user added');
    await navigate(page, () => page.evaluate(() => { location.href = '/useradmin/mallory/delete'; }), '/useradmin');
    assert.equal(await page.locator('.message.ok').innerText(), 'Successfully deleted mallory');
    // Typed into the address bar (no site at all): allowed as well.
    await page.goto('/useradmin/bob/delete');
    assert.equal(await page.locator('.message.ok').innerText(), 'Successfully deleted bob');

    // Every page's own scripts run: the new-job form switches its fields, the API browser loads.
    for (const p of ['/', '/agentadmin', '/jobs', '/jobs/add', '/grid', '/schedules', '/history']) await page.goto(p);
    await page.goto('/rest/');
    await page.locator('.swagger-ui .info').waitFor();
    // The log-out button is a form of the server's own page.
    await page.goto('/useradmin');
    await navigate(page, () => page.getByRole('button', { name: 'Log out' }).click(), '/');
    await page.goto('/useradmin');
    assert.equal(new URL(page.url()).pathname, '/login');
    assert.deepEqual(blocked, []);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
