// The scene drawn in the browser (WebGL through SwiftShader, under our GL
// layer) against the same moments drawn on the desktop (Mesa's llvmpipe) by
// the textured scene render test in the same run: per moment, the mean
// absolute difference at most 1 level and at most 0.5 % of the pixels more
// than 8 levels off. ZELVAR_DESKTOP_FRAMES names the folder of the desktop's
// moment-*-textured.png.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { artifacts, message, open, waitState, webDir } from './harness.mjs';

const width = 640;
const height = 480;
const frameBytes = 4608;
const beat = 50 / 113;
// The music position just past a threshold, in frames (as the desktop test's above()).
const above = (threshold) => Math.floor(threshold / frameBytes) + 1;
const feny = 8800000, nyil = 10700000, indul = 16814384, vege = 32800000;

// The desktop render test's moments: the frames that lead up to each, [music frames, show time].
const moments = {
  'saplings-growing': [[0, 15]],
  'glow-and-lens-sprites': [[above(feny), 45], [above(feny), 47]],
  opening: [[above(nyil), 50], [above(nyil), 55]],
  'beat-with-foliage': [[above(nyil), 80], [above(indul), 100], [above(indul), 100 + 3 * beat + 0.05]],
  'waves-and-turning-tree': [[above(nyil), 80], [above(indul), 100], [above(24800001), 140], [above(24800001), 150 + 0.05]],
  'end-camera-risen': [[above(nyil), 80], [above(indul), 100], [above(24800001), 140], [above(vege), 200], [above(vege), 222]],
};

function desktopFrame(name) {
  const png = join(process.env.ZELVAR_DESKTOP_FRAMES, `moment-${name}-textured.png`);
  const rgb = execFileSync('convert', [png, '-depth', '8', 'rgb:-'], { maxBuffer: 1 << 24 });
  assert.equal(rgb.length, width * height * 3, png);
  return rgb;
}

// RGBA rows bottom up (as GL reads them) to RGB rows top down.
function topDown(rgba) {
  const rgb = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; ++y)
    for (let x = 0; x < width; ++x)
      for (let c = 0; c < 3; ++c) rgb[(y * width + x) * 3 + c] = rgba[((height - 1 - y) * width + x) * 4 + c];
  return rgb;
}

function compare(web, desk) {
  let sum = 0;
  let far = 0;
  for (let i = 0; i < web.length; i += 3) {
    let worst = 0;
    for (let c = 0; c < 3; ++c) {
      const d = Math.abs(web[i + c] - desk[i + c]);
      sum += d;
      worst = Math.max(worst, d);
    }
    if (worst > 8) ++far;
  }
  return { mean: sum / web.length, farShare: far / (web.length / 3) };
}

test('the browser draws the moments of the show as the desktop does', async () => {
  const b = await open(webDir, { query: `size=${width}x${height}`, width, height });
  try {
    await b.page.goto(b.url);
    assert.equal(await waitState(b.page, ['ready', 'error'], 120000), 'ready', await message(b.page));
    const report = [];
    const failed = [];
    for (const [name, frames] of Object.entries(moments)) {
      const rgba = await b.page.evaluate((fs) => {
        let last = null;
        fs.forEach(([music, t], i) => { last = window.zelvarTestFrame(music, t, i === 0); });
        return Array.from(last);
      }, frames);
      const web = topDown(rgba);
      writeFileSync(join(artifacts, `web-moment-${name}.rgb`), web);
      execFileSync('convert', ['-size', `${width}x${height}`, '-depth', '8', `rgb:${join(artifacts, `web-moment-${name}.rgb`)}`,
        join(artifacts, `web-moment-${name}.png`)]);
      const { mean, farShare } = compare(web, desktopFrame(name));
      const line = `${name}: mean difference ${mean.toFixed(3)} levels, ${(100 * farShare).toFixed(3)} % of pixels more than 8 off`;
      report.push(line);
      if (!(mean <= 1 && farShare <= 0.005)) failed.push(line);
    }
    console.log(report.join('\n'));
    assert.deepEqual(failed, []);
    assert.deepEqual(b.errors, []);
  } finally {
    await b.close();
  }
});
