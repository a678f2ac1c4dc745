// A stand-in for the program's web server, for the page's own tests and its
// benchmark: it serves the bundled page and speaks the stream's protocol
// with a made-up group whose particles circle outward on known paths, so a
// test can say where every particle is at any frame and change the group
// (a computer that leaves, new values, more computers) at will.
// Listens on loopback only.
//
// As a program: node standin.mjs --dist DIR [--computers N] [--per P]
//                                [--control] [--port PORT]
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { pageRequire } from './modules.mjs';

const { WebSocketServer } = pageRequire('ws');

const KIND_SCENE = 1;
const KIND_FRAME = 2;
const KIND_GROUP = 3;
const MAX_TEXT_MESSAGE = 256;
const LABELS = ['B++', 'B--', 'E++', 'E--', 'Ratio++', 'Ratio--', 'Pause', 'Resume', 'Reset'];
// The yoke's colour: the machine's one opaque part in the simple view.
export const YOKE_COLOR = [0.28, 0.1, 0.11];
export const BLOCK_COLORS = [[0, 0, 0.5], [0.8, 0, 0], [0, 0.6, 0], [0.7, 0.6, 0], [0.5, 0, 0.6], [0, 0.6, 0.6]];
const FILES = {
  '/index.html': 'text/html; charset=utf-8',
  '/app.js': 'text/javascript; charset=utf-8',
  '/app.css': 'text/css; charset=utf-8',
};

// Where particle i is at frame f: on a circle through the origin's
// neighbourhood, outward by a little each frame, back at the origin (a new
// launch) every LAUNCH_PERIOD frames, phase-shifted per particle.
export const LAUNCH_PERIOD = 90;

// The window's start camera: at (0, -5, 20), pointed at the origin with y up
// (a turn about x by atan(5 / 20)).
const HALF_TILT = Math.atan2(5, 20) / 2;
export const START_CAMERA = Object.freeze({
  position: [0, -5, 20],
  orientation: [Math.sin(HALF_TILT), 0, 0, Math.cos(HALF_TILT)],
  focalDistance: Math.hypot(5, 20),
});
export function positionOf(i, frame) {
  const age = (frame + i * 7) % LAUNCH_PERIOD;
  if (age === 0) return [0, 0, 0];
  const angle = age * 0.25 + i * 0.01;
  const radius = 0.5 + age * 0.07;
  return [radius * Math.cos(angle), 0, radius * Math.sin(angle)];
}

function header(kind, byteLength, view) {
  view.setUint8(0, kind);
  view.setUint8(1, 1);
  view.setUint16(2, 0, true);
  view.setUint32(4, byteLength, true);
}

// A JSON message (SCENE or GROUP) with binary blobs after the JSON. blobs:
// name -> typed array; the JSON's {offset,count} refer to them via
// placeholders {"blob": name}.
function jsonMessage(kind, json, blobs = {}) {
  // Offsets depend on the JSON's length and the JSON on the offsets: fix
  // the offsets' width by trying until the layout is stable.
  let offsets = Object.fromEntries(Object.keys(blobs).map((name) => [name, 0]));
  for (;;) {
    const text = JSON.stringify(json, (key, value) =>
      value && typeof value === 'object' && typeof value.blob === 'string'
        ? { offset: offsets[value.blob], count: blobs[value.blob].length / (value.width ?? 1) } : value);
    const bytes = Buffer.from(text, 'utf8');
    let at = (12 + bytes.length + 3) & ~3;
    const next = {};
    for (const [name, array] of Object.entries(blobs)) {
      next[name] = at;
      at += array.length * 4;
    }
    const stable = Object.keys(blobs).every((name) => next[name] === offsets[name]);
    offsets = next;
    if (!stable) continue;
    const buffer = new ArrayBuffer(at);
    const view = new DataView(buffer);
    header(kind, at, view);
    view.setUint32(8, bytes.length, true);
    new Uint8Array(buffer, 12, bytes.length).set(bytes);
    for (const [name, array] of Object.entries(blobs)) {
      new array.constructor(buffer, offsets[name], array.length).set(array);
    }
    return Buffer.from(buffer);
  }
}

// A flat disc of radius r at height y, half of it (x < 0 or x > 0), as
// triangles facing up.
function halfDisc(r, y, side, segments = 24) {
  const positions = [0, y, 0];
  const normals = [0, 1, 0];
  const indices = [];
  for (let s = 0; s <= segments; s++) {
    const a = -Math.PI / 2 + (Math.PI * s) / segments;
    positions.push(side * r * Math.cos(a), y, r * Math.sin(a));
    normals.push(0, 1, 0);
    if (s > 0) indices.push(0, s, s + 1);
  }
  return { positions: new Float32Array(positions), normals: new Float32Array(normals), indices: new Uint32Array(indices) };
}

function box(x0, y0, z0, x1, y1, z1) {
  const positions = [];
  const normals = [];
  const indices = [];
  const faces = [
    [[0, 1, 0], [[x0, y1, z0], [x1, y1, z0], [x1, y1, z1], [x0, y1, z1]]],
    [[0, -1, 0], [[x0, y0, z0], [x0, y0, z1], [x1, y0, z1], [x1, y0, z0]]],
    [[0, 0, 1], [[x0, y0, z1], [x0, y1, z1], [x1, y1, z1], [x1, y0, z1]]],
    [[0, 0, -1], [[x0, y0, z0], [x1, y0, z0], [x1, y1, z0], [x0, y1, z0]]],
    [[1, 0, 0], [[x1, y0, z0], [x1, y0, z1], [x1, y1, z1], [x1, y1, z0]]],
    [[-1, 0, 0], [[x0, y0, z0], [x0, y1, z0], [x0, y1, z1], [x0, y0, z1]]],
  ];
  for (const [normal, corners] of faces) {
    const base = positions.length / 3;
    for (const corner of corners) {
      positions.push(...corner);
      normals.push(...normal);
    }
    indices.push(base, base + 1, base + 2, base, base + 2, base + 3);
  }
  return { positions: new Float32Array(positions), normals: new Float32Array(normals), indices: new Uint32Array(indices) };
}

function machine() {
  return [
    { name: 'dee left', detail: false, color: [0.6, 0.6, 0.7], emissive: [0, 0, 0], transparency: 0.5, mesh: halfDisc(7, 0.2, -1) },
    { name: 'dee right', detail: false, color: [0.6, 0.6, 0.7], emissive: [0, 0, 0], transparency: 0.5, mesh: halfDisc(7, -0.2, 1) },
    { name: 'yoke', detail: false, color: YOKE_COLOR, emissive: [0, 0, 0], transparency: 0, mesh: box(-9, -3, -9, 9, -2, 9) },
    // A lid over the orbits: what the simple view leaves out.
    { name: 'lid', detail: true, color: [0.4, 0.41, 0.31], emissive: [0, 0, 0], transparency: 0, mesh: box(-9, 2, -9, 9, 3, 9) },
  ];
}

export class StandIn {
  constructor({ dist, computers = 2, perComputer = 50, control = false, maxBrowsers = 16, token = '' }) {
    this.dist = dist;
    this.perComputer = perComputer;
    this.control = control;
    this.maxBrowsers = maxBrowsers;
    this.token = token;
    this.frame = 1;
    this.values = { B: 5, E: 0.5, ratio: 1 };
    this.controls = [];
    this.refusals = [];
    this.events = [];
    this.setComputers(computers, false);
    this.clients = new Set();
    this.files = {};
    for (const path of Object.keys(FILES)) this.files[path] = readFileSync(join(dist, path.slice(1)));
  }

  get balls() {
    return this.computers.length * this.perComputer;
  }

  listen() {
    this.http = createServer((request, response) => this.serve(request, response));
    this.wss = new WebSocketServer({ noServer: true, maxPayload: MAX_TEXT_MESSAGE });
    this.http.on('upgrade', (request, socket, head) => this.upgrade(request, socket, head));
    return new Promise((resolve) => {
      this.http.listen(0, '127.0.0.1', () => {
        this.port = this.http.address().port;
        const query = this.token ? `?token=${this.token}` : '';
        this.url = `http://127.0.0.1:${this.port}/${query}`;
        resolve(this);
      });
    });
  }

  close() {
    for (const client of this.clients) client.socket.terminate();
    this.wss.close();
    // The browser may keep a connection open for later requests: closed
    // here, not waited for.
    const closed = new Promise((resolve) => this.http.close(() => resolve()));
    this.http.closeAllConnections();
    return closed;
  }

  tokenOk(url) {
    return !this.token || url.searchParams.get('token') === this.token;
  }

  serve(request, response) {
    const url = new URL(request.url, 'http://localhost');
    if (!this.tokenOk(url)) {
      response.writeHead(403, { 'Content-Type': 'text/plain' }).end('This view needs its token.\n');
      return;
    }
    if (url.pathname === '/stream') {
      if (this.clients.size >= this.maxBrowsers) {
        response.writeHead(503, { 'Content-Type': 'text/plain' })
          .end(`This view is full (${this.clients.size} browsers watch already).`);
      } else {
        response.writeHead(400, { 'Content-Type': 'text/plain' }).end('A WebSocket only.\n');
      }
      return;
    }
    const path = url.pathname === '/' ? '/index.html' : url.pathname;
    if (!FILES[path]) {
      response.writeHead(404, { 'Content-Type': 'text/plain' }).end('Not found.\n');
      return;
    }
    response.writeHead(200, { 'Content-Type': FILES[path], 'Cache-Control': 'no-store' }).end(this.files[path]);
  }

  upgrade(request, socket, head) {
    const url = new URL(request.url, 'http://localhost');
    if (url.pathname !== '/stream' || !this.tokenOk(url)) {
      socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    if (this.clients.size >= this.maxBrowsers) {
      const body = `This view is full (${this.clients.size} browsers watch already).`;
      socket.end(`HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: ${body.length}\r\n\r\n${body}`);
      return;
    }
    this.wss.handleUpgrade(request, socket, head, (ws) => this.connected(ws));
  }

  connected(socket) {
    const client = { socket, wantsFrame: true, framesSent: 0 };
    this.clients.add(client);
    this.connections = (this.connections ?? 0) + 1;
    this.closeCodes = this.closeCodes ?? [];
    socket.on('close', (code) => {
      this.clients.delete(client);
      this.closeCodes.push(code);
    });
    socket.on('error', () => socket.terminate());
    socket.on('message', (data, isBinary) => this.received(client, data, isBinary));
    socket.send(this.sceneMessage());
    socket.send(this.groupMessage());
    this.sendFrame(client);
  }

  received(client, data, isBinary) {
    let message = null;
    if (!isBinary && data.length <= MAX_TEXT_MESSAGE) {
      try { message = JSON.parse(data.toString('utf8')); } catch { message = null; }
    }
    const keys = message && typeof message === 'object' ? Object.keys(message).sort().join(',') : '';
    if (keys === 't' && message.t === 'ready') {
      client.wantsFrame = true;
      this.sendFrame(client);
    } else if (keys === 'label,t' && message.t === 'control' && LABELS.includes(message.label) && this.control) {
      this.controls.push(message.label);
    } else {
      this.refusals.push(isBinary ? '(binary)' : data.toString('utf8').slice(0, MAX_TEXT_MESSAGE));
      client.socket.close(1008, 'refused');
    }
  }

  // Moves the group on by one frame and sends it to every browser that
  // asked for one.
  tick(frames = 1) {
    this.frame += frames;
    for (const client of this.clients) this.sendFrame(client);
  }

  sendFrame(client) {
    if (!client.wantsFrame || client.socket.readyState !== 1) return;
    client.wantsFrame = false;
    client.framesSent++;
    client.socket.send(this.frameMessage(this.frame));
  }

  frameMessage(frame) {
    const n = this.balls;
    const maskBytes = Math.ceil(n / 8);
    const byteLength = (28 + n * 12 + maskBytes + 3) & ~3;
    const buffer = new ArrayBuffer(byteLength);
    const view = new DataView(buffer);
    header(KIND_FRAME, byteLength, view);
    view.setUint32(8, frame, true);
    view.setFloat32(12, this.values.B, true);
    view.setFloat32(16, this.values.E, true);
    view.setFloat32(20, this.values.ratio, true);
    view.setUint32(24, n, true);
    const positions = new Float32Array(buffer, 28, n * 3);
    const mask = new Uint8Array(buffer, 28 + n * 12, maskBytes);
    for (let i = 0; i < n; i++) {
      if (!this.computers[Math.floor(i / this.perComputer)].present) continue;
      positions.set(positionOf(i, frame), i * 3);
      mask[i >> 3] |= 1 << (i & 7);
    }
    return Buffer.from(buffer);
  }

  sceneMessage() {
    const blobs = {};
    const parts = machine().map((part, k) => {
      blobs[`p${k}`] = part.mesh.positions;
      blobs[`n${k}`] = part.mesh.normals;
      blobs[`i${k}`] = part.mesh.indices;
      const { mesh, ...rest } = part;
      // Points and normals are counted in xyz triples, indices one by one.
      return { ...rest, positions: { blob: `p${k}`, width: 3 }, normals: { blob: `n${k}`, width: 3 }, indices: { blob: `i${k}` } };
    });
    return jsonMessage(KIND_SCENE, {
      machine: parts,
      balls: this.balls,
      perComputer: this.perComputer,
      radius: 0.15,
      blockColors: this.computers.map((_, k) => BLOCK_COLORS[k % BLOCK_COLORS.length]),
      camera: START_CAMERA,
      control: this.control,
      title: 'Velotrix',
    }, blobs);
  }

  groupMessage() {
    return jsonMessage(KIND_GROUP, {
      computers: this.computers.map((c, index) => ({ index, address: c.address, block: index, present: c.present })),
      events: this.events.slice(-8),
    });
  }

  broadcast(message) {
    for (const client of this.clients) if (client.socket.readyState === 1) client.socket.send(message);
  }

  // A new group size: every browser gets a new SCENE, as the program sends
  // one whenever the number of particles changes.
  setComputers(count, send = true) {
    this.computers = Array.from({ length: count }, (_, k) => ({ address: `127.0.0.1:${2001 + k}`, present: true }));
    if (send) {
      this.broadcast(this.sceneMessage());
      this.broadcast(this.groupMessage());
      for (const client of this.clients) {
        client.wantsFrame = true;
        this.sendFrame(client);
      }
    }
  }

  setPresent(k, present) {
    const computer = this.computers[k];
    computer.present = present;
    this.events.push(`Computer ${computer.address} ${present ? 'joined' : 'left'} the group.`);
    this.broadcast(this.groupMessage());
  }

  setValues(values) {
    Object.assign(this.values, values);
  }
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const args = process.argv.slice(2);
  const option = (name, fallback) => {
    const at = args.indexOf(name);
    return at >= 0 ? args[at + 1] : fallback;
  };
  const standIn = new StandIn({
    dist: option('--dist'),
    computers: Number(option('--computers', 2)),
    perComputer: Number(option('--per', 50)),
    control: args.includes('--control'),
  });
  await standIn.listen();
  console.log(`Open ${standIn.url} in a browser.`);
  setInterval(() => standIn.tick(), 1000 / 60);
}
