// The page around the show: loads the program and its data, starts the show
// on a click (sound and full screen need one), runs the frame loop on
// requestAnimationFrame, schedules the music on the audio context, and ends
// on Escape or with the music. The state is in document.body.dataset.state:
// loading, ready, playing, ended or error.
//
// URL parameters: from=S starts at music second S (the show before it goes
// through the scene unseen); size=WxH fixes the canvas's size; record=1
// keeps what was scheduled and each frame's times for tests.
'use strict';

(() => {
  const rate = 44100;
  const framePcm = 1152; // sample pairs of one frame of music
  const ahead = 1.5; // seconds of music scheduled ahead of the audio clock
  const params = new URLSearchParams(location.search);
  const from = Math.max(0, Number(params.get('from')) || 0);
  const size = /^(\d+)x(\d+)$/.exec(params.get('size') || '');
  const record = params.get('record') === '1';

  const body = document.body;
  const canvas = document.getElementById('canvas');
  const message = document.getElementById('message');
  const progress = document.getElementById('progress');
  const startButton = document.getElementById('start');
  const againButton = document.getElementById('again');

  // What tests read: the frames' times and the music as scheduled.
  const trace = { frames: [], chunks: [], start: null, lastLine: '' };
  window.zelvarTrace = trace;

  function setState(state, text) {
    body.dataset.state = state;
    if (text !== undefined) message.textContent = text;
  }

  function fail(text) {
    progress.hidden = true;
    startButton.hidden = true;
    setState('error', text);
  }

  function canvasSize() {
    if (size) return [Number(size[1]), Number(size[2])];
    return [Math.max(1, window.innerWidth), Math.max(1, window.innerHeight)];
  }

  // A file of the page's folder with its progress; null when it cannot be had.
  async function fetchData(name, onProgress) {
    let response;
    try {
      response = await fetch(name);
    } catch (e) {
      throw new Error(`${name}: ${e.message}`);
    }
    if (!response.ok) throw new Error(`${name}: ${response.status} ${response.statusText}`.trim());
    const total = Number(response.headers.get('Content-Length')) || 0;
    if (!response.body || !total) return new Uint8Array(await response.arrayBuffer());
    const reader = response.body.getReader();
    const data = new Uint8Array(total);
    let got = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (got + value.length > total) throw new Error(`${name}: longer than announced`);
      data.set(value, got);
      got += value.length;
      onProgress(got, total);
    }
    return data.subarray(0, got);
  }

  let program = null;
  let audio = null;
  let firstAt = 0; // audio context time at which the music's first scheduled sample plays
  let scheduledSamples = 0; // sample pairs scheduled from the start sample on
  let decodedPcm = new Int16Array(0); // decoded, not yet scheduled
  let sources = [];
  let clockFrom = 0; // the music second heard at the show time the show starts from
  let lastFrame = null; // the previous frame's requestAnimationFrame time; null until the show time runs
  let playing = false;

  // More music from the decoder, as 16-bit stereo sample pairs interleaved.
  function decodeMore() {
    const bytes = program._web_decode(40);
    if (bytes <= 0) return false;
    const pointer = program._web_pcm();
    const fresh = new Int16Array(program.HEAPU8.buffer.slice(pointer, pointer + bytes));
    program._web_taken(bytes);
    const joined = new Int16Array(decodedPcm.length + fresh.length);
    joined.set(decodedPcm);
    joined.set(fresh, decodedPcm.length);
    decodedPcm = joined;
    return true;
  }

  // Keeps the audio context's queue `ahead` seconds long: each buffer starts
  // at the sample the previous one ended on, on the context's own clock.
  function schedule() {
    if (!playing) return;
    while (firstAt + scheduledSamples / rate < audio.currentTime + ahead) {
      if (decodedPcm.length < 2 * framePcm * 40 && !program._web_decoding_done()) decodeMore();
      const pairs = Math.min(decodedPcm.length / 2, framePcm * 40);
      if (pairs === 0) return;
      const buffer = audio.createBuffer(2, pairs, rate);
      const left = buffer.getChannelData(0);
      const right = buffer.getChannelData(1);
      for (let i = 0; i < pairs; ++i) {
        left[i] = decodedPcm[2 * i] / 32768;
        right[i] = decodedPcm[2 * i + 1] / 32768;
      }
      const source = audio.createBufferSource();
      source.buffer = buffer;
      source.connect(audio.destination);
      const at = firstAt + scheduledSamples / rate;
      source.start(at);
      source.onended = () => { sources = sources.filter((s) => s !== source); };
      sources.push(source);
      if (record) trace.chunks.push({ at, sample: scheduledSamples, pcm: decodedPcm.slice(0, 2 * pairs) });
      decodedPcm = decodedPcm.slice(2 * pairs);
      scheduledSamples += pairs;
    }
  }

  // The audio context's time being heard at performance time `now` (ms):
  // { time, measured }. Until the output clock gives a first reading (its
  // latency is not known before), it is estimated from what is handed over.
  function heardContextTime(now) {
    if (audio.getOutputTimestamp) {
      const ts = audio.getOutputTimestamp();
      if (ts.contextTime > 0 && ts.performanceTime > 0)
        return { time: ts.contextTime + (now - ts.performanceTime) / 1000, measured: true };
    }
    const time = audio.currentTime - (audio.outputLatency || audio.baseLatency || 0);
    // A browser whose output clock never reads is taken at its word.
    return { time, measured: !audio.getOutputTimestamp || time > firstAt + 0.5 };
  }

  function frame(now) {
    if (!playing) return;
    schedule();
    const clock = heardContextTime(now);
    const heard = from * rate + (clock.time - firstAt) * rate;
    // The show time goes on from where it stands once the music second it
    // stands at (clockFrom) is heard, not from the click: the music starts
    // after the scheduling margin and the output's latency.
    if (lastFrame === null && clock.measured) {
      const at = now - (heard / rate - clockFrom) * 1000;
      if (at <= now) lastFrame = at;
    }
    // A frame's time stamp may precede the previous one's by a little.
    const interval = lastFrame === null ? 0 : Math.max(0, now - lastFrame) / 1000;
    if (lastFrame !== null) lastFrame = Math.max(now, lastFrame);
    const ended = program._web_frame(interval, heard);
    if (record) {
      const [w, h] = canvasSize();
      // The sky at 2, 25, 50, 75 and 98 % of the width, as the desktop's frame timer samples it.
      const p = program._web_sky(w, h);
      const sky = [];
      for (const f of [0.02, 0.25, 0.5, 0.75, 0.98]) {
        const i = p + 4 * Math.floor(f * w);
        sky.push(...program.HEAPU8.slice(i, i + 3));
      }
      // The output clock as the browser gives it, for tests to map the
      // music's samples to performance time on their own.
      const ts = audio.getOutputTimestamp ? audio.getOutputTimestamp() : { contextTime: 0, performanceTime: 0 };
      trace.frames.push({
        raf: now, heard, sky, music: program._web_music_frames(), time: program._web_show_time(),
        output: [ts.contextTime, ts.performanceTime],
      });
    }
    if (ended) {
      end('The music has ended.');
      return;
    }
    requestAnimationFrame(frame);
  }

  function end(text) {
    if (!playing) return;
    playing = false;
    for (const s of sources) {
      try { s.stop(); } catch (e) { /* not started yet */ }
    }
    sources = [];
    if (audio) audio.close();
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    startButton.hidden = true;
    againButton.hidden = false;
    setState('ended', text);
  }

  let starting = false;
  async function start() {
    if (body.dataset.state !== 'ready' || starting) return;
    starting = true;
    trace.clicked = performance.now();
    startButton.hidden = true;
    if (!size && document.documentElement.requestFullscreen)
      await document.documentElement.requestFullscreen().catch(() => {});
    const [w, h] = canvasSize();
    canvas.width = w;
    canvas.height = h;
    try {
      audio = new AudioContext({ sampleRate: rate, latencyHint: 'playback' });
    } catch (e) {
      fail(`Sound cannot be played here: ${e.message}`);
      return;
    }
    if (from > 0) {
      setState('ready', `Going through the show to ${from} s\u2026`);
      while (!program._web_pass(from, 150)) await new Promise((r) => setTimeout(r, 0));
    }
    clockFrom = program._web_pass_end();
    program._web_viewport(w, h);
    await audio.resume();
    playing = true;
    firstAt = audio.currentTime + 0.05;
    scheduledSamples = 0;
    trace.start = { firstAt, from, perf: performance.now(), clockFrom, show: program._web_show_time() };
    schedule();
    lastFrame = null;
    setState('playing');
    requestAnimationFrame(frame);
  }

  async function load() {
    setState('loading', 'Loading the show\u2026');
    const probe = document.createElement('canvas');
    if (!window.WebGLRenderingContext || !probe.getContext('webgl')) {
      fail('This show needs WebGL, which this browser does not offer or has turned off.');
      return;
    }
    if (!window.AudioContext) {
      fail('This show needs Web Audio, which this browser does not offer.');
      return;
    }
    try {
      if (typeof createZelvar !== 'function') throw new Error('zelvar.js did not load');
      program = await createZelvar({
        canvas,
        print: (line) => { trace.lastLine = line; },
        printErr: (line) => console.warn(line),
      });
    } catch (e) {
      fail(`The show's program could not be loaded (${e.message || e}).`);
      return;
    }
    try {
      const names = program.UTF8ToString(program._web_data_names()).split('\n');
      const done = names.map(() => 0);
      const totals = names.map(() => 0);
      const sum = (a) => a.reduce((x, y) => x + y, 0);
      const data = await Promise.all(names.map((name, i) => fetchData(name, (got, total) => {
        done[i] = got;
        totals[i] = total;
        if (totals.every((t) => t > 0)) progress.value = sum(done) / sum(totals);
      })));
      names.forEach((name, i) => program.FS.writeFile(name, data[i]));
    } catch (e) {
      fail(`The show's data could not be loaded (${e.message}).`);
      return;
    }
    const [w, h] = canvasSize();
    canvas.width = w;
    canvas.height = h;
    if (!program._web_init(w, h)) {
      fail('The show could not be set up: no WebGL context, or the music cannot be read.');
      return;
    }
    progress.hidden = true;
    startButton.hidden = false;
    setState('ready', 'Sound on, then play: full screen, Escape ends the show.');
  }

  startButton.addEventListener('click', start);
  againButton.addEventListener('click', () => location.reload());
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') end('Stopped.');
    else if ((e.key === 'Enter' || e.key === ' ') && body.dataset.state === 'ready') start();
  });
  // Leaving full screen (the browser takes Escape for that) ends the show too.
  document.addEventListener('fullscreenchange', () => {
    if (!document.fullscreenElement && playing && !size) end('Stopped.');
  });
  window.addEventListener('resize', () => {
    if (!playing || size) return;
    const [w, h] = canvasSize();
    canvas.width = w;
    canvas.height = h;
    program._web_viewport(w, h);
  });

  window.zelvarTestFrame = (musicFrames, t, fresh) => {
    const [w, h] = canvasSize();
    const pointer = program._web_test_frame(musicFrames, t, fresh ? 1 : 0, w, h);
    return program.HEAPU8.slice(pointer, pointer + w * h * 4);
  };

  window.zelvarBenchFrames = (musicFrames, t, count) => {
    const [w, h] = canvasSize();
    return program._web_bench_frames(musicFrames, t, count, w, h);
  };

  load();
})();
