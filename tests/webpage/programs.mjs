// The real program for the page's end-to-end test: started as this
// process's children (standard input a pipe, for SPACE), their output kept
// and waited for, ended by their own ids only. Also a private X server for
// the one member that shows a window, and a plain WebSocket client that
// reads a web view's stream as a page does.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { pageRequire } from './modules.mjs';

const WebSocket = pageRequire('ws');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class Program {
  constructor(name, executable, args, { display = '' } = {}) {
    this.name = name;
    this.output = '';
    const env = { ...process.env, DISPLAY: display };
    if (!display) delete env.DISPLAY;
    this.child = spawn(executable, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    this.child.stdout.on('data', (data) => { this.output += data; });
    this.child.stderr.on('data', (data) => { this.output += data; });
  }

  get pid() {
    return this.child.pid;
  }

  async waitForLine(text, timeoutMs = 60000, count = 1) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      if (this.output.split(text).length - 1 >= count) return;
      if (this.child.exitCode !== null) break;
      await sleep(50);
    }
    throw new Error(`${this.name} did not print "${text}" within ${timeoutMs} ms; it printed:\n${this.output}`);
  }

  send(text) {
    this.child.stdin.write(text);
  }

  // SIGTERM to this program alone; waits for it to end.
  async end(timeoutMs = 30000) {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return this.exited;
    this.child.kill('SIGTERM');
    const result = await Promise.race([this.exited, sleep(timeoutMs).then(() => null)]);
    if (!result) {
      this.child.kill('SIGKILL');
      throw new Error(`${this.name} did not end within ${timeoutMs} ms after SIGTERM`);
    }
    return result;
  }

  kill() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
  }
}

// Xvfb on a display of its own choosing (-displayfd); ends with end().
export async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let text = '';
  child.stdio[3].on('data', (data) => { text += data; });
  const deadline = Date.now() + 15000;
  while (!text.includes('\n') && Date.now() < deadline) await sleep(50);
  if (!text.includes('\n')) {
    child.kill('SIGKILL');
    throw new Error('Xvfb did not start');
  }
  return { display: `:${text.trim()}`, end: () => child.kill('SIGTERM') };
}

// The shell helpers of the end-to-end tests (render_area, click_at), run in
// a shell of their own.
export function e2eShell(script, env) {
  const library = new URL('../e2e/lib.sh', import.meta.url).pathname;
  const work = mkdtempSync(join(tmpdir(), 'velotrix-page-'));
  try {
    const result = spawnSync('bash', ['-c', `source "${library}"; ${script}`],
      { env: { ...process.env, ...env, TMPDIR: work }, encoding: 'utf8', timeout: 60000 });
    if (result.status !== 0) throw new Error(`${script}: ${result.stderr}`);
    return result.stdout.trim();
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

// A loopback port that is free right now (tests/e2e's free_port).
export function freePort(freePortProgram) {
  const port = Number(spawnSync(freePortProgram, { encoding: 'utf8' }).stdout.trim());
  if (!Number.isInteger(port) || port <= 0) throw new Error(`${freePortProgram} gave no port`);
  return port;
}

// Reads a web view's stream as a page does, with a decoder of its own:
// the SCENE's JSON, and every FRAME's values and positions by frame number
// (the latest few hundred).
export class StreamReader {
  constructor(port, { origin } = {}) {
    this.frames = new Map();
    this.scene = null;
    this.latest = null;
    this.socket = new WebSocket(`ws://127.0.0.1:${port}/stream`, origin ? { origin } : {});
    this.socket.binaryType = 'arraybuffer';
    this.opened = new Promise((resolve, reject) => {
      this.socket.on('open', resolve);
      this.socket.on('error', reject);
    });
    this.socket.on('message', (data) => this.receive(data));
  }

  receive(data) {
    const view = new DataView(data);
    const kind = view.getUint8(0);
    if (kind === 1) {
      const length = view.getUint32(8, true);
      this.scene = JSON.parse(Buffer.from(data, 12, length).toString('utf8'));
    } else if (kind === 2) {
      const balls = view.getUint32(24, true);
      const frame = {
        receivedAt: Date.now(),
        frame: view.getUint32(8, true),
        B: view.getFloat32(12, true),
        E: view.getFloat32(16, true),
        ratio: view.getFloat32(20, true),
        balls,
        positions: Array.from({ length: balls * 3 }, (_, k) => view.getFloat32(28 + k * 4, true)),
        visible: Array.from({ length: Math.ceil(balls / 8) }, (_, k) => view.getUint8(28 + balls * 12 + k)),
      };
      this.latest = frame;
      this.frames.set(frame.frame, frame);
      if (this.frames.size > 600) this.frames.delete(this.frames.keys().next().value);
      this.socket.send('{"t":"ready"}');
    }
  }

  async waitFor(check, what, timeoutMs = 30000) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      if (this.latest && check(this.latest)) return this.latest;
      await sleep(20);
    }
    throw new Error(`${what}: not within ${timeoutMs} ms; last frame ${this.latest?.frame} B=${this.latest?.B}`);
  }

  close() {
    this.socket.terminate();
  }
}
