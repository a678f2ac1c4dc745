// The web view's page: joins the scene, the stream, the controls and the
// panel, and draws a frame whenever the stream has a new one or the camera
// moved. window.velotrix is its one global, read by the browser tests.
import { Controls } from './controls.js';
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
  state: () => ({ ...state }),
  // For tests and the benchmark: what the scene holds beyond the stream.
  scene,
});
stream.start();
requestAnimationFrame(draw);
