// The panel beside the 3D view: B, E and Ratio as the window's overlay shows
// them, the group's computers in their particles' colours, the latest
// console lines about joins, leaves and losses, and the connection's state.
import { formatValue } from './protocol.js';

function css([r, g, b]) {
  const byte = (c) => Math.round(c * 255);
  return `rgb(${byte(r)}, ${byte(g)}, ${byte(b)})`;
}

// How long a banner stays, in milliseconds (the window's too).
const BANNER_MS = 6000;

export class Panel {
  constructor(root) {
    this.root = root;
    this.values = {
      B: root.querySelector('[data-value="B"]'),
      E: root.querySelector('[data-value="E"]'),
      ratio: root.querySelector('[data-value="ratio"]'),
    };
    this.computers = root.querySelector('#computers');
    this.events = root.querySelector('#events');
    this.run = root.querySelector('#run');
    this.status = document.querySelector('#status');
    this.shown = { B: null, E: null, ratio: null };
    this.blockColors = [];
    this.banner = document.querySelector('#banner');
    this.bannerTimer = null;
    // The group's lines seen so far: only a newer one is a banner.
    this.lastEvents = null;
  }

  // The newest of the group's lines across the top of the view for
  // BANNER_MS, as the window shows a computer joining, leaving or lost.
  showBanner(text) {
    if (!this.banner) return;
    this.banner.textContent = text;
    this.banner.hidden = false;
    clearTimeout(this.bannerTimer);
    this.bannerTimer = setTimeout(() => { this.banner.hidden = true; }, BANNER_MS);
  }

  setValues(frame) {
    for (const name of ['B', 'E', 'ratio']) {
      const text = formatValue(frame[name]);
      if (text !== this.shown[name]) {
        this.values[name].textContent = text;
        this.shown[name] = text;
      }
    }
  }

  setBlockColors(colors) {
    this.blockColors = colors;
  }

  setGroup(group) {
    if (this.run) this.run.hidden = !group.paused;
    const rows = group.computers.map((computer) => {
      const row = document.createElement('li');
      row.className = computer.present ? 'present' : 'gone';
      const swatch = document.createElement('span');
      swatch.className = 'swatch';
      const colour = this.blockColors[computer.block];
      if (colour) swatch.style.background = css(colour);
      const address = document.createElement('span');
      address.className = 'address';
      address.textContent = computer.address;
      const state = document.createElement('span');
      state.className = 'state';
      state.textContent = computer.present ? '' : 'left';
      row.append(swatch, address, state);
      return row;
    });
    this.computers.replaceChildren(...rows);
    // The lines present when the page connects are old news.
    const events = group.events;
    if (this.lastEvents !== null && events.length > 0) {
      const newest = events[events.length - 1];
      const before = this.lastEvents;
      if (before.length === 0 || newest !== before[before.length - 1] ||
          events.length !== before.length) this.showBanner(newest);
    }
    this.lastEvents = [...events];
    this.events.replaceChildren(...group.events.map((line) => {
      const item = document.createElement('li');
      item.textContent = line;
      return item;
    }));
  }

  setStatus({ connected, text }) {
    this.status.textContent = text;
    this.status.classList.toggle('connected', connected);
    this.status.hidden = connected;
  }
}
