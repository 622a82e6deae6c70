// The music as the page plays it, in headless Chromium: what it schedules on
// the audio context is the desktop reader's decode of the same file, sample
// for sample, laid end to end on the context's clock; and the flashes of a
// beat section fall on its kicks as they are heard.
//   ZELVAR_MP3_DECODE      the desktop reader's decoder (tests/support/mp3_decode)
//   ZELVAR_WEB_MP3_DECODE  the same reader on the page's libmpg123, for node
//   ZELVAR_AV_OFFSET       the sound-against-picture tool (its --onsets mode)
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

// A whole-file decode of the page's music, by `command args... MUSIC OUT`.
function decodePcm(name, command, args) {
  const out = join(work, `${name}.pcm`);
  execFileSync(command, [...args, join(webDir, 'barber.mp3'), out]);
  const b = readFileSync(out);
  return new Int16Array(b.buffer, b.byteOffset, b.length / 2);
}

// Plays from music second `from` for `seconds`; returns what the page kept.
async function play(from, seconds, [width, height] = [320, 240]) {
  // The window holds the start button whatever the canvas's size.
  const b = await open(webDir, { query: `size=${width}x${height}&record=1&from=${from}`, width: 320, height: 240 });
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

// Against the reader's decode on the page's own library, sample for sample;
// against the desktop's, within a step on a few samples.
function checkAgainstDecodes(kept, { page, desktop }) {
  const first = kept.start.from > 0 ? Math.floor(kept.start.from * rate) : 0;
  let expectedSample = 0;
  let compared = 0;
  let offByOne = 0;
  for (const c of kept.chunks) {
    // End to end: each buffer starts where the previous ended, on the context's clock.
    assert.equal(c.sample, expectedSample, 'a gap or an overlap in the samples scheduled');
    assert.ok(Math.abs(c.at - (kept.start.firstAt + c.sample / rate)) < 1e-6, `buffer at ${c.at} off its time`);
    const at = 2 * (first + c.sample);
    for (let i = 0; i < c.pcm.length; ++i) {
      if (c.pcm[i] !== page[at + i])
        assert.fail(`sample ${(at + i) >> 1} is ${c.pcm[i]}, the reader's decode has ${page[at + i]}`);
      const d = Math.abs(c.pcm[i] - desktop[at + i]);
      assert.ok(d <= 1, `sample ${(at + i) >> 1} differs from the desktop's by ${d}`);
      offByOne += d;
    }
    compared += c.pcm.length;
    expectedSample += c.pcm.length / 2;
  }
  console.log(`from ${kept.start.from} s: ${compared / 2} sample pairs, ${offByOne} samples a step off the desktop's`);
  assert.ok(compared >= 2 * rate * 3, `only ${compared / 2} sample pairs scheduled`);
  // The WebAssembly libmpg123 sums in the order its source gives; the
  // desktop's, built with -ffast-math, in the order the compiler chose, which
  // rounds some loud samples a step apart: 1 in 11000 over the first seconds
  // of the music, 1 in 2200 at 60 s.
  assert.ok(offByOne <= compared / 1500, `${offByOne} of ${compared} samples a step off the desktop's`);
}

test('the page schedules the reader\'s decode of the music, end to end', async () => {
  const decodes = {
    page: decodePcm('page', process.execPath, [process.env.ZELVAR_WEB_MP3_DECODE]),
    // The desktop's portable synthesis, the one the WebAssembly build has.
    desktop: decodePcm('desktop', process.env.ZELVAR_MP3_DECODE, ['--decoder', 'generic']),
  };
  for (const from of [0, 60]) {
    const kept = await play(from, 4);
    checkAgainstDecodes(kept, decodes);
  }
});

// A flash lights the whole sky grey; lens sprites light a sample point or
// two of their own. So, as av_offset finds them, a flash is the least red of
// the five sky samples rising through a quarter of full after a darker
// frame: drawn in a frame begun after the frame before it, and shown by the
// time the next frame begins.
function flashes(frames) {
  const red = (f) => Math.min(...[0, 1, 2, 3, 4].map((p) => f.sky[3 * p]));
  const out = [];
  for (let i = 1; i + 1 < frames.length; ++i)
    if (red(frames[i]) >= 64 && red(frames[i - 1]) < 64)
      out.push({ before: frames[i - 1].raf, drawn: frames[i].raf, shown: frames[i + 1].raf });
  return out;
}

// The flash clock against the kicks, free of the page's frame pace: the
// music puts each kick `lead` ms after its flash's moment, and that moment
// came after the frame before the flash began and by the time the flash's
// own frame began. Each flash so bounds the clock's error (moment less kick
// less lead). Returns the errors most flashes agree with, [lo, hi] in ms
// (the range nearest 0 if several), and how many agree; a sky flashing for
// other reasons at a slow pace is outvoted.
function flashClockError(matched, lead) {
  const windows = matched.map(({ flash, kick }) => [flash.before - (kick - lead), flash.drawn - (kick - lead)]);
  const step = 0.25;
  const errors = [];
  for (let e = -200; e <= 200; e += step) errors.push(e);
  const agree = errors.map((e) => windows.filter(([lo, hi]) => lo < e && e <= hi).length);
  const most = Math.max(...agree);
  // The runs of errors that most flashes agree with; the one nearest 0.
  let best = { agree: most, lo: NaN, hi: NaN, error: NaN };
  for (let i = 0; i < errors.length; ++i) {
    if (agree[i] !== most || (i > 0 && agree[i - 1] === most)) continue;
    let j = i;
    while (j + 1 < errors.length && agree[j + 1] === most) ++j;
    const [lo, hi] = [errors[i], errors[j]];
    const error = lo > 0 ? lo : hi < 0 ? hi : 0;
    if (!(Math.abs(error) >= Math.abs(best.error))) best = { agree: most, lo, hi, error };
  }
  return best;
}

// The performance time (ms) at which the first sample scheduled is heard,
// from the output clock's readings the browser gave with each frame (their
// median: each is late by up to a sound callback). The page's own reckoning
// of what is heard is what this test checks, so it is not used here.
function heardStart(kept) {
  const starts = kept.frames
    .filter((f) => f.output[0] > 0 && f.output[1] > 0)
    .map((f) => f.output[1] - (f.output[0] - kept.start.firstAt) * 1000);
  assert.ok(starts.length >= kept.frames.length / 2, `${starts.length} of ${kept.frames.length} frames with an output time`);
  return median(starts);
}

const median = (v) => (v.length ? [...v].sort((a, b) => a - b)[v.length >> 1] : NaN);

// A beat section from music second `from`: the show time against the music
// heard, and the flashes against the kicks heard. Drawn small: a frame's
// cost is mostly the GL emulation's work per primitive, but pixels add to it.
async function inStep(from, seconds, lead) {
  const kept = await play(from, seconds, [128, 96]);
  const start = heardStart(kept);
  const heard = kept.frames.filter((f) => f.raf > start);
  const pace = median(heard.slice(1).map((f, i) => f.raf - heard[i].raf));

  // Show time runs on from the pass through the show before `from` as
  // the music does: show time less music heard stays what the pass left.
  const passOffset = kept.start.show - kept.start.clockFrom;
  const drift = median(heard.map((f) => f.time - (from + (f.raf - start) / 1000) - passOffset)) * 1000;

  const pcm = join(work, 'section.pcm');
  writeFileSync(pcm, Buffer.concat(kept.chunks.map((c) => Buffer.from(c.pcm.buffer, c.pcm.byteOffset, c.pcm.byteLength))));
  const onsets = execFileSync(process.env.ZELVAR_AV_OFFSET, ['--onsets', pcm], { encoding: 'utf8' });
  const kicks = onsets.split('\n').filter((l) => l.startsWith('kick ')).map((l) => start + (Number(l.split(' ')[1]) / rate) * 1000);
  const seen = flashes(heard);
  const matched = [];
  for (const flash of seen) {
    const kick = kicks.reduce((a, k) => (Math.abs(k - flash.shown) < Math.abs(a - flash.shown) ? k : a), Infinity);
    if (Math.abs(kick - flash.shown) <= 200) matched.push({ flash, kick });
  }
  const offsets = matched.map(({ flash, kick }) => kick - flash.shown);
  return { seen: seen.length, offsets, flash: median(offsets), clock: flashClockError(matched, lead), drift, pace };
}

// Each beat section where it flashes on every beat, played once for the two
// tests below.
let beatSections;
function playBeatSections() {
  beatSections ??= (async () => {
    const sections = [];
    // The kick follows its flash's moment by a frame interval and a half of
    // the reference's pace there (timeline.h: 27 ms in the first beat
    // section, 30 in the second).
    for (const [from, lead] of [[118, 1.5 * 27], [150, 1.5 * 30]]) {
      const r = await inStep(from, 6, lead);
      // The music is timed for frames of 30 ms in the beat sections; a flash
      // waits half an interval for a frame to begin and one to be drawn, so
      // it moves by one and a half times the difference. The software
      // renderer's frames land on the page's 60 Hz refresh: up to three
      // refreshes they are judged with that allowance; slower ones show the
      // machine's load, and are not.
      const judged = r.pace <= 55;
      const limit = 20 + 1.5 * Math.abs(r.pace - 30);
      console.log(`from ${from} s: show time - music heard ${r.drift.toFixed(1)} ms off the pass's; ` +
        `kick heard - flash shown: median ${r.flash.toFixed(1)} ms over ${r.offsets.length} of ${r.seen} flashes, ` +
        `frame interval median ${r.pace.toFixed(1)} ms; ` +
        `flash clock ${r.clock.lo.toFixed(2)} to ${r.clock.hi.toFixed(2)} ms off the kicks by ${r.clock.agree} of ${r.offsets.length} flashes` +
        (judged ? ` (bound ${limit.toFixed(1)} ms)` : ' (too slow: not judged)'));
      sections.push({ ...r, from, judged, limit });
    }
    return sections;
  })();
  return beatSections;
}

test('the show time keeps to the music heard', async () => {
  for (const r of await playBeatSections())
    assert.ok(Math.abs(r.drift) <= 20, `from ${r.from} s: show time ${r.drift.toFixed(1)} ms off the music heard`);
});

// The flash clock starts where a live show at the reference pace starts it,
// on average, whether the show was played to the section or passed through
// to it: its moments keep their place against the kicks, within 5 ms (a
// few for the kicks' onsets, one for the output clock's readings). What is
// left is the page's own frame pace, allowed for above.
test('the flashes fall on the kicks', async () => {
  for (const r of await playBeatSections()) {
    assert.ok(r.clock.agree >= 5 && r.clock.agree * 3 >= r.offsets.length * 2,
      `from ${r.from} s: only ${r.clock.agree} of ${r.offsets.length} flashes agree on the flash clock`);
    assert.ok(Math.abs(r.clock.error) <= 5, `from ${r.from} s: flash clock ${r.clock.error.toFixed(2)} ms off the kicks`);
    if (!r.judged) continue;
    assert.ok(r.seen >= 8, `from ${r.from} s: ${r.seen} flashes`);
    assert.ok(r.offsets.length * 10 >= r.seen * 9, `from ${r.from} s: ${r.offsets.length} of ${r.seen} flashes with a kick`);
    assert.ok(Math.abs(r.flash) <= r.limit,
      `from ${r.from} s: flash median ${r.flash.toFixed(1)} ms beyond ${r.limit.toFixed(1)} ms`);
  }
});
