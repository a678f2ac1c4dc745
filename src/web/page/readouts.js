// The numbers of one particle, from the FRAMEs alone: which particle to
// follow (one clicked, or by default the newest to leave the centre until
// it lands), and its radius, speed, kinetic energy and orbit frequency
// between the positions it was seen at, over the lesson time. As the
// window's panel computes them (src/lesson/Readouts.h); no DOM here.
const TWO_PI = 2 * Math.PI;

export function orbitRadius(x, z) {
  return Math.hypot(x, z);
}

export function kineticEnergy(mass, speed) {
  return 0.5 * mass * speed * speed;
}

// Turns per second in the field B, whatever the speed: q B / (2 pi m).
export function cyclotronFrequency(charge, mass, B) {
  return (charge * B) / (TWO_PI * mass);
}

// Turns per second of a particle whose direction of motion (seen along the
// axis, [x, z]) turned from one to the other in dt, the shorter way round:
// its own circling wherever the circle's centre lies. Positive the way a
// positive B turns (clockwise from above), as the cyclotron frequency.
export function turnFrequency(x0, z0, x1, z1, dt) {
  if (!(dt > 0) || orbitRadius(x0, z0) === 0 || orbitRadius(x1, z1) === 0) return 0;
  let turned = Math.atan2(z1, x1) - Math.atan2(z0, x0);
  while (turned > Math.PI) turned -= TWO_PI;
  while (turned <= -Math.PI) turned += TWO_PI;
  return -turned / (TWO_PI * dt);
}

export class Follower {
  constructor() {
    this.mass = 1.673;
    this.charge = 1.602;
    this.ball = -1;
    this.chosen = false;
    this.newest = -1;
    this.atOrigin = new Uint8Array(0);
    this.last = null;
    this.step = null;
    this.values = null;
  }

  setScene(scene) {
    this.mass = scene.mass;
    this.charge = scene.charge;
    this.atOrigin = new Uint8Array(scene.balls).fill(1);
    if (this.ball >= scene.balls) this.follow(-1);
  }

  // Follows ball from now on (a click); -1 goes back to the default choice.
  follow(ball) {
    this.chosen = ball >= 0;
    this.ball = ball;
    this.last = null;
    this.step = null;
    this.values = null;
  }

  // Takes one FRAME. Returns the new sample of the followed particle, or
  // null when it has not moved since the last (or there is no time).
  // restarted is set when the followed particle or the time changed so that
  // the history no longer goes with it.
  update(frame) {
    const p = frame.positions;
    const n = frame.balls;
    this.restarted = false;
    if (this.atOrigin.length !== n) this.atOrigin = new Uint8Array(n).fill(1);
    for (let i = 0; i < n; i++) {
      const home = p[i * 3] === 0 && p[i * 3 + 1] === 0 && p[i * 3 + 2] === 0;
      if (this.atOrigin[i] && !home) this.newest = i;
      this.atOrigin[i] = home ? 1 : 0;
    }
    const flying = (i) => i >= 0 && i < n && !this.atOrigin[i];
    if (!this.chosen && !flying(this.ball) && flying(this.newest) && this.newest !== this.ball) {
      this.follow(this.newest);
      this.chosen = false;
      this.restarted = true;
    }
    const time = frame.time;
    if (this.ball < 0 || this.ball >= n || time === null || time === undefined) return null;
    const i = this.ball;
    const x = p[i * 3], y = p[i * 3 + 1], z = p[i * 3 + 2];
    const last = this.last;
    if (last && last.x === x && last.y === y && last.z === z) return null;
    let sample = null;
    if (last && time > last.time) {
      const dt = time - last.time;
      const speed = Math.hypot(x - last.x, y - last.y, z - last.z) / dt;
      // The step's direction is the motion's halfway through it.
      const step = { x: x - last.x, z: z - last.z, time: (time + last.time) / 2 };
      const previous = this.step;
      const orbit = previous ? turnFrequency(previous.x, previous.z, step.x, step.z, step.time - previous.time)
        : (this.values ? this.values.orbit : 0);
      this.step = step;
      sample = {
        time,
        radius: orbitRadius(x, z),
        speed,
        energy: kineticEnergy(this.mass, speed),
        orbit,
      };
      this.values = sample;
    } else if (last && time < last.time) {
      // A reset set the lesson time back.
      this.restarted = true;
    }
    this.last = { x, y, z, time };
    return sample;
  }

  gapFrequency(frame) {
    return frame.ratio * cyclotronFrequency(this.charge, this.mass, frame.B);
  }
}
