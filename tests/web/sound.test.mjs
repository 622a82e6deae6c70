// The music as the page plays it, in headless Chromium: what it schedules on
// the audio context is the desktop reader's decode of the same file, sample
// for sample, laid end to end on the context's clock; and the flashes of a
// beat section fall on its kicks as they are heard.
//   ZELVAR_MP3_DECODE   the desktop reader's decoder (tests/support/mp3_decode)
//   ZELVAR_AV_OFFSET    the sound-against-picture tool (its --onsets mode)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { message, open, waitState, webDir } from './harness.mjs';

const rate = 44100;
const work = mkdtempSync(join(tmpdir(), 'zelvar-sound-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));

function desktopPcm() {
  const out = join(work, 'desktop.pcm');
  execFileSync(process.env.ZELVAR_MP3_DECODE, [join(webDir, 'barber.mp3'), out]);
  const b = readFileSync(out);
  return new Int16Array(b.buffer, b.byteOffset, b.length / 2);
}

// Plays from music second `from` for `seconds`; returns what the page kept.
async function play(from, seconds) {
  const b = await open(webDir, { query: `size=320x240&record=1&from=${from}`, width: 320, height: 240 });
  try {
    await b.page.goto(b.url);
    assert.equal(await waitState(b.page, ['ready', 'error'], 120000), 'ready', await message(b.page));
    await b.page.click('#start');
    await waitState(b.page, ['playing'], 120000);
    await b.page.waitForFunction((s) => {
      const t = window.zelvarTrace;
      return t.frames.length > 0 && t.frames[t.frames.length - 1].heard > t.start.from * 44100 + s * 44100;
    }, { timeout: (seconds + 60) * 1000, polling: 200 }, seconds);
    const kept = await b.page.evaluate(() => {
      const t = window.zelvarTrace;
      const bytes = (a) => {
        let s = '';
        const u = new Uint8Array(a.buffer, a.byteOffset, a.byteLength);
        for (let i = 0; i < u.length; i += 0x8000) s += String.fromCharCode(...u.subarray(i, i + 0x8000));
        return btoa(s);
      };
      return {
        start: t.start,
        frames: t.frames,
        chunks: t.chunks.map((c) => ({ at: c.at, sample: c.sample, pcm: bytes(c.pcm) })),
      };
    });
    assert.deepEqual(b.errors, []);
    for (const c of kept.chunks) {
      const buf = Buffer.from(c.pcm, 'base64');
      c.pcm = new Int16Array(buf.buffer, buf.byteOffset, buf.length / 2);
    }
    return kept;
  } finally {
    await b.close();
  }
}

function checkAgainstDesktop(kept, reference) {
  const first = kept.start.from > 0 ? Math.floor(kept.start.from * rate) : 0;
  let expectedSample = 0;
  let compared = 0;
  let offByOne = 0;
  let firstOff = -1;
  for (const c of kept.chunks) {
    // End to end: each buffer starts where the previous ended, on the context's clock.
    assert.equal(c.sample, expectedSample, 'a gap or an overlap in the samples scheduled');
    assert.ok(Math.abs(c.at - (kept.start.firstAt + c.sample / rate)) < 1e-6, `buffer at ${c.at} off its time`);
    for (let i = 0; i < c.pcm.length; ++i) {
      const d = Math.abs(c.pcm[i] - reference[2 * first + 2 * c.sample + i]);
      assert.ok(d <= 1, `sample ${first + c.sample + (i >> 1)} differs by ${d}`);
      if (d && firstOff < 0) firstOff = first + c.sample + (i >> 1);
      offByOne += d;
    }
    compared += c.pcm.length;
    expectedSample += c.pcm.length / 2;
  }
  console.log(`from ${kept.start.from} s: ${compared / 2} sample pairs, ${offByOne} samples off by one, the first at ` +
    `${firstOff}`);
  assert.ok(compared >= 2 * rate * 3, `only ${compared / 2} sample pairs scheduled`);
  // The decoder's generic synthesis (WebAssembly) and its x86-64 one round
  // some samples apart, the more the louder the music: 1 in 5000 at the
  // start, 1 in 1500 at 60 s.
  assert.ok(offByOne <= compared / 1000, `${offByOne} of ${compared} samples off by one`);
}

test('the page schedules the desktop decode of the music, end to end', async () => {
  const reference = desktopPcm();
  for (const from of [0, 60]) {
    const kept = await play(from, 4);
    checkAgainstDesktop(kept, reference);
  }
});

// Sky red rising through a quarter of full after a darker frame: a flash
// (as av_offset finds them).
function flashes(frames) {
  const out = [];
  for (let i = 1; i < frames.length; ++i) if (frames[i].sky[0] >= 64 && frames[i - 1].sky[0] < 64) out.push(frames[i]);
  return out;
}

test('the flashes of the second beat section fall on the kicks heard', async () => {
  // 150 s: well inside the second section, a flash on every beat.
  const from = 150;
  const kept = await play(from, 8);
  const pcm = join(work, 'section.pcm');
  writeFileSync(pcm, Buffer.concat(kept.chunks.map((c) => Buffer.from(c.pcm.buffer, c.pcm.byteOffset, c.pcm.byteLength))));
  const onsets = execFileSync(process.env.ZELVAR_AV_OFFSET, ['--onsets', pcm], { encoding: 'utf8' });
  // Heard times on the page's clock (ms): the context time a sample plays
  // at, through the same mapping the page uses for the frames.
  const kicks = onsets.split('\n').filter((l) => l.startsWith('kick ')).map((l) => Number(l.split(' ')[1]));
  const toPerf = (f) => f.raf - (f.heard - from * rate) / rate * 1000; // perf time of the first scheduled sample
  const perfOfStart = kept.frames.map(toPerf).sort((a, b) => a - b)[kept.frames.length >> 1];
  const heardKicks = kicks.map((s) => perfOfStart + (s / rate) * 1000);
  const seen = flashes(kept.frames.filter((f) => f.heard > from * rate));
  assert.ok(seen.length >= 10, `${seen.length} flashes`);
  const offsets = [];
  for (const f of seen) {
    const nearest = heardKicks.reduce((a, k) => (Math.abs(k - f.raf) < Math.abs(a - f.raf) ? k : a), Infinity);
    if (Math.abs(nearest - f.raf) <= 330) offsets.push(nearest - f.raf);
  }
  assert.ok(offsets.length * 10 >= seen.length * 9, `${offsets.length} of ${seen.length} flashes with a kick`);
  offsets.sort((a, b) => a - b);
  const median = offsets[offsets.length >> 1];
  const intervals = kept.frames.slice(1).map((f, i) => f.raf - kept.frames[i].raf).sort((a, b) => a - b);
  const pace = intervals[intervals.length >> 1];
  // The music is timed for frames of 30 ms in this section; as in the
  // whole-show test, frames slower than one and a half times that show the
  // flashes late by the machine's load, and the median is then not judged.
  const judged = pace <= 1.5 * 30;
  console.log(`kick heard - flash shown: median ${median.toFixed(1)} ms over ${offsets.length} flashes, ` +
    `p10 ${offsets[Math.floor(offsets.length / 10)].toFixed(1)}, p90 ${offsets[Math.floor(offsets.length * 0.9)].toFixed(1)}; ` +
    `frame interval median ${pace.toFixed(1)} ms${judged ? '' : ' (too slow: the median is not judged)'}`);
  if (judged) assert.ok(Math.abs(median) <= 20, `median ${median.toFixed(1)} ms beyond 20 ms`);
});
