// The page's readouts under node: the formulas as the window's, and the
// follower that picks the newest particle to leave the centre, keeps it
// until it lands, takes a clicked one instead, and starts again when a
// reset sets the lesson time back.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import {
  Follower, cyclotronFrequency, kineticEnergy, orbitRadius, turnFrequency,
} from '../../src/web/page/readouts.js';

function frameOf(positions, time, { B = 5, ratio = 1 } = {}) {
  return { positions: Float32Array.from(positions.flat()), balls: positions.length, time, B, ratio };
}

describe('readouts', () => {
  it('computes as the window does', () => {
    assert.equal(orbitRadius(3, 4), 5);
    assert.equal(kineticEnergy(2, 3), 9);
    assert.ok(Math.abs(cyclotronFrequency(1.602, 1.673, 5) - (1.602 * 5) / (2 * Math.PI * 1.673)) < 1e-12);
    // Clockwise from above, as a positive B turns: positive.
    assert.ok(Math.abs(turnFrequency(0, 1, 1, 0, 1) - 0.25) < 1e-12);
    assert.ok(Math.abs(turnFrequency(-1, -0.01, -1, 0.01, 1) - 0.02 / (2 * Math.PI)) < 1e-4);
    assert.equal(turnFrequency(0, 0, 1, 0, 1), 0);
  });

  it('follows the newest to leave the centre until it lands, or the one clicked', () => {
    const f = new Follower();
    f.setScene({ balls: 3, mass: 2, charge: 1 });
    assert.equal(f.update(frameOf([[0, 0, 0], [0, 0, 0], [0, 0, 0]], 0)), null);
    assert.equal(f.ball, -1);
    f.update(frameOf([[0, 0, 0], [1, 0, 0], [0, 0, 0]], 1));
    assert.equal(f.ball, 1);
    const sample = f.update(frameOf([[0, 0, 0], [1, 0, 2], [0, 0, 0]], 1.5));
    assert.equal(sample.speed, 4);
    assert.equal(sample.energy, 16);  // 1/2 * 2 * 4^2
    // Another launches: the followed one stays while it flies.
    f.update(frameOf([[1, 0, 0], [1, 0, 3], [0, 0, 0]], 2));
    assert.equal(f.ball, 1);
    // It lands: the newest in flight is taken.
    f.update(frameOf([[1, 0, 1], [0, 0, 0], [0, 0, 0]], 2.5));
    assert.equal(f.ball, 0);
    // A click wins over the default, even for a particle at the centre.
    f.follow(2);
    f.update(frameOf([[1, 0, 2], [0, 0, 0], [0, 0, 0]], 3));
    assert.equal(f.ball, 2);
    assert.equal(f.chosen, true);
  });

  it('measures the circling on a circle off the axis', () => {
    const f = new Follower();
    f.setScene({ balls: 1, mass: 1, charge: 1 });
    const omega = -2 * Math.PI * 0.25;
    let sample = null;
    for (let k = 0; k <= 8; k++) {
      const t = 0.1 * k;
      sample = f.update(frameOf([[3 + 2 * Math.cos(omega * t), 0, 2 * Math.sin(omega * t)]], t)) || sample;
    }
    assert.ok(Math.abs(sample.orbit - 0.25) < 1e-3, `orbit ${sample.orbit}`);
  });

  it('starts the history again when a reset sets the time back', () => {
    const f = new Follower();
    f.setScene({ balls: 1, mass: 1, charge: 1 });
    f.update(frameOf([[1, 0, 0]], 5));
    f.update(frameOf([[2, 0, 0]], 6));
    assert.equal(f.restarted, false);
    f.update(frameOf([[0.5, 0, 0]], 0.1));
    assert.equal(f.restarted, true);
  });
});
