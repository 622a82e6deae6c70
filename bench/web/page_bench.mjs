// The browser version in headless Chromium (SwiftShader): time from opening
// the page to ready, from the click to the first frame, and frames a second
// at the four moments of the scene's benchmarks at 640x480 (Render and
// glFinish, as scene_bench times them under llvmpipe).
//   node page_bench.mjs WEB_DIR NODE_MODULES
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { serve } from '../../web/serve.mjs';

const [dir, modules] = process.argv.slice(2);
const puppeteer = createRequire(join(modules, 'x.js'))('puppeteer-core');
const server = await serve(dir);
const browser = await puppeteer.launch({
  executablePath: '/usr/bin/chromium-headless-shell',
  headless: 'shell',
  args: ['--autoplay-policy=no-user-gesture-required', '--use-angle=swiftshader', '--enable-unsafe-swiftshader',
    '--no-sandbox', '--mute-audio', '--window-size=640,480'],
});
const page = await browser.newPage();
await page.setViewport({ width: 640, height: 480 });
const url = `http://127.0.0.1:${server.address().port}/?size=640x480&record=1`;
const t0 = Date.now();
await page.goto(url);
await page.waitForFunction(() => document.body.dataset.state === 'ready', { timeout: 120000, polling: 10 });
const ready = (Date.now() - t0) / 1000;
await page.click('#start');
await page.waitForFunction(() => window.zelvarTrace.frames.length > 0, { timeout: 60000, polling: 10 });
const first = await page.evaluate(() => (window.zelvarTrace.frames[0].raf - window.zelvarTrace.clicked) / 1000);
await page.keyboard.press('Escape');
console.log(`open to ready: ${ready.toFixed(2)} s; click to first frame: ${first.toFixed(3)} s`);
// The moments of bench/scene_moments.h, reached as the capture would have latched them.
// The phases latch at 50, 61, 95, 141 and 186 s, each in a frame past its threshold.
const moments = [
  ['before any phase', [[0, 45]]],
  ['the opening', [[1910, 50], [2323, 61], [2323, 66]]],
  ['the beat: foliage, lens sprites, waves', [[1910, 50], [2323, 61], [3650, 95], [5382, 141], [5382, 150]]],
  ['the end: swollen saplings', [[1910, 50], [2323, 61], [3650, 95], [5382, 141], [7119, 186], [7119, 210]]],
];
for (const [name, frames] of moments) {
  const seconds = await page.evaluate((fs) => {
    fs.slice(0, -1).forEach(([m, t], i) => window.zelvarTestFrame(m, t, i === 0));
    const [m, t] = fs[fs.length - 1];
    return window.zelvarBenchFrames(m, t, 30);
  }, frames);
  console.log(`${name}: ${(30 / seconds).toFixed(1)} frames a second (${((seconds / 30) * 1000).toFixed(1)} ms a frame)`);
}
await browser.close();
server.close();
