// Runs the real pathvane server for browser tests: a copy of the program in a temporary folder
// (its config.json lands beside it) with the shipped pages/ copied in, listening on a free
// loopback port, with deployment settings given in the environment.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const https = require('https');
const net = require('net');
const os = require('os');
const path = require('path');

const repo = path.resolve(__dirname, '../..');
const ADMIN_PASSWORD = 'browser-admin-pass-1';

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// One GET over HTTPS without certificate checks; resolves with the status, or 0 on no answer.
function probe(url) {
  return new Promise((resolve) => {
    const req = https.get(url, { rejectUnauthorized: false, timeout: 2000 }, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('error', () => resolve(0));
    req.on('timeout', () => req.destroy());
  });
}

class ServerProcess {
  constructor() {
    this.folder = fs.mkdtempSync(path.join(os.tmpdir(), 'pathvane-browser-'));
    this.stdout = '';
    this.stderr = '';
    this.adminPassword = ADMIN_PASSWORD;
  }

  async start() {
    const program = copyProgram(process.env.PATHVANE_SERVER_BINARY || path.join(repo, 'build/server/pathvane'), this.folder);
    fs.cpSync(process.env.PATHVANE_PAGES_DIR || path.join(repo, 'pages'), path.join(this.folder, 'pages'), { recursive: true });
    this.port = await freePort();
    this.base = `https://127.0.0.1:${this.port}`;
    this.child = spawn(program, ['-port', String(this.port)], {
      cwd: this.folder,
      env: {
        ...process.env,
        PATHVANE_CRYPT_KEY: '00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff',
        PATHVANE_SESSION_KEY: '0f0e0d0c0b0a09080706050403020100',
        PATHVANE_ADMIN_PASSWORD: ADMIN_PASSWORD,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.child.stdout.on('data', (d) => { this.stdout += d; });
    this.child.stderr.on('data', (d) => { this.stderr += d; });
    await waitForInfo(this, 'server', this.base);
  }

  async stop() {
    await stopProcess(this);
  }
}

// Copies the program at `binary` into `folder` (programs keep config.json beside themselves);
// returns the copy's path.
function copyProgram(binary, folder) {
  if (!fs.existsSync(binary)) throw new Error(`no program at ${binary}; build it first`);
  const program = path.join(folder, path.basename(binary));
  fs.copyFileSync(binary, program);
  fs.chmodSync(program, 0o755);
  return program;
}

// Waits until `proc.child` answers "<base>/info"; fails when it exits first or after 60 s.
async function waitForInfo(proc, what, base) {
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline) {
    if (proc.child.exitCode !== null) throw new Error(`${what} exited with ${proc.child.exitCode}:\n${proc.stderr}`);
    if ((await probe(`${base}/info`)) === 200) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${what} did not answer /info within 60 s:\n${proc.stderr}`);
}

// Ends `proc.child` and removes its folder.
async function stopProcess(proc) {
  if (proc.child && proc.child.exitCode === null) {
    const exited = new Promise((r) => proc.child.once('exit', r));
    proc.child.kill('SIGTERM');
    await exited;
  }
  fs.rmSync(proc.folder, { recursive: true, force: true });
}

module.exports = { ServerProcess, copyProgram, freePort, waitForInfo, stopProcess };
