// Browser tests of the server's pages: home, login and logout, flash messages and the
// list-page rule, in Debian's chromium against the real server on a loopback port.
// PATHVANE_SCREENSHOT_DIR, when set, receives a screenshot of the pages visited.
'use strict';
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { describe, test } = require('node:test');
const { logIn, navigate, openPage } = require('./page_helpers');
const { useServerAndBrowser } = require('./suite_setup');

const env = useServerAndBrowser();

function newPage(options = {}) {
  return openPage(env.browser, env.server.base, options);
}

async function shot(page, name) {
  const dir = process.env.PATHVANE_SCREENSHOT_DIR;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`), fullPage: true });
}

async function sessionCookie(context) {
  return (await context.cookies()).find((c) => c.name === 'session');
}

// Whether the server has the route yet (the administration and job pages come later).
async function hasRoute(context, route) {
  const answer = await context.request.get(route, { maxRedirects: 0 });
  return answer.status() !== 404;
}

function currentMenuEntry(page) {
  return page.evaluate(() => {
    const marked = [...document.querySelectorAll('.menu a')].filter((a) => getComputedStyle(a).boxShadow !== 'none');
    return marked.map((a) => a.textContent.trim());
  });
}

describe('home page', () => {
  test('logged out: explains the system, offers the login, sets no cookie', async () => {
    const { context, page, errors } = await newPage();
    const answer = await page.goto('/');
    assert.equal(answer.status(), 200);
    assert.equal(await page.title(), 'Pathvane · Pathvane');
    assert.match(await page.locator('main').innerText(), /ping/i);
    assert.equal(await page.locator('.menu').getByRole('link', { name: 'Log in' }).count(), 1);
    assert.equal(await page.getByRole('button', { name: 'Log out' }).count(), 0);
    assert.deepEqual(await currentMenuEntry(page), ['Home']);
    // The style sheet and pictures come from the built-in files, the icon from pages/.
    const pictures = await page.locator('header img').evaluateAll((imgs) => imgs.map((i) => i.naturalWidth > 0));
    assert.deepEqual(pictures, [true, true]);
    const icon = await context.request.get('/favicon.ico');
    assert.equal(icon.status(), 200);
    assert.deepEqual((await icon.body()).subarray(0, 4), Buffer.from([0, 0, 1, 0]));
    assert.equal(await sessionCookie(context), undefined);
    assert.equal(await answer.headerValue('set-cookie'), null);
    await shot(page, 'home-logged-out');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('logged in: names the user and links to the next step', async () => {
    const { context, page, errors } = await newPage();
    await logIn(page, 'admin', env.server.adminPassword);
    await page.goto('/');
    assert.equal(await page.locator('.menu .who').innerText(), 'admin');
    assert.equal(await page.getByRole('button', { name: 'Log out' }).count(), 1);
    assert.equal(await page.locator('.menu').getByRole('link', { name: 'Log in' }).count(), 0);
    assert.equal(await page.locator('main a[href="/jobs/add"]').count() > 0, true);
    await shot(page, 'home-logged-in');
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('login', () => {
  for (const [width, name] of [[1280, 'login-wrong'], [390, 'login-wrong-phone']]) {
    test(`a wrong password says so in the error box and sets no cookie (${width} px)`, async () => {
      const { context, page } = await newPage({ viewport: { width, height: 800 } });
      assert.equal(await page.goto('/login').then(() => page.locator('.message').count()), 0, 'no message before a try');
      const answer = await logIn(page, 'admin', 'not-the-password');
      assert.equal(answer.status(), 200);
      assert.equal(new URL(page.url()).pathname, '/login');
      const box = page.locator('.message.error');
      assert.equal(await box.innerText(), 'Wrong user name or password.');
      assert.equal(await box.isVisible(), true);
      assert.equal(await page.locator('.message.ok').count(), 0);
      assert.equal(await page.getByLabel('Password').count(), 1);
      assert.equal(await sessionCookie(context), undefined);
      if (width > 700) assert.deepEqual(await currentMenuEntry(page), ['Log in']);
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
      await shot(page, name);
      await context.close();
    });
  }

  test('an unknown address gets the styled page with status 404; scripts get plain text', async () => {
    const { context, page } = await newPage();
    const answer = await page.goto('/no/such/page');
    assert.equal(answer.status(), 404);
    assert.equal(await page.locator('h1').innerText(), 'Page not found');
    assert.equal(await page.locator('link[rel="stylesheet"]').count(), 1);
    assert.equal(await page.getByRole('link', { name: 'Home' }).count() >= 1, true);
    await shot(page, 'not-found');
    const api = await context.request.get('/rest/v1/nothing', { maxRedirects: 0 });
    assert.notEqual(api.headers()['content-type'], 'text/html; charset=utf-8');
    await context.close();
  });

  test('the right password sets the session cookie with all its attributes and goes home', async () => {
    const { context, page } = await newPage();
    const before = Date.now() / 1000;
    const answer = await logIn(page, 'admin', env.server.adminPassword);
    assert.equal(answer.status(), 302);
    assert.equal(answer.headers().location, '/');
    const raw = await answer.headerValue('set-cookie');
    for (const attribute of [/^session=/, /Path=\//, /Max-Age=1800/, /Expires=/, /HttpOnly/, /Secure/, /SameSite=Strict/]) {
      assert.match(raw, attribute);
    }
    assert.equal(new URL(page.url()).pathname, '/');
    const cookie = await sessionCookie(context);
    assert.ok(cookie, 'the browser keeps the cookie');
    assert.equal(cookie.path, '/');
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.secure, true);
    assert.equal(cookie.sameSite, 'Strict');
    assert.ok(cookie.expires > before + 1700 && cookie.expires < Date.now() / 1000 + 1900, `expires ${cookie.expires}`);
    assert.equal(await page.locator('.menu .who').innerText(), 'admin');
    await context.close();
  });
});

describe('logout', () => {
  test('by GET and by POST (the menu button) ends the login and goes home', async () => {
    for (const how of ['GET', 'POST']) {
      const { context, page } = await newPage();
      await logIn(page, 'admin', env.server.adminPassword);
      const [answer] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/logout')),
        how === 'GET' ? page.goto('/logout') : page.getByRole('button', { name: 'Log out' }).click(),
      ]);
      await page.waitForLoadState();
      assert.equal(answer.request().method(), how);
      assert.equal(answer.status(), 302, how);
      assert.equal(answer.headers().location, '/', how);
      assert.equal(new URL(page.url()).pathname, '/', how);
      assert.equal(await page.getByRole('button', { name: 'Log out' }).count(), 0, how);
      assert.equal(await page.locator('.menu').getByRole('link', { name: 'Log in' }).count(), 1, how);
      assert.ok(await sessionCookie(context), `${how}: the cookie stays, logged out`);
      await context.close();
    }
  });
});

describe('page framework', () => {
  test('a flash message is shown once and gone on reload', async (t) => {
    const { context, page } = await newPage();
    if (!(await hasRoute(context, '/useradmin/add'))) {
      t.skip('no user pages in this build yet');
      await context.close();
      return;
    }
    await logIn(page, 'admin', env.server.adminPassword);
    await page.goto('/useradmin/add');
    await page.getByLabel('User name').fill('flash-user');
    await page.getByLabel('Password', { exact: true }).fill('one');
    await page.getByLabel('Repeat password').fill('two');
    await navigate(page, () => page.getByRole('button', { name: 'Add user' }).click(), '/useradmin/add');
    assert.equal(await page.locator('.message.error').innerText(), 'Failed: Passwords do not match');
    assert.equal(await page.locator('.message.ok').count(), 0);
    await shot(page, 'flash');
    await page.reload();
    assert.equal(await page.locator('.message').count(), 0);
    await context.close();
  });

  test('a list page without a logged-in session answers 403 to /login', async () => {
    // The browser itself sends credentials only after a challenge, which the access control
    // never makes; the header is therefore set on every request of the context.
    const basic = Buffer.from(`admin:${env.server.adminPassword}`).toString('base64');
    const { context, page } = await newPage({ extraHTTPHeaders: { Authorization: `Basic ${basic}` } });
    const lists = ['/useradmin', '/agentadmin', '/jobs'];
    for (const route of lists) {
      // Admitted by its basic credentials, but without a logged-in session.
      const answer = await page.goto(route);
      assert.equal(answer.status(), 403, route);
      assert.equal(answer.headers().location, '/login', route);
      await Promise.all([page.waitForURL('**/login'), page.locator('a[href="/login"]').first().click()]);
    }
    await context.close();
    // Without any credentials the access control sends the browser to the login page.
    const anonymous = await newPage();
    await anonymous.page.goto(lists[0]);
    assert.equal(new URL(anonymous.page.url()).pathname, '/login');
    await anonymous.context.close();
  });

  test('on a phone the menu folds behind its button and nothing is wider than the screen', async () => {
    const { context, page } = await newPage({ viewport: { width: 390, height: 800 } });
    await page.goto('/');
    const jobs = page.locator('.menu').getByRole('link', { name: 'Jobs' });
    assert.equal(await jobs.isVisible(), false);
    await page.locator('.menu-button').click();
    assert.equal(await jobs.isVisible(), true);
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
    await shot(page, 'home-phone-menu');
    await context.close();
  });
});
