// What the browser tests share: the page's folder served on the loopback
// address, Debian's headless Chromium driven by puppeteer-core, and the
// page's state. Environment (set by CTest):
//   ZELVAR_WEB_DIR        the built page's folder (build-web/web)
//   ZELVAR_NODE_MODULES   the folder puppeteer-core was installed into
//   ZELVAR_ARTIFACTS      where screenshots go
import { createRequire } from 'node:module';
import { cpSync, mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { serve } from '../../web/serve.mjs';

const require = createRequire(join(process.env.ZELVAR_NODE_MODULES || '.', 'x.js'));
const puppeteer = require('puppeteer-core');

export const webDir = process.env.ZELVAR_WEB_DIR;
export const artifacts = process.env.ZELVAR_ARTIFACTS || 'artifacts';
mkdirSync(artifacts, { recursive: true });

// Software WebGL (SwiftShader), sound without a sound card.
const chromiumFlags = [
  '--autoplay-policy=no-user-gesture-required',
  '--use-angle=swiftshader',
  '--enable-unsafe-swiftshader',
  '--no-sandbox',
  '--mute-audio',
];

// A copy of the page's folder that a test may change (remove or replace
// data); removed with the returned cleanup.
export function pageCopy() {
  const dir = mkdtempSync(join(tmpdir(), 'zelvar-web-'));
  cpSync(webDir, dir, { recursive: true });
  return { dir, cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}

// A browser with a page on the folder dir: { page, url, close }.
export async function open(dir, { query = '', width = 640, height = 480, flags = [] } = {}) {
  const server = await serve(dir);
  const browser = await puppeteer.launch({
    executablePath: process.env.ZELVAR_CHROMIUM || '/usr/bin/chromium-headless-shell',
    headless: 'shell',
    args: [...chromiumFlags, ...flags, `--window-size=${width},${height}`],
  });
  const page = await browser.newPage();
  await page.setViewport({ width, height });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const url = `http://127.0.0.1:${server.address().port}/${query ? '?' + query : ''}`;
  return {
    page,
    url,
    errors,
    async close() {
      await browser.close();
      server.close();
    },
  };
}

export function state(page) {
  return page.evaluate(() => document.body.dataset.state);
}

// Waits until the page's state is one of states; returns it.
export async function waitState(page, states, timeout = 60000) {
  await page.waitForFunction((s) => s.includes(document.body.dataset.state), { timeout, polling: 50 }, states);
  return state(page);
}

export function message(page) {
  return page.evaluate(() => document.getElementById('message').textContent);
}
