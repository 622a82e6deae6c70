// A static file server for the page's folder, on the loopback address only:
//   node serve.mjs DIR [PORT]        (PORT 0: any free port)
// Prints "serving DIR on http://127.0.0.1:PORT/" once it listens. Also
// imported by the browser tests, which start it on a folder of their own.
import { createServer } from 'node:http';
import { createReadStream, statSync } from 'node:fs';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { pathToFileURL } from 'node:url';

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.wasm': 'application/wasm',
  '.mp3': 'audio/mpeg',
  '.png': 'image/png',
};

export function serve(dir, port = 0, host = '127.0.0.1') {
  const root = resolve(dir);
  const server = createServer((req, res) => {
    let path;
    try {
      path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    } catch {
      res.writeHead(400).end();
      return;
    }
    if (path.endsWith('/')) path += 'index.html';
    const file = normalize(join(root, path));
    let size = -1;
    try {
      const st = statSync(file);
      if (st.isFile()) size = st.size;
    } catch {
      /* not there */
    }
    if ((file !== root && !file.startsWith(root + sep)) || size < 0) {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found\n');
      return;
    }
    res.writeHead(200, {
      'Content-Type': types[extname(file)] || 'application/octet-stream',
      'Content-Length': size,
      'Cache-Control': 'no-cache',
    });
    if (req.method === 'HEAD') res.end();
    else createReadStream(file).pipe(res);
  });
  return new Promise((ok, fail) => {
    server.once('error', fail);
    server.listen(port, host, () => ok(server));
  });
}

if (import.meta.url === pathToFileURL(process.argv[1] || '').href) {
  const [dir, port] = process.argv.slice(2);
  if (!dir || dir === '--help') {
    console.log('usage: node serve.mjs DIR [PORT]   serves DIR on http://127.0.0.1:PORT/ (default 8000)');
    process.exit(dir ? 0 : 2);
  }
  try {
    statSync(join(dir, 'index.html'));
  } catch {
    console.error(`serve: ${dir} has no index.html`);
    process.exit(1);
  }
  serve(dir, Number(port ?? 8000))
    .then((server) => console.log(`serving ${dir} on http://127.0.0.1:${server.address().port}/`))
    .catch((e) => {
      console.error(`serve: ${e.message}`);
      process.exit(1);
    });
}
