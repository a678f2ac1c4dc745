// The lesson panel on the page: the followed particle's kinetic energy,
// orbit radius and speed against the lesson time in three uPlot charts,
// and a readout with its orbit frequency beside the gap field's. The
// numbers come from readouts.js.
import uPlot from 'uplot';

import { Follower } from './readouts.js';

// Samples kept per chart: a minute at the frame rate of a fast screen.
const KEPT = 3600;
// The charts are drawn again at most this often (ms): 10 a second and more.
const REDRAW_MS = 80;
const CHART_HEIGHT = 110;

const CHARTS = [
  { key: 'energy', label: 'Kinetic energy', unit: 'm·u²/s²' },
  { key: 'radius', label: 'Orbit radius', unit: 'u' },
  { key: 'speed', label: 'Speed', unit: 'u/s' },
];

export class LessonPanel {
  constructor(root) {
    this.root = root;
    this.readout = root.querySelector('.readout');
    this.chartBox = root.querySelector('.charts');
    this.follower = new Follower();
    this.perComputer = 1;
    this.data = CHARTS.map(() => [[], []]);
    this.charts = [];
    this.lastDraw = 0;
    this.samples = 0;
  }

  setScene(scene) {
    this.follower.setScene(scene);
    this.perComputer = scene.perComputer;
  }

  get shown() {
    return !this.root.hidden;
  }

  setShown(shown) {
    this.root.hidden = !shown;
    if (shown && this.charts.length === 0) this.makeCharts();
    if (shown) this.resize();
  }

  width() {
    return Math.max(200, this.chartBox.clientWidth || 280);
  }

  makeCharts() {
    for (let i = 0; i < CHARTS.length; i++) {
      const { label, unit } = CHARTS[i];
      const holder = document.createElement('div');
      holder.className = 'chart';
      this.chartBox.append(holder);
      const options = {
        width: this.width(),
        height: CHART_HEIGHT,
        legend: { show: false },
        cursor: { show: false },
        scales: { x: { time: false } },
        axes: [
          { stroke: '#aaa', grid: { stroke: '#333' }, label: 'lesson time [s]', labelSize: 14, size: 30 },
          { stroke: '#aaa', grid: { stroke: '#333' }, label: `${label} [${unit}]`, labelSize: 14, size: 50 },
        ],
        series: [{}, { stroke: '#ffd966', width: 1.5, points: { show: false } }],
      };
      this.charts.push(new uPlot(options, this.data[i], holder));
    }
  }

  resize() {
    for (const chart of this.charts) chart.setSize({ width: this.width(), height: CHART_HEIGHT });
  }

  clear() {
    for (const series of this.data) {
      series[0].length = 0;
      series[1].length = 0;
    }
  }

  follow(ball) {
    this.follower.follow(ball);
    this.clear();
  }

  update(frame, now = performance.now()) {
    const sample = this.follower.update(frame);
    if (this.follower.restarted) this.clear();
    if (sample) {
      for (let c = 0; c < CHARTS.length; c++) {
        const [xs, ys] = this.data[c];
        xs.push(sample.time);
        ys.push(sample[CHARTS[c].key]);
        if (xs.length > KEPT) {
          xs.splice(0, xs.length - KEPT);
          ys.splice(0, ys.length - KEPT);
        }
      }
      this.samples++;
    }
    if (this.shown && now - this.lastDraw >= REDRAW_MS) {
      this.lastDraw = now;
      this.draw(frame);
    }
  }

  draw(frame) {
    const ball = this.follower.ball;
    const v = this.follower.values;
    const number = (value, digits = 4) => (value === undefined || value === null ? '–' : Number(value).toPrecision(digits));
    this.readout.textContent = ball < 0
      ? 'No particle in flight'
      : `Particle ${ball} of computer ${Math.floor(ball / this.perComputer) + 1} · t = ${number(frame.time)} s\n` +
        `Kinetic energy ${number(v?.energy)} m·u²/s² · radius ${number(v?.radius)} u · speed ${number(v?.speed)} u/s\n` +
        `Orbit ${number(v?.orbit, 3)} turns/s · gap field ${number(this.follower.gapFrequency(frame), 3)} turns/s`;
    for (let c = 0; c < this.charts.length; c++) this.charts[c].setData(this.data[c]);
  }

  state() {
    const f = this.follower;
    return { ball: f.ball, chosen: f.chosen, samples: this.samples, shown: this.shown, readout: this.readout.textContent, ...(f.values || {}) };
  }
}
