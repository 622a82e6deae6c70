// Runs the GL emulation probe (gl_emulation_probe.cpp, built into DIR as
// probe.js) in headless Chromium with SwiftShader and prints its lines.
//   node gl_emulation_probe.mjs DIR NODE_MODULES
import { createRequire } from 'node:module';
import { writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { serve } from '../../web/serve.mjs';

const [dir, modules] = process.argv.slice(2);
const puppeteer = createRequire(join(resolve(modules), 'x.js'))('puppeteer-core');
writeFileSync(join(dir, 'index.html'), '<!doctype html><canvas id="canvas" width="64" height="64"></canvas>' +
  '<script>var Module = { canvas: document.getElementById("canvas") };</script><script src="probe.js"></script>');
const server = await serve(dir);
const browser = await puppeteer.launch({
  executablePath: process.env.ZELVAR_CHROMIUM || '/usr/bin/chromium-headless-shell',
  headless: 'shell',
  args: ['--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--no-sandbox'],
});
try {
  const page = await browser.newPage();
  let stopped;
  const done = new Promise((resolve) => {
    stopped = resolve;
    page.on('console', (m) => {
      const line = m.text();
      if (line === 'done') resolve();
      else if (/^(lookat|texcoord|quads|no GL)/.test(line) && !line.endsWith(': drawing')) console.log(line);
    });
  });
  page.on('pageerror', (e) => {
    console.log(`  the probe stopped on an error: ${e.message}`);
    stopped();
  });
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await Promise.race([done, new Promise((_, reject) => setTimeout(() => reject(new Error('the probe did not finish')), 60000))]);
} finally {
  await browser.close();
  server.close();
}
