'use strict';
// Values a caller or Google chooses cannot crash the plugin or make it grow
// without bound: caches keyed by locations and projects, listings whose
// page tokens never end, ids that are not path segments and answers of the
// wrong shape, each driven through the built plugin. Every case checks the
// answer, that the plugin is alive afterwards, and its peak resident memory
// during the case (VmHWM after a reset through clear_refs).

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./harness');
const { startGoogleEndpoint } = require('./google_endpoint');

const PLUGIN_ID = 'vantora-bigquery-datasource';
const T = { timeout: 150000 };
const CALL_TIMEOUT_MS = 30000;
const INSTRUMENTED = process.env.VBQ_E2E_INSTRUMENTED === '1';
// Growth of the peak over the resident size at the start of a case. The
// sanitizers' quarantine keeps freed memory, so their bound is wider.
const PEAK_BOUND_MB = INSTRUMENTED ? 600 : 64;
const MB = 1 << 20;

let nextId = 1;
function dataSource(ep, extra = {}) {
  const id = nextId++;
  return {
    id,
    uid: `bq-bounds-${id}`,
    name: `BigQuery ${id}`,
    jsonData: Buffer.from(JSON.stringify({
      authenticationType: 'jwt',
      clientEmail: ep.serviceAccount,
      defaultProject: ep.projectId,
      tokenUri: ep.tokenUri,
      ...extra,
    })),
    decryptedSecureJsonData: { privateKey: ep.privateKeyPem },
    lastUpdatedMS: 1704067200000,
  };
}

function pluginContext(ds) {
  return { orgId: 1, pluginId: PLUGIN_ID, dataSourceInstanceSettings: ds };
}

async function callResource(client, ds, path, body) {
  const call = client.resource.CallResource({
    pluginContext: pluginContext(ds), path, method: 'POST', url: path,
    body: Buffer.from(body === undefined ? '' : JSON.stringify(body)),
  }, { deadline: new Date(Date.now() + CALL_TIMEOUT_MS) });
  const messages = await h.collectStream(call, () => false, CALL_TIMEOUT_MS).catch((e) => {
    if (e.messages && /ended early/.test(e.message)) return e.messages;
    throw e;
  });
  const out = { status: 0, body: '' };
  // The errors of the framework's routes nest one JSON answer in another:
  // plain() drops the escapes so that a pattern can match either.
  for (const m of messages) {
    if (m.code) out.status = m.code;
    out.body += Buffer.from(m.body || []).toString('utf8');
  }
  out.plain = () => out.body.replace(/\\/g, '');
  return out;
}

async function queryData(client, ds, model) {
  const q = {
    refId: 'A',
    json: Buffer.from(JSON.stringify({ format: 1, ...model })),
    timeRange: { fromEpochMS: Date.parse('2024-01-01T00:00:00Z'), toEpochMS: Date.parse('2024-01-01T03:00:00Z') },
    intervalMS: 60000,
    maxDataPoints: 1000,
  };
  const res = await h.unary(client.data, 'QueryData', { pluginContext: pluginContext(ds), queries: [q] },
    CALL_TIMEOUT_MS);
  return res.responses.A;
}

function status(pid, key) {
  const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(`${key}:`));
  return Number(line.replace(/[^0-9]/g, '')) * 1024;
}

// Runs fn and answers how far the plugin's peak resident memory rose above
// its resident size at the start.
async function peakGrowth(pid, fn) {
  fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
  const start = status(pid, 'VmRSS');
  await fn();
  return status(pid, 'VmHWM') - start;
}

describe('bounds on what callers and Google choose', T, () => {
  const s = {};
  before(async () => {
    // Every new client opens a connection of its own, which holds a server
    // thread until its keep-alive time-out.
    s.ep = await startGoogleEndpoint({ args: ['--project', 'demo-proj', '--threads', '64'] });
    s.plugin = await h.startPlugin({ env: s.ep.pluginEnv() });
    s.client = s.plugin.connect();
  });
  after(async () => {
    if (s.plugin) await s.plugin.stop();
    if (s.ep) await s.ep.stop();
  });

  // The plugin still answers, and its process never left.
  async function assertAlive(ds) {
    assert.equal(s.plugin.child.exitCode, null, 'plugin exited');
    assert.equal(s.plugin.child.signalCode, null, 'plugin was killed');
    const res = await callResource(s.client, ds, '/defaultProjects');
    assert.equal(res.status, 200, res.body);
  }

  async function bqRequests() {
    let n = 0;
    for (const route of ['bq.datasets.list', 'bq.tables.list', 'bq.tables.get', 'bq.jobs.query', 'bq.jobs.insert']) {
      n += await s.ep.requestCount(route);
    }
    return n;
  }

  it('distinct locations and projects share the instance token and keep the caches bounded', T, async (t) => {
    const n = INSTRUMENTED ? 120 : 300;
    const ds = dataSource(s.ep);
    const tokens = await s.ep.requestCount('token');
    const growth = await peakGrowth(s.plugin.child.pid, async () => {
      for (let i = 0; i < n; i += 20) {
        await Promise.all(Array.from({ length: Math.min(20, n - i) }, async (_, k) => {
          const res = await callResource(s.client, ds, '/datasets', { project: 'demo-proj', location: `zz-loc-${i + k}` });
          assert.equal(res.status, 200, res.body);
          assert.deepEqual(JSON.parse(res.body), ['monitoring', 'samples']);
        }));
      }
      for (let i = 0; i < n / 10; i += 10) {
        await Promise.all(Array.from({ length: 10 }, async (_, k) => {
          const r = await queryData(s.client, ds,
            { rawSql: 'SELECT 1 AS one', connectionArgs: { location: `zz-query-${i + k}` } });
          assert.equal(r.error, '', r.error);
        }));
      }
    });
    const exchanged = (await s.ep.requestCount('token')) - tokens;
    t.diagnostic(`${n} locations, ${n / 10} queries: ${exchanged} token exchanges, peak +${(growth / MB).toFixed(1)} MB`);
    assert.ok(exchanged <= 2, `${exchanged} token exchanges for ${n} locations`);
    assert.ok(growth < PEAK_BOUND_MB * MB, `peak grew ${(growth / MB).toFixed(1)} MB`);
    await assertAlive(ds);
  });

  it('refuses locations and project ids that cannot be one, before any request', T, async (t) => {
    const ds = dataSource(s.ep);
    const huge = 'x'.repeat(MB);
    const cases = [
      { name: '1 MB location', body: { project: 'demo-proj', location: huge }, want: /invalid location of 1048576 bytes/ },
      { name: '65-character location', body: { project: 'demo-proj', location: `a${'b'.repeat(64)}` },
        want: /invalid location "ab+"/ },
      { name: 'location with a slash', body: { project: 'demo-proj', location: 'US/../x' }, want: /invalid location/ },
      { name: '1 MB project', body: { project: huge }, want: /invalid project id of 1048576 bytes/ },
      { name: 'project "."', body: { project: '.' }, want: /invalid project id "\."/ },
      { name: 'project "..""', body: { project: '..' }, want: /invalid project id "\.\."/ },
      { name: 'upper-case project', body: { project: 'Demo-Proj' }, want: /invalid project id "Demo-Proj"/ },
    ];
    const requests = await bqRequests();
    const tokens = await s.ep.requestCount('token');
    const growth = await peakGrowth(s.plugin.child.pid, async () => {
      for (const c of cases) {
        for (let i = 0; i < (c.body.location === huge || c.body.project === huge ? 20 : 1); ++i) {
          const res = await callResource(s.client, ds, '/datasets', c.body);
          assert.equal(res.status, 500, `${c.name}: ${res.body}`);
          const e = JSON.parse(res.body);
          assert.match(e.error, c.want, c.name);
          assert.equal(e.source, 'downstream', c.name);
          assert.ok(res.body.length < 2000, `${c.name}: the answer does not echo the value`);
        }
      }
      for (let i = 0; i < 20; ++i) {
        const r = await queryData(s.client, ds, { rawSql: 'SELECT 1', connectionArgs: { location: 'x'.repeat(100000) } });
        assert.match(r.error, /invalid location of 100000 bytes/);
        assert.equal(r.errorSource, 'downstream');
      }
    });
    t.diagnostic(`oversized locations and projects: peak +${(growth / MB).toFixed(1)} MB`);
    assert.equal(await bqRequests(), requests, 'no request reached BigQuery');
    assert.equal(await s.ep.requestCount('token'), tokens, 'no token was asked for');
    assert.ok(growth < PEAK_BOUND_MB * MB, `peak grew ${(growth / MB).toFixed(1)} MB`);
    // A domain-scoped project is a project id.
    const scoped = await callResource(s.client, ds, '/datasets', { project: 'example.com:p4' });
    assert.doesNotMatch(scoped.body, /invalid project id/, scoped.body);
    await assertAlive(ds);
  });

  it('refuses ids that are not path segments before any request', T, async () => {
    const ds = dataSource(s.ep);
    const cases = [
      { path: '/tables', body: { project: 'demo-proj', dataset: '..' }, want: /"\.\." is not a valid dataset id/ },
      { path: '/tables', body: { project: 'demo-proj', dataset: '.' }, want: /"\." is not a valid dataset id/ },
      { path: '/dataset/table/schema', body: { project: 'demo-proj', dataset: 'monitoring', table: '..' },
        want: /"\.\." is not a valid table id/ },
      { path: '/dataset/table/schema', body: { project: 'demo-proj', dataset: '', table: 'metrics' },
        want: /the dataset id is empty/ },
      { path: '/columns', body: { project: 'demo-proj', dataset: 'monitoring', table: '.', isOrderable: 'false' },
        want: /"\." is not a valid table id/ },
      { path: '/dataset/table/schema', body: { project: 'demo-proj', dataset: 'monitoring', table: 'x'.repeat(2000) },
        want: /the table id is longer than 1024 bytes/ },
    ];
    const requests = await bqRequests();
    for (const c of cases) {
      const res = await callResource(s.client, ds, c.path, c.body);
      assert.notEqual(res.status, 200, `${c.path} ${JSON.stringify(c.body).slice(0, 80)}: ${res.body}`);
      assert.match(res.plain(), c.want, `${c.path}: ${res.body}`);
    }
    assert.equal(await bqRequests(), requests, 'no request reached BigQuery');
    await assertAlive(ds);
  });

  it('ends listings whose page tokens repeat or never end', T, async (t) => {
    const ds = dataSource(s.ep);
    const page = (token) => JSON.stringify({ datasets: [{ datasetReference: { projectId: 'demo-proj', datasetId: 'd' } }],
      nextPageToken: token });
    const tablePage = (token) => JSON.stringify({ tables: [{ tableReference: { tableId: 't' } }], nextPageToken: token });
    const cases = [
      { name: 'datasets.list cycle A B A', route: 'bq.datasets.list', path: '/datasets', body: { project: 'demo-proj' },
        faults: [{ match: 'pageToken=A', body: page('B') }, { match: 'pageToken=B', body: page('A') },
          { match: '', body: page('A') }],
        want: /datasets\.list repeated an earlier page token on page 3/, pages: 3 },
      { name: 'tables.list token repeated', route: 'bq.tables.list', path: '/tables',
        body: { project: 'demo-proj', dataset: 'monitoring' }, faults: [{ match: '', body: tablePage('A') }],
        want: /tables\.list repeated an earlier page token on page 2/, pages: 2 },
      { name: 'datasets.list without end', route: 'bq.datasets.list', path: '/datasets', body: { project: 'demo-proj' },
        faults: [{ match: '', body: page('t{{seq}}') }], want: /datasets\.list answered more than 1000 pages/, pages: 1000 },
    ];
    for (const c of cases) {
      await s.ep.clearFaults();
      for (const f of c.faults) await s.ep.setFault(c.route, { status: 200, ...f });
      const before = await s.ep.requestCount(c.route);
      let res;
      const growth = await peakGrowth(s.plugin.child.pid, async () => {
        res = await callResource(s.client, ds, c.path, c.body);
      });
      await s.ep.clearFaults();
      t.diagnostic(`${c.name}: peak +${(growth / MB).toFixed(1)} MB`);
      assert.notEqual(res.status, 200, `${c.name}: ${res.body}`);
      assert.match(res.plain(), c.want, c.name);
      assert.equal((await s.ep.requestCount(c.route)) - before, c.pages, `${c.name}: pages fetched`);
      assert.ok(growth < PEAK_BOUND_MB * MB, `${c.name}: peak grew ${(growth / MB).toFixed(1)} MB`);
    }
    // Query results: a token cycle on getQueryResults stops at once too.
    const result = (token) => JSON.stringify({ jobComplete: true, totalRows: '1000000',
      jobReference: { projectId: 'demo-proj', jobId: 'cycle-job', location: 'US' },
      schema: { fields: [{ name: 'n', type: 'INTEGER' }] }, rows: [{ f: [{ v: '1' }] }], pageToken: token });
    await s.ep.setFault('bq.jobs.query', { status: 200, times: 1, body: result('A') });
    await s.ep.setFault('bq.jobs.getQueryResults', { status: 200, match: 'pageToken=A', body: result('B') });
    await s.ep.setFault('bq.jobs.getQueryResults', { status: 200, match: 'pageToken=B', body: result('A') });
    const pagesBefore = await s.ep.requestCount('bq.jobs.getQueryResults');
    const r = await queryData(s.client, ds, { rawSql: 'SELECT 1 AS n' });
    await s.ep.clearFaults();
    assert.match(r.error, /repeated an earlier result page token on page 4/, r.error);
    assert.equal(r.errorSource, 'downstream');
    assert.ok((await s.ep.requestCount('bq.jobs.getQueryResults')) - pagesBefore <= 3, 'pages fetched');
    await assertAlive(ds);
  });

  it('answers of the wrong shape are errors naming the member', T, async () => {
    const ds = dataSource(s.ep);
    const schemaBody = { project: 'demo-proj', dataset: 'monitoring', table: 'metrics' };
    const cases = [
      { route: 'bq.datasets.list', body: { datasets: 'none' }, path: '/datasets', req: { project: 'demo-proj' },
        want: /malformed datasets\.list answer: member "datasets" is string, not a list/ },
      { route: 'bq.datasets.list', body: { datasets: [{ datasetReference: { datasetId: 7 } }] }, path: '/datasets',
        req: { project: 'demo-proj' }, want: /member "datasets\[0\]\.datasetReference\.datasetId" is number, not a string/ },
      { route: 'bq.datasets.list', body: { datasets: [], nextPageToken: 5 }, path: '/datasets',
        req: { project: 'demo-proj' }, want: /member "nextPageToken" is number/ },
      { route: 'bq.tables.list', body: { tables: {} }, path: '/tables', req: { project: 'demo-proj', dataset: 'monitoring' },
        want: /malformed tables\.list answer: member "tables" is object, not a list/ },
      { route: 'bq.tables.get', body: { schema: { fields: 'none' } }, path: '/dataset/table/schema', req: schemaBody,
        want: /malformed tables\.get answer: member "schema\.fields" is string, not a list/ },
      { route: 'bq.tables.get', body: { schema: 'none' }, path: '/dataset/table/schema', req: schemaBody,
        want: /member "schema" is string, not an object/ },
      { route: 'bq.tables.get', body: { schema: { fields: [{ name: 'a', type: 5 }] } }, path: '/columns',
        req: { ...schemaBody, isOrderable: 'false' }, want: /member "schema\.fields\[0\]\.type" is number/ },
      { route: 'crm.projects.search', body: { projects: 'none' }, path: '/projects', req: {},
        want: /resource manager: projects is string, not a list/ },
      { route: 'crm.projects.search', body: { projects: ['demo-proj'] }, path: '/projects', req: {},
        want: /resource manager: projects\[0\] is string, not an object/ },
      { route: 'bq.jobs.insert', body: { status: 'DONE' }, path: '/validateQuery',
        req: { project: 'demo-proj', query: { refId: 'A', rawSql: 'SELECT 1' } },
        want: /malformed job answer: member "status" is string, not an object/ },
    ];
    for (const c of cases) {
      await s.ep.setFault(c.route, { status: 200, body: JSON.stringify(c.body), times: 1 });
      const res = await callResource(s.client, ds, c.path, c.req);
      await s.ep.clearFaults();
      if (c.path === '/validateQuery') {
        const v = JSON.parse(res.body);
        assert.equal(v.isError, true, res.body);
        assert.match(v.error, c.want, res.body);
      } else {
        assert.notEqual(res.status, 200, `${c.route} ${JSON.stringify(c.body)}: ${res.body}`);
        assert.match(res.plain(), c.want, `${c.route}: ${res.body}`);
      }
    }
    // Query answers.
    const answer = { jobComplete: true, schema: { fields: [{ name: 'a', type: 'INTEGER' }] }, totalRows: '1',
      rows: [{ f: [{ v: '1' }] }] };
    const queries = [
      { body: { ...answer, schema: { fields: [{ name: 'a', mode: [] }] } },
        want: /member "schema\.fields\[0\]\.mode" is array, not a string/ },
      { body: { ...answer, pageToken: 7 }, want: /malformed query result answer: member "pageToken" is number, not a string/ },
      { body: { ...answer, totalRows: 'many' }, want: /member "totalRows" is string, not a row count/ },
      { body: { ...answer, jobReference: 'job-1' }, want: /member "jobReference" is string, not an object/ },
    ];
    for (const q of queries) {
      await s.ep.setFault('bq.jobs.query', { status: 200, times: 1, body: JSON.stringify(q.body) });
      const r = await queryData(s.client, ds, { rawSql: 'SELECT 1 AS a' });
      await s.ep.clearFaults();
      assert.match(r.error, q.want, r.error);
      assert.equal(r.errorSource, 'downstream');
    }
    await assertAlive(ds);
  });
});
