// How a person steers the page: the top, front and start views (buttons and
// the window's keys T, F, H and Home), orbiting and zooming with mouse and
// touch, and, only where the program allows control, the B, E and Ratio
// steps that go to the whole group.
import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';

import { CONTROL_LABELS } from './protocol.js';

export const VIEWS = Object.freeze(['top', 'front', 'start']);
const MAX_DISTANCE_FACTOR = 2.5;
// The machine's lower disc, in scene units, and the share of the view's
// shorter side its width fills in the top view.
const DISC_RADIUS = 7;
const DISC_FILL = 0.92;

export class Controls {
  constructor(scene, canvas, { onView, onControl, onChange }) {
    this.scene = scene;
    this.camera = scene.camera;
    this.orbit = new OrbitControls(this.camera, canvas);
    this.orbit.enableDamping = false;
    this.orbit.screenSpacePanning = true;
    this.onView = onView;
    this.onControl = onControl;
    this.onChange = onChange;
    this.moved = false;
    this.orbit.addEventListener('start', () => { this.moved = true; });
    this.orbit.addEventListener('change', () => this.onChange());
    this.focalPoint = new THREE.Vector3();
    this.distance = 20;
    this.start = { position: new THREE.Vector3(0, -5, 20), quaternion: new THREE.Quaternion() };
    this.view = 'top';
    this.onKey = (event) => this.key(event);
    window.addEventListener('keydown', this.onKey);
  }

  // The start view is the window's: where its camera is when it opens.
  setStartView(camera) {
    const [x, y, z] = camera.position;
    const [qx, qy, qz, qw] = camera.orientation;
    this.start.position.set(x, y, z);
    this.start.quaternion.set(qx, qy, qz, qw).normalize();
    this.distance = camera.focalDistance;
    const direction = new THREE.Vector3(0, 0, -1).applyQuaternion(this.start.quaternion);
    this.focalPoint.copy(this.start.position).addScaledVector(direction, this.distance);
  }

  // How much farther than the window's the camera stands: a screen narrower
  // than high would otherwise cut the machine's sides off.
  distanceFactor() {
    return Math.min(MAX_DISTANCE_FACTOR, Math.max(1, 1 / this.camera.aspect));
  }

  // After a resize, the chosen view again at the new screen's distance,
  // unless the person has moved the camera since.
  fit() {
    if (this.moved) return;
    this.show(this.view);
  }

  // The top view's distance: the disc fills DISC_FILL of the view's shorter
  // side, on a wide screen and on a phone held upright alike.
  topDistance() {
    const half = DISC_RADIUS / DISC_FILL;
    const halfHeight = this.camera.aspect < 1 ? half / this.camera.aspect : half;
    return halfHeight / Math.tan(THREE.MathUtils.degToRad(this.camera.fov) / 2);
  }

  // As the window aims its camera: from above with -z up on the screen,
  // framed on the disc as the window's classroom look is, or from the front
  // with y up, at the start view's focal point and distance.
  show(view) {
    const camera = this.camera;
    const top = view === 'top';
    const distance = top ? this.topDistance() : this.distance * this.distanceFactor();
    const focalPoint = top ? new THREE.Vector3(0, 0, 0) : this.focalPoint;
    if (view === 'start') {
      const direction = new THREE.Vector3(0, 0, -1).applyQuaternion(this.start.quaternion);
      camera.position.copy(this.focalPoint).addScaledVector(direction, -distance);
      camera.quaternion.copy(this.start.quaternion);
      // Orbiting turns about y, as the window's camera was aimed, unless the
      // start view looks along it.
      if (Math.abs(direction.y) < 0.99) camera.up.set(0, 1, 0);
      else camera.up.set(0, 1, 0).applyQuaternion(this.start.quaternion);
    } else {
      const towardsCamera = top ? new THREE.Vector3(0, 1, 0) : new THREE.Vector3(0, 0, 1);
      camera.up.copy(top ? new THREE.Vector3(0, 0, -1) : new THREE.Vector3(0, 1, 0));
      camera.position.copy(focalPoint).addScaledVector(towardsCamera, distance);
      camera.lookAt(focalPoint);
    }
    // OrbitControls keep their own idea of up; a new one needs new controls.
    this.orbit.object.up.copy(camera.up);
    this.orbit.target.copy(focalPoint);
    this.rebuildOrbit();
    this.view = view;
    this.moved = false;
    this.onView(view);
  }

  rebuildOrbit() {
    const element = this.orbit.domElement;
    const target = this.orbit.target.clone();
    this.orbit.dispose();
    this.orbit = new OrbitControls(this.camera, element);
    this.orbit.screenSpacePanning = true;
    this.orbit.target.copy(target);
    this.orbit.update();
    this.orbit.addEventListener('start', () => { this.moved = true; });
    this.orbit.addEventListener('change', () => this.onChange());
  }

  key(event) {
    if (event.ctrlKey || event.altKey || event.metaKey) return;
    if (event.target instanceof HTMLElement && event.target.closest('input, textarea, select')) return;
    const key = event.key;
    if (key === 't' || key === 'T') this.show('top');
    else if (key === 'f' || key === 'F') this.show('front');
    else if (key === 'h' || key === 'H' || key === 'Home') this.show('start');
    else return;
    event.preventDefault();
  }

  // The B, E and Ratio buttons, one per step label, then Pause (Resume while
  // the group is paused) and Reset, in the given element.
  buildControlButtons(container) {
    container.replaceChildren();
    const add = (label) => {
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = label;
      button.dataset.control = label;
      button.addEventListener('click', () => this.onControl(button.dataset.control));
      container.append(button);
      return button;
    };
    for (const label of CONTROL_LABELS) add(label);
    this.pauseButton = add('Pause');
    this.pauseButton.classList.add('run');
    add('Reset').classList.add('run');
    this.setPaused(this.paused === true);
  }

  setPaused(paused) {
    this.paused = paused;
    if (!this.pauseButton) return;
    const label = paused ? 'Resume' : 'Pause';
    this.pauseButton.textContent = label;
    this.pauseButton.dataset.control = label;
  }

  update() {
    this.orbit.update();
  }
}
