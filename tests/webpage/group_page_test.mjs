// The page on a real group: two members (A with a window on a private X
// server, B without one, both serving their own web view) started by SPACE
// on A's console, an observer with --web and one with --web-control, and
// the page in headless Chromium on the observers. Checks what a person
// would: both members' particles on the canvas, the positions of a frame
// as the observer sent them, a B++ in A's window on the page, a page click
// that reaches both members, no buttons and a refused forged message
// without control, and a member that leaves hidden on the page.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { after, before, describe, it } from 'node:test';

import { SKIP, countColour, launch, openPage, skipWithoutChromium, waitForState } from './browser.mjs';
import { Program, StreamReader, e2eShell, freePort, startXvfb } from './programs.mjs';

skipWithoutChromium();
const VELOTRIX = process.env.VELOTRIX;
const FREE_PORT = process.env.FREE_PORT;
if (!VELOTRIX || !FREE_PORT) {
  console.error('VELOTRIX and FREE_PORT name the program and tests/e2e\'s free_port: run this through ctest');
  process.exit(2);
}
for (const tool of ['Xvfb', 'xdotool', 'xwininfo']) {
  if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) {
    console.log(`SKIP: ${tool} is missing`);
    process.exit(SKIP);
  }
}

const PARTICLES = 30;
const B_START = 5;
const B_STEP = 0.5;
// The B++ text in the window's overlay, in render-area pixels (as the
// end-to-end tests click it).
const B_PLUS = [212, 156];

const programs = [];
let xvfb;
let browser;
const ports = {};
const readers = {};

function start(name, args, options) {
  const program = new Program(name, VELOTRIX, args, options);
  programs.push(program);
  return program;
}

function blockBits(visible, block) {
  let on = 0;
  for (let i = block * PARTICLES; i < (block + 1) * PARTICLES; i++) on += (visible[i >> 3] >> (i & 7)) & 1;
  return on;
}

const toByte = (rgb) => rgb.map((c) => Math.round(c * 255));

before(async () => {
  for (const name of ['a', 'b', 'webA', 'webB', 'webO', 'webC']) ports[name] = freePort(FREE_PORT);
  xvfb = await startXvfb();
  // The group lets observers step B, E and Ratio: C's page does.
  const a = start('A', ['-l', String(ports.a), '-particles', String(PARTICLES), '--speed', '0.5', '--web', String(ports.webA),
    '--observers-may-write'],
    { display: xvfb.display });
  await a.waitForLine('Waiting for other computers. Press SPACE to start.');
  const b = start('B', ['-l', String(ports.b), '-particles', String(PARTICLES), '--speed', '0.5', '--no-window',
    '--web', String(ports.webB), '--observers-may-write', `127.0.0.1:${ports.a}`]);
  await b.waitForLine('Waiting for other computers. Press SPACE to start.');
  await a.waitForLine('joined; the group has 2 computer(s).');
  a.send(' ');
  for (const member of [a, b]) await member.waitForLine('Initialization finished. Entering mainloop...');
  const o = start('O', ['--observe', `127.0.0.1:${ports.a}`, '--no-window', '--web', String(ports.webO)]);
  const c = start('C', ['--observe', `127.0.0.1:${ports.b}`, '--no-window', '--web', String(ports.webC), '--web-control',
    '--observers-may-write']);
  for (const [program, port] of [[a, ports.webA], [b, ports.webB], [o, ports.webO], [c, ports.webC]]) {
    // C's address carries a token (--web-control).
    await program.waitForLine(`:${port}/`);
    await program.waitForLine(' in a browser to watch this group.');
  }
  readers.A = new StreamReader(ports.webA);
  readers.B = new StreamReader(ports.webB);
  readers.O = new StreamReader(ports.webO);
  await Promise.all(Object.values(readers).map((r) => r.opened));
  browser = await launch();
});

after(async () => {
  for (const reader of Object.values(readers)) reader.close();
  await browser?.close();
  // Observers first, then the members, each by its own id.
  for (const program of [...programs].reverse()) {
    try {
      await program.end();
    } catch (error) {
      console.error(error.message);
    }
    program.kill();
  }
  xvfb?.end();
});

describe('the page on a real group', () => {
  let page;
  before(async () => {
    page = await openPage(browser, `http://127.0.0.1:${ports.webO}/`);
    await waitForState(page, (s) => s.connected && s.frame > 0 && s.balls === 2 * PARTICLES, 'the group on the page', 60000);
  });

  it('draws both members\' particles in their colours', async () => {
    await waitForState(page, (s) => blockBits(s.visible, 0) === PARTICLES && blockBits(s.visible, 1) === PARTICLES,
      'both blocks shown');
    // Without the machine (Simple -> Nothing), as the window's particle
    // screenshots are taken.
    await page.click('#machine');
    await waitForState(page, (s) => s.machine === 'none', 'the machine hidden');
    // The program may send a longer palette: blocks 0 and 1 are A and B.
    // The page shows the classroom look unless told otherwise, in its colours.
    const scene = readers.O.scene;
    const colours = (scene.classroomBlockColors || scene.blockColors).slice(0, 2);
    assert.equal(colours.length, 2);
    assert.notDeepEqual(colours[0], colours[1]);
    for (const [block, colour] of colours.entries()) {
      const deadline = Date.now() + 20000;
      let pixels = 0;
      while (Date.now() < deadline && pixels < 10) pixels = await countColour(page, toByte(colour), 30);
      assert.ok(pixels >= 10, `member ${block}'s colour ${colour} covers ${pixels} pixels`);
    }
    if (process.env.VELOTRIX_PAGE_SHOTS) {
      await page.click('#machine');
      await page.screenshot({ path: `${process.env.VELOTRIX_PAGE_SHOTS}/group-page.png` });
      await page.click('#machine');
      await page.click('#machine');
    }
  });

  it('holds the positions of a frame exactly as the observer sent them', async () => {
    // The frame the page holds is matched with the same tick's FRAME that a
    // plain client read from the observer, decoded on its own.
    const deadline = Date.now() + 30000;
    let compared = null;
    while (!compared && Date.now() < deadline) {
      const s = await page.evaluate(() => {
        const t = window.velotrix.state();
        return { frame: t.frame, positions: Array.from(t.positions), visible: Array.from(t.visible) };
      });
      const theirs = readers.O.frames.get(s.frame);
      if (theirs) compared = { s, theirs };
      else await new Promise((r) => setTimeout(r, 50));
    }
    assert.ok(compared, 'the page and the plain client saw a frame in common');
    const { s, theirs } = compared;
    assert.equal(s.positions.length, 3 * 2 * PARTICLES);
    assert.deepEqual(s.positions, theirs.positions, `frame ${s.frame}`);
    assert.deepEqual(s.visible, theirs.visible);
    // Particles fly: not every one is idle at the origin.
    assert.ok(s.positions.some((c) => c !== 0), 'some particle is out of the origin');
    // The machine's radius bounds every particle that is in it.
    assert.ok(s.positions.every((c) => Math.abs(c) < 100), 'no position is far out of the machine');
  });

  it('has no control buttons, and the server refuses a forged control message', async () => {
    assert.equal((await page.evaluate(() => window.velotrix.state().control)), false);
    assert.equal(await page.$$eval('#control button', (b) => b.length), 0);
    assert.equal(await page.$eval('#control', (e) => e.hidden), true);
    const closed = await page.evaluate(() => new Promise((resolve) => {
      const socket = new WebSocket(new URL('stream', location.href).href.replace('http', 'ws'));
      socket.onopen = () => socket.send('{"t":"control","label":"B++"}');
      socket.onclose = (event) => resolve(event.code);
      setTimeout(() => resolve('still open'), 10000);
    }));
    assert.equal(closed, 1008);
    const b = await readers.A.waitFor(() => true, 'a frame of A');
    assert.equal(b.B, B_START, 'the forged message changed nothing');
  });

  it('shows a B++ clicked in a member\'s window', async () => {
    const before = await waitForState(page, (s) => s.frame > 0, 'a frame');
    assert.equal(before.B, B_START);
    const area = e2eShell(`render_area "${xvfb.display}"`, {});
    const clicked = Date.now();
    e2eShell(`click_at "${xvfb.display}" "${area}" ${B_PLUS[0]} ${B_PLUS[1]}`, {});
    await waitForState(page, (s) => s.B === B_START + B_STEP, 'B++ on the page', 20000);
    const onPage = Date.now() - clicked;
    // The latency is for the report (a goal of 1 s), not a pass mark: the
    // machine that runs the tests may be busy. Where it went: A's own
    // scene, the observer's, the page.
    const firstWith = (reader) => {
      const frames = [...reader.frames.values()].filter((f) => f.B === B_START + B_STEP);
      return frames.length ? `${frames[0].receivedAt - clicked} ms` : 'not seen';
    };
    console.log(`# B++ in A's window: on A's stream after ${firstWith(readers.A)}, on the observer's after ` +
      `${firstWith(readers.O)}, on the page after ${onPage} ms`);
  });
});

// With --web-control the address carries a token in an open group too:
// the page is opened as the program printed it, on loopback.
function steeringPageAddress() {
  const c = programs.find((p) => p.name === 'C');
  const token = /\?token=([0-9a-f]{32}) in a browser/.exec(c.output)?.[1];
  assert.ok(token, `C printed no token: ${c.output}`);
  return `http://127.0.0.1:${ports.webC}/?token=${token}`;
}

describe('control from the page', () => {
  it('sends a click on B++ to both members', async () => {
    const page = await openPage(browser, steeringPageAddress());
    try {
      await waitForState(page, (s) => s.connected && s.control && s.frame > 0, 'a page with control', 60000);
      const start = (await readers.B.waitFor(() => true, 'a frame of B')).B;
      assert.equal((await readers.A.waitFor(() => true, 'a frame of A')).B, start);
      assert.deepEqual(await page.$$eval('#control button', (b) => b.map((x) => x.textContent)),
        ['B++', 'B--', 'E++', 'E--', 'Ratio++', 'Ratio--', 'Pause', 'Reset']);
      await page.click('[data-control="B++"]');
      for (const member of ['A', 'B']) {
        await readers[member].waitFor((f) => f.B === start + B_STEP, `B++ from the page on member ${member}`);
      }
      await waitForState(page, (s) => s.B === start + B_STEP, 'the new B on the page itself');
    } finally {
      await page.close();
    }
  });

  it('pauses and resumes the whole group from the page, its button following the state', async () => {
    const page = await openPage(browser, steeringPageAddress());
    try {
      await waitForState(page, (s) => s.connected && s.control && s.frame > 0 && !s.paused, 'a running group', 60000);
      await page.click('[data-control="Pause"]');
      await waitForState(page, (s) => s.paused, 'the pause on the page', 30000);
      // Every member stops: two frames of each a second apart show the same
      // positions (after a moment for the members, which apply the order
      // beside the observer that serves the page).
      await new Promise((r) => setTimeout(r, 500));
      for (const member of ['A', 'B']) {
        const before = await readers[member].waitFor(() => true, `a frame of ${member}`);
        await new Promise((r) => setTimeout(r, 1000));
        const after = await readers[member].waitFor((f) => f.frame > before.frame, `a later frame of ${member}`);
        assert.deepEqual(Array.from(after.positions), Array.from(before.positions), `member ${member} moved while paused`);
      }
      assert.equal(await page.$eval('[data-control="Resume"]', (b) => b.textContent), 'Resume');
      await page.click('[data-control="Resume"]');
      await waitForState(page, (s) => !s.paused, 'the resume on the page', 30000);
    } finally {
      await page.close();
    }
  });

  it('graphs the followed particle from frame to frame', async () => {
    const page = await openPage(browser, steeringPageAddress());
    try {
      await waitForState(page, (s) => s.connected && s.frame > 0 && !s.paused, 'a running group', 60000);
      await page.click('#graphs');
      const first = await waitForState(page, (s) => s.lesson.shown && s.lesson.ball >= 0 && s.lesson.samples > 0,
        'a followed particle', 30000);
      // A sample for every frame the page takes in which the particle moved
      // (how many a second is the benchmark's business, not this test's).
      const later = (await waitForState(page, (s) => s.lesson.samples >= first.lesson.samples + 5,
        'more samples', 60000)).lesson;
      assert.ok(later.energy > 0 && later.radius > 0, `readout ${JSON.stringify(later)}`);
      assert.match(later.readout, /Kinetic energy [0-9.e+-]+ m·u²\/s²/);
      assert.equal(await page.$$eval('#lesson .chart canvas', (c) => c.length), 3);
    } finally {
      await page.close();
    }
  });
});

describe('a member that leaves', () => {
  it('has its particles hidden on the page', async () => {
    const page = await openPage(browser, `http://127.0.0.1:${ports.webO}/`);
    try {
      await waitForState(page, (s) => s.connected && blockBits(s.visible, 1) === PARTICLES, 'B\'s particles shown', 60000);
      const b = programs.find((p) => p.name === 'B');
      readers.B.close();
      await b.end();
      const s = await waitForState(page, (t) => blockBits(t.visible, 1) === 0, 'B\'s particles hidden', 30000);
      assert.equal(blockBits(s.visible, 0), PARTICLES, 'A\'s particles stay');
      await waitForState(page, (t) => t.computers.some((c) => !c.present), 'B listed as gone');
      const events = await page.$$eval('#events li', (items) => items.map((li) => li.textContent));
      assert.ok(events.some((line) => line.includes(`:${ports.b}`)), `the console's line about B: ${events}`);
    } finally {
      await page.close();
    }
  });
});
