#!/usr/bin/env node
// Screenshots rendered pages for review: serves the HTML files of a folder (as written by the
// server tests with PATHVANE_PAGE_PREVIEW_DIR) with the built-in style sheet and pictures under
// /static/, on a loopback port of the system's choosing, and saves each page at desktop
// (1280 px) and phone (390 px) width.
//   node tests/browser/preview.js HTML_DIR SHOT_DIR
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const { launch } = require('./chromium');

const [htmlDir, shotDir] = process.argv.slice(2);
if (!htmlDir || !shotDir) {
  console.error('usage: preview.js HTML_DIR SHOT_DIR');
  process.exit(2);
}
const builtin = path.resolve(__dirname, '../../server/builtin');
const types = { '.html': 'text/html; charset=utf-8', '.css': 'text/css', '.png': 'image/png', '.ico': 'image/x-icon' };

const server = http.createServer((req, res) => {
  const url = decodeURIComponent(req.url.split('?')[0]);
  let file = null;
  if (url.startsWith('/static/')) file = path.join(builtin, path.normalize(url.slice(8)));
  else if (url === '/favicon.ico') file = path.join(builtin, 'favicon.ico');
  else file = path.join(htmlDir, path.basename(url));
  fs.readFile(file, (err, data) => {
    if (err) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
    res.end(data);
  });
});

server.listen(0, '127.0.0.1', async () => {
  const base = `http://127.0.0.1:${server.address().port}/`;
  fs.mkdirSync(shotDir, { recursive: true });
  const browser = await launch();
  try {
    for (const [label, width] of [['desktop', 1280], ['phone', 390]]) {
      const page = await browser.newPage({ viewport: { width, height: 800 } });
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      for (const name of fs.readdirSync(htmlDir).filter((f) => f.endsWith('.html')).sort()) {
        await page.goto(base + name);
        const out = path.join(shotDir, `${path.basename(name, '.html')}-${label}.png`);
        await page.screenshot({ path: out, fullPage: true });
        const wide = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
        if (wide) console.log(`${out}: wider than the screen`);
      }
      if (errors.length) console.log(`${label} script errors: ${errors.join('; ')}`);
      await page.close();
    }
  } finally {
    await browser.close();
    server.close();
  }
});
