#!/usr/bin/env node
// Screenshots rendered pages for review: the HTML files of a folder (as the server tests write
// them with PATHVANE_PAGE_PREVIEW_DIR set), each at desktop (1280 px) and phone (390 px) width.
//   node tests/browser/preview.js HTML_DIR SHOT_DIR
'use strict';
const fs = require('fs');
const path = require('path');
const { launch } = require('./chromium');
const { serveFolder } = require('./static_site');

(async () => {
  const [htmlDir, shotDir] = process.argv.slice(2);
  if (!htmlDir || !shotDir) {
    console.error('usage: preview.js HTML_DIR SHOT_DIR');
    process.exit(2);
  }
  const site = await serveFolder(htmlDir);
  fs.mkdirSync(shotDir, { recursive: true });
  const browser = await launch();
  try {
    for (const [label, width] of [['desktop', 1280], ['phone', 390]]) {
      const page = await browser.newPage({ viewport: { width, height: 800 } });
      page.on('pageerror', (e) => console.log(`${label} script error: ${e.message}`));
      for (const name of fs.readdirSync(htmlDir).filter((f) => f.endsWith('.html')).sort()) {
        await page.goto(site.base + name);
        const out = path.join(shotDir, `${path.basename(name, '.html')}-${label}.png`);
        await page.screenshot({ path: out, fullPage: true });
        if (await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth)) {
          console.log(`${out}: wider than the screen`);
        }
      }
      await page.close();
    }
  } finally {
    await browser.close();
    site.close();
  }
})().catch((e) => { console.error(e); process.exit(1); });
