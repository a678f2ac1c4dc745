// Headless Chromium for the page's tests and benchmark, driven by
// puppeteer-core, with WebGL through SwiftShader so that no GPU is needed.
// The browser is this process's child and ends with browser.close().
import { accessSync, constants } from 'node:fs';
import { pageRequire } from './modules.mjs';

const puppeteer = pageRequire('puppeteer-core');

export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
// ctest's SKIP_RETURN_CODE for the page's tests.
export const SKIP = 77;

export function skipWithoutChromium() {
  try {
    accessSync(CHROMIUM, constants.X_OK);
  } catch {
    console.log(`SKIP: no Chromium at ${CHROMIUM} (set CHROMIUM to another one)`);
    process.exit(SKIP);
  }
}

// What the browser printed last, shown when a test fails.
const BROWSER_LOG_LINES = 60;
const browserLog = [];

// Milliseconds since this process started, for the steps' log lines.
const started = Date.now();
export function logStep(text) {
  console.error(`[${((Date.now() - started) / 1000).toFixed(1)} s] ${text}`);
}

export function browserOutput() {
  return browserLog.join('');
}

export async function launch() {
  // The browser draws off-screen and needs neither the tests' X server nor
  // a session bus: without them it cannot wait on either.
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: 'disabled:' };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  logStep('starting Chromium');
  const browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    env,
    // Root (as in CI's containers) cannot use Chromium's sandbox.
    args: [
      '--no-sandbox',
      '--use-angle=swiftshader',
      '--enable-unsafe-swiftshader',
      '--ignore-gpu-blocklist',
      '--disable-background-timer-throttling',
      '--disable-renderer-backgrounding',
      '--disable-backgrounding-occluded-windows',
      '--no-first-run',
      '--no-default-browser-check',
      // Pages come only from loopback: no proxy, no name lookups, nothing
      // that could wait on a network the machine may not have.
      '--no-proxy-server',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
      '--disable-domain-reliability',
      '--disable-features=OptimizationHints,MediaRouter,Translate,AutofillServerCommunication',
    ],
    defaultViewport: { width: 1024, height: 700 },
    // A first start on a loaded machine has taken more than the default
    // 30 s before the browser said where to reach it.
    timeout: 120000,
    // A call into the page that gets no answer fails the test with the
    // step it hung on, before ctest's limit; a loaded machine has taken
    // more than a minute to answer one.
    protocolTimeout: 180000,
  });
  browser.process()?.stderr?.on('data', (data) => {
    browserLog.push(String(data));
    while (browserLog.length > BROWSER_LOG_LINES) browserLog.shift();
  });
  logStep(`Chromium ${await browser.version()} is up`);
  return browser;
}

// A new page on url; collects its console errors and page errors in
// page.problems so a test can show them when it fails.
export async function openPage(browser, url, viewport) {
  logStep(`opening ${url}`);
  const page = await browser.newPage();
  if (viewport) await page.setViewport(viewport);
  page.problems = [];
  page.on('pageerror', (error) => page.problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') page.problems.push(`console: ${message.text()}`);
  });
  // A busy machine (the tests run beside builds) may take long to load a
  // page; the tests wait for what they check anyway.
  await page.goto(url, { waitUntil: 'load', timeout: 120000 });
  logStep(`loaded ${url}`);
  return page;
}

export function state(page) {
  return page.evaluate(() => {
    const s = window.velotrix.state();
    return { ...s, positions: Array.from(s.positions), visible: Array.from(s.visible) };
  });
}

// Waits until check(state) holds; fails with what was last seen.
export async function waitForState(page, check, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  let last = null;
  while (Date.now() < deadline) {
    last = await page.evaluate(() => (window.velotrix ? (() => {
      const s = window.velotrix.state();
      return { ...s, positions: Array.from(s.positions), visible: Array.from(s.visible) };
    })() : null));
    if (last && check(last)) return last;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const shown = last ? { ...last, positions: `[${last.positions.length} values]` } : null;
  throw new Error(`${what}: not within ${timeoutMs} ms; last state ${JSON.stringify(shown)}; ` +
    `page problems: ${JSON.stringify(page.problems)}; the browser's last output:\n${browserOutput()}`);
}

// Pixels of the canvas whose colour is close to rgb (0..255), counted in
// the page itself: the scene is drawn again and read in the same task,
// while the drawing buffer still holds it.
export function countColour(page, [r, g, b], tolerance = 40) {
  return page.evaluate(async (r, g, b, tolerance) => {
    const canvas = document.querySelector('#view');
    window.velotrix.scene.render();
    const copy = document.createElement('canvas');
    copy.width = canvas.width;
    copy.height = canvas.height;
    const context = copy.getContext('2d');
    context.drawImage(canvas, 0, 0);
    const data = context.getImageData(0, 0, copy.width, copy.height).data;
    let n = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (Math.abs(data[i] - r) <= tolerance && Math.abs(data[i + 1] - g) <= tolerance &&
          Math.abs(data[i + 2] - b) <= tolerance) n++;
    }
    return n;
  }, r, g, b, tolerance);
}
