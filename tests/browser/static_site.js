// Serves rendered pages for browser checks without the server program: the HTML files of one
// folder at "/", the built-in style sheet and pictures under "/static/", on a loopback port of
// the system's choosing.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');

const builtin = path.resolve(__dirname, '../../server/builtin');
const pages = path.resolve(__dirname, '../../pages');
const types = { '.html': 'text/html; charset=utf-8', '.css': 'text/css', '.png': 'image/png', '.ico': 'image/x-icon' };

// Resolves with { base, close } once listening.
function serveFolder(htmlDir) {
  const server = http.createServer((req, res) => {
    const url = decodeURIComponent(req.url.split('?')[0]);
    let file;
    if (url.startsWith('/static/')) file = path.join(builtin, path.normalize(url.slice('/static/'.length)));
    else if (url === '/favicon.ico') file = path.join(pages, 'favicon.ico');
    else file = path.join(htmlDir, path.basename(url));
    fs.readFile(file, (err, data) => {
      if (err) {
        res.writeHead(404);
        res.end();
        return;
      }
      res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
      res.end(data);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({ base: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() });
    });
  });
}

module.exports = { serveFolder };
