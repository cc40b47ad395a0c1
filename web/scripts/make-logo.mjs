// Draws the 72×72 page icon (a cat face on a teal-to-indigo rounded square) and writes it
// as a PNG with node's zlib alone. Run: node scripts/make-logo.mjs [output path]
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';
import { fileURLToPath } from 'node:url';

const SIZE = 72;
const SAMPLES = 4; // per axis, for smooth edges

const crcTable = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'ascii');
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

// Shapes in a 0..1 square; each returns true when the point is inside.
const roundedSquare = (x, y, r) => {
  const dx = Math.max(Math.abs(x - 0.5) - (0.5 - r), 0);
  const dy = Math.max(Math.abs(y - 0.5) - (0.5 - r), 0);
  return dx * dx + dy * dy <= r * r;
};
const ellipse = (x, y, cx, cy, rx, ry) => ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1;
const triangle = (x, y, [ax, ay], [bx, by], [cx, cy]) => {
  const s1 = (bx - ax) * (y - ay) - (by - ay) * (x - ax);
  const s2 = (cx - bx) * (y - by) - (cy - by) * (x - bx);
  const s3 = (ax - cx) * (y - cy) - (ay - cy) * (x - cx);
  return (s1 >= 0 && s2 >= 0 && s3 >= 0) || (s1 <= 0 && s2 <= 0 && s3 <= 0);
};
const mix = (a, b, t) => a.map((v, i) => v + (b[i] - v) * t);

const TEAL = [32, 178, 170];
const INDIGO = [79, 70, 229];
const FACE = [255, 250, 242];
const EAR_INNER = [255, 196, 196];
const INK = [38, 42, 64];
const NOSE = [240, 120, 140];

// The colour of one sample point, or null outside the icon.
function sample(x, y) {
  if (!roundedSquare(x, y, 0.22)) return null;
  let colour = mix(TEAL, INDIGO, Math.min(1, Math.max(0, (x + y) / 2)));
  const head = ellipse(x, y, 0.5, 0.58, 0.3, 0.26);
  const leftEar = triangle(x, y, [0.24, 0.48], [0.27, 0.2], [0.45, 0.36]);
  const rightEar = triangle(x, y, [0.76, 0.48], [0.73, 0.2], [0.55, 0.36]);
  if (head || leftEar || rightEar) colour = FACE;
  if (triangle(x, y, [0.29, 0.42], [0.3, 0.27], [0.41, 0.37]) || triangle(x, y, [0.71, 0.42], [0.7, 0.27], [0.59, 0.37])) {
    colour = EAR_INNER;
  }
  if (ellipse(x, y, 0.39, 0.55, 0.04, 0.055) || ellipse(x, y, 0.61, 0.55, 0.04, 0.055)) colour = INK;
  if (triangle(x, y, [0.465, 0.64], [0.535, 0.64], [0.5, 0.68])) colour = NOSE;
  // Mouth: two small arcs under the nose.
  const mouth = (cx) => {
    const d = Math.hypot(x - cx, y - 0.68);
    return Math.abs(d - 0.035) < 0.008 && y > 0.68;
  };
  if (mouth(0.465) || mouth(0.535)) colour = INK;
  return colour;
}

function draw() {
  const raw = Buffer.alloc(SIZE * (SIZE * 4 + 1));
  for (let py = 0; py < SIZE; py++) {
    raw[py * (SIZE * 4 + 1)] = 0; // filter: none
    for (let px = 0; px < SIZE; px++) {
      let r = 0, g = 0, b = 0, a = 0;
      for (let sy = 0; sy < SAMPLES; sy++) {
        for (let sx = 0; sx < SAMPLES; sx++) {
          const c = sample((px + (sx + 0.5) / SAMPLES) / SIZE, (py + (sy + 0.5) / SAMPLES) / SIZE);
          if (!c) continue;
          r += c[0]; g += c[1]; b += c[2]; a += 1;
        }
      }
      const o = py * (SIZE * 4 + 1) + 1 + px * 4;
      if (a > 0) {
        raw[o] = Math.round(r / a);
        raw[o + 1] = Math.round(g / a);
        raw[o + 2] = Math.round(b / a);
      }
      raw[o + 3] = Math.round((a / (SAMPLES * SAMPLES)) * 255);
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(SIZE, 0);
  header.writeUInt32BE(SIZE, 4);
  header[8] = 8; // bit depth
  header[9] = 6; // RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const target = process.argv[2] ?? fileURLToPath(new URL('../public/logo-avatar.png', import.meta.url));
writeFileSync(target, draw());
console.log(`wrote ${target}`);
