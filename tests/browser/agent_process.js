// Runs a real pathvane-agent for browser tests: a copy of the program in a temporary folder with
// a config.json written beforehand (name and token chosen by the test), on a free loopback port.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { copyProgram, freePort, stopProcess, waitForInfo } = require('./server_process');

const repo = path.resolve(__dirname, '../..');

class AgentProcess {
  // `config`: the members of config.json to write before the first start, e.g. { Name, AuthToken }.
  constructor(config) {
    this.folder = fs.mkdtempSync(path.join(os.tmpdir(), 'pathvane-browser-agent-'));
    this.config = config;
    this.stderr = '';
  }

  async start() {
    const program = copyProgram(process.env.PATHVANE_AGENT_BINARY || path.join(repo, 'build/agent/pathvane-agent'), this.folder);
    fs.writeFileSync(path.join(this.folder, 'config.json'), JSON.stringify(this.config));
    this.port = await freePort();
    this.child = spawn(program, ['-port', String(this.port)], {
      cwd: this.folder,
      env: {
        ...process.env,
        PATHVANE_CRYPT_KEY: '00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff',
        PATHVANE_RESTUSER_PASSWORD: 'browser-rest-pw1',
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    this.child.stderr.on('data', (d) => { this.stderr += d; });
    await waitForInfo(this, 'agent', `https://127.0.0.1:${this.port}`);
  }

  async stop() {
    await stopProcess(this);
  }
}

module.exports = { AgentProcess };
