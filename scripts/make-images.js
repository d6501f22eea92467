#!/usr/bin/env node
// Draws the site's pictures from their SVG sources in scripts/images with Debian's
// chromium: the logo, the menu button and the menu bar as PNG, and the icons as ICO files
// (PNG images inside, 16, 32 and 48 pixels). Run again after changing a source.
'use strict';
const { execSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');

const root = path.resolve(__dirname, '..');
const src = path.join(root, 'scripts/images');
const out = path.join(root, 'server/builtin/images');

async function draw(page, svgFile, width, height) {
  const svg = fs.readFileSync(path.join(src, svgFile), 'utf8')
    .replace('<svg ', `<svg width="${width}" height="${height}" `);
  await page.setViewportSize({ width, height });
  await page.setContent(`<html><body style="margin:0;background:transparent">${svg}</body></html>`);
  return page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width, height } });
}

// An ICO file whose images are PNG data, as every current browser and Windows read them.
function ico(pngs) {
  const header = Buffer.alloc(6 + 16 * pngs.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(pngs.length, 4);
  let offset = header.length;
  pngs.forEach(({ size, data }, i) => {
    const e = 6 + 16 * i;
    header.writeUInt8(size >= 256 ? 0 : size, e);
    header.writeUInt8(size >= 256 ? 0 : size, e + 1);
    header.writeUInt16LE(1, e + 4);
    header.writeUInt16LE(32, e + 6);
    header.writeUInt32LE(data.length, e + 8);
    header.writeUInt32LE(offset, e + 12);
    offset += data.length;
  });
  return Buffer.concat([header, ...pngs.map((p) => p.data)]);
}

(async () => {
  const executablePath = execSync('command -v chromium', { shell: '/bin/sh' }).toString().trim();
  const browser = await chromium.launch({ executablePath, args: ['--no-sandbox'] });
  const page = await browser.newPage({ deviceScaleFactor: 1 });
  fs.writeFileSync(path.join(out, 'Quillfen-Pathvane.png'), await draw(page, 'logo.svg', 72, 72));
  fs.writeFileSync(path.join(out, 'menubutton.png'), await draw(page, 'menubutton.svg', 48, 48));
  fs.writeFileSync(path.join(out, 'menubar.png'), await draw(page, 'menubar.svg', 8, 64));
  const icons = [];
  for (const size of [16, 32, 48]) icons.push({ size, data: await draw(page, 'logo.svg', size, size) });
  const icon = ico(icons);
  fs.writeFileSync(path.join(root, 'pages/favicon.ico'), icon);
  await browser.close();
})().catch((e) => { console.error(e); process.exit(1); });
