// apache-arrow's file encoder on the columns arrow_bench encodes: builds them
// from the same formulas, checks that the file arrow_bench wrote holds
// exactly these buffers, then times tableToIPC(table, 'file').
//
// Usage: node arrow_node_bench.mjs FILE ROWS RUNS → "best_ms <ms>"
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
function peer(name) {
  try {
    return createRequire(import.meta.url)(name);
  } catch {
    return createRequire(path.join(here, '..', 'tests', 'peers', 'package.json'))(name);
  }
}
const {
  Bool, Field, Float64, Int64, RecordBatch, Schema, Struct, Table, TimestampNanosecond, Utf8, makeData,
  tableFromIPC, tableToIPC,
} = peer('apache-arrow');

const [file, rowsArg, runsArg] = process.argv.slice(2);
const n = Number(rowsArg);
const runs = Number(runsArg || 15);

// Column buffers, as arrow_bench fills its frame.
const ints = new BigInt64Array(n);
const floats = new Float64Array(n);
const floatValid = new Uint8Array(Math.ceil(n / 8));
const times = new BigInt64Array(n);
const offsets = new Int32Array(n + 1);
const text = new Uint8Array(16 * n);
const bools = new Uint8Array(Math.ceil(n / 8));
let nulls = 0;
for (let i = 0; i < n; i++) {
  ints[i] = BigInt(i) * 1000003n - 500000000000n;
  if (i % 10 === 0) {
    nulls++;
  } else {
    floats[i] = i * 0.25;
    floatValid[i >> 3] |= 1 << (i & 7);
  }
  times[i] = 1700000000000000000n + BigInt(i) * 1000000000n;
  const s = 'row-' + String(i).padStart(12, '0');
  for (let k = 0; k < 16; k++) text[16 * i + k] = s.charCodeAt(k);
  offsets[i + 1] = 16 * (i + 1);
  if (i % 3 === 0) bools[i >> 3] |= 1 << (i & 7);
}

const fields = [
  new Field('i', new Int64(), false),
  new Field('f', new Float64(), true),
  new Field('t', new TimestampNanosecond(), false),
  new Field('s', new Utf8(), false),
  new Field('b', new Bool(), false),
];
const schema = new Schema(fields);
const children = [
  makeData({ type: fields[0].type, length: n, nullCount: 0, data: ints }),
  makeData({ type: fields[1].type, length: n, nullCount: nulls, data: floats, nullBitmap: floatValid }),
  makeData({ type: fields[2].type, length: n, nullCount: 0, data: times }),
  makeData({ type: fields[3].type, length: n, nullCount: 0, valueOffsets: offsets, data: text }),
  makeData({ type: fields[4].type, length: n, nullCount: 0, data: bools }),
];
const batch = new RecordBatch(schema, makeData({ type: new Struct(fields), length: n, nullCount: 0, children }));
const table = new Table(schema, [batch]);

// The file arrow_bench wrote must carry the same buffers.
const bytesOf = (a, len = a.byteLength) => Buffer.from(a.buffer, a.byteOffset, len);
const ours = tableFromIPC(fs.readFileSync(file));
if (ours.numRows !== n || ours.batches.length !== 1) throw new Error(`rows ${ours.numRows}`);
const same = (name, got, want, len) => {
  if (!bytesOf(got, len ?? want.byteLength).equals(bytesOf(want, len ?? want.byteLength))) {
    throw new Error(`column ${name} differs from the generated data`);
  }
};
const data = (name) => ours.getChild(name).data[0];
same('i', data('i').values, ints);
same('f', data('f').values, floats);
same('f validity', data('f').nullBitmap, floatValid);
same('t', data('t').values, times);
same('s offsets', data('s').valueOffsets, offsets);
same('s', data('s').values, text);
same('b', data('b').values, bools);
if (data('f').nullCount !== nulls) throw new Error('null count');

let best = Infinity;
let size = 0;
for (let r = 0; r < runs; r++) {
  const t0 = process.hrtime.bigint();
  const out = tableToIPC(table, 'file');
  const t1 = process.hrtime.bigint();
  size += out.byteLength;
  best = Math.min(best, Number(t1 - t0) / 1e6);
}
if (size === 0) throw new Error('empty output');
console.log(`best_ms ${best}`);
