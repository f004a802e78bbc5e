'use strict';
// The query editor and dataset restriction end to end: resource calls from
// an independent gRPC client to the built plugin, which answers them from
// the local Google-compatible endpoint.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { startGoogleEndpoint } = require('./google_endpoint');

const PLUGIN_ID = 'vantora-bigquery-datasource';
const T = { timeout: 60000 };
const CALL_TIMEOUT_MS = 20000;

let nextId = 1;
function dataSource(ep, extra = {}) {
  const id = nextId++;
  return {
    id,
    uid: `bq-editor-${id}`,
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

// One resource call: status, headers (first values) and the body text.
async function callResource(client, ds, path, body) {
  const call = client.resource.CallResource({
    pluginContext: pluginContext(ds), path, method: 'POST', url: path,
    body: Buffer.from(body === undefined ? '' : JSON.stringify(body)),
  }, { deadline: new Date(Date.now() + CALL_TIMEOUT_MS) });
  const messages = await h.collectStream(call, () => false, CALL_TIMEOUT_MS).catch((e) => {
    if (e.messages && /ended early/.test(e.message)) return e.messages;
    throw e;
  });
  const out = { status: 0, headers: {}, body: '' };
  for (const m of messages) {
    if (m.code) out.status = m.code;
    for (const [k, v] of Object.entries(m.headers || {})) out.headers[k] = v.values[0];
    out.body += Buffer.from(m.body || []).toString('utf8');
  }
  out.json = () => JSON.parse(out.body);
  return out;
}

async function queryData(client, ds, rawSql) {
  const q = {
    refId: 'A',
    json: Buffer.from(JSON.stringify({ rawSql, format: 1 })),
    timeRange: { fromEpochMS: Date.parse('2024-01-01T00:00:00Z'), toEpochMS: Date.parse('2024-01-01T03:00:00Z') },
    intervalMS: 60000,
    maxDataPoints: 1000,
  };
  const res = await h.unary(client.data, 'QueryData', { pluginContext: pluginContext(ds), queries: [q] },
    CALL_TIMEOUT_MS);
  return res.responses.A;
}

describe('query editor resources', T, () => {
  const s = {};
  before(async () => {
    s.ep = await startGoogleEndpoint({ args: ['--project', 'demo-proj', '--project', 'analytics-proj'] });
    s.plugin = await h.startPlugin({ env: s.ep.pluginEnv() });
    s.client = s.plugin.connect();
  });
  after(async () => {
    if (s.plugin) await s.plugin.stop();
    if (s.ep) await s.ep.stop();
  });

  it('each route answers with its status, content type and body', T, async () => {
    const ds = dataSource(s.ep);
    const cases = [
      { path: '/defaultProjects', body: undefined, status: 200, want: 'demo-proj' },
      { path: '/projects', body: { datasourceUid: ds.uid }, status: 200,
        want: [{ projectId: 'demo-proj', displayName: 'demo-proj' },
          { projectId: 'analytics-proj', displayName: 'analytics-proj' }] },
      { path: '/datasets', body: { project: 'demo-proj', location: 'US' }, status: 200, want: ['monitoring', 'samples'] },
      { path: '/tables', body: { project: 'demo-proj', dataset: 'monitoring' }, status: 200,
        want: ['metrics', 'events'] },
      { path: '/columns', body: { project: 'demo-proj', dataset: 'monitoring', table: 'metrics', isOrderable: 'true' },
        status: 200, want: ['ts', 'host', 'metric', 'value', 'region'] },
    ];
    for (const c of cases) {
      const res = await callResource(s.client, ds, c.path, c.body);
      assert.equal(res.status, c.status, `${c.path}: ${res.body}`);
      assert.equal(res.headers['Content-Type'], 'application/json', c.path);
      assert.deepEqual(res.json(), c.want, c.path);
    }

    const schema = await callResource(s.client, ds, '/dataset/table/schema',
      { project: 'demo-proj', dataset: 'monitoring', table: 'metrics' });
    assert.equal(schema.status, 200, schema.body);
    const fields = schema.json().schema;
    assert.deepEqual(fields.find((f) => f.name === 'labels'), { name: 'labels', type: 'RECORD', repeated: true,
      schema: [{ name: 'key', type: 'STRING', repeated: false }, { name: 'value', type: 'STRING', repeated: false }] });
    assert.deepEqual(schema.json().timePartitioning, { type: 'DAY', field: 'ts', expiration: 7776000000000000 });

    const missing = await callResource(s.client, ds, '/dataset/table/schema',
      { project: 'demo-proj', dataset: 'monitoring', table: 'nope' });
    assert.equal(missing.status, 404, missing.body);
    assert.equal(missing.headers['Content-Type'], 'application/json');
    assert.equal(missing.json().source, 'downstream');
    assert.equal(missing.json().code, 404);

    const valid = await callResource(s.client, ds, '/validateQuery', {
      project: 'demo-proj',
      query: { refId: 'A', rawSql: 'SELECT host FROM monitoring.metrics WHERE $__timeFilter(ts)' },
      range: { from: '2024-01-01T00:00:00Z', to: '2024-01-01T01:00:00Z' },
    });
    assert.equal(valid.status, 200, valid.body);
    const v = valid.json();
    assert.deepEqual(Object.keys(v).sort(), ['error', 'isError', 'isValid', 'query', 'statistics']);
    assert.equal(v.isValid, true, valid.body);
    assert.match(v.query, /ts >= '2024-01-01T00:00:00Z' AND ts <= '2024-01-01T01:00:00Z'/);
    assert.equal(typeof v.statistics.TotalBytesProcessed, 'number');
    assert.equal(v.statistics.Details.StatementType, 'SELECT');
  });
});

describe('dataset restriction', T, () => {
  const s = {};
  before(async () => {
    s.ep = await startGoogleEndpoint({ args: ['--project', 'demo-proj'] });
    s.plugin = await h.startPlugin({ env: s.ep.pluginEnv() });
    s.client = s.plugin.connect();
  });
  after(async () => {
    if (s.plugin) await s.plugin.stop();
    if (s.ep) await s.ep.stop();
  });

  const restricted = (ep, allowed) => dataSource(ep,
    { restrictToAccessibleDatasets: true, additionalAllowedDatasets: allowed });

  it('widens the editor lists with the allowed datasets', T, async () => {
    const ds = restricted(s.ep, 'partner-proj.shared, partner-proj.internal, loose');
    const projects = await callResource(s.client, ds, '/projects', { datasourceUid: ds.uid });
    assert.deepEqual(projects.json(), [{ projectId: 'demo-proj', displayName: 'demo-proj' },
      { projectId: 'partner-proj', displayName: 'partner-proj' }]);

    const before = await s.ep.requestCount('bq.datasets.list');
    const datasets = await callResource(s.client, ds, '/datasets', { project: 'partner-proj' });
    assert.deepEqual(datasets.json(), ['shared', 'internal']);
    assert.equal(await s.ep.requestCount('bq.datasets.list'), before, 'answered without BigQuery');
  });

  it('runs queries on allowed tables only, and searches projects once per five minutes', T, async () => {
    const ds = restricted(s.ep, 'partner-proj.shared');
    const searches = await s.ep.requestCount('crm.projects.search');
    const ok = await queryData(s.client, ds, 'SELECT currency FROM `partner-proj.shared.rates`');
    assert.equal(ok.error, '', ok.error);
    const refused = await queryData(s.client, ds, 'SELECT amount FROM `partner-proj.internal.costs`');
    assert.equal(refused.error, 'error querying the database: the query references table "partner-proj.internal.costs", which is outside the '
      + 'projects accessible to this data source and not in its additional allowed datasets');
    assert.equal(refused.errorSource, 'downstream');
    const own = await queryData(s.client, ds, 'SELECT host FROM monitoring.metrics LIMIT 1');
    assert.equal(own.error, '', own.error);
    assert.equal(await s.ep.requestCount('crm.projects.search'), searches + 1, 'one search for three checks');

    const script = await queryData(s.client, ds,
      'DECLARE x INT64 DEFAULT 1; SELECT currency FROM `partner-proj.shared.rates`');
    assert.match(script.error, /^error querying the database: multi-statement scripts, EXECUTE IMMEDIATE and procedure calls are not supported/);
  });

  it('never runs a statement whose tables it could not determine', T, async () => {
    const ds = restricted(s.ep, 'partner-proj.shared');
    const jobs = await s.ep.requestCount('bq.jobs.query');
    // A dry run that reports no query statistics.
    await s.ep.setFault('bq.jobs.insert', { status: 200, times: 1,
      body: JSON.stringify({ jobReference: { projectId: 'demo-proj' }, status: { state: 'DONE' } }) });
    const blind = await queryData(s.client, ds, 'SELECT currency FROM `partner-proj.shared.rates`');
    assert.match(blind.error, /^error querying the database: could not determine the tables referenced by the query/);
    // The project search fails and the table is not allowed otherwise.
    await s.ep.setFault('crm.projects.search', { status: 403 });
    const ds2 = restricted(s.ep, 'partner-proj.shared');
    const unlisted = await queryData(s.client, ds2, 'SELECT host FROM monitoring.metrics LIMIT 1');
    assert.match(unlisted.error, /\(could not list accessible projects: .*403/);
    // …while an allowed dataset still runs.
    const allowed = await queryData(s.client, ds2, 'SELECT currency FROM `partner-proj.shared.rates`');
    assert.equal(allowed.error, '', allowed.error);
    await s.ep.clearFaults();
    assert.equal(await s.ep.requestCount('bq.jobs.query'), jobs + 1, 'only the allowed query ran');
  });
});
