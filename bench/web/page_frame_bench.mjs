// The web view page's own frame time in headless Chromium (WebGL through
// SwiftShader, no GPU): a stand-in server feeds the page a group of 4 x N
// particles and has a new frame ready whenever the page asks for one, so
// the page draws as fast as it can. Prints, per group size, the frames with
// new positions per second, the time from one such frame to the next, and
// the part of it the page's own script takes (positions into the GL
// buffers and trajectories, and the three.js render call), and the CPU time
// all of Chromium's processes spent per frame (renderer, GPU process with
// SwiftShader): on a busy machine the last is the figure to go by, as
// frames/s then mostly measure the other programs.
//
//   VELOTRIX_PAGE_NODE_MODULES=BUILD/src/web/page/npm/node_modules \
//   node bench/web/page_frame_bench.mjs BUILD/src/web/page/dist [SECONDS] [N...]
//
// Defaults: 10 measured seconds after 3 of warm-up; N = 1000 and 10000.
import { readFileSync, readdirSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';

import { launch, skipWithoutChromium } from '../../tests/webpage/browser.mjs';
import { StandIn } from '../../tests/webpage/standin.mjs';

const COMPUTERS = 4;
const WARM_UP_MS = 3000;
const VIEWPORT = { width: 1280, height: 720 };

const [dist, secondsArgument, ...sizes] = process.argv.slice(2);
if (!dist) {
  console.error('usage: node bench/web/page_frame_bench.mjs DIST [SECONDS] [N...]');
  process.exit(2);
}
skipWithoutChromium();
const seconds = Number(secondsArgument || 10);
const perComputer = sizes.length ? sizes.map(Number) : [1000, 10000];

// Every "ready" is answered with the group one tick later: the page never
// waits for the server.
class EagerStandIn extends StandIn {
  sendFrame(client) {
    if (client.wantsFrame) this.frame++;
    super.sendFrame(client);
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// CPU seconds (user + system) of a process and all its descendants, from
// /proc; processes that ended in between are not counted.
const TICKS_PER_SECOND = 100;
function treeCpuSeconds(root) {
  const parents = new Map();
  const times = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parents.set(Number(entry), Number(fields[1]));
      times.set(Number(entry), (Number(fields[11]) + Number(fields[12])) / TICKS_PER_SECOND);
    } catch {
      // Gone meanwhile.
    }
  }
  let total = 0;
  for (const [pid, time] of times) {
    for (let p = pid; p > 1; p = parents.get(p) ?? 0) {
      if (p === root) {
        total += time;
        break;
      }
    }
  }
  return total;
}

async function measure(browser, per) {
  const standIn = await new EagerStandIn({ dist, computers: COMPUTERS, perComputer: per }).listen();
  const page = await browser.newPage();
  await page.setViewport(VIEWPORT);
  await page.goto(standIn.url, { waitUntil: 'load' });
  await page.waitForFunction((n) => window.velotrix && window.velotrix.state().balls === n && window.velotrix.state().frame > 0,
    { timeout: 60000 }, COMPUTERS * per);
  // Time the page's script per frame around its two steps.
  await page.evaluate(() => {
    const { scene } = window.velotrix;
    const times = { setFrame: 0, render: 0 };
    const wrap = (name) => {
      const original = scene[name].bind(scene);
      scene[name] = (...args) => {
        const start = performance.now();
        const result = original(...args);
        times[name] += performance.now() - start;
        return result;
      };
    };
    wrap('setFrame');
    wrap('render');
    window.benchTimes = times;
  });
  await sleep(WARM_UP_MS);
  const sample = () => page.evaluate(() => ({
    frame: window.velotrix.state().frame,
    drawn: window.velotrix.state().framesDrawn,
    ...window.benchTimes,
    now: performance.now(),
  }));
  const pid = browser.process().pid;
  const first = await sample();
  const cpuFirst = treeCpuSeconds(pid);
  await sleep(seconds * 1000);
  const last = await sample();
  const cpuLast = treeCpuSeconds(pid);
  await page.close();
  await standIn.close();
  const elapsed = (last.now - first.now) / 1000;
  // Each frame the server sent is one tick further on.
  const frames = last.frame - first.frame;
  return {
    particles: COMPUTERS * per,
    framesPerSecond: frames / elapsed,
    frameMs: (elapsed * 1000) / Math.max(1, frames),
    scriptMs: (last.setFrame - first.setFrame + last.render - first.render) / Math.max(1, frames),
    cpuMs: ((cpuLast - cpuFirst) * 1000) / Math.max(1, frames),
  };
}

const browser = await launch();
try {
  console.log(`page_frame_bench: ${COMPUTERS} computers, ${VIEWPORT.width}x${VIEWPORT.height}, ` +
    `${seconds} s each, ${cpus().length} cores, load average ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
  console.log('particles   frames/s   ms/frame   script ms/frame   Chromium CPU ms/frame');
  for (const per of perComputer) {
    const r = await measure(browser, per);
    console.log(`${String(r.particles).padStart(9)}   ${r.framesPerSecond.toFixed(1).padStart(8)}   ` +
      `${r.frameMs.toFixed(1).padStart(8)}   ${r.scriptMs.toFixed(2).padStart(15)}   ${r.cpuMs.toFixed(1).padStart(21)}`);
  }
} finally {
  await browser.close();
}
