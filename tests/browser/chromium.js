// Launches Debian's chromium through playwright-core (never a downloaded browser).
'use strict';
const { execSync } = require('child_process');
const { chromium } = require('playwright-core');

function chromiumPath() {
  try {
    return execSync('command -v chromium', { shell: '/bin/sh' }).toString().trim();
  } catch {
    throw new Error('chromium is not installed (scripts/install-deps.sh installs it)');
  }
}

// The sandbox refuses to run as root, which is how CI runs.
function launch() {
  return chromium.launch({ executablePath: chromiumPath(), args: ['--no-sandbox'] });
}

module.exports = { launch };
