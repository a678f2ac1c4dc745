// Decoding of the web view's binary stream: every message the program's web
// server sends, checked against its own lengths before anything is read, and
// turned into typed arrays that view the received buffer without copying it.
// Knows nothing of the DOM or of three.js, so node can run it as it is.

export const KIND_SCENE = 1;
export const KIND_FRAME = 2;
export const KIND_GROUP = 3;
export const PROTOCOL_VERSION = 1;

export const HEADER_SIZE = 8;
// frame u32, B f32, E f32, Ratio f32, balls u32 after the header.
export const FRAME_FIXED_SIZE = HEADER_SIZE + 20;

export const CONTROL_LABELS = Object.freeze(['B++', 'B--', 'E++', 'E--', 'Ratio++', 'Ratio--']);
// Pause, resume and reset act for the whole group, as P and R in a window.
export const RUN_LABELS = Object.freeze(['Pause', 'Resume', 'Reset']);

export class ProtocolError extends Error {
  constructor(message) {
    super(message);
    this.name = 'ProtocolError';
  }
}

const utf8 = new TextDecoder('utf-8', { fatal: true });

function fail(message) {
  throw new ProtocolError(message);
}

// The 8-byte header: kind, version, reserved, the whole message's length.
export function decodeHeader(buffer) {
  if (!(buffer instanceof ArrayBuffer)) fail('a message must be binary');
  if (buffer.byteLength < HEADER_SIZE) fail(`a message of ${buffer.byteLength} bytes has no header`);
  const view = new DataView(buffer);
  const kind = view.getUint8(0);
  const version = view.getUint8(1);
  const byteLength = view.getUint32(4, true);
  if (version !== PROTOCOL_VERSION) fail(`unknown protocol version ${version}`);
  if (byteLength !== buffer.byteLength) {
    fail(`the header says ${byteLength} bytes, the message has ${buffer.byteLength}`);
  }
  return { kind, view };
}

function decodeJson(buffer, view, what) {
  if (buffer.byteLength < HEADER_SIZE + 4) fail(`${what} has no JSON length`);
  const jsonLength = view.getUint32(HEADER_SIZE, true);
  const start = HEADER_SIZE + 4;
  if (jsonLength > buffer.byteLength - start) fail(`${what}'s JSON runs past the message`);
  let json;
  try {
    json = JSON.parse(utf8.decode(new Uint8Array(buffer, start, jsonLength)));
  } catch (error) {
    fail(`${what}'s JSON does not parse: ${error.message}`);
  }
  if (json === null || typeof json !== 'object' || Array.isArray(json)) fail(`${what}'s JSON is no object`);
  // Binary blobs start after the JSON, at the next multiple of 4.
  return { json, blobsStart: (start + jsonLength + 3) & ~3 };
}

function isNumber(value) {
  return typeof value === 'number' && Number.isFinite(value);
}

function colour(value, what) {
  if (!Array.isArray(value) || value.length !== 3 || !value.every(isNumber)) fail(`${what} is no [r,g,b]`);
  return value.map((c) => Math.min(1, Math.max(0, c)));
}

function vector(value, length, what) {
  if (!Array.isArray(value) || value.length !== length || !value.every(isNumber)) {
    fail(`${what} is no vector of ${length} numbers`);
  }
  return value;
}

// A blob named by {offset, count}: count items of `width` 4-byte values
// each (3 for points and normals, 1 for indices).
function blob(buffer, ref, blobsStart, ArrayType, width, what) {
  if (!ref || !Number.isInteger(ref.offset) || !Number.isInteger(ref.count) || ref.offset < 0 || ref.count < 0) {
    fail(`${what} is no {offset, count}`);
  }
  if (ref.offset % 4 !== 0) fail(`${what} starts at ${ref.offset}, not on a multiple of 4`);
  if (ref.count > 0 && ref.offset < blobsStart) fail(`${what} overlaps the header or the JSON`);
  if (ref.offset + ref.count * width * 4 > buffer.byteLength) fail(`${what} runs past the message`);
  return new ArrayType(buffer, ref.offset, ref.count * width);
}

export function decodeScene(buffer) {
  const { kind, view } = decodeHeader(buffer);
  if (kind !== KIND_SCENE) fail(`kind ${kind} is no SCENE`);
  const { json, blobsStart } = decodeJson(buffer, view, 'SCENE');
  if (!Array.isArray(json.machine)) fail('SCENE has no machine list');
  const machine = json.machine.map((part, i) => {
    const what = `machine part ${i}`;
    if (!part || typeof part !== 'object') fail(`${what} is no object`);
    const positions = blob(buffer, part.positions, blobsStart, Float32Array, 3, `${what}'s positions`);
    const normals = blob(buffer, part.normals, blobsStart, Float32Array, 3, `${what}'s normals`);
    const indices = blob(buffer, part.indices, blobsStart, Uint32Array, 1, `${what}'s indices`);
    if (normals.length !== positions.length) fail(`${what} has ${normals.length / 3} normals for ${positions.length / 3} points`);
    if (indices.length % 3 !== 0) fail(`${what} has ${indices.length} indices, not whole triangles`);
    const points = positions.length / 3;
    for (let k = 0; k < indices.length; k++) {
      if (indices[k] >= points) fail(`${what}'s index ${indices[k]} names no point (${points} points)`);
    }
    const transparency = isNumber(part.transparency) ? Math.min(1, Math.max(0, part.transparency)) : 0;
    const color = colour(part.color, `${what}'s color`);
    return {
      name: typeof part.name === 'string' ? part.name : `part ${i}`,
      detail: part.detail === true,
      color,
      // The classroom look's colour, which the page shows; a program that
      // sends none has the built one shown.
      classroomColor: part.classroomColor === undefined ? color
        : colour(part.classroomColor, `${what}'s classroomColor`),
      emissive: part.emissive === undefined ? [0, 0, 0] : colour(part.emissive, `${what}'s emissive`),
      transparency,
      positions,
      normals,
      indices,
    };
  });
  const balls = json.balls;
  const perComputer = json.perComputer;
  if (!Number.isInteger(balls) || balls < 0) fail('SCENE\'s balls is no count');
  if (!Number.isInteger(perComputer) || perComputer < 1) fail('SCENE\'s perComputer is no positive count');
  if (!isNumber(json.radius) || json.radius <= 0) fail('SCENE\'s radius is no positive number');
  if (!Array.isArray(json.blockColors)) fail('SCENE has no blockColors');
  const blockColors = json.blockColors.map((c, k) => colour(c, `block colour ${k}`));
  const blocks = Math.ceil(balls / perComputer);
  if (blockColors.length < blocks) fail(`SCENE has ${blockColors.length} block colours for ${blocks} blocks`);
  let classroomBlockColors = blockColors;
  if (json.classroomBlockColors !== undefined) {
    if (!Array.isArray(json.classroomBlockColors)) fail('SCENE\'s classroomBlockColors is no list');
    classroomBlockColors = json.classroomBlockColors.map((c, k) => colour(c, `classroom block colour ${k}`));
    if (classroomBlockColors.length < blocks) {
      fail(`SCENE has ${classroomBlockColors.length} classroom block colours for ${blocks} blocks`);
    }
  }
  const camera = json.camera;
  if (!camera || typeof camera !== 'object') fail('SCENE has no camera');
  return {
    machine,
    balls,
    perComputer,
    radius: json.radius,
    blockColors,
    classroomBlockColors,
    camera: {
      position: vector(camera.position, 3, 'the camera position'),
      orientation: vector(camera.orientation, 4, 'the camera orientation'),
      focalDistance: isNumber(camera.focalDistance) && camera.focalDistance > 0 ? camera.focalDistance : 20,
    },
    control: json.control === true,
    title: typeof json.title === 'string' ? json.title : 'Velotrix',
    // The particles' mass and charge, for the readouts (a proton's, in the
    // simulation's units).
    mass: isNumber(json.mass) && json.mass > 0 ? json.mass : 1.673,
    charge: isNumber(json.charge) ? json.charge : 1.602,
  };
}

export function decodeFrame(buffer) {
  const { kind, view } = decodeHeader(buffer);
  if (kind !== KIND_FRAME) fail(`kind ${kind} is no FRAME`);
  if (buffer.byteLength < FRAME_FIXED_SIZE) fail(`a FRAME of ${buffer.byteLength} bytes is too short`);
  const balls = view.getUint32(HEADER_SIZE + 16, true);
  const maskStart = FRAME_FIXED_SIZE + balls * 12;
  const maskLength = Math.ceil(balls / 8);
  if (maskStart + maskLength > buffer.byteLength) fail(`a FRAME of ${balls} balls runs past its ${buffer.byteLength} bytes`);
  const timeAt = (maskStart + maskLength + 3) & ~3;
  return {
    frame: view.getUint32(HEADER_SIZE, true),
    B: view.getFloat32(HEADER_SIZE + 4, true),
    E: view.getFloat32(HEADER_SIZE + 8, true),
    ratio: view.getFloat32(HEADER_SIZE + 12, true),
    balls,
    positions: new Float32Array(buffer, FRAME_FIXED_SIZE, balls * 3),
    visible: new Uint8Array(buffer, maskStart, maskLength),
    // The lesson time (simulated seconds) after the mask's padding; null
    // from a server that sends none.
    time: timeAt + 4 <= buffer.byteLength ? view.getFloat32(timeAt, true) : null,
  };
}

export function isVisible(mask, i) {
  return (mask[i >> 3] & (1 << (i & 7))) !== 0;
}

export function decodeGroup(buffer) {
  const { kind, view } = decodeHeader(buffer);
  if (kind !== KIND_GROUP) fail(`kind ${kind} is no GROUP`);
  const { json } = decodeJson(buffer, view, 'GROUP');
  const computers = Array.isArray(json.computers) ? json.computers : [];
  const events = Array.isArray(json.events) ? json.events : [];
  return {
    computers: computers
      .filter((c) => c && typeof c === 'object')
      .map((c) => ({
        index: Number.isInteger(c.index) ? c.index : -1,
        address: typeof c.address === 'string' ? c.address : '?',
        block: Number.isInteger(c.block) ? c.block : -1,
        present: c.present !== false,
      })),
    events: events.filter((e) => typeof e === 'string'),
    paused: json.paused === true,
  };
}

// Any message: {kind, ...decoded}. Unknown kinds are for newer servers and
// come back as {kind} alone, to be ignored.
export function decodeMessage(buffer) {
  const { kind } = decodeHeader(buffer);
  switch (kind) {
    case KIND_SCENE: return { kind, scene: decodeScene(buffer) };
    case KIND_FRAME: return { kind, frame: decodeFrame(buffer) };
    case KIND_GROUP: return { kind, group: decodeGroup(buffer) };
    default: return { kind };
  }
}

export function readyMessage() {
  return '{"t":"ready"}';
}

export function controlMessage(label) {
  if (!CONTROL_LABELS.includes(label) && !RUN_LABELS.includes(label)) throw new RangeError(`no control label: ${label}`);
  return JSON.stringify({ t: 'control', label });
}

// The values as the window's overlay writes them: six significant digits in
// the general notation, without trailing zeros.
export function formatValue(value) {
  if (!Number.isFinite(value)) return String(value);
  if (value === 0) return '0';
  const exponent = Math.floor(Math.log10(Math.abs(value)));
  if (exponent < -4 || exponent >= 6) {
    const [mantissa, power] = value.toExponential(5).split('e');
    const trimmed = mantissa.includes('.') ? mantissa.replace(/\.?0+$/, '') : mantissa;
    const sign = power[0] === '-' ? '-' : '+';
    const digits = power.replace(/^[+-]/, '').padStart(2, '0');
    return `${trimmed}e${sign}${digits}`;
  }
  const fixed = value.toFixed(Math.max(0, 5 - exponent));
  return fixed.includes('.') ? fixed.replace(/\.?0+$/, '') : fixed;
}
