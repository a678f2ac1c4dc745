// The page's decoder under node: the messages the stand-in server builds
// decode to views of the received buffer, and messages that lie about their
// lengths, point outside themselves or carry nonsense are refused before
// anything is read from them.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import {
  ProtocolError, controlMessage, decodeFrame, decodeGroup, decodeMessage, decodeScene, formatValue, isVisible,
} from '../../src/web/page/protocol.js';
import { StandIn, positionOf } from './standin.mjs';

// A stand-in that is never started: only its message builders are used.
const standIn = new StandIn({ dist: process.env.VELOTRIX_PAGE_DIST, computers: 2, perComputer: 5 });
const arrayBufferOf = (buffer) => buffer.buffer.slice(buffer.byteOffset, buffer.byteOffset + buffer.byteLength);

function withHeader(kind, body, { version = 1, length } = {}) {
  const buffer = new ArrayBuffer(8 + body.byteLength);
  const view = new DataView(buffer);
  view.setUint8(0, kind);
  view.setUint8(1, version);
  view.setUint32(4, length ?? buffer.byteLength, true);
  new Uint8Array(buffer, 8).set(new Uint8Array(body));
  return buffer;
}

function jsonBody(json, extra = 0) {
  const text = new TextEncoder().encode(typeof json === 'string' ? json : JSON.stringify(json));
  const body = new Uint8Array((4 + text.length + 3 + extra) & ~3);
  new DataView(body.buffer).setUint32(0, text.length, true);
  body.set(text, 4);
  return body.buffer;
}

describe('decoding what the server sends', () => {
  it('reads a FRAME\'s values and views its positions and mask in place', () => {
    standIn.setPresent(1, false);
    const buffer = arrayBufferOf(standIn.frameMessage(123));
    standIn.setPresent(1, true);
    const frame = decodeFrame(buffer);
    assert.equal(frame.frame, 123);
    assert.equal(frame.B, 5);
    assert.equal(frame.balls, 10);
    assert.equal(frame.positions.buffer, buffer, 'no copy of the positions');
    assert.equal(frame.positions.byteOffset, 28);
    assert.equal(frame.visible.byteOffset, 28 + 10 * 12);
    for (let i = 0; i < 10; i++) {
      assert.equal(isVisible(frame.visible, i), i < 5, `ball ${i}`);
      const expected = i < 5 ? Float32Array.from(positionOf(i, 123)) : new Float32Array(3);
      assert.deepEqual(frame.positions.slice(i * 3, i * 3 + 3), expected);
    }
  });

  it('reads a SCENE\'s parts, blobs and camera', () => {
    const buffer = arrayBufferOf(standIn.sceneMessage());
    const scene = decodeScene(buffer);
    assert.equal(scene.balls, 10);
    assert.equal(scene.perComputer, 5);
    assert.equal(scene.control, false);
    assert.deepEqual(scene.machine.map((p) => [p.name, p.detail]),
      [['dee left', false], ['dee right', false], ['yoke', false], ['lid', true]]);
    // The lid is a box: 6 faces of 4 corners, 2 triangles each.
    const lid = scene.machine[3];
    assert.equal(lid.positions.length, 6 * 4 * 3);
    assert.equal(lid.normals.length, lid.positions.length);
    assert.equal(lid.indices.length, 6 * 2 * 3);
    for (const part of scene.machine) {
      assert.equal(part.positions.buffer, buffer);
      assert.equal(part.positions.byteOffset % 4, 0);
      assert.equal(part.indices.length % 3, 0);
    }
    assert.equal(scene.machine[0].transparency, 0.5);
    assert.deepEqual(scene.camera.position, [0, -5, 20]);
  });

  it('reads the GROUP\'s computers and events', () => {
    standIn.setPresent(0, false);
    const group = decodeGroup(arrayBufferOf(standIn.groupMessage()));
    standIn.setPresent(0, true);
    assert.deepEqual(group.computers[0], { index: 0, address: '127.0.0.1:2001', block: 0, present: false });
    assert.equal(group.events.at(-1), 'Computer 127.0.0.1:2001 left the group.');
  });

  it('passes over kinds it does not know', () => {
    assert.deepEqual(decodeMessage(withHeader(9, new ArrayBuffer(4))), { kind: 9 });
  });
});

describe('refusing malformed messages', () => {
  const frameBody = (balls, bytes) => {
    const body = new ArrayBuffer(bytes);
    new DataView(body).setUint32(16, balls, true);
    return body;
  };
  const sceneJson = (change) => {
    const json = {
      machine: [], balls: 2, perComputer: 1, radius: 0.1, blockColors: [[0, 0, 1], [1, 0, 0]],
      camera: { position: [0, 0, 1], orientation: [0, 0, 0, 1], focalDistance: 1 }, control: false, title: 'V',
    };
    change(json);
    return json;
  };
  const part = (positions, indices = { offset: 0, count: 0 }) => ({
    name: 'p', detail: false, color: [1, 1, 1], emissive: [0, 0, 0], transparency: 0,
    positions, normals: positions, indices,
  });
  const cases = [
    ['a text message', 'text', /binary/],
    ['no header', new ArrayBuffer(6), /no header/],
    ['another version', withHeader(2, frameBody(0, 20), { version: 2 }), /version 2/],
    ['a length longer than the message', withHeader(2, frameBody(0, 20), { length: 64 }), /says 64 bytes/],
    ['a length shorter than the message', withHeader(2, frameBody(0, 20), { length: 20 }), /says 20 bytes/],
    ['a FRAME cut short', withHeader(2, new ArrayBuffer(12)), /too short/],
    ['a FRAME with more balls than bytes', withHeader(2, frameBody(3, 20 + 3 * 12)), /runs past/],
    ['a FRAME with a ball count near 2^32', withHeader(2, frameBody(0xffffffff, 20)), /runs past/],
    ['JSON longer than the message', withHeader(3, (() => { const b = jsonBody({}); new DataView(b).setUint32(0, 1000, true); return b; })()), /runs past/],
    ['JSON that does not parse', withHeader(3, jsonBody('{"computers":')), /does not parse/],
    ['JSON that is no object', withHeader(1, jsonBody('[1,2]')), /no object/],
    ['bytes that are no UTF-8', withHeader(3, (() => { const b = jsonBody('{"a":1}'); new Uint8Array(b)[6] = 0xff; return b; })()), /does not parse/],
    ['a SCENE without camera', withHeader(1, jsonBody(sceneJson((j) => { delete j.camera; }))), /camera/],
    ['a SCENE with too few block colours', withHeader(1, jsonBody(sceneJson((j) => { j.blockColors = [[0, 0, 1]]; }))), /block colours/],
    ['a SCENE with a blob past its end', withHeader(1, jsonBody(sceneJson((j) => { j.machine = [part({ offset: 4096, count: 1 })]; }))), /runs past/],
    ['a SCENE with a blob inside its JSON', withHeader(1, jsonBody(sceneJson((j) => { j.machine = [part({ offset: 12, count: 1 })]; }))), /overlaps/],
    ['a SCENE with an unaligned blob', withHeader(1, jsonBody(sceneJson((j) => { j.machine = [part({ offset: 2, count: 1 })]; }))), /multiple of 4/],
  ];
  for (const [name, message, expected] of cases) {
    it(`refuses ${name}`, () => {
      assert.throws(() => decodeMessage(message), (error) => error instanceof ProtocolError && expected.test(error.message));
    });
  }

  it('refuses a SCENE whose triangles name points it does not have', () => {
    // One point (3 floats) at the first free offset, one triangle 0, 0, 5.
    const json = sceneJson(() => {});
    const probe = jsonBody(json);
    const at = 8 + probe.byteLength;
    json.machine = [part({ offset: at, count: 1 }, { offset: at + 12, count: 3 })];
    let body = jsonBody(json);
    const blobAt = 8 + body.byteLength;
    json.machine = [part({ offset: blobAt, count: 1 }, { offset: blobAt + 12, count: 3 })];
    body = jsonBody(json, 24);
    const buffer = withHeader(1, body);
    new Uint32Array(buffer, blobAt + 12, 3).set([0, 0, 5]);
    assert.throws(() => decodeScene(buffer), /index 5 names no point/);
  });
});

describe('what the page sends and shows', () => {
  it('sends only the six step labels and the three of the run state', () => {
    assert.equal(controlMessage('Ratio--'), '{"t":"control","label":"Ratio--"}');
    assert.equal(controlMessage('Pause'), '{"t":"control","label":"Pause"}');
    assert.equal(controlMessage('Reset'), '{"t":"control","label":"Reset"}');
    assert.throws(() => controlMessage('B+++'), RangeError);
    assert.throws(() => controlMessage('pause'), RangeError);
  });

  it('writes values with six significant digits as the overlay does', () => {
    const cases = [[5, '5'], [5.5, '5.5'], [Math.fround(0.1), '0.1'], [1234567, '1.23457e+06'],
      [0.0001, '0.0001'], [0.00001234, '1.234e-05'], [-2.5, '-2.5'], [0, '0'], [123456, '123456']];
    for (const [value, text] of cases) assert.equal(formatValue(value), text, `${value}`);
  });
});
