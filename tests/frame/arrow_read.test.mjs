// Reads the files arrow_fixtures wrote (directory in VBQ_ARROW_FIXTURES) with
// apache-arrow and checks them against manifest.json: the file structure the
// library itself does not check, then types, nullability, schema and field
// metadata, null counts and exact values.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

// ctest sets NODE_PATH; by hand the peers come from tests/peers.
function peer(name) {
  try {
    return createRequire(import.meta.url)(name);
  } catch {
    return createRequire(path.join(here, '..', 'peers', 'package.json'))(name);
  }
}
const { RecordBatchReader, Message, MessageHeader, Type, TimeUnit, Precision, tableFromIPC } = peer('apache-arrow');

const dir = process.env.VBQ_ARROW_FIXTURES;
assert.ok(dir, 'VBQ_ARROW_FIXTURES must name the directory arrow_fixtures wrote');
const manifest = JSON.parse(fs.readFileSync(path.join(dir, 'manifest.json'), 'utf8'));

// What apache-arrow does not verify on its own (a bad block offset can even
// make it loop): magics, footer size, end-of-stream marker, blocks, buffers,
// and the schema message at offset 8.
function checkStructure(bytes, footer) {
  const dv = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const n = bytes.length;
  assert.equal(bytes.toString('latin1', 0, 8), 'ARROW1\0\0', 'leading magic and padding');
  assert.equal(bytes.toString('latin1', n - 6), 'ARROW1', 'trailing magic');
  const footerStart = n - 10 - dv.getInt32(n - 10, true);
  assert.ok(footerStart >= 16 && footerStart % 8 === 0, `footer starts at ${footerStart}`);
  assert.equal(dv.getUint32(footerStart - 8, true), 0xffffffff, 'end-of-stream marker before the footer');
  assert.equal(dv.getInt32(footerStart - 4, true), 0, 'end-of-stream length');
  assert.equal([...footer.dictionaryBatches()].length, 0, 'no dictionaries');
  for (const b of footer.recordBatches()) {
    const { offset: o, metaDataLength: m, bodyLength: body } = b;
    assert.ok(o % 8 === 0 && m % 8 === 0 && o + m + body <= footerStart, `block ${o}/${m}/${body}`);
    assert.equal(dv.getUint32(o, true), 0xffffffff, `block offset ${o} is at a continuation marker`);
    assert.equal(8 + dv.getInt32(o + 4, true), m, 'block metaDataLength');
    const msg = Message.decode(bytes.subarray(o + 8, o + m));
    assert.equal(msg.headerType, MessageHeader.RecordBatch);
    assert.equal(msg.bodyLength, body, 'block bodyLength');
    for (const r of msg.header().buffers) {
      assert.ok(r.offset % 8 === 0 && r.offset + r.length <= body, `buffer ${r.offset}+${r.length}`);
    }
  }
  assert.equal(dv.getUint32(8, true), 0xffffffff, 'message at 8 has a continuation marker');
  const len0 = dv.getInt32(12, true);
  assert.equal(Message.decode(bytes.subarray(16, 16 + len0)).headerType, MessageHeader.Schema, 'schema message at 8');
}

function typeInfo(t) {
  const o = { id: Type[t.typeId], str: String(t) };
  if ('bitWidth' in t) o.bitWidth = t.bitWidth;
  if ('isSigned' in t) o.signed = t.isSigned;
  if ('precision' in t) o.precision = Precision[t.precision];
  if ('unit' in t) o.unit = TimeUnit[t.unit];
  if ('timezone' in t) o.timezone = t.timezone ?? null;
  return o;
}

// The exact value of row i of a Data chunk, in the manifest's terms.
function cell(d, i) {
  if (!d.getValid(i)) return null;
  const j = d.offset + i;
  switch (d.typeId) {
    case Type.Bool:
      return !!(d.values[j >> 3] & (1 << (j & 7)));
    case Type.Float: {
      const v = d.values[j];
      return Number.isFinite(v) ? v : String(v);
    }
    case Type.Utf8:
    case Type.Binary: {
      const s = Buffer.from(d.values.subarray(d.valueOffsets[j], d.valueOffsets[j + 1]));
      return d.typeId === Type.Utf8 ? s.toString('utf8') : s.toString('hex');
    }
    default: {
      const v = d.values[j];
      return typeof v === 'bigint' ? v.toString() : v;
    }
  }
}

// Metadata keys in ascending byte order, plain texts equal, JSON texts equal
// once parsed.
function checkMetadata(actual, plain, parsed, what) {
  const want = Object.keys({ ...plain, ...parsed }).sort();
  assert.deepEqual([...actual.keys()], want, `${what} keys`);
  for (const [k, v] of Object.entries(plain)) assert.equal(actual.get(k), v, `${what} ${k}`);
  for (const [k, v] of Object.entries(parsed)) assert.deepEqual(JSON.parse(actual.get(k)), v, `${what} ${k}`);
}

for (const entry of manifest) {
  test(entry.file, () => {
    const bytes = fs.readFileSync(path.join(dir, entry.file));
    const reader = RecordBatchReader.from(bytes).open();
    assert.ok(reader.isFile(), 'read as an IPC file');
    checkStructure(bytes, reader.footer);
    const batches = [];
    for (let i = 0; i < reader.numRecordBatches; i++) batches.push(reader.readRecordBatch(i));
    assert.deepEqual(batches.map((b) => b.numRows), entry.batchRowCounts, 'record batches');

    const schema = reader.schema;
    checkMetadata(schema.metadata, entry.schemaMetadata, entry.schemaMetadataJSON, 'schema metadata');
    assert.equal(schema.fields.length, entry.fields.length, 'field count');
    entry.fields.forEach((want, c) => {
      const f = schema.fields[c];
      const what = `field ${c} (${want.name})`;
      assert.equal(f.name, want.name, `${what} name`);
      assert.equal(f.nullable, want.nullable, `${what} nullable`);
      const type = typeInfo(f.type);
      for (const k of Object.keys(want.type)) assert.deepEqual(type[k], want.type[k], `${what} type ${k}`);
      checkMetadata(f.metadata, want.metadata, want.metadataJSON, `${what} metadata`);
      const chunks = batches.map((b) => b.data.children[c]);
      assert.equal(chunks.reduce((s, d) => s + d.nullCount, 0), want.nullCount, `${what} null count`);
      const values = chunks.flatMap((d) => Array.from({ length: d.length }, (_, i) => cell(d, i)));
      assert.deepEqual(values, want.values, `${what} values`);
    });

    // The everyday entry point agrees.
    const table = tableFromIPC(bytes);
    assert.equal(table.numRows, entry.numRows);
    assert.deepEqual(table.schema.fields.map((f) => f.name), entry.fields.map((f) => f.name));
    entry.fields.forEach((want, c) => {
      if (entry.numRows > 0) assert.equal(table.getChildAt(c).nullCount, want.nullCount, `table column ${c} nulls`);
    });
  });
}
