// The panel beside the 3D view: B, E and Ratio as the window's overlay shows
// them, the group's computers in their particles' colours, the latest
// console lines about joins, leaves and losses, and the connection's state.
import { formatValue } from './protocol.js';

function css([r, g, b]) {
  const byte = (c) => Math.round(c * 255);
  return `rgb(${byte(r)}, ${byte(g)}, ${byte(b)})`;
}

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
