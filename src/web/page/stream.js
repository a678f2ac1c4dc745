// The live stream from the program: one WebSocket of binary messages,
// decoded into typed arrays over the received buffers. The server sends the
// next FRAME only after the page took the last one to draw ("ready"), so a
// slow browser gets fewer frames and never a backlog: at most one FRAME is
// on its way while the page draws another. A lost connection is tried again
// after a pause that grows up to a bound.
import { KIND_FRAME, KIND_GROUP, KIND_SCENE, controlMessage, decodeMessage, readyMessage } from './protocol.js';

const RETRY_FIRST_MS = 500;
const RETRY_MAX_MS = 8000;
// Close codes: 1008 is the server refusing what the page sent, 1013 "try
// again later" a server that is full. A script may close with 1000 or a
// code of 3000 to 4999 only: MALFORMED is the page's own for a message it
// cannot read.
const CLOSE_POLICY = 1008;
const CLOSE_TRY_LATER = 1013;
const CLOSE_MALFORMED = 4000;

export class Stream {
  // handlers: onScene(scene), onFrame(frame), onGroup(group),
  // onStatus({connected, text}).
  constructor(url, handlers) {
    this.url = url;
    this.handlers = handlers;
    this.socket = null;
    this.retryMs = RETRY_FIRST_MS;
    this.timer = 0;
    this.connected = false;
    this.hasScene = false;
    this.pendingFrame = null;
    this.awaitingDraw = false;
    this.stopped = false;
  }

  start() {
    this.stopped = false;
    this.open();
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.timer);
    if (this.socket) this.socket.close(1000);
  }

  open() {
    let socket;
    try {
      socket = new WebSocket(this.url);
    } catch (error) {
      this.status(false, `Cannot open the stream: ${error.message}`);
      return;
    }
    socket.binaryType = 'arraybuffer';
    this.socket = socket;
    this.hasScene = false;
    let opened = false;
    socket.onopen = () => {
      opened = true;
      this.connected = true;
      this.retryMs = RETRY_FIRST_MS;
      this.status(true, 'Connected.');
    };
    socket.onmessage = (event) => this.receive(event.data);
    socket.onclose = (event) => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.connected = false;
      this.pendingFrame = null;
      this.awaitingDraw = false;
      if (this.stopped) return;
      if (!opened) {
        this.explainRefusal();
      } else if (event.code === CLOSE_TRY_LATER) {
        this.status(false, event.reason || 'This view is full.');
        this.retry();
      } else if (event.code === CLOSE_POLICY) {
        this.status(false, `The program closed the stream: ${event.reason || 'refused'}.`);
        this.retry();
      } else {
        this.status(false, 'The program is not reachable; trying again.');
        this.retry();
      }
    };
  }

  // A browser tells a script nothing about a refused upgrade; an ordinary
  // request for the same address shows why (503 with a text when the view
  // is full, 403 without the group's token).
  async explainRefusal() {
    let text = 'The program is not reachable; trying again.';
    try {
      const address = new URL(this.url);
      address.protocol = address.protocol === 'wss:' ? 'https:' : 'http:';
      const response = await fetch(address, { cache: 'no-store' });
      if (response.status === 503) {
        const body = (await response.text()).trim();
        text = body || 'This view is full: too many browsers watch already.';
      } else if (response.status === 403) {
        text = 'The program refused this page: open the address with its token as the program printed it.';
      } else {
        text = 'The program did not open the stream (it may watch with too many browsers already); trying again.';
      }
    } catch (error) {
      // Not reachable at all: the default text says so.
    }
    if (this.stopped) return;
    this.status(false, text);
    this.retry();
  }

  retry() {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      if (!this.stopped) this.open();
    }, this.retryMs);
    this.retryMs = Math.min(RETRY_MAX_MS, this.retryMs * 2);
  }

  receive(data) {
    let message;
    try {
      message = decodeMessage(data);
    } catch (error) {
      console.error(`velotrix: ${error.message}`);
      this.socket?.close(CLOSE_MALFORMED, 'malformed message');
      return;
    }
    if (message.kind === KIND_SCENE) {
      this.hasScene = true;
      // The frames after a new SCENE fit it; one held back may not.
      this.pendingFrame = null;
      this.handlers.onScene(message.scene);
    } else if (message.kind === KIND_FRAME) {
      if (!this.hasScene) return;
      this.pendingFrame = message.frame;
      this.awaitingDraw = true;
    } else if (message.kind === KIND_GROUP) {
      this.handlers.onGroup(message.group);
    }
  }

  // The FRAME to draw next, or null. Taking one asks for the next at once,
  // so that it travels while this one is drawn: waiting until the drawing
  // is done would leave every other display frame without a new one.
  takeFrame() {
    const frame = this.pendingFrame;
    this.pendingFrame = null;
    if (frame) this.askForNext();
    return frame;
  }

  askForNext() {
    if (!this.awaitingDraw || !this.socket || this.socket.readyState !== WebSocket.OPEN) return;
    this.awaitingDraw = false;
    this.socket.send(readyMessage());
  }

  sendControl(label) {
    if (this.socket && this.socket.readyState === WebSocket.OPEN) this.socket.send(controlMessage(label));
  }

  status(connected, text) {
    this.handlers.onStatus({ connected, text });
  }
}
