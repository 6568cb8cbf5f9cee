// Drives headless Chromium viewers of a korvane WebRTC stream and prints what they saw, one JSON
// object a line on stdout.
//
//   node drive_viewers.mjs --port P [--mode test|bench] [--viewers 1,2,4] [--seconds S]
//
// test:  two viewers; prints "viewers" (frames, size, rate, sampled colours of each), then closes
//        the second viewer, prints "closed-one", waits for a line on stdin, and prints
//        "still-playing" with the frames the first viewer decoded meanwhile.
// bench: for each viewer count, opens that many viewers, prints "first-frame" (offer to first
//        decoded frame, ms, per viewer), then "ready" and waits for a line on stdin (the caller
//        measures CPU meanwhile), then closes them.
// watch: one viewer that plays until stdin ends; prints "playing" (frames decoded so far, size)
//        every --interval seconds (default 10), and throws when it stops playing.
import { chromium } from 'playwright-core';
import { createInterface } from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';
import path from 'node:path';

const options = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) {
  options[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
}
const port = Number(options.port);
const mode = options.mode ?? 'test';
const deadlineMs = 15000;

const print = (object) => process.stdout.write(JSON.stringify(object) + '\n');
const lines = createInterface({ input: process.stdin });
const stdinLines = lines[Symbol.asyncIterator]();
const nextLine = async () => (await stdinLines.next()).value;

const pageUrl = pathToFileURL(path.join(path.dirname(fileURLToPath(import.meta.url)), 'viewer.html'));
pageUrl.search = new URLSearchParams({ ws: `ws://127.0.0.1:${port}/`, 'fake-media': '1' }).toString();

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync', '--allow-loopback-in-peer-connection',
         '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'],
});

// One browser context per viewer: a background tab would throttle its frame callbacks.
async function openViewer() {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(pageUrl.href);
  return { context, page };
}

async function waitForFrames(viewer, frames) {
  await viewer.page.waitForFunction(
    (n) => window.viewer.error !== null || window.viewer.frames >= n, frames, { timeout: deadlineMs });
  const error = await viewer.page.evaluate(() => window.viewer.error);
  if (error) throw new Error(`viewer failed: ${error}`);
}

async function describe(viewer) {
  const state = () => viewer.page.evaluate(() => ({ ...window.viewer }));
  const before = await state();
  const started = Date.now();
  await viewer.page.waitForTimeout(1000);
  const after = await state();
  const elapsed = Date.now() - started;
  const colours = await viewer.page.evaluate(() => window.samplePixels([[1 / 6, 0.4], [1 / 2, 0.4], [5 / 6, 0.4]]));
  return {
    frames: after.frames, width: after.width, height: after.height,
    fps: ((after.frames - before.frames) * 1000) / elapsed,
    left: colours[0], middle: colours[1], right: colours[2],
    offer_to_first_frame_ms: after.firstFrameAt - after.offerSentAt,
  };
}

async function runTest() {
  const viewers = await Promise.all([openViewer(), openViewer()]);
  await Promise.all(viewers.map((viewer) => waitForFrames(viewer, 10)));
  print({ event: 'viewers', viewers: await Promise.all(viewers.map(describe)) });
  await viewers[1].context.close();
  print({ event: 'closed-one' });
  await nextLine();
  const before = await viewers[0].page.evaluate(() => window.viewer.frames);
  await waitForFrames(viewers[0], before + 10);
  const after = await viewers[0].page.evaluate(() => window.viewer.frames);
  print({ event: 'still-playing', frames: after - before });
}

async function runBench() {
  for (const count of (options.viewers ?? '1,2,4').split(',').map(Number)) {
    const viewers = await Promise.all(Array.from({ length: count }, openViewer));
    await Promise.all(viewers.map((viewer) => waitForFrames(viewer, 1)));
    const firsts = await Promise.all(viewers.map((viewer) => viewer.page.evaluate(
      () => window.viewer.firstFrameAt - window.viewer.offerSentAt)));
    print({ event: 'first-frame', viewers: count, offer_to_first_frame_ms: firsts });
    await Promise.all(viewers.map((viewer) => waitForFrames(viewer, 30)));
    print({ event: 'ready', viewers: count });
    await nextLine();
    const rates = await Promise.all(viewers.map(describe));
    print({ event: 'rates', viewers: count, fps: rates.map((r) => r.fps) });
    await Promise.all(viewers.map((viewer) => viewer.context.close()));
  }
}

async function runWatch() {
  const intervalMs = Number(options.interval ?? 10) * 1000;
  const viewer = await openViewer();
  await waitForFrames(viewer, 1);
  let stdinEnded = false;
  const ended = nextLine().then(async function drain(line) {
    if (line === undefined) { stdinEnded = true; return; }
    return drain(await nextLine());
  });
  while (!stdinEnded) {
    await Promise.race([ended, viewer.page.waitForTimeout(intervalMs)]);
    const state = await viewer.page.evaluate(() => ({ ...window.viewer }));
    if (state.error) throw new Error(`viewer failed: ${state.error}`);
    print({ event: 'playing', frames: state.frames, width: state.width, height: state.height });
  }
  await viewer.context.close();
}

const modes = { test: runTest, bench: runBench, watch: runWatch };
try {
  if (!modes[mode]) throw new Error(`unknown mode: ${mode}`);
  await modes[mode]();
} catch (error) {
  print({ event: 'error', message: String(error && error.message ? error.message : error) });
  process.exitCode = 1;
} finally {
  lines.close();
  await browser.close();
}
