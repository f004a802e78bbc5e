// Writes testdata/peer_types.arrow: an Arrow IPC stream made by the
// apache-arrow package (an implementation independent of ours) with one
// column per type the Storage Read API sends. Re-run after changing it:
//   node tests/bigquery/storage/make_arrow_fixtures.mjs
import { createRequire } from 'node:module';
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '../../peers/package.json'));
const A = require('apache-arrow');

const rows = 3;
const valid = (bits) => Uint8Array.of(bits);  // LSB = row 0
const field = (name, type, nullable = true, metadata) => new A.Field(name, type, nullable, metadata);
const ext = (name) => new Map([['ARROW:extension:name', name]]);

// Decimal values as little-endian 32-bit words of the unscaled integer.
function words(values, bitWidth) {
  const n = bitWidth / 32, out = new Uint32Array(values.length * n);
  values.forEach((v, i) => {
    let u = BigInt.asUintN(bitWidth, v);
    for (let k = 0; k < n; k++, u >>= 32n) out[i * n + k] = Number(u & 0xffffffffn);
  });
  return out;
}
function utf8(type, strings, bitmap) {
  const bytes = strings.map((s) => Buffer.from(s ?? '', type instanceof A.Binary ? 'hex' : 'utf8'));
  const offsets = new Int32Array(bytes.length + 1);
  bytes.forEach((b, i) => { offsets[i + 1] = offsets[i] + b.length; });
  return A.makeData({ type, length: bytes.length, nullCount: strings.filter((s) => s === null).length,
                      nullBitmap: bitmap, valueOffsets: offsets, data: Buffer.concat(bytes) });
}
const fixed = (type, data, bitmap, nullCount) => A.makeData({ type, length: rows, nullCount, nullBitmap: bitmap, data });

const numeric = new A.Decimal(9, 38, 128), bignumeric = new A.Decimal(38, 76, 256);
const item = field('item', new A.Int64(), false);
const recFields = [field('x', new A.Int64()), field('y', new A.Utf8())];
const rangeFields = [field('start', new A.DateDay()), field('end', new A.DateDay())];

const columns = [
  [field('i', new A.Int64()), fixed(new A.Int64(), BigInt64Array.of(1n, 0n, -9223372036854775808n), valid(0b101), 1)],
  [field('f', new A.Float64()), fixed(new A.Float64(), Float64Array.of(0.1, NaN, -Infinity), valid(0b111), 0)],
  [field('b', new A.Bool()), fixed(new A.Bool(), Uint8Array.of(0b001), valid(0b011), 1)],
  [field('s', new A.Utf8()), utf8(new A.Utf8(), ['héllo', null, ''], valid(0b101))],
  [field('by', new A.Binary()), utf8(new A.Binary(), ['000102ff', 'ff', null], valid(0b011))],
  [field('num', numeric), fixed(numeric, words([123456000000n, -1n, -99999999999999999999999999999999999999n], 128), valid(0b111), 0)],
  [field('big', bignumeric), fixed(bignumeric, words([1n, 10n ** 76n, 0n], 256), valid(0b011), 1)],
  [field('d', new A.DateDay()), fixed(new A.DateDay(), Int32Array.of(19724, -719162, 2932896), valid(0b111), 0)],
  [field('t', new A.TimeMicrosecond()), fixed(new A.TimeMicrosecond(), BigInt64Array.of(45296789000n, 0n, 86399999999n), valid(0b111), 0)],
  [field('ts', new A.TimestampMicrosecond('UTC')), fixed(new A.TimestampMicrosecond('UTC'), BigInt64Array.of(1704067200123456n, -1n, 0n), valid(0b011), 1)],
  [field('dt', new A.TimestampMicrosecond(), true, ext('google:sqlType:datetime')), fixed(new A.TimestampMicrosecond(), BigInt64Array.of(1704164645123456n, -62135596800000000n, 0n), valid(0b011), 1)],
  [field('arr', new A.List(item), false), A.makeData({ type: new A.List(item), length: rows, nullCount: 1, nullBitmap: valid(0b011),
      valueOffsets: Int32Array.of(0, 2, 2, 2), child: A.makeData({ type: new A.Int64(), length: 2, nullCount: 0, data: BigInt64Array.of(7n, -8n) }) })],
  [field('rec', new A.Struct(recFields)), A.makeData({ type: new A.Struct(recFields), length: rows, nullCount: 1, nullBitmap: valid(0b110), children: [
      fixed(new A.Int64(), BigInt64Array.of(5n, 6n, 0n), valid(0b011), 1), utf8(new A.Utf8(), ['no', 'six', null], valid(0b011))] })],
  [field('r', new A.Struct(rangeFields)), A.makeData({ type: new A.Struct(rangeFields), length: rows, nullCount: 1, nullBitmap: valid(0b011), children: [
      fixed(new A.DateDay(), Int32Array.of(19723, 0, 0), valid(0b001), 2), fixed(new A.DateDay(), Int32Array.of(0, 20089, 0), valid(0b010), 2)] })],
];

const schema = new A.Schema(columns.map(([f]) => f));
const batch = new A.RecordBatch(schema, A.makeData({ type: new A.Struct(schema.fields), length: rows, nullCount: 0, children: columns.map(([, d]) => d) }));
writeFileSync(join(here, 'testdata/peer_types.arrow'), A.tableToIPC(new A.Table(schema, [batch]), 'stream'));
