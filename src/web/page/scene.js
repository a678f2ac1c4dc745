// The 3D scene of the page: the machine as the program describes it, every
// particle of the group as one point of a single draw coloured per
// computer's block, and the trajectories as line segments drawn from a
// ring of the latest positions each particle was seen at.
import * as THREE from 'three';

import { isVisible } from './protocol.js';

// Coin's default perspective camera sees 45 degrees from top to bottom.
const HEIGHT_ANGLE_DEGREES = 45;
// Points kept per particle for its trajectory: all particles together keep
// about the budget, each at least MIN and at most MAX.
const MIN_TRAJECTORY_POINTS = 2;
const MAX_TRAJECTORY_POINTS = 256;
// Beyond this many cleared segments in one frame, the whole trajectory
// buffer is uploaded at once instead.
const MAX_CLEARED_RANGES = 4096;

// Every particle of the group is one point of a single draw, shaded as a
// sphere lit from the camera, its size the sphere's on the screen (at least
// MIN_PARTICLE_CSS_PIXELS, so a far one stays visible). One vertex a particle:
// an instanced mesh costs a software renderer (SwiftShader) a draw per
// instance, some 40 times the time at 4,000 particles.
//
// The particles' and the trajectories' shaders work in the screen's colour
// space (sRGB) from the start: their colours are the window's as they came,
// and a conversion per pixel would cost a software renderer more than all
// the rest of the shading. The shading from the rim to the middle is 0.8
// to 1 of the colour, so that a light colour stays light.
//
// The page shows the classroom look: the particles in their computers'
// classroom colours on the dark machine, each at least
// MIN_PARTICLE_CSS_PIXELS across (as the window's dots) with a thin dark
// rim, so that a class sees them from the back of the room.
const MIN_PARTICLE_CSS_PIXELS = 10.0;
const PARTICLE_VERTEX_SHADER = `
uniform float radius;
uniform float viewportHeight;
uniform float minimumSize;
attribute vec3 blockColor;
attribute float shown;
varying vec3 vColor;
void main() {
  vColor = blockColor;
  if (shown < 0.5) {
    gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
    gl_PointSize = 0.0;
    return;
  }
  vec4 eye = modelViewMatrix * vec4(position, 1.0);
  gl_Position = projectionMatrix * eye;
  gl_PointSize = max(minimumSize, radius * projectionMatrix[1][1] * viewportHeight / max(-eye.z, 1e-3));
}`;
const PARTICLE_FRAGMENT_SHADER = `
varying vec3 vColor;
void main() {
  vec2 offset = gl_PointCoord * 2.0 - 1.0;
  float r2 = dot(offset, offset);
  if (r2 > 1.0) discard;
  if (r2 > 0.72) {
    gl_FragColor = vec4(0.08, 0.08, 0.08, 1.0);
    return;
  }
  gl_FragColor = vec4(vColor * (0.8 + 0.2 * sqrt(1.0 - r2)), 1.0);
}`;
const TRAJECTORY_VERTEX_SHADER = `
varying vec3 vColor;
void main() {
  vColor = color;
  gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
}`;
const TRAJECTORY_FRAGMENT_SHADER = `
varying vec3 vColor;
void main() {
  gl_FragColor = vec4(vColor, 1.0);
}`;

// Without a GPU every pixel is the processor's work: the view is drawn at
// half the screen's resolution and scaled up (at 4,000 particles, 0.75 cost
// nearly twice the time of 0.5 in SwiftShader).
const SOFTWARE_PIXEL_RATIO = 0.5;

// Trajectory points all particles keep together, with and without a GPU.
// A software renderer pays some microseconds for every line whatever its
// length: at 4,000 particles, 28,000 segments took more than half of a
// frame. With a few thousand segments the trails are short, but so many
// particles draw the spiral by their positions alone.
const TRAJECTORY_POINT_BUDGET_GPU = 160000;
const TRAJECTORY_POINT_BUDGET_SOFTWARE = 8000;

// A renderer without a GPU (SwiftShader, llvmpipe) pays for every sample
// and every line: there the page draws without multisampling and keeps
// shorter trajectories.
function isSoftwareRenderer() {
  const probe = document.createElement('canvas').getContext('webgl2') ||
    document.createElement('canvas').getContext('webgl');
  if (!probe) return false;
  const info = probe.getExtension('WEBGL_debug_renderer_info');
  const name = info ? String(probe.getParameter(info.UNMASKED_RENDERER_WEBGL)) : '';
  probe.getExtension('WEBGL_lose_context')?.loseContext();
  return /swiftshader|llvmpipe|softpipe|software/i.test(name);
}

function colorOf([r, g, b]) {
  return new THREE.Color().setRGB(r, g, b, THREE.SRGBColorSpace);
}

// The machine's light, as the window's: a headlight from the camera and a
// little ambient light.
const AMBIENT_INTENSITY = 0.5;
const HEADLIGHT_INTENSITY = 2.6;

// Without a GPU, the machine is lit per vertex: three.js's Lambert shading
// per pixel took a software renderer about a quarter of a frame for the
// yoke alone, and the machine is flat faces and coarse curves, where light
// per vertex looks almost the same. The vertex shader does what three.js's Lambert material does per
// pixel (a Lambert reflection of the ambient light and the headlight, both
// sides lit, plus the emissive colour) and converts the result to sRGB;
// the fragment shader only writes it.
const MACHINE_VERTEX_SHADER = `
uniform vec3 diffuse;
uniform vec3 emissive;
uniform float ambient;
uniform float headlight;
varying vec3 vColor;
vec3 toSRGB(vec3 c) {
  return mix(pow(c, vec3(0.41666)) * 1.055 - vec3(0.055), c * 12.92, vec3(lessThanEqual(c, vec3(0.0031308))));
}
void main() {
  vec4 eye = modelViewMatrix * vec4(position, 1.0);
  // The headlight shines along the view direction; a face seen from behind
  // is lit on its other side.
  float facing = abs(normalize(normalMatrix * normal).z);
  vec3 linear = emissive + diffuse * (ambient + headlight * facing) * ${(1 / Math.PI).toFixed(8)};
  vColor = toSRGB(clamp(linear, 0.0, 1.0));
  gl_Position = projectionMatrix * eye;
}`;
const MACHINE_FRAGMENT_SHADER = `
uniform float opacity;
varying vec3 vColor;
void main() {
  gl_FragColor = vec4(vColor, opacity);
}`;

function machineMaterial(part, software) {
  const transparent = part.transparency > 0;
  const common = {
    transparent,
    opacity: 1 - part.transparency,
    // As the window draws its half-transparent electrodes: after the opaque
    // shapes, sorted, without hiding what lies behind them.
    depthWrite: !transparent,
    side: THREE.DoubleSide,
  };
  if (!software) {
    return new THREE.MeshLambertMaterial({ ...common, color: colorOf(part.classroomColor), emissive: colorOf(part.emissive) });
  }
  return new THREE.ShaderMaterial({
    ...common,
    uniforms: {
      diffuse: { value: colorOf(part.classroomColor) },
      emissive: { value: colorOf(part.emissive) },
      ambient: { value: AMBIENT_INTENSITY },
      headlight: { value: HEADLIGHT_INTENSITY },
      opacity: { value: 1 - part.transparency },
    },
    vertexShader: MACHINE_VERTEX_SHADER,
    fragmentShader: MACHINE_FRAGMENT_SHADER,
    // three.js draws a two-sided transparent shape twice, back faces first;
    // without a GPU once is enough, at half the cost.
    forceSinglePass: true,
  });
}

function machinePart(part, software) {
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute('position', new THREE.BufferAttribute(part.positions, 3));
  geometry.setAttribute('normal', new THREE.BufferAttribute(part.normals, 3));
  geometry.setIndex(new THREE.BufferAttribute(part.indices, 1));
  geometry.computeBoundingSphere();
  const material = machineMaterial(part, software);
  const mesh = new THREE.Mesh(geometry, material);
  mesh.name = part.name;
  return mesh;
}

// The trajectories of all particles in one buffer of line segments. Slot s
// of every particle is written in the same frame, so a frame changes one
// contiguous run of the buffer; a particle's segment joins its previous
// point to its new one, and a particle seen for the first time, back at the
// origin (a new launch) or hidden writes zero-length segments.
class Trajectories {
  constructor(balls, blockColors, perComputer, budget) {
    this.balls = balls;
    this.length = Math.max(MIN_TRAJECTORY_POINTS,
      Math.min(MAX_TRAJECTORY_POINTS, Math.floor(budget / Math.max(1, balls))));
    this.slots = this.length - 1;
    this.next = 0;
    this.last = new Float32Array(balls * 3);
    this.seen = new Uint8Array(balls);
    // Particles whose trajectory was cleared in this frame.
    this.collapsed = [];
    const vertices = this.slots * balls * 2;
    this.positions = new Float32Array(vertices * 3);
    const colors = new Float32Array(vertices * 3);
    for (let i = 0; i < balls; i++) {
      const [r, g, b] = blockColors[Math.floor(i / perComputer)];
      for (let s = 0; s < this.slots; s++) {
        const v = (s * balls + i) * 2;
        colors.set([r, g, b, r, g, b], v * 3);
      }
    }
    this.geometry = new THREE.BufferGeometry();
    this.attribute = new THREE.BufferAttribute(this.positions, 3).setUsage(THREE.DynamicDrawUsage);
    this.geometry.setAttribute('position', this.attribute);
    this.geometry.setAttribute('color', new THREE.BufferAttribute(colors, 3));
    this.lines = new THREE.LineSegments(this.geometry, new THREE.ShaderMaterial({
      vertexColors: true,
      vertexShader: TRAJECTORY_VERTEX_SHADER,
      fragmentShader: TRAJECTORY_FRAGMENT_SHADER,
    }));
    this.lines.frustumCulled = false;
    this.lines.name = 'trajectories';
  }

  // Every slot of particle i collapsed onto p.
  collapse(i, x, y, z) {
    const p = this.positions;
    this.collapsed.push(i);
    for (let s = 0; s < this.slots; s++) {
      const o = (s * this.balls + i) * 6;
      p[o] = p[o + 3] = x;
      p[o + 1] = p[o + 4] = y;
      p[o + 2] = p[o + 5] = z;
    }
  }

  append(positions, visible) {
    const p = this.positions;
    const last = this.last;
    const base = this.next * this.balls * 6;
    this.collapsed.length = 0;
    for (let i = 0; i < this.balls; i++) {
      const x = positions[i * 3], y = positions[i * 3 + 1], z = positions[i * 3 + 2];
      const j = i * 3;
      const o = base + i * 6;
      const atOrigin = x === 0 && y === 0 && z === 0;
      const lastAtOrigin = last[j] === 0 && last[j + 1] === 0 && last[j + 2] === 0;
      if (!isVisible(visible, i)) {
        if (this.seen[i]) this.collapse(i, x, y, z);
        this.seen[i] = 0;
      } else if (atOrigin && this.seen[i] && !lastAtOrigin) {
        // Back at the origin: the particle left the machine and was reset;
        // its path fades out (onEnded) rather than vanishing at once.
        if (this.onEnded) this.onEnded(i, this.segmentPoints(i));
        this.collapse(i, 0, 0, 0);
      } else if (!this.seen[i] || atOrigin) {
        this.seen[i] = 1;
      } else {
        // The segment from the point seen before to this one.
        p[o] = last[j];
        p[o + 1] = last[j + 1];
        p[o + 2] = last[j + 2];
        p[o + 3] = x;
        p[o + 4] = y;
        p[o + 5] = z;
        last[j] = x;
        last[j + 1] = y;
        last[j + 2] = z;
        continue;
      }
      p[o] = p[o + 3] = x;
      p[o + 1] = p[o + 4] = y;
      p[o + 2] = p[o + 5] = z;
      last[j] = x;
      last[j + 1] = y;
      last[j + 2] = z;
    }
    // Only what changed goes to the GL buffer: this frame's slot, and each
    // cleared particle's segments (few in a frame), else the whole buffer.
    this.attribute.clearUpdateRanges();
    if (this.collapsed.length * this.slots <= MAX_CLEARED_RANGES) {
      this.attribute.addUpdateRange(base, this.balls * 6);
      for (const i of this.collapsed) {
        for (let s = 0; s < this.slots; s++) this.attribute.addUpdateRange((s * this.balls + i) * 6, 6);
      }
    }
    this.attribute.needsUpdate = true;
    this.next = (this.next + 1) % this.slots;
  }

  // The ends of particle i's segments that are not zero-length, xyz pairs.
  segmentPoints(i) {
    const p = this.positions;
    const out = [];
    for (let s = 0; s < this.slots; s++) {
      const o = (s * this.balls + i) * 6;
      if (p[o] !== p[o + 3] || p[o + 1] !== p[o + 4] || p[o + 2] !== p[o + 5]) {
        for (let k = 0; k < 6; k++) out.push(p[o + k]);
      }
    }
    return new Float32Array(out);
  }

  // Points of particle i's trajectory that are not zero-length segments.
  segmentsOf(i) {
    const p = this.positions;
    let n = 0;
    for (let s = 0; s < this.slots; s++) {
      const o = (s * this.balls + i) * 6;
      if (p[o] !== p[o + 3] || p[o + 1] !== p[o + 4] || p[o + 2] !== p[o + 5]) n++;
    }
    return n;
  }

  dispose() {
    this.geometry.dispose();
    this.lines.material.dispose();
  }
}

// An ended path fades out over this many milliseconds, as in the window;
// at most MOST_FADING_PATHS fade at once (the oldest goes first).
const PATH_FADE_MS = 3000;
const MOST_FADING_PATHS = 48;

export class VelotrixScene {
  constructor(canvas) {
    this.software = isSoftwareRenderer();
    this.renderer = new THREE.WebGLRenderer({ canvas, antialias: !this.software, powerPreference: 'high-performance' });
    this.renderer.setPixelRatio(this.software ? SOFTWARE_PIXEL_RATIO : Math.min(window.devicePixelRatio || 1, 2));
    this.renderer.setClearColor(0x000000);
    this.scene = new THREE.Scene();
    this.camera = new THREE.PerspectiveCamera(HEIGHT_ANGLE_DEGREES, 1, 0.1, 1000);
    // The window's light: a headlight from the camera.
    this.light = new THREE.DirectionalLight(0xffffff, HEADLIGHT_INTENSITY);
    this.camera.add(this.light);
    this.light.position.set(0, 0, 1);
    this.scene.add(new THREE.AmbientLight(0xffffff, AMBIENT_INTENSITY));
    this.scene.add(this.camera);
    this.machine = new THREE.Group();
    this.machine.name = 'machine';
    this.detail = new THREE.Group();
    this.detail.name = 'detail';
    this.machine.add(this.detail);
    this.scene.add(this.machine);
    this.particles = null;
    this.trajectories = null;
    this.showTrajectories = true;
    this.machineView = 'simple';
    this.balls = 0;
    this.fading = [];
    this.setMachineView('simple');
  }

  // Particle i's path, given as segment ends, fades out from now on.
  fadePath(i, points) {
    if (points.length === 0 || !this.showTrajectories) return;
    if (this.fading.length >= MOST_FADING_PATHS) this.dropFading(0);
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.BufferAttribute(points, 3));
    const colour = this.blockColors[Math.floor(i / this.perComputer)];
    const lines = new THREE.LineSegments(geometry, new THREE.LineBasicMaterial({
      color: colorOf(colour), transparent: true, opacity: 1, depthWrite: false,
    }));
    lines.name = 'fading path';
    lines.frustumCulled = false;
    this.scene.add(lines);
    this.fading.push({ lines, particle: i, born: performance.now() });
  }

  dropFading(index) {
    const { lines } = this.fading[index];
    this.scene.remove(lines);
    lines.geometry.dispose();
    lines.material.dispose();
    this.fading.splice(index, 1);
  }

  updateFading(now) {
    for (let k = this.fading.length - 1; k >= 0; k--) {
      const left = 1 - (now - this.fading[k].born) / PATH_FADE_MS;
      if (left <= 0 || !this.showTrajectories) this.dropFading(k);
      else this.fading[k].lines.material.opacity = left;
    }
  }

  // Builds everything a SCENE message describes, replacing what was there.
  setScene(scene) {
    for (const child of [...this.machine.children]) {
      if (child === this.detail) continue;
      this.machine.remove(child);
      child.geometry.dispose();
      child.material.dispose();
    }
    for (const child of [...this.detail.children]) {
      this.detail.remove(child);
      child.geometry.dispose();
      child.material.dispose();
    }
    for (const part of scene.machine) {
      (part.detail ? this.detail : this.machine).add(machinePart(part, this.software));
    }
    if (this.particles) {
      this.scene.remove(this.particles);
      this.particles.geometry.dispose();
      this.particles.material.dispose();
    }
    if (this.trajectories) {
      this.scene.remove(this.trajectories.lines);
      this.trajectories.dispose();
    }
    const balls = scene.balls;
    const geometry = new THREE.BufferGeometry();
    this.particlePositions = new THREE.BufferAttribute(new Float32Array(balls * 3), 3)
      .setUsage(THREE.DynamicDrawUsage);
    this.particleShown = new THREE.BufferAttribute(new Uint8Array(balls), 1).setUsage(THREE.DynamicDrawUsage);
    const colors = new Float32Array(balls * 3);
    for (let i = 0; i < balls; i++) colors.set(scene.classroomBlockColors[Math.floor(i / scene.perComputer)], i * 3);
    geometry.setAttribute('position', this.particlePositions);
    geometry.setAttribute('shown', this.particleShown);
    geometry.setAttribute('blockColor', new THREE.BufferAttribute(colors, 3));
    this.particleUniforms = {
      radius: { value: scene.radius },
      viewportHeight: { value: this.renderer.getDrawingBufferSize(new THREE.Vector2()).y },
      minimumSize: { value: MIN_PARTICLE_CSS_PIXELS * this.renderer.getPixelRatio() },
    };
    this.particles = new THREE.Points(geometry, new THREE.ShaderMaterial({
      uniforms: this.particleUniforms,
      vertexShader: PARTICLE_VERTEX_SHADER,
      fragmentShader: PARTICLE_FRAGMENT_SHADER,
    }));
    this.particles.name = 'particles';
    this.particles.frustumCulled = false;
    // After the trajectories, so that the lines do not cross them out.
    this.particles.renderOrder = 1;
    this.balls = balls;
    this.scene.add(this.particles);
    this.trajectories = new Trajectories(scene.balls, scene.classroomBlockColors, scene.perComputer,
      this.software ? TRAJECTORY_POINT_BUDGET_SOFTWARE : TRAJECTORY_POINT_BUDGET_GPU);
    this.trajectories.lines.visible = this.showTrajectories;
    this.trajectories.onEnded = (i, points) => this.fadePath(i, points);
    this.blockColors = scene.classroomBlockColors;
    this.perComputer = scene.perComputer;
    while (this.fading.length > 0) this.dropFading(0);
    this.scene.add(this.trajectories.lines);
  }

  // Moves every particle to where a FRAME says it is: its positions go to
  // the GL buffer as they came, without a copy.
  setFrame(frame) {
    if (!this.particles || frame.balls !== this.balls) return false;
    this.particlePositions.array = frame.positions;
    this.particlePositions.needsUpdate = true;
    const shown = this.particleShown.array;
    for (let i = 0; i < frame.balls; i++) shown[i] = isVisible(frame.visible, i) ? 1 : 0;
    this.particleShown.needsUpdate = true;
    // A computer that left takes its fading paths along.
    for (let k = this.fading.length - 1; k >= 0; k--) {
      if (!shown[this.fading[k].particle]) this.dropFading(k);
    }
    this.trajectories.append(frame.positions, frame.visible);
    return true;
  }

  setTrajectoriesShown(shown) {
    this.showTrajectories = shown;
    if (this.trajectories) this.trajectories.lines.visible = shown;
  }

  // 'all', 'simple' (the detail parts left out) or 'none', as the window's
  // "View" text cycles them.
  setMachineView(view) {
    this.machineView = view;
    this.machine.visible = view !== 'none';
    this.detail.visible = view === 'all';
  }

  resize(width, height) {
    this.renderer.setSize(width, height, false);
    if (this.particleUniforms) {
      this.particleUniforms.viewportHeight.value = this.renderer.getDrawingBufferSize(new THREE.Vector2()).y;
    }
    this.camera.aspect = width / Math.max(1, height);
    this.camera.updateProjectionMatrix();
  }

  render() {
    this.updateFading(performance.now());
    this.renderer.render(this.scene, this.camera);
  }

  // The shown particle drawn nearest to (x, y) in the canvas's CSS pixels,
  // within radius pixels; -1 for none.
  particleAt(x, y, radius, positions, visible) {
    const canvas = this.renderer.domElement;
    const width = canvas.clientWidth, height = canvas.clientHeight;
    const point = new THREE.Vector3();
    let nearest = -1;
    let best = radius * radius;
    for (let i = 0; i * 3 < positions.length; i++) {
      if (visible.length && !isVisible(visible, i)) continue;
      point.set(positions[i * 3], positions[i * 3 + 1], positions[i * 3 + 2]).project(this.camera);
      if (point.z > 1) continue;
      const dx = ((point.x + 1) / 2) * width - x;
      const dy = ((1 - point.y) / 2) * height - y;
      const d = dx * dx + dy * dy;
      if (d <= best) {
        best = d;
        nearest = i;
      }
    }
    return nearest;
  }
}
