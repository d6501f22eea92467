// Browser test of the whole job flow in Debian's chromium: log in, register two real agents,
// start a ping, a connect and a speed job from the form, watch the job list until the speed job
// completes, delete a job.
'use strict';
const assert = require('node:assert/strict');
const { before, test } = require('node:test');
const { AgentProcess } = require('./agent_process');
const { logIn, navigate, openPage } = require('./page_helpers');
const { useServerAndBrowser } = require('./suite_setup');

const AGENT_TOKEN = 'browser-jobs-token-1';

const env = useServerAndBrowser();
const agents = env.agents;

before(async () => {
  for (const name of ['sender-a', 'fetcher-b']) {
    const agent = new AgentProcess({ Name: name, AuthToken: AGENT_TOKEN });
    agents.push(agent);
    await agent.start();
  }
});

async function submit(page, pathname) {
  await navigate(page, () => page.getByRole('button', { name: /Start test|Add agent/ }).click(), pathname);
}

test('jobs from the form reach the list; the speed job completes; a job is deleted', { timeout: 180000 }, async () => {
  const { context, page, errors } = await openPage(env.browser, env.server.base, {}, { acceptConfirm: true });
  await logIn(page, 'admin', env.server.adminPassword);
  for (const agent of agents) {
    await page.goto('/agentadmin/add');
    await page.getByLabel('Host name or IPv4 address').fill('127.0.0.1');
    await page.getByLabel('Port').fill(String(agent.port));
    await page.getByLabel('Token').fill(AGENT_TOKEN);
    await submit(page, '/agentadmin');
  }

  await page.goto('/jobs/add');
  const sources = await page.locator('#Source option').allInnerTexts();
  assert.equal(sources.length, 2);
  assert.match(sources[0], /sender-a/);
  const [first, second] = await page.locator('#Source option').evaluateAll((os) => os.map((o) => o.value));

  // The form shows only what the chosen test needs.
  await page.getByLabel(/Speed/).check();
  assert.equal(await page.locator('#port').isVisible(), false);
  assert.equal(await page.locator('#duration').isVisible(), true);
  assert.equal(await page.locator('#streams').isVisible(), true);
  await page.getByLabel(/Connect/).check();
  assert.equal(await page.locator('#streams').isVisible(), false);
  assert.equal(await page.locator('#port').isVisible(), true);
  assert.equal(await page.locator('#duration').isVisible(), false);

  // Ping from the first agent to the second.
  await page.getByLabel(/Ping/).check();
  await page.selectOption('#Source', first);
  await page.selectOption('#DestinationAgent', second);
  await submit(page, '/jobs/add');
  assert.equal(await page.locator('.message.ok').innerText(), 'Successfully added job');

  // Connect from the first agent to the second agent's port, typed as a host.
  await page.getByLabel(/Connect/).check();
  await page.selectOption('#Source', first);
  await page.getByLabel('A host name or address').check();
  await page.getByLabel('Destination host').fill('127.0.0.1');
  await page.getByLabel(/^Port/).fill(String(agents[1].port));
  await submit(page, '/jobs/add');
  assert.equal(await page.locator('.message.ok').innerText(), 'Successfully added job');

  // Speed: the second agent fetches 1 second of data from the first, in two parallel streams.
  await page.getByLabel(/Speed/).check();
  await page.selectOption('#Source', first);
  await page.selectOption('#DestinationAgent', second);
  await page.getByLabel(/Duration/).fill('1');
  assert.equal(await page.locator('#streams').inputValue(), '1');
  await page.getByLabel(/Parallel streams/).fill('2');
  await submit(page, '/jobs/add');
  assert.equal(await page.locator('.message.ok').innerText(), 'Successfully added job');

  // The list refreshes itself while a job is pending; the job timer ticks every 15 seconds.
  await page.goto('/jobs');
  const speed = page.locator('tbody tr[data-type="speed"]');
  await speed.locator('.state[data-state="complete"]').waitFor({ timeout: 90000 });
  assert.equal(await speed.getAttribute('data-status'), 'success');
  assert.match(await speed.locator('.result').innerText(), /bps/);
  // Each stream and both agents' CPU time, measured by the agents themselves.
  assert.match(await speed.locator('.figures.streams').innerText(), /^2 streams: [\d.]+ [kMG]?bps, [\d.]+ [kMG]?bps$/);
  assert.match(await speed.locator('.figures.cpu').innerText(),
    /^Busiest thread, share of a core: fetching agent \d+\u00a0%, sending agent \d+\u00a0%$/);
  const ping = page.locator('tbody tr[data-type="ping"]');
  assert.equal(await ping.getAttribute('data-state'), 'completed');
  assert.equal(await ping.getAttribute('data-status'), 'success');
  const connect = page.locator('tbody tr[data-type="connect"]');
  assert.equal(await connect.getAttribute('data-status'), 'success');
  assert.equal(await page.locator('tbody tr').count(), 3);

  await navigate(page, () => ping.getByRole('link', { name: 'Delete' }).click(), '/jobs');
  await page.waitForLoadState();
  assert.equal(await page.locator('tbody tr[data-type="ping"]').count(), 0);
  assert.equal(await page.locator('tbody tr').count(), 2);
  assert.deepEqual(errors, []);
  await context.close();
});
