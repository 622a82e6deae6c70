// The page as a viewer meets it, in headless Chromium: the start, Escape, the
// end of the music, data that cannot be loaded, and a browser without WebGL,
// each read from document.body.dataset.state and the page's text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { artifacts, message, open, pageCopy, state, waitState, webDir } from './harness.mjs';

const showTime = (page) => page.evaluate(() => window.zelvarTrace.frames.length);

test('the show starts on a click, draws frames and ends on Escape', async () => {
  const b = await open(webDir, { query: 'size=640x480&record=1' });
  try {
    await b.page.goto(b.url);
    assert.equal(await waitState(b.page, ['ready', 'error']), 'ready', await message(b.page));
    assert.ok(await b.page.$eval('#start', (e) => !e.hidden), 'a start button');
    await b.page.click('#start');
    assert.equal(await waitState(b.page, ['playing']), 'playing');
    await b.page.waitForFunction(() => window.zelvarTrace.frames.length >= 10, { timeout: 30000 });
    const frames = await b.page.evaluate(() => window.zelvarTrace.frames.slice(-2));
    assert.ok(frames[1].raf > frames[0].raf, 'frames follow requestAnimationFrame');
    assert.ok(frames[1].music >= 14, 'the music position runs the lead ahead');
    await b.page.screenshot({ path: join(artifacts, 'web-playing.png') });

    await b.page.keyboard.press('Escape');
    assert.equal(await waitState(b.page, ['ended']), 'ended');
    assert.match(await message(b.page), /Stopped/);
    assert.ok(await b.page.$eval('#again', (e) => !e.hidden), 'a way to play it again');
    const n = await showTime(b.page);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await showTime(b.page), n, 'no frame after the end');
    assert.deepEqual(b.errors, []);
  } finally {
    await b.close();
  }
});

test('the end of the music ends the show, and it can be played again', async () => {
  const copy = pageCopy();
  const b = await open(copy.dir, { query: 'size=320x240&record=1' });
  try {
    // Two seconds of a tone.
    const wav = join(copy.dir, 'tone.wav');
    execFileSync('sox', ['-n', '-r', '44100', '-c', '2', '-b', '16', wav, 'synth', '2', 'sine', '440', 'vol', '0.3']);
    execFileSync('lame', ['--quiet', '--cbr', '-b', '192', '-t', wav, join(copy.dir, 'barber.mp3')]);
    await b.page.goto(b.url);
    assert.equal(await waitState(b.page, ['ready', 'error']), 'ready', await message(b.page));
    await b.page.click('#start');
    assert.equal(await waitState(b.page, ['ended'], 20000), 'ended');
    assert.match(await message(b.page), /music has ended/);
    // As on the desktop, the show ends once the decoding, running the lead
    // (0.37 s) ahead of what is heard, finds no more music: at about 1.7 s.
    const last = await b.page.evaluate(() => window.zelvarTrace.frames.at(-1).time);
    assert.ok(last > 1.4 && last < 2.2, `the last frame at show time ${last} s`);
    await b.page.click('#again');
    assert.equal(await waitState(b.page, ['ready', 'error']), 'ready');
  } finally {
    await b.close();
    copy.cleanup();
  }
});

test('without an output clock the show time follows the music as estimated', async () => {
  // A browser without getOutputTimestamp, and one whose clock never reads:
  // the show must not wait for it, and keeps to the music heard.
  const clocks = {
    absent: () => delete AudioContext.prototype.getOutputTimestamp,
    silent: () => { AudioContext.prototype.getOutputTimestamp = () => ({ contextTime: 0, performanceTime: 0 }); },
  };
  for (const [name, clock] of Object.entries(clocks)) {
    const b = await open(webDir, { query: 'size=320x240&record=1' });
    try {
      await b.page.evaluateOnNewDocument(clock);
      await b.page.goto(b.url);
      assert.equal(await waitState(b.page, ['ready', 'error']), 'ready', await message(b.page));
      await b.page.click('#start');
      await b.page.waitForFunction(() => window.zelvarTrace.frames.at(-1)?.time > 1, { timeout: 30000 });
      const f = await b.page.evaluate(() => window.zelvarTrace.frames.at(-1));
      assert.ok(Math.abs(f.time - f.heard / 44100) < 0.1, `${name}: show time ${f.time} s, music heard ${f.heard / 44100} s`);
      assert.deepEqual(b.errors, [], name);
    } finally {
      await b.close();
    }
  }
});

test('data that cannot be loaded is said on the page', async () => {
  for (const missing of ['zelvar.pak', 'barber.mp3']) {
    const copy = pageCopy();
    rmSync(join(copy.dir, missing));
    const b = await open(copy.dir);
    try {
      await b.page.goto(b.url);
      assert.equal(await waitState(b.page, ['ready', 'error']), 'error', missing);
      assert.match(await message(b.page), new RegExp(`could not be loaded.*${missing.replace('.', '\\.')}.*404`));
      assert.ok(await b.page.$eval('#start', (e) => e.hidden), 'no start button');
    } finally {
      await b.close();
      copy.cleanup();
    }
  }
});

test('a browser without WebGL is told so', async () => {
  const b = await open(webDir, { flags: ['--disable-webgl', '--disable-3d-apis'] });
  try {
    await b.page.goto(b.url);
    assert.equal(await waitState(b.page, ['ready', 'error']), 'error');
    assert.match(await message(b.page), /needs WebGL/);
    assert.equal(await state(b.page), 'error');
  } finally {
    await b.close();
  }
});
