// Browser tests of the administration pages: users and the agent registry, in Debian's chromium
// against the real server and real agents on loopback ports.
'use strict';
const assert = require('node:assert/strict');
const { describe, test } = require('node:test');
const { freePort } = require('./server_process');
const { AgentProcess } = require('./agent_process');
const { logIn, navigate, openPage } = require('./page_helpers');
const { useServerAndBrowser } = require('./suite_setup');

const AGENT_TOKEN = 'browser-agent-token-1';
const HOSTILE_NAME = '<img src=x onerror=alert(1)>';

const env = useServerAndBrowser();
const agents = env.agents;

// A page whose confirmations are accepted; any other dialog and any script error is recorded.
function newPage(options = {}) {
  return openPage(env.browser, env.server.base, options, { acceptConfirm: true });
}

// Clicks and waits for the page it leads to.
async function follow(page, locator, pathname) {
  await navigate(page, () => locator.click(), pathname);
}

function row(page, text) {
  return page.locator('tbody tr', { hasText: text });
}

async function startAgent(config) {
  const agent = new AgentProcess(config);
  agents.push(agent);
  await agent.start();
  return agent;
}

describe('users', () => {
  test('add, reset, refuse deleting oneself, delete', async () => {
    const { context, page, errors } = await newPage();
    await logIn(page, 'admin', env.server.adminPassword);
    await page.goto('/useradmin');
    await follow(page, page.getByRole('link', { name: 'Add user' }), '/useradmin/add');
    await page.getByLabel('User name').fill('bob');
    await page.getByLabel('Password', { exact: true }).fill('bob-pass');
    await page.getByLabel('Repeat password').fill('bob-pass');
    assert.equal(await page.getByLabel('Role').inputValue(), 'viewer', 'a new user is a viewer unless chosen');
    await page.getByLabel('Role').selectOption('administrator');
    await follow(page, page.getByRole('button', { name: 'Add user' }), '/useradmin');
    assert.equal(await page.locator('.message.ok').innerText(), 'New user added');
    assert.equal(await row(page, 'bob').count(), 1);
    assert.doesNotMatch(await page.content(), /\$2a\$/, 'no hash on the page');

    // Reset: a mismatch comes back to the form once, then the new password is set.
    await follow(page, row(page, 'bob').getByRole('link', { name: 'Reset password' }), '/useradmin/bob/reset');
    await page.getByLabel('New password', { exact: true }).fill('one');
    await page.getByLabel('Repeat new password').fill('two');
    await follow(page, page.getByRole('button', { name: 'Set password' }), '/useradmin/bob/reset');
    assert.equal(await page.locator('.message.error').innerText(), 'Failed: Passwords do not match');
    await page.getByLabel('New password', { exact: true }).fill('bob-new');
    await page.getByLabel('Repeat new password').fill('bob-new');
    await follow(page, page.getByRole('button', { name: 'Set password' }), '/useradmin');
    assert.equal(await page.locator('.message.ok').innerText(), 'Successfully reset password');

    // bob, logged in and sending his own Basic credentials, may not delete himself.
    const basic = Buffer.from('bob:bob-new').toString('base64');
    const bob = await newPage({ extraHTTPHeaders: { Authorization: `Basic ${basic}` } });
    await logIn(bob.page, 'bob', 'bob-new');
    await bob.context.clearCookies();
    await bob.page.goto('/useradmin/bob/delete');
    await logIn(bob.page, 'bob', 'bob-new');
    await bob.page.goto('/useradmin');
    assert.equal(await bob.page.locator('.message.error').innerText(), 'Failed: Cannot delete own user');
    assert.equal(await row(bob.page, 'bob').count(), 1);
    await bob.context.close();

    // From admin's page session the delete link removes bob after the confirmation.
    await page.reload();
    await follow(page, row(page, 'bob').getByRole('link', { name: 'Delete' }), '/useradmin');
    assert.equal(await page.locator('.message.ok').innerText(), 'Successfully deleted bob');
    assert.equal(await row(page, 'bob').count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('agents', () => {
  test('add a real agent, see it up, edit and delete it; a hostile name stays text', async () => {
    const real = await startAgent({ Name: 'lab-agent-1', Description: 'first floor', AuthToken: AGENT_TOKEN });
    const hostile = await startAgent({ Name: HOSTILE_NAME, AuthToken: AGENT_TOKEN });
    const { context, page, errors } = await newPage();
    await logIn(page, 'admin', env.server.adminPassword);
    for (const agent of [real, hostile]) {
      await page.goto('/agentadmin/add');
      await page.getByLabel('Host name or IPv4 address').fill('127.0.0.1');
      await page.getByLabel('Port').fill(String(agent.port));
      await page.getByLabel('Token').fill(AGENT_TOKEN);
      await follow(page, page.getByRole('button', { name: 'Add agent' }), '/agentadmin');
      assert.equal(await page.locator('.message.ok').innerText(), 'New agent added');
    }
    const first = row(page, `127.0.0.1:${real.port}`);
    assert.equal(await first.locator('.state').innerText(), 'up');
    assert.match(await first.innerText(), /lab-agent-1/);
    assert.match(await first.innerText(), /first floor/);
    assert.match(await first.innerText(), /0\.1/);

    const second = row(page, `127.0.0.1:${hostile.port}`);
    assert.equal(await second.locator('.state').innerText(), 'up');
    assert.equal(await second.locator('strong').innerText(), HOSTILE_NAME);
    assert.equal(await page.locator('main img').count(), 0, 'the name is not markup');
    assert.doesNotMatch(await page.content(), new RegExp(AGENT_TOKEN), 'no token on the page');

    // Edit: another port; the list shows the new address and the client's reason.
    const closed = await freePort();
    await follow(page, first.getByRole('link', { name: 'Edit' }), '/agentadmin/1/edit');
    assert.equal(await page.getByLabel('Token').inputValue(), '', 'the token field starts empty');
    await page.getByLabel('Port').fill(String(closed));
    await follow(page, page.getByRole('button', { name: 'Save' }), '/agentadmin');
    assert.equal(await page.locator('.message.ok').innerText(), 'Agent updated');
    assert.equal(await page.locator('.message.error').innerText(),
      'Failed: the token of agent 1 could not be checked: connection refused');
    const moved = row(page, `127.0.0.1:${closed}`);
    assert.equal(await moved.locator('.state').innerText(), 'down');
    assert.equal(await moved.locator('.reason-text').innerText(), 'connection refused');

    await follow(page, moved.getByRole('link', { name: 'Delete' }), '/agentadmin');
    assert.equal(await page.locator('.message.ok').innerText(), 'Successfully deleted agent with ID:1');
    assert.equal(await page.locator('tbody tr').count(), 1);
    await page.reload();
    assert.equal(await page.locator('.message').count(), 0, 'the message is shown once');
    assert.deepEqual(errors, []);
    await context.close();
  });
});
