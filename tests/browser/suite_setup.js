// The hooks every browser test file shares: the real server and Debian's chromium started before
// the file's tests, and both stopped after them together with the agents the file started.
'use strict';
const { after, before } = require('node:test');
const { launch } = require('./chromium');
const { ServerProcess } = require('./server_process');

// Registers the hooks and returns what they set up: `server`, `browser` (both once the first
// hook has run) and `agents`, where the file adds the agents it starts. `prepare(server)` runs
// before the server starts, to lay files into its folder.
function useServerAndBrowser({ prepare } = {}) {
  const env = { server: null, browser: null, agents: [] };
  before(async () => {
    env.server = new ServerProcess();
    if (prepare) prepare(env.server);
    await env.server.start();
    env.browser = await launch();
  });
  after(async () => {
    if (env.browser) await env.browser.close();
    for (const a of env.agents) await a.stop();
    if (env.server) await env.server.stop();
  });
  return env;
}

module.exports = { useServerAndBrowser };
