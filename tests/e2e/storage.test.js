'use strict';
// Results read through the BigQuery Storage Read API (enableStorageAPI in
// the connection arguments) end to end: the built plugin against the local
// endpoint's BigQueryRead service gives the same Arrow answer (data buffers
// byte for byte, in the same row order) as through the REST result pages.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { startGoogleEndpoint } = require('./google_endpoint');

const { RecordBatchReader } = h.peer('apache-arrow');

const PLUGIN_ID = 'vantora-bigquery-datasource';
// A loaded machine running a sanitized build reads the large results slowly.
const SLOW = !!process.env.VBQ_E2E_INSTRUMENTED;
const T = { timeout: SLOW ? 240000 : 60000 };
const QUERY_TIMEOUT_MS = SLOW ? 180000 : 45000;
// Sanitized builds run several times slower: a fifth of the rows still spans
// many pages and several streams.
const BIG_ROWS = process.env.VBQ_E2E_INSTRUMENTED ? 200000 : 1000000;
const BIG = `SYNTHETIC ${BIG_ROWS}`;

let nextDataSourceId = 1;

function jwtDataSource(ep) {
  const id = nextDataSourceId++;
  return {
    id,
    uid: `bq-storage-${id}`,
    name: `BigQuery ${id}`,
    jsonData: Buffer.from(JSON.stringify({
      authenticationType: 'jwt', clientEmail: ep.serviceAccount, defaultProject: ep.projectId, tokenUri: ep.tokenUri,
    })),
    decryptedSecureJsonData: { privateKey: ep.privateKeyPem },
    lastUpdatedMS: 1704067200000,
  };
}

// The Arrow frames of one table query, through Storage Read or not.
async function answer(s, ds, sql, storage) {
  const model = { rawSql: sql, format: 1 };
  if (storage) model.connectionArgs = { enableStorageAPI: true };
  const query = {
    refId: 'A',
    json: Buffer.from(JSON.stringify(model)),
    timeRange: { fromEpochMS: Date.parse('2024-01-01T00:00:00Z'), toEpochMS: Date.parse('2024-01-01T03:00:00Z') },
    intervalMS: 60000,
    maxDataPoints: 1000,
  };
  const res = await h.unary(s.client.data, 'QueryData',
    { pluginContext: { orgId: 1, pluginId: PLUGIN_ID, dataSourceInstanceSettings: ds }, queries: [query] },
    QUERY_TIMEOUT_MS);
  const r = res.responses.A;
  assert.equal(r.error, '', `query failed: ${r.error}`);
  assert.equal(r.status, 200);
  return r.frames.map((f) => Buffer.from(f));
}

function useStack(args) {
  const s = {};
  before(async () => {
    s.ep = await startGoogleEndpoint({ args });
    assert.ok(s.ep.storageUrl, 'the endpoint serves the Storage Read API');
    s.plugin = await h.startPlugin({ env: s.ep.pluginEnv() });
    // A million rows make an answer of tens of megabytes.
    s.client = s.plugin.connect(undefined, { 'grpc.max_receive_message_length': -1 });
  });
  after(async () => {
    if (s.plugin) await s.plugin.stop();
    if (s.ep) await s.ep.stop();
  });
  return s;
}

// Both paths, REST first; the Storage path must have opened one session.
async function bothPaths(s, sql) {
  const ds = jwtDataSource(s.ep);
  const sessions = await s.ep.requestCount('storage.CreateReadSession');
  const rest = await answer(s, ds, sql, false);
  assert.equal(await s.ep.requestCount('storage.CreateReadSession'), sessions, 'REST opened no read session');
  const storage = await answer(s, ds, sql, true);
  assert.equal(await s.ep.requestCount('storage.CreateReadSession'), sessions + 1, 'one read session');
  return { rest, storage };
}

// What a frame says of the job that made it (its statistics, reference and
// link) differs between two runs; everything else must not.
function withoutJob(metaText) {
  const meta = JSON.parse(metaText);
  delete meta.stats;
  delete meta.custom;
  delete meta.notices;
  return meta;
}

// The same schema, and the same data buffers byte for byte.
function assertSameBytes(a, b) {
  assert.equal(a.length, b.length, 'frame count');
  for (let i = 0; i < a.length; i++) {
    const [ra, rb] = [a[i], b[i]].map((buf) => RecordBatchReader.from(buf).open());
    const mda = Object.fromEntries(ra.schema.metadata);
    const mdb = Object.fromEntries(rb.schema.metadata);
    assert.deepEqual(withoutJob(mda.meta), withoutJob(mdb.meta), `frame ${i} meta`);
    delete mda.meta;
    delete mdb.meta;
    assert.deepEqual(mda, mdb, `frame ${i} schema metadata`);
    assert.equal(String(ra.schema), String(rb.schema), `frame ${i} schema`);
    assert.deepEqual(ra.schema.fields.map((f) => Object.fromEntries(f.metadata)),
      rb.schema.fields.map((f) => Object.fromEntries(f.metadata)), `frame ${i} field metadata`);
    assert.equal(ra.numRecordBatches, rb.numRecordBatches, `frame ${i} batches`);
    for (let k = 0; k < ra.numRecordBatches; k++) {
      const ca = ra.readRecordBatch(k).data.children;
      const cb = rb.readRecordBatch(k).data.children;
      for (let c = 0; c < ca.length; c++) {
        for (const part of ['values', 'valueOffsets', 'nullBitmap']) {
          const [x, y] = [ca[c][part], cb[c][part]];
          if (!x && !y) continue;
          assert.ok(x && y && Buffer.from(x.buffer, x.byteOffset, x.byteLength)
            .equals(Buffer.from(y.buffer, y.byteOffset, y.byteLength)), `frame ${i} batch ${k} column ${c} ${part}`);
        }
      }
    }
  }
}

describe('every BigQuery type over several result pages', T, () => {
  // Small pages, so that the cross join of the all-types table spans several.
  const s = useStack(['--bigquery-page-bytes', '1000']);

  it('gives the REST answer byte for byte, with the data source credentials on every call', T, async () => {
    const sql = 'SELECT a.*, b.id AS id2 FROM `demo-proj.samples.all_types` a ' +
      'CROSS JOIN `demo-proj.samples.all_types` b ORDER BY a.id, b.id';
    const { rest, storage } = await bothPaths(s, sql);
    assertSameBytes(storage, rest);

    const [session] = await s.ep.requests('storage.CreateReadSession');
    assert.match(session.headers.authorization, /^Bearer \S+$/);
    assert.equal(session.params.parent, 'projects/demo-proj');
    assert.match(session.headers['x-goog-request-params'],
      /^read_session\.table=projects%2Fdemo-proj%2Fdatasets%2F[^%/]+%2Ftables%2F[^%/]+$/);
    const reads = await s.ep.requests('storage.ReadRows');
    assert.ok(reads.length >= 1);
    for (const r of reads) {
      assert.equal(r.headers.authorization, session.headers.authorization);
      assert.equal(r.headers['x-goog-request-params'],
        `read_stream=${encodeURIComponent(r.params.read_stream)}`);
    }
  });
});

// Each cell of the single-batch Arrow frame, column by column: int64 and
// timestamps as BigInt, text as strings; and the frame's meta.
function decodeColumns(bytes) {
  const { RecordBatchReader } = h.peer('apache-arrow');
  const reader = RecordBatchReader.from(bytes).open();
  const md = Object.fromEntries(reader.schema.metadata);
  const cols = reader.schema.fields.map(() => []);
  for (let b = 0; b < reader.numRecordBatches; b++) {
    const batch = reader.readRecordBatch(b);
    batch.data.children.forEach((d, c) => {
      const v = batch.getChildAt(c);
      // Raw 64-bit values: the reader's own timestamp getter gives lossy milliseconds.
      const raw = typeof d.values[0] === 'bigint';
      for (let i = 0; i < d.length; i++) cols[c].push(raw ? d.values[d.offset + i] : v.get(i));
    });
  }
  return { cols, meta: md.meta === undefined ? undefined : JSON.parse(md.meta) };
}

describe('instants beyond what nanoseconds hold', T, () => {
  const s = useStack(['--bigquery-page-bytes', '1000']);

  // What the endpoint's far_timestamps table was given, by id.
  const given = ['0001-01-01T00:00:00Z', '1677-09-21T00:12:43.145224Z', '1677-09-21T00:12:43.145225Z',
    '2262-04-11T23:47:16.854775Z', '2262-04-11T23:47:16.854776Z', '9999-12-31T23:59:59.999999Z'];
  const MIN = -(2n ** 63n);
  const MAX = 2n ** 63n - 1n;
  const clampedNanos = [MIN, MIN, -9223372036854775000n, 9223372036854775000n, MAX, MAX];
  const text = (iso) => iso.replace('T', ' ').replace('Z', ' +0000 UTC');

  it('clamp only in the time field, with a warning, and keep their text, on both paths', T, async () => {
    const sql = 'SELECT f.* FROM `demo-proj.samples.far_timestamps` f ' +
      'CROSS JOIN `demo-proj.samples.all_types` b ORDER BY f.id, b.id';
    const { rest, storage } = await bothPaths(s, sql);
    assertSameBytes(storage, rest);
    const { cols: [ids, ts, tss, rec, r], meta } = decodeColumns(rest[0]);
    assert.equal(ids.length, 18);
    ids.forEach((id, i) => {
      const k = Number(id) - 1;
      assert.equal(ts[i], clampedNanos[k], `ts of ${given[k]}`);
      assert.equal(tss[i], text(given[k]));
      assert.equal(rec[i], JSON.stringify({ at: given[k] }));
      assert.equal(r[i], `[${text(given[k])},${text(given[5])})`);
    });
    // Beside the job's own notice (its console link).
    assert.deepEqual(meta.notices.filter((n) => n.severity === 'warning'), [{
      severity: 'warning',
      text: '12 TIMESTAMP values were outside the representable range of a time field (1677-09-21 to 2262-04-11) ' +
        'and were clamped',
    }]);
  });
});

describe(`a ${BIG_ROWS}-row result`, T, () => {
  const s = useStack(['--storage-streams', '4']);

  it('gives the REST answer byte for byte and in the same row order', T, async () => {
    const { rest, storage } = await bothPaths(s, BIG);
    assert.ok(rest[0].length > BIG_ROWS * 10, `a large answer (${rest[0].length} bytes)`);
    assertSameBytes(storage, rest);
    // Read over several streams in parallel.
    assert.ok((await s.ep.requestCount('storage.ReadRows')) >= 2);
  });
});
