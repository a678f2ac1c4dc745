// The page in headless Chromium against the stand-in server, whose group
// moves on known paths: what the page holds and draws, how it follows the
// group's changes, its views and buttons, the stream's one-frame-in-flight
// rule, a full view, the token, and a phone's screen.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { countColour, launch, logStep, openPage, skipWithoutChromium, state, waitForState } from './browser.mjs';
import { BLOCK_COLORS, LAUNCH_PERIOD, START_CAMERA, StandIn, YOKE_COLOR, positionOf } from './standin.mjs';

skipWithoutChromium();
const DIST = process.env.VELOTRIX_PAGE_DIST;
assert.ok(DIST, 'VELOTRIX_PAGE_DIST names the bundled page');

const PER_COMPUTER = 40;
const toByte = (rgb) => rgb.map((c) => Math.round(c * 255));

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// A stand-in and a page on it; ticks the group every few milliseconds.
async function session(options = {}, viewport = undefined) {
  const standIn = await new StandIn({ dist: DIST, computers: 2, perComputer: PER_COMPUTER, ...options }).listen();
  let timer = setInterval(() => standIn.tick(), 20);
  const page = await openPage(browser, options.url?.(standIn) ?? standIn.url, viewport);
  return {
    standIn,
    page,
    // The group stands still until the test moves it on itself.
    pause() {
      clearInterval(timer);
    },
    resume() {
      timer = setInterval(() => standIn.tick(), 20);
    },
    async end() {
      clearInterval(timer);
      logStep('closing the page');
      await page.close();
      await standIn.close();
      logStep('closed the page and its stand-in');
    },
  };
}

function expectedPositions(frame, balls, present) {
  const out = [];
  for (let i = 0; i < balls; i++) {
    out.push(...(present(i) ? positionOf(i, frame) : [0, 0, 0]));
  }
  return Float32Array.from(out);
}

describe('the page on a running group', () => {
  let s;
  before(async () => { s = await session(); });
  after(async () => { await s.end(); });

  it('starts in the top view with trajectories, the simple machine and no control buttons', async () => {
    const first = await waitForState(s.page, (t) => t.connected && t.framesDrawn > 2, 'the first frames');
    assert.equal(first.view, 'top');
    assert.equal(first.trajectories, true);
    assert.equal(first.machine, 'simple');
    assert.equal(first.balls, 2 * PER_COMPUTER);
    const looks = await s.page.evaluate(() => {
      const { scene } = window.velotrix;
      const camera = scene.camera;
      return {
        cameraY: camera.position.y,
        cameraXZ: Math.hypot(camera.position.x, camera.position.z),
        detailShown: scene.detail.visible,
        detailParts: scene.detail.children.length,
        machineParts: scene.machine.children.length - 1,
        buttons: document.querySelectorAll('#control button').length,
        controlHidden: document.querySelector('#control').hidden,
      };
    });
    // From straight above: the orbits lie in the x-z plane.
    assert.ok(looks.cameraY > 5 && looks.cameraXZ < 1e-3, JSON.stringify(looks));
    assert.equal(looks.detailShown, false, 'the lid over the orbits is left out');
    assert.equal(looks.detailParts, 1);
    assert.equal(looks.machineParts, 3);
    assert.equal(looks.buttons, 0);
    assert.equal(looks.controlHidden, true);
  });

  it('lights the machine from the camera: seen from above, the yoke shows its own colour', async () => {
    // Lambert's ambient and headlight together give the colour itself to a
    // face turned to the camera; in ambient light alone it is less than
    // half as bright.
    const showParticles = (shown) => s.page.evaluate((shown) => {
      const { scene } = window.velotrix;
      scene.particles.visible = shown;
      scene.trajectories.lines.visible = shown;
      const canvas = document.querySelector('#view');
      return canvas.width * canvas.height;
    }, shown);
    const all = await showParticles(false);
    const yoke = await countColour(s.page, toByte(YOKE_COLOR), 8);
    await showParticles(true);
    assert.ok(yoke > all / 20, `${yoke} of ${all} pixels in the yoke's colour`);
  });

  it('holds exactly the positions of the frame it drew, and shows both computers\' colours', async () => {
    const t = await waitForState(s.page, (x) => x.framesDrawn > 3, 'frames');
    const expected = expectedPositions(t.frame, t.balls, () => true);
    assert.deepEqual(Float32Array.from(t.positions), expected);
    assert.ok(t.visible.every((byte, k) => byte === (k < t.visible.length ? 0xff : 0)));
    for (const [k, colour] of [[0, BLOCK_COLORS[0]], [1, BLOCK_COLORS[1]]]) {
      const pixels = await countColour(s.page, toByte(colour), 30);
      assert.ok(pixels > 20, `computer ${k}'s colour ${colour} covers ${pixels} pixels`);
    }
  });

  it('shows B, E and Ratio as the overlay writes them', async () => {
    s.standIn.setValues({ B: 5.5, E: 0.1, ratio: 1.25 });
    await waitForState(s.page, (t) => Math.abs(t.B - 5.5) < 1e-6, 'B=5.5');
    await s.page.waitForFunction(() => document.querySelector('[data-value="E"]').textContent === '0.1');
    const shown = await s.page.$$eval('.values dd', (cells) => cells.map((c) => c.textContent));
    assert.deepEqual(shown, ['5.5', '0.1', '1.25']);
  });

  it('hides the particles and trajectories of a computer that left, and lists it as gone', async () => {
    s.standIn.setPresent(1, false);
    const t = await waitForState(s.page, (x) => x.computers[1] && !x.computers[1].present && x.visible[PER_COMPUTER >> 3] === 0,
      'the second computer hidden');
    const expected = expectedPositions(t.frame, t.balls, (i) => i < PER_COMPUTER);
    assert.deepEqual(Float32Array.from(t.positions), expected);
    // Let the page draw a few frames without them, then look.
    await waitForState(s.page, (x) => x.framesDrawn > t.framesDrawn + 3, 'frames after the leave');
    const drawn = await s.page.evaluate((per) => {
      const { scene } = window.velotrix;
      let trails = 0;
      for (let i = per; i < 2 * per; i++) trails += scene.trajectories.segmentsOf(i);
      return { trails, gone: document.querySelectorAll('#computers li.gone').length,
        events: [...document.querySelectorAll('#events li')].map((li) => li.textContent) };
    }, PER_COMPUTER);
    assert.equal(drawn.trails, 0);
    assert.equal(drawn.gone, 1);
    assert.deepEqual(drawn.events, ['Computer 127.0.0.1:2002 left the group.']);
    assert.equal(await countColour(s.page, toByte(BLOCK_COLORS[1]), 30), 0, 'no red pixel is left');
    assert.ok(await countColour(s.page, toByte(BLOCK_COLORS[0]), 30) > 20, 'the blue particles remain');
    s.standIn.setPresent(1, true);
  });

  it('starts a particle\'s trajectory again when it is back at the origin', async () => {
    // Particle 0 is at the origin on every frame that is a multiple of
    // LAUNCH_PERIOD: the page is shown frames of its flight one by one, then
    // the launch.
    s.pause();
    try {
      const launch = (Math.floor(s.standIn.frame / LAUNCH_PERIOD) + 2) * LAUNCH_PERIOD;
      const segmentsAt = async (frame) => {
        s.standIn.tick(frame - s.standIn.frame);
        await waitForState(s.page, (t) => t.frame === frame, `frame ${frame} drawn`);
        return s.page.evaluate(() => window.velotrix.scene.trajectories.segmentsOf(0));
      };
      const flight = [];
      for (let frame = launch - 6; frame < launch; frame++) flight.push(await segmentsAt(frame));
      assert.ok(flight.at(-1) >= 5, `the trail grows in flight: ${flight}`);
      assert.equal(await segmentsAt(launch), 0, 'nothing of the orbit before the launch is left');
      assert.equal(await segmentsAt(launch + 1), 1, 'the new trail starts at the origin');
    } finally {
      s.resume();
    }
  });

  it('follows the top, front and start views by buttons and keys, and turns trajectories off', async () => {
    const camera = () => s.page.evaluate(() => {
      const c = window.velotrix.scene.camera;
      return { view: window.velotrix.state().view, p: c.position.toArray(), q: c.quaternion.toArray() };
    });
    const near = (a, b) => a.every((v, k) => Math.abs(v - b[k]) < 1e-3);
    await s.page.click('[data-view="front"]');
    let c = await camera();
    assert.equal(c.view, 'front');
    assert.ok(Math.abs(c.p[1]) < 1e-3 && c.p[2] > 5, `front: ${JSON.stringify(c)}`);
    await s.page.keyboard.press('KeyH');
    c = await camera();
    assert.equal(c.view, 'start');
    assert.ok(near(c.p, START_CAMERA.position), `start: ${JSON.stringify(c)}`);
    assert.ok(near(c.q, START_CAMERA.orientation), `start: ${JSON.stringify(c)}`);
    await s.page.keyboard.press('KeyT');
    c = await camera();
    assert.equal(c.view, 'top');
    assert.ok(c.p[1] > 5 && Math.abs(c.p[0]) < 1e-3 && Math.abs(c.p[2]) < 1e-3, `top: ${JSON.stringify(c)}`);

    await s.page.click('#trajectories');
    const t = await state(s.page);
    assert.equal(t.trajectories, false);
    assert.equal(await s.page.evaluate(() => window.velotrix.scene.trajectories.lines.visible), false);
    await s.page.click('#trajectories');
    assert.equal((await state(s.page)).trajectories, true);
  });

  it('asks for the next frame as it takes one to draw: never more than one in flight', async () => {
    const client = [...s.standIn.clients][0];
    const { framesDrawn } = await state(s.page);
    // framesDrawn also counts redraws without a new frame, never fewer.
    assert.ok(client.framesSent <= framesDrawn + 1, `sent ${client.framesSent}, drawn ${framesDrawn}`);
  });

  it('takes a new scene when the group grows', async () => {
    s.standIn.setComputers(3);
    const t = await waitForState(s.page, (x) => x.balls === 3 * PER_COMPUTER && x.positions.length === 9 * PER_COMPUTER,
      'the third computer\'s particles');
    assert.deepEqual(Float32Array.from(t.positions), expectedPositions(t.frame, t.balls, () => true));
    assert.ok(await countColour(s.page, toByte(BLOCK_COLORS[2]), 30) > 20, 'the third colour is drawn');
  });
});

describe('control', () => {
  it('shows the six step buttons and the run buttons with control on, and a click reaches the server', async () => {
    const s = await session({ control: true });
    try {
      await waitForState(s.page, (t) => t.connected && t.control, 'control on');
      const labels = await s.page.$$eval('#control button', (b) => b.map((x) => x.textContent));
      assert.deepEqual(labels, ['B++', 'B--', 'E++', 'E--', 'Ratio++', 'Ratio--', 'Pause', 'Reset']);
      await s.page.click('[data-control="B++"]');
      await s.page.click('[data-control="Ratio--"]');
      await s.page.click('[data-control="Pause"]');
      await s.page.click('[data-control="Reset"]');
      const deadline = Date.now() + 5000;
      while (s.standIn.controls.length < 4 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
      assert.deepEqual(s.standIn.controls, ['B++', 'Ratio--', 'Pause', 'Reset']);
      assert.deepEqual(s.standIn.refusals, []);
    } finally {
      await s.end();
    }
  });
});

describe('a malformed message', () => {
  it('closes the stream with the page\'s own code, and the page connects again', async () => {
    const s = await session();
    try {
      await waitForState(s.page, (t) => t.connected && t.frame > 0, 'the first frames');
      // A FRAME whose header claims more bytes than it has.
      const bad = Buffer.alloc(28);
      bad.writeUInt8(2, 0);
      bad.writeUInt8(1, 1);
      bad.writeUInt32LE(4096, 4);
      for (const client of s.standIn.clients) client.socket.send(bad);
      const deadline = Date.now() + 30000;
      while (Date.now() < deadline && !(s.standIn.connections >= 2 && s.standIn.clients.size === 1)) {
        await new Promise((r) => setTimeout(r, 50));
      }
      assert.deepEqual(s.standIn.closeCodes, [4000]);
      assert.equal(s.standIn.connections, 2, 'the page connected again');
      const before = (await state(s.page)).frame;
      await waitForState(s.page, (t) => t.connected && t.frame > before, 'frames after the new connection');
      assert.deepEqual(s.page.problems.filter((p) => p.startsWith('page error')), []);
    } finally {
      await s.end();
    }
  });
});

describe('refusals', () => {
  it('says so when the view is full, and what the server answered', async () => {
    const s = await session({ maxBrowsers: 1 });
    try {
      await waitForState(s.page, (t) => t.connected, 'the first browser');
      const second = await openPage(browser, s.standIn.url);
      try {
        const t = await waitForState(second, (x) => /full/.test(x.status), 'the full view\'s text');
        assert.equal(t.connected, false);
        assert.equal(t.status, 'This view is full (1 browsers watch already).');
        assert.equal(await second.$eval('#status', (e) => e.hidden), false);
      } finally {
        await second.close();
      }
    } finally {
      await s.end();
    }
  });

  it('passes the page\'s token on to its files and its stream', async () => {
    const token = '0123456789abcdef0123456789abcdef';
    const s = await session({ token });
    try {
      const t = await waitForState(s.page, (x) => x.connected && x.frame > 0, 'a page with its token');
      assert.equal(t.balls, 2 * PER_COMPUTER);
      // Without it the server refuses the page's files.
      const bare = await browser.newPage();
      const response = await bare.goto(`http://127.0.0.1:${s.standIn.port}/`);
      assert.equal(response.status(), 403);
      await bare.close();
    } finally {
      await s.end();
    }
  });
});

describe('a phone', () => {
  it('fits the screen with finger-sized buttons and orbits by touch', async () => {
    const phone = { width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 2 };
    const s = await session({}, phone);
    try {
      await waitForState(s.page, (t) => t.connected && t.framesDrawn > 2, 'frames on a phone');
      const layout = await s.page.evaluate(() => {
        const box = (e) => e.getBoundingClientRect().toJSON();
        return {
          canvas: box(document.querySelector('#view')),
          panel: box(document.querySelector('#panel')),
          buttons: [...document.querySelectorAll('#toolbar button')].map(box),
          scrollWidth: document.documentElement.scrollWidth,
        };
      });
      assert.equal(layout.canvas.width, phone.width);
      assert.equal(layout.canvas.height, phone.height);
      assert.ok(layout.scrollWidth <= phone.width, 'nothing sticks out sideways');
      for (const b of layout.buttons) {
        assert.ok(b.left >= 0 && b.right <= phone.width && b.bottom <= phone.height, JSON.stringify(b));
        assert.ok(b.height >= 44, `a button ${b.height} px high`);
        assert.ok(b.top >= layout.panel.bottom, 'the panel leaves the buttons free');
      }
      const before = await s.page.evaluate(() => window.velotrix.scene.camera.position.toArray());
      // One finger across the view orbits the camera.
      const client = await s.page.createCDPSession();
      const touch = (type, x, y) => client.send('Input.dispatchTouchEvent', {
        type, touchPoints: type === 'touchEnd' ? [] : [{ x, y }] });
      await touch('touchStart', 200, 600);
      for (let k = 1; k <= 8; k++) await touch('touchMove', 200 + k * 15, 600);
      await touch('touchEnd');
      const moved = await s.page.evaluate(() => window.velotrix.scene.camera.position.toArray());
      assert.notDeepEqual(moved, before);
    } finally {
      await s.end();
    }
  });
});

// A room sees the page from afar: the disc fills most of the shorter side
// of the view (a wide screen and a phone held upright alike), the
// particles are large dots, and a computer that leaves shows as a banner.
describe('the page framed for a room', () => {
  // The machine's lower disc, which the top view frames (scene units).
  const DISC_RADIUS = 7;
  const LEAST_FILL = 0.85;
  const LEAST_DOT_CSS_PIXELS = 10;

  for (const [name, viewport] of [
    ['a 1280 x 800 screen', { width: 1280, height: 800 }],
    ['a phone held upright', { width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 2 }],
  ]) {
    it(`fills ${name} with the disc and draws large dots`, async () => {
      const s = await session({}, viewport);
      try {
        await waitForState(s.page, (t) => t.connected && t.framesDrawn > 2, 'the first frames');
        const look = await s.page.evaluate((radius) => {
          const { scene } = window.velotrix;
          const camera = scene.camera;
          const canvas = document.querySelector('#view');
          const rect = canvas.getBoundingClientRect();
          // The disc's width on the screen, across and down, in CSS pixels.
          const at = (x, z) => camera.position.clone().set(x, 0, z).project(camera);
          const across = Math.abs(at(radius, 0).x - at(-radius, 0).x) / 2 * rect.width;
          const down = Math.abs(at(0, radius).y - at(0, -radius).y) / 2 * rect.height;
          return {
            fill: Math.max(across, down) / Math.min(rect.width, rect.height),
            inside: Math.max(across / rect.width, down / rect.height),
            dot: scene.particleUniforms.minimumSize.value / scene.renderer.getPixelRatio(),
          };
        }, DISC_RADIUS);
        assert.ok(look.fill >= LEAST_FILL, `the disc fills ${look.fill} of the shorter side`);
        assert.ok(look.inside <= 1, `the disc runs off the view (${look.inside})`);
        assert.ok(look.dot >= LEAST_DOT_CSS_PIXELS, `dots of ${look.dot} CSS pixels`);
      } finally {
        await s.end();
      }
    });
  }

  it('shows a new group line as a banner, not the lines it found on connecting', async () => {
    const s = await session();
    try {
      await waitForState(s.page, (t) => t.connected && t.framesDrawn > 2, 'the first frames');
      const hidden = await s.page.$eval('#banner', (b) => b.hidden);
      assert.equal(hidden, true, 'a banner without news');
      s.standIn.setPresent(1, false);
      await s.page.waitForFunction(() => !document.querySelector('#banner').hidden, { timeout: 60000 });
      const text = await s.page.$eval('#banner', (b) => b.textContent);
      assert.match(text, /left the group/);
    } finally {
      await s.end();
    }
  });
});
