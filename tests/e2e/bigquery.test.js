'use strict';
// The BigQuery data source end to end: the built plugin started as the host
// starts it, driven over gRPC by an independent client, talking to the local
// Google-compatible endpoint for tokens and BigQuery REST. Every frame is
// read back with apache-arrow.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const http = require('node:http');
const h = require('./harness');
const { startGoogleEndpoint, request } = require('./google_endpoint');

const { RecordBatchReader, Type } = h.peer('apache-arrow');

const PLUGIN_ID = 'vantora-bigquery-datasource';
const T = { timeout: 60000 };
const QUERY_TIMEOUT_MS = 20000;
const FROM = '2024-01-01T00:00:00Z';
const TO = '2024-01-01T03:00:00Z';

// ---- Requests ------------------------------------------------------------------

let nextDataSourceId = 1;

// One data source instance; every call makes a new one so settings never
// leak between cases through the plugin's instance cache.
function dataSource(jsonData, secure = {}) {
  const id = nextDataSourceId++;
  return {
    id,
    uid: `bq-e2e-${id}`,
    name: `BigQuery ${id}`,
    jsonData: Buffer.from(JSON.stringify(jsonData)),
    decryptedSecureJsonData: secure,
    lastUpdatedMS: 1704067200000,
  };
}

function jwtDataSource(ep, extra = {}) {
  return dataSource({
    authenticationType: 'jwt',
    clientEmail: ep.serviceAccount,
    defaultProject: ep.projectId,
    tokenUri: ep.tokenUri,
    ...extra,
  }, { privateKey: ep.privateKeyPem });
}

function pluginContext(ds) {
  return { orgId: 1, pluginId: PLUGIN_ID, dataSourceInstanceSettings: ds };
}

function dataQuery(refId, model, { from = FROM, to = TO, intervalMS = 60000 } = {}) {
  return {
    refId,
    json: Buffer.from(JSON.stringify(model)),
    timeRange: { fromEpochMS: Date.parse(from), toEpochMS: Date.parse(to) },
    intervalMS,
    maxDataPoints: 1000,
  };
}

async function queryData(client, ds, queries, headers = {}) {
  const res = await h.unary(client.data, 'QueryData', { pluginContext: pluginContext(ds), queries, headers },
    QUERY_TIMEOUT_MS);
  return res.responses;
}

// A response that must have succeeded, with its frames decoded.
function okFrames(responses, refId) {
  const r = responses[refId];
  assert.ok(r, `no response for ${refId}`);
  assert.equal(r.error, '', `${refId} failed: ${r.error}`);
  assert.equal(r.status, 200, `${refId} status`);
  assert.equal(r.format, 'ARROW');
  return r.frames.map(decodeFrame);
}

// ---- Arrow -----------------------------------------------------------------------

// The exact value of row i of a chunk: int64 and timestamps as BigInt,
// binary as hex, null as null.
function cell(d, i) {
  if (!d.getValid(i)) return null;
  const j = d.offset + i;
  switch (d.typeId) {
    case Type.Bool:
      return !!(d.values[j >> 3] & (1 << (j & 7)));
    case Type.Utf8:
    case Type.Binary: {
      const s = Buffer.from(d.values.subarray(d.valueOffsets[j], d.valueOffsets[j + 1]));
      return d.typeId === Type.Utf8 ? s.toString('utf8') : s.toString('hex');
    }
    default:
      return d.values[j];
  }
}

function decodeFrame(bytes) {
  const buf = Buffer.from(bytes);
  assert.equal(buf.toString('latin1', 0, 8), 'ARROW1\0\0', 'leading magic');
  assert.equal(buf.toString('latin1', buf.length - 6), 'ARROW1', 'trailing magic');
  const reader = RecordBatchReader.from(buf).open();
  assert.ok(reader.isFile(), 'an Arrow IPC file');
  const batches = [];
  for (let i = 0; i < reader.numRecordBatches; i++) batches.push(reader.readRecordBatch(i));
  // The reader's own schema: building a Table would merge fields that share
  // a name, which wide frames have by design.
  const md = Object.fromEntries(reader.schema.metadata);
  const fields = reader.schema.fields.map((f, c) => {
    const chunks = batches.map((b) => b.data.children[c]);
    const metadata = Object.fromEntries(f.metadata);
    return {
      name: f.name,
      type: String(f.type),
      nullable: f.nullable,
      metadata,
      labels: metadata.labels === undefined ? undefined : JSON.parse(metadata.labels),
      values: chunks.flatMap((d) => Array.from({ length: d.length }, (_, i) => cell(d, i))),
    };
  });
  return {
    name: md.name,
    refId: md.refId,
    meta: md.meta === undefined ? undefined : JSON.parse(md.meta),
    rows: batches.reduce((n, b) => n + b.numRows, 0),
    fields,
  };
}

function ns(iso) { return BigInt(Date.parse(iso)) * 1000000n; }

// ---- Endpoint and plugin per block ----------------------------------------------

// Starts the endpoint and the plugin pointed at it for one describe block.
function useStack(endpointOpts = {}) {
  const stack = {};
  before(async () => {
    stack.ep = await startGoogleEndpoint(endpointOpts);
    stack.plugin = await h.startPlugin({ env: stack.ep.pluginEnv() });
    stack.client = stack.plugin.connect();
  });
  after(async () => {
    if (stack.plugin) await stack.plugin.stop();
    if (stack.ep) await stack.ep.stop();
  });
  return stack;
}

// Secrets the plugin handled must not show in its log.
function assertNotLogged(plugin, secrets) {
  secrets.forEach((s, i) => assert.ok(!plugin.stderr.includes(s), `secret #${i} appears in the plugin log`));
}

// A key pair the endpoint has never seen.
function strangerKey() {
  return crypto.generateKeyPairSync('rsa', { modulusLength: 2048,
    privateKeyEncoding: { type: 'pkcs8', format: 'pem' }, publicKeyEncoding: { type: 'spki', format: 'pem' } }).privateKey;
}

function keyBody(pem) {
  // One 64-character line of the Base64 body: JSON escaping in a log line
  // leaves it as it is.
  return pem.split('\n').filter((l) => l && !l.startsWith('-----')).slice(2, 3)[0];
}

// ---- Tests ---------------------------------------------------------------------------

describe('table query over every BigQuery type', T, () => {
  const s = useStack();

  it('decodes to the expected Arrow types, nullability and values', T, async () => {
    const sql = 'SELECT * FROM samples.all_types ORDER BY id';
    const responses = await queryData(s.client, jwtDataSource(s.ep), [dataQuery('A', { rawSql: sql, format: 1 })]);
    const frames = okFrames(responses, 'A');
    assert.equal(frames.length, 1);
    const [f] = frames;
    assert.equal(f.name, 'A');
    assert.equal(f.refId, 'A');
    assert.equal(f.meta.executedQueryString, sql);
    assert.equal(f.meta.preferredVisualisationType, 'table');
    assert.equal(f.rows, 3);

    // Rows: a full one, one of nulls (empty arrays), one of edge values.
    const want = [
      ['id', 'Int64', 'number', [1n, 2n, 3n]],
      ['i', 'Int64', 'number', [42n, null, -9223372036854775808n]],
      ['f', 'Float64', 'number', [3.25, null, -Infinity]],
      ['num', 'Float64', 'number', [123.456, null, Number('-99999999999999999999999999999.999999999')]],
      ['bignum', 'Float64', 'number', [1e-38, null, 1e38]],
      ['b', 'Bool', 'boolean', [true, null, false]],
      ['s', 'Utf8', 'string', ['héllo', null, 'a,b']],
      // BYTES arrive Base64-encoded and stay so; empty bytes are not null.
      ['by', 'Utf8', 'string', ['AAEC/w==', null, '']],
      // Microseconds survive, and so does an instant just before 1970.
      ['ts', 'Timestamp<NANOSECOND>', 'time', [ns('2024-01-01T00:00:00Z') + 123456000n, null, -1000n]],
      ['d', 'Utf8', 'string', ['2024-01-02', null, '0001-01-01']],
      ['t', 'Utf8', 'string', ['12:34:56.789000', null, '00:00:00']],
      ['dt', 'Utf8', 'string', ['2024-01-02 03:04:05.123456', null, '9999-12-31 23:59:59.999999']],
      ['g', 'Utf8', 'string', ['POINT(-122.35 47.62)', null, 'POINT(0 0)']],
      // A JSON null value is the text "null", not a missing value.
      ['j', 'Utf8', 'string', ['{"a":[1,2],"b":null}', null, 'null']],
      ['iv', 'Utf8', 'string', ['1-2 3 4:5:6.789', null, '-0-11 -45 -67:16:23.987654']],
      ['r', 'Utf8', 'string', ['[2024-01-01,unbounded)', null, '[unbounded,2025-01-01)']],
      ['arr', 'Utf8', 'string', ['1,2,3', '', '-1']],
      ['tss', 'Utf8', 'string', ['2024-01-01 00:00:00 +0000 UTC', '', '']],
      ['rec', 'Utf8', 'string', ['{"x":7,"y":"seven"}', null, '{"x":null,"y":null}']],
    ];
    assert.deepEqual(f.fields.map((x) => x.name), [...want.map((w) => w[0]), 'recs']);
    want.forEach(([name, type, tstype, values], c) => {
      const field = f.fields[c];
      assert.equal(field.type, type, `${name} type`);
      assert.equal(field.nullable, true, `${name} nullable`);
      assert.equal(field.metadata.tstype, tstype, `${name} tstype`);
      assert.deepEqual(field.values, values, `${name} values`);
    });
    // Repeated records: JSON text with sorted keys; NaN and -Inf inside
    // survive as text, timestamps inside as RFC 3339.
    const recs = f.fields[want.length];
    assert.equal(recs.type, 'Utf8');
    assert.deepEqual(recs.values.map((v) => JSON.parse(v)), [
      [{ at: '2024-01-01T00:00:01.5Z', k: 'a', vals: '1.5,NaN' }, { at: null, k: 'b', vals: '' }],
      [],
      [{ at: null, k: null, vals: '-Inf' }],
    ]);
    assert.match(recs.values[0], /^\[\{"at":.*"k":.*"vals":/, 'record keys sorted');
  });
});

describe('time series', T, () => {
  const s = useStack();
  const hourly = (where = '') => 'SELECT $__timeGroup(ts, 1h) AS time, host, AVG(value) AS v FROM monitoring.metrics ' +
    `WHERE $__timeFilter(ts)${where} GROUP BY 1,2 ORDER BY 1`;
  // web-2 has no samples between 01:00 and 02:00.
  const gap = " AND NOT (host = 'web-2' AND ts >= TIMESTAMP('2024-01-01T01:00:00Z') " +
    "AND ts < TIMESTAMP('2024-01-01T02:00:00Z'))";
  const hours = [ns('2024-01-01T00:00:00Z'), ns('2024-01-01T01:00:00Z'), ns('2024-01-01T02:00:00Z')];

  it('expands the macros and turns long rows into one wide frame with labels', T, async () => {
    const responses = await queryData(s.client, jwtDataSource(s.ep),
      [dataQuery('A', { rawSql: hourly(), format: 0 })]);
    const frames = okFrames(responses, 'A');
    assert.equal(frames.length, 1);
    const [f] = frames;
    assert.equal(f.meta.type, 'timeseries-wide');
    assert.equal(f.meta.executedQueryString,
      'SELECT TIMESTAMP_MILLIS(DIV(UNIX_MILLIS(ts), 3600000) * 3600000) AS time, host, AVG(value) AS v ' +
      "FROM monitoring.metrics WHERE ts >= '2024-01-01T00:00:00Z' AND ts <= '2024-01-01T03:00:00Z' " +
      'GROUP BY 1,2 ORDER BY 1');
    assert.ok(!f.meta.executedQueryString.includes('$__'));
    assert.deepEqual(f.fields.map((x) => [x.name, x.type, x.nullable, x.labels]), [
      ['time', 'Timestamp<NANOSECOND>', false, undefined],
      ['v', 'Float64', true, { host: 'web-1' }],
      ['v', 'Float64', true, { host: 'web-2' }],
    ]);
    assert.deepEqual(f.fields[0].values, hours);
    // web-1 holds value = minute, web-2 1000 + minute: hourly means.
    assert.deepEqual(f.fields[1].values, [29.5, 89.5, 149.5]);
    assert.deepEqual(f.fields[2].values, [1029.5, 1089.5, 1149.5]);
  });

  it('fills a series that lacks a bucket: null by default, or as the query asks', T, async () => {
    const cases = [
      { refId: 'default', fillMode: undefined, want: null },
      { refId: 'null', fillMode: { mode: 1 }, want: null },
      { refId: 'value', fillMode: { mode: 2, value: -1 }, want: -1 },
      { refId: 'previous', fillMode: { mode: 0 }, want: 1029.5 },
    ];
    const responses = await queryData(s.client, jwtDataSource(s.ep), cases.map((c) =>
      dataQuery(c.refId, { rawSql: hourly(gap), format: 0, ...(c.fillMode ? { fillMode: c.fillMode } : {}) })));
    for (const c of cases) {
      const [f] = okFrames(responses, c.refId);
      assert.deepEqual(f.fields.map((x) => x.labels), [undefined, { host: 'web-1' }, { host: 'web-2' }], c.refId);
      assert.deepEqual(f.fields[0].values, hours, c.refId);
      assert.deepEqual(f.fields[1].values, [29.5, 89.5, 149.5], c.refId);
      assert.deepEqual(f.fields[2].values, [1029.5, c.want, 1149.5], c.refId);
    }
  });

  it('multi format: one frame per series, each with its labels', T, async () => {
    const responses = await queryData(s.client, jwtDataSource(s.ep),
      [dataQuery('M', { rawSql: hourly(), format: 4 })]);
    const frames = okFrames(responses, 'M');
    assert.equal(frames.length, 2);
    const byHost = Object.fromEntries(frames.map((f) => [f.fields[1]?.labels?.host, f]));
    for (const [host, values] of [['web-1', [29.5, 89.5, 149.5]], ['web-2', [1029.5, 1089.5, 1149.5]]]) {
      const f = byHost[host];
      assert.ok(f, `no frame for ${host}`);
      assert.equal(f.refId, 'M');
      assert.equal(f.meta.type, 'timeseries-multi');
      assert.deepEqual(f.fields.map((x) => [x.name, x.type, x.labels]), [
        ['time', 'Timestamp<NANOSECOND>', undefined],
        ['v', 'Float64', { host }],
      ]);
      assert.deepEqual(f.fields[0].values, hours);
      assert.deepEqual(f.fields[1].values, values);
    }
  });
});

describe('failing queries next to a succeeding one', T, () => {
  const s = useStack();

  it('each query answers for itself', T, async () => {
    const ds = jwtDataSource(s.ep);
    const responses = await queryData(s.client, ds, [
      dataQuery('table', { rawSql: 'SELECT * FROM monitoring.nope', format: 1 }),
      dataQuery('syntax', { rawSql: 'SELEC oops', format: 1 }),
      dataQuery('macro', { rawSql: 'SELECT $__timeGroup(ts) FROM monitoring.metrics', format: 1 }),
      dataQuery('good', { rawSql: 'SELECT host, COUNT(*) AS n FROM monitoring.metrics GROUP BY host ORDER BY host', format: 1 }),
    ]);
    const failures = [
      ['table', 'error querying the database: googleapi: Error 404: Not found: Table demo-proj:monitoring.nope ' +
        'was not found in location US, notFound', 'SELECT * FROM monitoring.nope'],
      ['syntax', /^error querying the database: googleapi: Error 400: Syntax error: .*invalidQuery$/, 'SELEC oops'],
      ['macro', /^Could not apply macros: .*\$__timeGroup.* needs time column and interval/,
        'SELECT $__timeGroup(ts) FROM monitoring.metrics'],
    ];
    for (const [refId, error, executed] of failures) {
      const r = responses[refId];
      if (typeof error === 'string') assert.equal(r.error, error, refId);
      else assert.match(r.error, error, refId);
      assert.equal(r.status, 500, `${refId} status`);
      assert.equal(r.errorSource, 'downstream', `${refId} errorSource`);
      // The frame that is still sent tells what ran.
      const frames = r.frames.map(decodeFrame);
      assert.equal(frames.length, 1, refId);
      assert.equal(frames[0].meta.executedQueryString, executed, refId);
      assert.equal(frames[0].rows, 0, refId);
    }
    const [good] = okFrames(responses, 'good');
    assert.deepEqual(good.fields.map((x) => [x.name, x.type, x.values]), [
      ['host', 'Utf8', ['web-1', 'web-2']],
      ['n', 'Int64', [180n, 180n]],
    ]);
  });
});

describe('connection arguments, job labels and bytes billed', T, () => {
  const s = useStack();
  const sql = 'SELECT COUNT(*) AS n FROM monitoring.metrics';

  it('location and forwarded headers reach the job; the settings cap bytes billed', T, async () => {
    const ds = jwtDataSource(s.ep, { MaxBytesBilled: 50000000 });
    const before = await s.ep.listJobs();
    const headers = {
      'http_X-Dashboard-Uid': 'Dash UID/ä__--01',
      'http_X-Panel-Id': '12',
      'http_X-Datasource-Uid': 'DS.uid:7',
      'http_X-Panel-Plugin-Id': 'timeseries',
      'http_X-Query-Group-Id': `g-${'x'.repeat(70)}`,
      // Not a label header; and the plugin id comes from the request, not a header.
      'http_X-Rule-Uid': 'rule-1',
      'http_X-Plugin-Id': 'spoofed',
    };
    const responses = await queryData(s.client, ds,
      [dataQuery('A', { rawSql: sql, format: 1, connectionArgs: { location: 'EU' } })], headers);
    const [f] = okFrames(responses, 'A');
    assert.deepEqual(f.fields[0].values, [360n]);

    const jobs = await s.ep.newJobs(before);
    assert.equal(jobs.length, 1, JSON.stringify(jobs));
    const [job] = jobs;
    assert.equal(job.jobReference.location, 'EU');
    assert.equal(job.jobReference.projectId, 'demo-proj');
    assert.equal(job.configuration.query.query, sql);
    assert.equal(job.configuration.query.useLegacySql, false);
    assert.equal(job.configuration.query.maximumBytesBilled, '50000000');
    assert.deepEqual(job.configuration.labels, {
      'x-dashboard-uid': 'dashuid-01',
      'x-panel-id': '12',
      'x-datasource-uid': 'dsuid7',
      'x-panel-plugin-id': 'timeseries',
      'x-query-group-id': `g-${'x'.repeat(61)}`,
      'x-plugin-id': PLUGIN_ID,
    });
  });

  it('a connection is kept per location: each job runs where its query asks, labelled by the panel that ran it', T, async () => {
    const ds = jwtDataSource(s.ep);
    // Panels share a location's client, but each job carries its own
    // request's labels (they attribute the cost).
    const runs = [
      { panel: '1', location: 'EU', labelled: '1' },
      { panel: '2', location: 'EU', labelled: '2' },
      { panel: '3', location: 'US', labelled: '3' },
      { panel: '1', location: 'EU', labelled: '1' },
    ];
    for (const run of runs) {
      const before = await s.ep.listJobs();
      const responses = await queryData(s.client, ds,
        [dataQuery('A', { rawSql: sql, format: 1, connectionArgs: { location: run.location } })],
        { 'http_X-Panel-Id': run.panel, 'http_X-Dashboard-Uid': 'dash' });
      okFrames(responses, 'A');
      const [job] = await s.ep.newJobs(before);
      assert.ok(job, `no job for panel ${run.panel}`);
      assert.equal(job.jobReference.location, run.location, `panel ${run.panel} location`);
      assert.deepEqual(job.configuration.labels,
        { 'x-panel-id': run.labelled, 'x-dashboard-uid': 'dash', 'x-plugin-id': PLUGIN_ID },
        `labels of the job of panel ${run.panel}`);
    }
  });

  it('without a location in the query the service chooses it, whatever processingLocation says', T, async () => {
    const ds = jwtDataSource(s.ep, { processingLocation: 'asia-northeast1' });
    const before = await s.ep.listJobs();
    okFrames(await queryData(s.client, ds, [dataQuery('A', { rawSql: sql, format: 1 })]), 'A');
    const [job] = await s.ep.newJobs(before);
    assert.equal(job.jobReference.location, 'US');
    assert.equal(job.configuration.query.maximumBytesBilled, undefined, 'no cap unless configured');
  });

  it('a query over the bytes-billed cap fails downstream', T, async () => {
    const ds = jwtDataSource(s.ep, { MaxBytesBilled: 1000 });
    const responses = await queryData(s.client, ds, [dataQuery('A', { rawSql: sql, format: 1 })]);
    const r = responses.A;
    assert.match(r.error, /Query exceeded limit for bytes billed: 1000\./);
    assert.match(r.error, /bytesBilledLimitExceeded/);
    assert.equal(r.errorSource, 'downstream');
  });
});

describe('authentication', T, () => {
  // A metadata project of its own shows where a project came from.
  const s = useStack({ projectId: 'meta-proj-7', serviceAccount: 'reader@meta-proj-7.iam.gserviceaccount.com' });
  const sql = 'SELECT COUNT(*) AS n FROM monitoring.events';

  it('jwt, gce and impersonation each run a query as the expected principal', T, async () => {
    const ep = s.ep;
    const metadataEmail = await ep.metadataEmail();
    const target = 'impersonated@meta-proj-7.iam.gserviceaccount.com';
    const cases = [
      { name: 'jwt', ds: jwtDataSource(ep), principal: ep.serviceAccount },
      // No default project: it comes from the metadata server.
      { name: 'gce', ds: dataSource({ authenticationType: 'gce', defaultProject: '' }), principal: metadataEmail },
      { name: 'jwt impersonating', principal: target,
        ds: jwtDataSource(ep, { usingImpersonation: true, serviceAccountToImpersonate: target }) },
      { name: 'gce impersonating', principal: target,
        ds: dataSource({ authenticationType: 'gce', defaultProject: 'meta-proj-7', usingImpersonation: true,
          serviceAccountToImpersonate: target }) },
    ];
    for (const c of cases) {
      const before = await ep.listJobs();
      const responses = await queryData(s.client, c.ds, [dataQuery('A', { rawSql: sql, format: 1 })]);
      const [f] = okFrames(responses, 'A');
      assert.deepEqual(f.fields[0].values, [60n], c.name);
      const jobs = await ep.newJobs(before);
      assert.equal(jobs.length, 1, `${c.name}: ${JSON.stringify(jobs)}`);
      assert.equal(jobs[0].jobReference.projectId, 'meta-proj-7', c.name);
      assert.equal(jobs[0].user_email, c.principal, c.name);
    }
    assertNotLogged(s.plugin, [keyBody(ep.privateKeyPem)]);
  });

  it('a key the token endpoint rejects fails the query downstream, without key material', T, async () => {
    const other = strangerKey();
    const ds = dataSource({ authenticationType: 'jwt', clientEmail: s.ep.serviceAccount, defaultProject: 'meta-proj-7',
      tokenUri: s.ep.tokenUri }, { privateKey: other });
    const r = (await queryData(s.client, ds, [dataQuery('A', { rawSql: sql, format: 1 })])).A;
    assert.notEqual(r.error, '');
    assert.match(r.error, /invalid_grant/);
    assert.equal(r.errorSource, 'downstream');
    assert.ok(!r.error.includes(keyBody(other)), 'key material in the error');
    assertNotLogged(s.plugin, [keyBody(other)]);
  });
});

describe('OAuth pass-through', T, () => {
  const s = useStack();
  const sql = 'SELECT COUNT(*) AS n FROM monitoring.metrics';

  // A token of a principal nobody else has: minted through IAM.
  async function userToken(principal) {
    const caller = await s.ep.metadataToken();
    const res = await request(s.ep.baseUrl, 'POST',
      `/v1/projects/-/serviceAccounts/${encodeURIComponent(principal)}:generateAccessToken`, {
        headers: { Authorization: `Bearer ${caller}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ scope: ['https://www.googleapis.com/auth/cloud-platform'] }),
      });
    assert.equal(res.status, 200, res.text);
    return JSON.parse(res.text).accessToken;
  }

  it("the user's own token is what BigQuery sees", T, async () => {
    const principal = 'dashboard-user@demo-proj.iam.gserviceaccount.com';
    const token = await userToken(principal);
    const ds = dataSource({ authenticationType: 'forwardOAuthIdentity', oauthPassThru: true,
      defaultProject: 'demo-proj' });
    const before = await s.ep.listJobs();
    const responses = await queryData(s.client, ds, [dataQuery('A', { rawSql: sql, format: 1 })],
      { Authorization: `Bearer ${token}` });
    const [f] = okFrames(responses, 'A');
    assert.deepEqual(f.fields[0].values, [360n]);
    const jobs = await s.ep.newJobs(before);
    assert.equal(jobs.length, 1);
    assert.equal(jobs[0].user_email, principal);
    assertNotLogged(s.plugin, [token]);
  });

  it('an unknown forwarded token fails downstream; the plugin adds none of its own', T, async () => {
    const ds = dataSource({ authenticationType: 'forwardOAuthIdentity', oauthPassThru: true,
      defaultProject: 'demo-proj' });
    const before = await s.ep.listJobs();
    const r = (await queryData(s.client, ds, [dataQuery('A', { rawSql: sql, format: 1 })],
      { Authorization: 'Bearer not-a-token-the-endpoint-issued' })).A;
    assert.match(r.error, /401/);
    assert.equal(r.errorSource, 'downstream');
    assert.ok(!r.error.includes('not-a-token'), 'forwarded token in the error');
    assert.deepEqual(await s.ep.newJobs(before), []);
    assertNotLogged(s.plugin, ['not-a-token-the-endpoint-issued']);
  });
});

describe('service endpoint', T, () => {
  const s = useStack();
  // A loopback listener that is not the Google endpoint: nothing may reach it.
  const trap = { requests: [] };
  before(async () => {
    trap.server = http.createServer((req, res) => {
      trap.requests.push(`${req.method} ${req.url}`);
      res.writeHead(500).end();
    });
    await new Promise((resolve) => trap.server.listen(0, '127.0.0.1', resolve));
    trap.port = trap.server.address().port;
  });
  after(async () => {
    if (trap.server) await new Promise((resolve) => trap.server.close(resolve));
  });
  const sql = 'SELECT 1 AS one';

  it('refuses endpoints outside the allowed hosts before sending anything', T, async () => {
    const refused = [
      'https://evil.example.com/bigquery/v2',
      `http://127.0.0.1:${trap.port}/bigquery/v2`,
      // The endpoint's host and port, but not its scheme.
      `https://127.0.0.1:${s.ep.port}/bigquery/v2`,
      // Credentials in the URL are refused, and never repeated.
      `http://user:pw@127.0.0.1:${s.ep.port}/bigquery/v2`,
    ];
    for (const serviceEndpoint of refused) {
      const before = await s.ep.listJobs();
      const r = (await queryData(s.client, jwtDataSource(s.ep, { serviceEndpoint }),
        [dataQuery('A', { rawSql: sql, format: 1 })])).A;
      assert.ok(r.error.startsWith('[config] '), `${serviceEndpoint}: ${r.error}`);
      assert.match(r.error, /serviceEndpoint/, serviceEndpoint);
      assert.ok(!r.error.includes('pw@'), 'user information echoed in the error');
      assert.notEqual(r.status, 200, serviceEndpoint);
      assert.deepEqual(await s.ep.newJobs(before), [], serviceEndpoint);
      assert.deepEqual(trap.requests, [], serviceEndpoint);
    }
    assertNotLogged(s.plugin, ['user:pw@']);
  });

  it("accepts the environment's own endpoint, with or without the API path", T, async () => {
    for (const serviceEndpoint of [s.ep.baseUrl, `${s.ep.baseUrl}/`, `${s.ep.baseUrl}/bigquery/v2`]) {
      const responses = await queryData(s.client, jwtDataSource(s.ep, { serviceEndpoint }),
        [dataQuery('A', { rawSql: sql, format: 1 })]);
      const [f] = okFrames(responses, 'A');
      assert.deepEqual(f.fields[0].values, [1n], serviceEndpoint);
    }
  });
});

describe('health check', T, () => {
  const s = useStack();

  it('good key settings are OK; incomplete or rejected ones say why', T, async () => {
    const ep = s.ep;
    const ok = await h.unary(s.client.diagnostics, 'CheckHealth', { pluginContext: pluginContext(jwtDataSource(ep)) },
      QUERY_TIMEOUT_MS);
    assert.equal(ok.status, 'OK', ok.message);
    assert.equal(ok.message, 'Data source is working');

    const other = strangerKey();
    const base = { authenticationType: 'jwt', clientEmail: ep.serviceAccount, defaultProject: ep.projectId,
      tokenUri: ep.tokenUri };
    const cases = [
      { name: 'no key', ds: dataSource(base), prefix: '[config] ', text: /missing authentication details/ },
      { name: 'no client email', ds: dataSource({ ...base, clientEmail: '' }, { privateKey: ep.privateKeyPem }),
        prefix: '[config] ', text: /missing authentication details/ },
      { name: 'key of another account', ds: dataSource(base, { privateKey: other }),
        prefix: '[auth] ', text: /invalid_grant/ },
    ];
    for (const c of cases) {
      const res = await h.unary(s.client.diagnostics, 'CheckHealth', { pluginContext: pluginContext(c.ds) },
        QUERY_TIMEOUT_MS);
      assert.equal(res.status, 'ERROR', c.name);
      assert.ok(res.message.startsWith(c.prefix), `${c.name}: ${res.message}`);
      assert.match(res.message, c.text, c.name);
      for (const pem of [ep.privateKeyPem, other]) {
        assert.ok(!res.message.includes(keyBody(pem)), `${c.name}: key material in the message`);
      }
    }
    assertNotLogged(s.plugin, [keyBody(ep.privateKeyPem), keyBody(other)]);
  });
});
