'use strict';
// Outside input that must neither end the plugin nor grow it without
// bound, through the built binary: a hostile Storage Read service (the
// local endpoint's BigQueryRead with fault modes) and data source settings
// nested far too deep. After each case the process is alive, the query is
// answered (rows, or a clear downstream error), and its peak resident
// memory during the case stays within a bound above idle (VmHWM after a
// reset through /proc/PID/clear_refs).

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./harness');
const { startGoogleEndpoint } = require('./google_endpoint');

const PLUGIN_ID = 'vantora-bigquery-datasource';
// Sanitized builds take several times longer over the large hostile answers.
const INSTRUMENTED = process.env.VBQ_E2E_INSTRUMENTED === '1';
const T = { timeout: INSTRUMENTED ? 600000 : 120000 };
const QUERY_TIMEOUT_MS = INSTRUMENTED ? 180000 : 60000;
const MiB = 1024 * 1024;
// Above idle, during one case.
const PEAK_BOUND = 256 * MiB;
const ROWS = 100000;

let nextDataSourceId = 1;

function dataSource(jsonData, secure = {}) {
  const id = nextDataSourceId++;
  return {
    id,
    uid: `bq-hostile-${id}`,
    name: `BigQuery ${id}`,
    jsonData: Buffer.from(typeof jsonData === 'string' ? jsonData : JSON.stringify(jsonData)),
    decryptedSecureJsonData: secure,
    lastUpdatedMS: 1704067200000,
  };
}

function jwtDataSource(ep) {
  return dataSource({
    authenticationType: 'jwt', clientEmail: ep.serviceAccount, defaultProject: ep.projectId, tokenUri: ep.tokenUri,
  }, { privateKey: ep.privateKeyPem });
}

function query(ds, sql) {
  return {
    pluginContext: { orgId: 1, pluginId: PLUGIN_ID, dataSourceInstanceSettings: ds },
    queries: [{
      refId: 'A',
      json: Buffer.from(JSON.stringify({ rawSql: sql, format: 1, connectionArgs: { enableStorageAPI: true } })),
      timeRange: { fromEpochMS: Date.parse('2024-01-01T00:00:00Z'), toEpochMS: Date.parse('2024-01-01T03:00:00Z') },
      intervalMS: 60000,
      maxDataPoints: 1000,
    }],
  };
}

function status(pid, key) {
  const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(`${key}:`));
  return Number(/(\d+) kB/.exec(line)[1]) * 1024;
}

// Runs fn with the peak-RSS mark reset first; returns its result and the
// peak above the resident size at the start.
async function measured(pid, fn) {
  fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
  const idle = status(pid, 'VmRSS');
  const result = await fn();
  return { result, peak: status(pid, 'VmHWM') - idle };
}

// One row of 2 MiB first, then 10,100 small ones: the first batch of the
// first stream holds one row far larger than the rest.
const LARGE_FIRST_ROW =
  'WITH RECURSIVE t(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM t WHERE i < 10100) ' +
  "SELECT i, CASE WHEN i = 0 THEN hex(zeroblob(1048576)) ELSE 'x' END AS s FROM t";

describe('a hostile Storage Read service', T, () => {
  const s = {};
  before(async () => {
    s.ep = await startGoogleEndpoint({ args: ['--storage-streams', '4', '--storage-rows-per-batch', '50'] });
    s.plugin = await h.startPlugin({ env: s.ep.pluginEnv() });
    s.client = s.plugin.connect(undefined, { 'grpc.max_receive_message_length': -1 });
    s.ds = jwtDataSource(s.ep);
    // Warm: the instance, its clients and a first read exist before idle is taken.
    const warm = await h.unary(s.client.data, 'QueryData', query(s.ds, `SYNTHETIC ${ROWS}`), QUERY_TIMEOUT_MS);
    assert.equal(warm.responses.A.error, '');
  });
  after(async () => {
    if (s.plugin) await s.plugin.stop();
    if (s.ep) await s.ep.stop();
  });

  const cases = [
    {
      name: 'a 2 MiB row over 4 streams of a session estimating 4,000,000 rows is read',
      faults: [{ route: 'storage.CreateReadSession', mode: 'estimate=4000000' }],
      sql: LARGE_FIRST_ROW,
      rows: true,
    },
    {
      name: 'a stream that never ends',
      faults: [{ route: 'storage.ReadRows', mode: 'endless' }],
      error: /brings more rows than the job's 100000/,
    },
    {
      name: '50,000,000 rows in one message',
      faults: [{ route: 'storage.ReadRows', mode: 'rows=50000000', times: 1 }],
      error: /brings more rows than the job's 100000/,
    },
    {
      name: 'a 10-row batch stating a 1 GiB buffer',
      faults: [{ route: 'storage.ReadRows', mode: 'rows=10,buffer=1073741824', times: 1 }],
      error: /states 1073741824 bytes where its 10 values need at most 128/,
    },
    {
      name: 'a 10-row batch stating a 16 GiB buffer',
      // A 67 MB message: one, as gRPC holds a message twice while it is
      // parsed, and every stream may bring one of up to 128 MB.
      faults: [{ route: 'storage.ReadRows', mode: 'rows=10,buffer=17179869184', times: 1 }],
      error: /states 17179869184 bytes where its 10 values need at most 128/,
    },
    {
      name: 'a session naming 2,000,000 streams',
      faults: [{ route: 'storage.CreateReadSession', mode: 'streams=2000000' }],
      error: /the read session's answer exceeds 16777216 bytes/,
    },
    {
      name: 'a session naming more streams than asked',
      faults: [{ route: 'storage.CreateReadSession', mode: 'streams=100000' }],
      error: /the read session has 100000 streams, \d+ were asked for/,
    },
  ];

  for (const c of cases) {
    it(c.name, T, async () => {
      await s.ep.clearFaults();
      for (const f of c.faults) await s.ep.setFault(f.route, f);
      const pid = s.plugin.child.pid;
      const { result: res, peak } = await measured(pid, () =>
        h.unary(s.client.data, 'QueryData', query(s.ds, c.sql || `SYNTHETIC ${ROWS}`), QUERY_TIMEOUT_MS));
      await s.ep.clearFaults();
      const r = res.responses.A;
      if (c.rows) {
        assert.equal(r.error, '', `query failed: ${r.error}`);
        assert.ok(Buffer.concat(r.frames.map((f) => Buffer.from(f))).length > 2 * MiB, 'the large row came');
      } else {
        assert.match(r.error, c.error);
        assert.equal(r.errorSource, 'downstream');
        assert.ok(peak < PEAK_BOUND, `peak ${(peak / MiB).toFixed(1)} MiB above idle`);
      }
      console.log(`# ${c.name}: peak ${(peak / MiB).toFixed(1)} MiB above idle`);
      // Alive, and still answering.
      assert.equal(s.plugin.child.exitCode, null);
      assert.equal(s.plugin.child.signalCode, null);
      const next = await h.unary(s.client.data, 'QueryData', query(s.ds, 'SYNTHETIC 20000'), QUERY_TIMEOUT_MS);
      assert.equal(next.responses.A.error, '');
    });
  }
});

describe('data source settings nested too deep', T, () => {
  const s = {};
  before(async () => {
    s.plugin = await h.startPlugin();
    s.client = s.plugin.connect();
  });
  after(async () => {
    if (s.plugin) await s.plugin.stop();
  });

  it('are refused with a clear error and the plugin lives on', T, async () => {
    const depth = 100000;
    const deep = `{"authenticationType":"jwt","x":${'{"a":'.repeat(depth)}1${'}'.repeat(depth)}}`;
    for (const call of [
      () => h.unary(s.client.data, 'QueryData', query(dataSource(deep), 'SELECT 1')),
      () => h.unary(s.client.diagnostics, 'CheckHealth',
        { pluginContext: { orgId: 1, pluginId: PLUGIN_ID, dataSourceInstanceSettings: dataSource(deep) } }),
    ]) {
      let text;
      try {
        const res = await call();
        text = JSON.stringify(res);
      } catch (e) {
        text = e.message;
      }
      assert.match(text, /nested deeper than 512 levels/);
      assert.equal(s.plugin.child.exitCode, null);
      assert.equal(s.plugin.child.signalCode, null);
    }
  });
});
