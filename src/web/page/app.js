// The web view's page: joins the scene, the stream, the controls and the
// panel, and draws a frame whenever the stream has a new one or the camera
// moved. window.velotrix is its one global, read by the browser tests.
import { Controls } from './controls.js';
import { LessonPanel } from './lesson.js';
import { Panel } from './panel.js';
import { VelotrixScene } from './scene.js';
import { Stream } from './stream.js';

const canvas = document.querySelector('#view');
const scene = new VelotrixScene(canvas);
const panel = new Panel(document.querySelector('#panel'));
const controlBar = document.querySelector('#control');
const viewButtons = document.querySelectorAll('[data-view]');
const trajectoriesButton = document.querySelector('#trajectories');
const machineButton = document.querySelector('#machine');
const graphsButton = document.querySelector('#graphs');
const lesson = new LessonPanel(document.querySelector('#lesson'));

const state = {
  frame: 0,
  B: 0,
  E: 0,
  ratio: 0,
  balls: 0,
  positions: new Float32Array(0),
  visible: new Uint8Array(0),
  computers: [],
  events: [],
  paused: false,
  trajectories: true,
  view: 'top',
  machine: 'simple',
  connected: false,
  control: false,
  status: '',
  framesDrawn: 0,
};

let needsDraw = true;
let sceneSeen = false;

const controls = new Controls(scene, canvas, {
  onView(view) {
    state.view = view;
    for (const button of viewButtons) button.setAttribute('aria-pressed', String(button.dataset.view === view));
    needsDraw = true;
  },
  onControl(label) {
    stream.sendControl(label);
  },
  onChange() {
    needsDraw = true;
  },
});

// The stream's address is the page's own, with the page's query (the
// group's token) passed on.
const streamUrl = new URL('stream', window.location.href);
streamUrl.protocol = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
streamUrl.search = window.location.search;

const stream = new Stream(streamUrl.href, {
  onScene(description) {
    scene.setScene(description);
    panel.setBlockColors(description.classroomBlockColors);
    lesson.setScene(description);
    document.title = description.title;
    state.balls = description.balls;
    state.control = description.control;
    controlBar.hidden = !description.control;
    if (description.control) controls.buildControlButtons(controlBar.querySelector('.buttons'));
    else controlBar.querySelector('.buttons').replaceChildren();
    controls.setStartView(description.camera);
    // A new SCENE (more computers) keeps the view the person chose.
    if (!sceneSeen) controls.show('top');
    sceneSeen = true;
    needsDraw = true;
  },
  onGroup(group) {
    state.computers = group.computers;
    state.events = group.events;
    state.paused = group.paused;
    controls.setPaused(group.paused);
    panel.setGroup(group);
  },
  onStatus(status) {
    state.connected = status.connected;
    state.status = status.text;
    panel.setStatus(status);
  },
});

for (const button of viewButtons) {
  button.addEventListener('click', () => controls.show(button.dataset.view));
}

function setTrajectories(shown) {
  state.trajectories = shown;
  scene.setTrajectoriesShown(shown);
  trajectoriesButton.setAttribute('aria-pressed', String(shown));
  needsDraw = true;
}
trajectoriesButton.addEventListener('click', () => setTrajectories(!state.trajectories));

const MACHINE_VIEWS = ['all', 'simple', 'none'];
const MACHINE_NAMES = { all: 'All', simple: 'Simple', none: 'Nothing' };
function setMachine(view) {
  state.machine = view;
  scene.setMachineView(view);
  machineButton.textContent = `Machine: ${MACHINE_NAMES[view]}`;
  needsDraw = true;
}
machineButton.addEventListener('click', () => {
  setMachine(MACHINE_VIEWS[(MACHINE_VIEWS.indexOf(state.machine) + 1) % MACHINE_VIEWS.length]);
});

// The lesson panel: the Graphs button or G shows it; a click on a particle
// (not a drag) has it follow that one.
function setGraphs(shown) {
  lesson.setShown(shown);
  graphsButton.setAttribute('aria-pressed', String(shown));
}
graphsButton.addEventListener('click', () => setGraphs(!lesson.shown));
window.addEventListener('keydown', (event) => {
  if (event.ctrlKey || event.altKey || event.metaKey) return;
  if (event.key === 'g' || event.key === 'G') setGraphs(!lesson.shown);
});
const CLICK_SLACK = 4;
const PICK_RADIUS = 15;
let pressed = null;
canvas.addEventListener('pointerdown', (event) => { pressed = [event.clientX, event.clientY]; });
canvas.addEventListener('pointerup', (event) => {
  if (!pressed) return;
  const still = Math.abs(event.clientX - pressed[0]) <= CLICK_SLACK && Math.abs(event.clientY - pressed[1]) <= CLICK_SLACK;
  pressed = null;
  if (!still) return;
  const ball = scene.particleAt(event.offsetX, event.offsetY, PICK_RADIUS, state.positions, state.visible);
  if (ball >= 0) {
    lesson.follow(ball);
    if (!lesson.shown) setGraphs(true);
  }
});

// A phone's screen keeps the list of computers folded until asked for.
if (window.matchMedia('(max-width: 640px)').matches) document.querySelector('#group').open = false;

function resize() {
  const { clientWidth, clientHeight } = canvas;
  scene.resize(clientWidth, clientHeight);
  controls.fit();
  needsDraw = true;
}
new ResizeObserver(resize).observe(canvas);
resize();

function draw() {
  // Taking the frame asks for the next; one that does not fit the scene is
  // skipped (a new SCENE follows).
  const frame = stream.takeFrame();
  if (frame) needsDraw = true;
  if (frame && scene.setFrame(frame)) {
    state.frame = frame.frame;
    state.B = frame.B;
    state.E = frame.E;
    state.ratio = frame.ratio;
    state.balls = frame.balls;
    state.positions = frame.positions;
    state.visible = frame.visible;
    panel.setValues(frame);
    lesson.update(frame);
  }
  controls.update();
  if (needsDraw) {
    scene.render();
    needsDraw = false;
    state.framesDrawn++;
  }
  requestAnimationFrame(draw);
}

setTrajectories(true);
setMachine('simple');
window.velotrix = Object.freeze({
  state: () => ({ ...state, lesson: lesson.state() }),
  // For tests: follow a particle as a click on it does.
  follow: (ball) => lesson.follow(ball),
  // For tests and the benchmark: what the scene holds beyond the stream.
  scene,
});
stream.start();
requestAnimationFrame(draw);
