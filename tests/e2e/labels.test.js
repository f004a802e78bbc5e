'use strict';
// Job labels come from each request's own forwarded headers while one
// connection per data source and place serves them all: requests whose
// headers all differ (a query group id each, as alert rules and dashboards
// send) neither share labels nor make the plugin grow.

const { it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./harness');
const { startGoogleEndpoint } = require('./google_endpoint');

const PLUGIN_ID = 'vantora-bigquery-datasource';
const T = { timeout: 170000 };
const INSTRUMENTED = !!process.env.VBQ_E2E_INSTRUMENTED;
// Sanitized builds keep freed memory in quarantine: there only the labels
// are checked, on fewer requests.
const WARM_UP = INSTRUMENTED ? 50 : 2000;
const REQUESTS = INSTRUMENTED ? 200 : 2000;
const PARALLEL = 8;
// Each call's deadline is kept until it passes, used or not: the measured
// run starts once the warm-up's have passed, so that only what requests
// leave behind counts.
const DEADLINE_MS = 4000;
const SQL = 'SELECT COUNT(*) AS n FROM monitoring.metrics';

const s = {};
before(async () => {
  s.ep = await startGoogleEndpoint();
  s.plugin = await h.startPlugin({ env: s.ep.pluginEnv() });
  s.client = s.plugin.connect();
  s.ds = {
    id: 1,
    uid: 'bq-labels-1',
    name: 'BigQuery labels',
    jsonData: Buffer.from(JSON.stringify({
      authenticationType: 'jwt', clientEmail: s.ep.serviceAccount, defaultProject: s.ep.projectId,
      tokenUri: s.ep.tokenUri,
    })),
    decryptedSecureJsonData: { privateKey: s.ep.privateKeyPem },
    lastUpdatedMS: 1704067200000,
  };
});
after(async () => {
  if (s.plugin) await s.plugin.stop();
  if (s.ep) await s.ep.stop();
});

function rssBytes(pid) {
  const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
  return Number(/(\d+)/.exec(line)[1]) * 1024;
}

async function query(group) {
  const res = await h.unary(s.client.data, 'QueryData', {
    pluginContext: { orgId: 1, pluginId: PLUGIN_ID, dataSourceInstanceSettings: s.ds },
    queries: [{
      refId: 'A',
      json: Buffer.from(JSON.stringify({ rawSql: SQL, format: 1 })),
      timeRange: { fromEpochMS: Date.parse('2024-01-01T00:00:00Z'), toEpochMS: Date.parse('2024-01-01T03:00:00Z') },
      intervalMS: 60000,
      maxDataPoints: 1000,
    }],
    headers: { 'http_X-Query-Group-Id': group, 'http_X-Panel-Id': '7' },
  }, DEADLINE_MS);
  assert.equal(res.responses.A.error, '', `${group}: ${res.responses.A.error}`);
}

async function run(prefix, count) {
  let next = 0;
  const worker = async () => {
    while (next < count) await query(`${prefix}-${next++}`);
  };
  await Promise.all(Array.from({ length: PARALLEL }, worker));
}

it(`${REQUESTS} requests with distinct headers: each job has its own labels, memory stays flat`, T, async (t) => {
  await run('warm', WARM_UP);
  await new Promise((r) => setTimeout(r, DEADLINE_MS + 500));
  const pid = s.plugin.child.pid;
  const jobsBefore = await s.ep.listJobs();
  const rssBefore = rssBytes(pid);
  await run('g', REQUESTS);
  // Measured once the last calls' deadline timers have run out too, as
  // before: what stays is what the requests left behind.
  await new Promise((r) => setTimeout(r, DEADLINE_MS + 500));
  const perRequest = (rssBytes(pid) - rssBefore) / REQUESTS;
  t.diagnostic(`resident memory growth: ${perRequest.toFixed(0)} bytes per request`);
  if (!INSTRUMENTED) assert.ok(perRequest < 512, `grew ${perRequest.toFixed(0)} bytes per request`);

  // The newest jobs (a listing holds at most 1000): one per request, each
  // labelled by the request that ran it.
  const jobs = await s.ep.newJobs(jobsBefore);
  assert.ok(jobs.length >= Math.min(REQUESTS, 1000) - WARM_UP, `jobs listed: ${jobs.length}`);
  const groups = new Set();
  for (const job of jobs) {
    const labels = job.configuration.labels;
    assert.match(labels['x-query-group-id'], /^g-\d+$/);
    assert.equal(labels['x-panel-id'], '7');
    assert.equal(labels['x-plugin-id'], PLUGIN_ID);
    groups.add(labels['x-query-group-id']);
  }
  assert.equal(groups.size, jobs.length, 'no two jobs share a request\'s labels');
});
