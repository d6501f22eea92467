// What the browser tests share: a fresh browser context with its page, and the login form.
'use strict';

// A new context and page at `baseURL`. Script errors and dialogs are collected in `errors`;
// with `acceptConfirm`, confirmations are accepted (and not collected), every other dialog is
// dismissed.
async function openPage(browser, baseURL, options = {}, { acceptConfirm = false } = {}) {
  const context = await browser.newContext({ baseURL, ignoreHTTPSErrors: true, ...options });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('dialog', (d) => {
    if (acceptConfirm && d.type() === 'confirm') return d.accept();
    errors.push(`dialog: ${d.message()}`);
    return d.dismiss();
  });
  return { context, page, errors };
}

// Submits the login form; resolves with the answer to the POST once the next page has loaded.
async function logIn(page, username, password) {
  await page.goto('/login');
  await page.getByLabel('User name').fill(username);
  await page.getByLabel('Password').fill(password);
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/login') && r.request().method() === 'POST'),
    page.getByRole('button', { name: 'Log in' }).click(),
  ]);
  await page.waitForLoadState();
  return answer;
}

// Runs `action`, which leads to another document, and resolves once that document (not the one
// it started from, which may have the same address) has loaded at `pathname`.
async function navigate(page, action, pathname) {
  const loaded = page.waitForEvent('load');
  await action();
  await loaded;
  if (pathname !== undefined) await page.waitForURL((u) => u.pathname === pathname);
}

module.exports = { openPage, logIn, navigate };
