'use strict';
// Query jobs end to end: what each job cost on every frame, the server-side
// time-out a job carries, identical queries in flight sharing one job, the
// per-data-source job limit and the new starts after passing refusals. The
// built plugin runs against the local endpoint, whose job record and
// statistics are the reference.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { startGoogleEndpoint, request } = require('./google_endpoint');

const { RecordBatchReader } = h.peer('apache-arrow');

const PLUGIN_ID = 'vantora-bigquery-datasource';
const T = { timeout: 90000 };
const QUERY_TIMEOUT_MS = 20000;
const SAMPLE = 'SELECT * FROM samples.all_types ORDER BY id';

let nextDataSourceId = 1;

function dataSource(ep, extra = {}) {
  const id = nextDataSourceId++;
  return {
    id,
    uid: `bq-jobs-${id}`,
    name: `BigQuery jobs ${id}`,
    jsonData: Buffer.from(JSON.stringify({
      authenticationType: 'jwt', clientEmail: ep.serviceAccount, defaultProject: ep.projectId, tokenUri: ep.tokenUri,
      ...extra,
    })),
    decryptedSecureJsonData: { privateKey: ep.privateKeyPem },
    lastUpdatedMS: 1704067200000,
  };
}

function dataQuery(refId, sql, connectionArgs) {
  const model = { rawSql: sql, format: 1 };
  if (connectionArgs) model.connectionArgs = connectionArgs;
  return {
    refId,
    json: Buffer.from(JSON.stringify(model)),
    timeRange: { fromEpochMS: Date.parse('2024-01-01T00:00:00Z'), toEpochMS: Date.parse('2024-01-01T03:00:00Z') },
    intervalMS: 60000,
    maxDataPoints: 1000,
  };
}

// One query's response; timeoutMs is the call's deadline.
async function query(s, ds, sql, { headers = {}, timeoutMs = QUERY_TIMEOUT_MS, connectionArgs } = {}) {
  const res = await h.unary(s.client.data, 'QueryData',
    { pluginContext: { orgId: 1, pluginId: PLUGIN_ID, dataSourceInstanceSettings: ds },
      queries: [dataQuery('A', sql, connectionArgs)], headers }, timeoutMs);
  return res.responses.A;
}

function frames(r) {
  return r.frames.map((bytes) => {
    const reader = RecordBatchReader.from(Buffer.from(bytes)).open();
    const md = Object.fromEntries(reader.schema.metadata);
    let rows = 0;
    for (let i = 0; i < reader.numRecordBatches; i++) rows += reader.readRecordBatch(i).numRows;
    return { meta: md.meta === undefined ? {} : JSON.parse(md.meta), rows };
  });
}

function ok(r) {
  assert.equal(r.error, '', `query failed: ${r.error}`);
  return frames(r);
}

function stats(meta) {
  return Object.fromEntries((meta.stats || []).map((st) => [st.displayName, st]));
}

async function endpointJobs(ep) {
  const res = await request(ep.baseUrl, 'GET', '/_endpoint/jobs');
  assert.equal(res.status, 200);
  return JSON.parse(res.text);
}

async function jobFault(ep, fault) {
  const res = await request(ep.baseUrl, 'POST', '/_endpoint/jobfaults',
    { headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(fault) });
  assert.equal(res.status, 204);
}

function useStack(args = []) {
  const s = {};
  before(async () => {
    s.ep = await startGoogleEndpoint({ args: ['--project', 'demo-proj', ...args] });
    s.plugin = await h.startPlugin({ env: s.ep.pluginEnv() });
    s.client = s.plugin.connect(undefined, { 'grpc.max_receive_message_length': -1 });
  });
  after(async () => {
    if (s.plugin) await s.plugin.stop();
    if (s.ep) await s.ep.stop();
  });
  return s;
}

// The endpoint's own word on a job (jobs.list holds the Job resources).
async function jobResource(s, jobId) {
  const job = (await s.ep.listJobs()).find((j) => j.jobReference.jobId === jobId);
  assert.ok(job, `job ${jobId} is known to the endpoint`);
  return job;
}

// The frame's stats, reference and link against the job's statistics.
function assertJobMeta(meta, job, { rows, extra = [] }) {
  const q = job.statistics.query;
  const names = ['Bytes processed', 'Bytes billed', 'Cache hit', 'Slot time', 'Job duration',
    ...(rows === undefined ? [] : ['Rows']), ...extra, 'Queue time'];
  assert.deepEqual(meta.stats.map((st) => st.displayName), names);
  const st = stats(meta);
  const want = {
    'Bytes processed': [Number(q.totalBytesProcessed), 'decbytes'],
    'Bytes billed': [Number(q.totalBytesBilled), 'decbytes'],
    'Cache hit': [q.cacheHit ? 1 : 0, 'bool'],
    'Slot time': [Number(q.totalSlotMs), 'ms'],
    'Job duration': [Number(job.statistics.endTime) - Number(job.statistics.creationTime), 'ms'],
    'Queue time': [st['Queue time'].value, 'ms'],
  };
  if (rows !== undefined) want.Rows = [rows, 'none'];
  for (const [name, [value, unit]] of Object.entries(want)) {
    assert.equal(st[name].value, value, name);
    assert.equal(st[name].unit, unit, `${name} unit`);
  }
  assert.deepEqual(meta.custom.jobReference, job.jobReference);
  const notice = meta.notices.find((n) => n.link);
  assert.equal(notice.severity, 'info');
  assert.ok(notice.link.includes(job.jobReference.jobId), notice.link);
}

describe('job statistics on every frame', T, () => {
  const s = useStack();

  it('equal the job statistics, and the job carries the deadline plus five seconds', T, async () => {
    const ds = dataSource(s.ep);
    const [f] = ok(await query(s, ds, SAMPLE, { timeoutMs: 15000 }));
    assert.equal(f.rows, 3);
    const job = await jobResource(s, f.meta.custom.jobReference.jobId);
    assert.ok(Number(job.statistics.query.totalBytesProcessed) > 0, 'a query that reads bytes');
    assertJobMeta(f.meta, job, { rows: 3 });

    const [sent] = (await s.ep.requests('bq.jobs.query')).slice(-1);
    const timeout = Number(JSON.parse(sent.body).jobTimeoutMs);
    assert.ok(timeout <= 20000 && timeout >= 19000, `jobTimeoutMs ${timeout}`);
  });

  it('carry the restriction dry run estimate, and the dry run carries no time-out', T, async () => {
    const ds = dataSource(s.ep, { restrictToAccessibleDatasets: true });
    const [f] = ok(await query(s, ds, SAMPLE));
    const job = await jobResource(s, f.meta.custom.jobReference.jobId);
    assertJobMeta(f.meta, job, { rows: 3, extra: ['Bytes processed (estimate)'] });
    assert.equal(stats(f.meta)['Bytes processed (estimate)'].value, Number(job.statistics.query.totalBytesProcessed));
    const [dry] = (await s.ep.requests('bq.jobs.insert')).slice(-1);
    const body = JSON.parse(dry.body);
    assert.equal(body.configuration.dryRun, true);
    assert.equal(body.configuration.jobTimeoutMs, undefined);
    assert.equal(body.jobTimeoutMs, undefined);
  });

  it('through the Storage Read API add its streams and bytes', T, async () => {
    const ds = dataSource(s.ep);
    const [f] = ok(await query(s, ds, 'SYNTHETIC 30000', { connectionArgs: { enableStorageAPI: true } }));
    assert.equal(f.rows, 30000);
    const job = await jobResource(s, f.meta.custom.jobReference.jobId);
    assertJobMeta(f.meta, job, { rows: 30000, extra: ['Storage streams', 'Bytes read from storage'] });
    assert.ok(stats(f.meta)['Storage streams'].value >= 1);
    assert.ok(stats(f.meta)['Bytes read from storage'].value > 0);
  });
});

describe('job statistics after polling', T, () => {
  // Calls wait 100 ms at most for a 600 ms job: the answer comes by polling.
  const s = useStack(['--bigquery-job-delay-ms', '600', '--bigquery-max-wait-ms', '100']);

  it('equal the job statistics on a result and on an error frame', T, async () => {
    const ds = dataSource(s.ep);
    const polls = await s.ep.requestCount('bq.jobs.getQueryResults');
    const [f] = ok(await query(s, ds, SAMPLE));
    assert.ok(await s.ep.requestCount('bq.jobs.getQueryResults') > polls, 'polled');
    assertJobMeta(f.meta, await jobResource(s, f.meta.custom.jobReference.jobId), { rows: 3 });

    await jobFault(s.ep, { match: 'AS failing', code: 400, reason: 'resourcesExceeded',
      message: 'Resources exceeded during query execution', times: 1 });
    const r = await query(s, ds, 'SELECT id AS failing FROM samples.all_types');
    assert.match(r.error, /Resources exceeded during query execution/);
    assert.equal(r.errorSource, 'downstream');
    const [e] = frames(r);
    assert.equal(e.rows, 0);
    const job = await jobResource(s, e.meta.custom.jobReference.jobId);
    assert.equal(job.status.errorResult.reason, 'resourcesExceeded');
    assertJobMeta(e.meta, job, {});
    assert.equal(stats(e.meta).Rows, undefined, 'no rows reported, none invented');
  });
});

describe('identical queries in flight', T, () => {
  const s = useStack(['--bigquery-job-delay-ms', '800']);
  const N = 20;

  it('share one job, each with the whole result; other labels get their own jobs', T, async () => {
    const ds = dataSource(s.ep);
    const before = (await endpointJobs(s.ep)).jobs.length;
    const shared = await Promise.all(Array.from({ length: N }, () => query(s, ds, SAMPLE)));
    assert.equal((await endpointJobs(s.ep)).jobs.length, before + 1, 'one job');
    const metas = shared.map((r) => ok(r)).map(([f]) => { assert.equal(f.rows, 3); return f.meta; });
    assert.equal(new Set(metas.map((m) => m.custom.jobReference.jobId)).size, 1);
    assert.equal(metas.filter((m) => m.custom.shared === true).length, N - 1, 'all but the first joined');
    const joined = metas.find((m) => m.custom.shared);
    assert.deepEqual(stats(joined)['Job duration'].custom, { shared: true });

    const panels = await Promise.all(Array.from({ length: N }, (_, i) =>
      query(s, ds, SAMPLE, { headers: { 'http_X-Panel-Id': String(i) } })));
    panels.forEach((r) => ok(r));
    assert.equal((await endpointJobs(s.ep)).jobs.length, before + 1 + N, 'a job per panel');
  });

  it('keep their job when one caller gives up, and cancel it when all do', T, async () => {
    const ds = dataSource(s.ep);
    const sql = 'SELECT id, s FROM samples.all_types ORDER BY id';
    const before = (await endpointJobs(s.ep)).jobs.length;
    const calls = Array.from({ length: N }, (_, i) => query(s, ds, sql, { timeoutMs: i === 0 ? 300 : QUERY_TIMEOUT_MS })
      .then((r) => ({ r }), (err) => ({ err })));
    const results = await Promise.all(calls);
    assert.ok(results[0].err, 'the impatient caller gave up');
    for (const { r } of results.slice(1)) assert.equal(ok(r)[0].rows, 3);
    let jobs = (await endpointJobs(s.ep)).jobs.slice(before);
    assert.equal(jobs.length, 1);
    assert.equal(jobs[0].cancelled, false);

    const gone = await Promise.all(Array.from({ length: N }, () =>
      query(s, ds, sql, { timeoutMs: 300 }).then(() => null, (err) => err)));
    assert.ok(gone.every((e) => e), 'every caller gave up');
    for (let i = 0; i < 50; i++) {
      jobs = (await endpointJobs(s.ep)).jobs.slice(before);
      if (jobs.length === 2 && jobs[1].cancelled) break;
      await new Promise((res) => setTimeout(res, 100));
    }
    assert.equal(jobs.length, 2, 'one job for the second group');
    assert.equal(jobs[1].cancelled, true, 'cancelled once nobody waited');
  });

  it('run each their own job with shareIdenticalQueries off', T, async () => {
    const ds = dataSource(s.ep, { shareIdenticalQueries: false });
    const before = (await endpointJobs(s.ep)).jobs.length;
    const rs = await Promise.all(Array.from({ length: 3 }, () => query(s, ds, SAMPLE)));
    rs.forEach((r) => assert.equal(ok(r)[0].meta.custom.shared, undefined));
    assert.equal((await endpointJobs(s.ep)).jobs.length, before + 3);
  });
});

describe('the job limit of a data source', T, () => {
  const s = useStack(['--bigquery-job-delay-ms', '1000']);

  it('runs at most maxConcurrentJobs at once, the rest in turn', T, async () => {
    const ds = dataSource(s.ep, { maxConcurrentJobs: 3 });
    const before = (await endpointJobs(s.ep)).jobs.length;
    const rs = await Promise.all(Array.from({ length: 12 }, (_, i) => query(s, ds, `SELECT ${i + 1} AS n`)));
    const queued = rs.map((r) => stats(ok(r)[0].meta)['Queue time'].value);
    const { jobs, maxRunning } = await endpointJobs(s.ep);
    assert.equal(jobs.length, before + 12);
    assert.equal(maxRunning, 3);
    assert.ok(Math.max(...queued) >= 2500, `the last waited about three jobs' time (${queued})`);
  });

  it('fails a query whose deadline passes in the queue as a downstream time-out', T, async () => {
    const ds = dataSource(s.ep, { maxConcurrentJobs: '1' });
    const long = query(s, ds, 'SELECT 100 AS n');
    await new Promise((res) => setTimeout(res, 200));
    const late = await query(s, ds, 'SELECT 101 AS n', { timeoutMs: 600 }).then((r) => r, (err) => ({ err }));
    ok(await long);
    // The host may see the call's own deadline first.
    if (!late.err) {
      assert.match(late.error, /deadline|time/i);
      assert.equal(late.errorSource, 'downstream');
    }
    const { jobs } = await endpointJobs(s.ep);
    assert.ok(!jobs.some((j) => j.query === 'SELECT 101 AS n'), 'the late query never started a job');
  });
});

describe('passing refusals', T, () => {
  const s = useStack();
  const envelope = (code, reason, message) => JSON.stringify({ error: { code, message,
    errors: [{ message, domain: 'global', reason }], status: 'X' } });

  it('are answered by new starts with new request ids', T, async () => {
    const ds = dataSource(s.ep);
    const sent = (await s.ep.requests('bq.jobs.query')).length;
    await s.ep.setFault('bq.jobs.query', { status: 403, times: 2, match: 'AS rated',
      body: envelope(403, 'rateLimitExceeded', 'Exceeded rate limits: too many concurrent queries') });
    const [f] = ok(await query(s, ds, 'SELECT 1 AS rated'));
    assert.equal(f.rows, 1);
    const tries = (await s.ep.requests('bq.jobs.query')).slice(sent);
    assert.equal(tries.length, 3);
    assert.equal(new Set(tries.map((t) => JSON.parse(t.body).requestId)).size, 3, 'a new request id each time');

    const before = (await endpointJobs(s.ep)).jobs.length;
    await jobFault(s.ep, { match: 'AS flaky', code: 500, reason: 'backendError', message: 'Backend error', times: 1 });
    ok(await query(s, ds, 'SELECT 2 AS flaky'));
    assert.equal((await endpointJobs(s.ep)).jobs.length, before + 2, 'the failed job and its new start');
    await s.ep.clearFaults();
  });

  it('fail at once for other reasons, with their texts', T, async () => {
    const ds = dataSource(s.ep);
    const sent = await s.ep.requestCount('bq.jobs.query');
    await s.ep.setFault('bq.jobs.query', { status: 403, times: 1, match: 'AS quota',
      body: envelope(403, 'quotaExceeded', 'Quota exceeded: Your project exceeded quota for bytes scanned') });
    const quota = await query(s, ds, 'SELECT 1 AS quota');
    assert.match(quota.error, /Quota exceeded: Your project exceeded quota for bytes scanned/);
    const invalid = await query(s, ds, 'SELEC 1');
    assert.match(invalid.error, /Syntax error: .*invalidQuery$/);
    assert.equal(await s.ep.requestCount('bq.jobs.query'), sent + 2, 'one request each');
    await s.ep.clearFaults();
  });
});
