'use strict';
// Dataset restriction tried as a hostile editor would, through the built
// plugin against the local endpoint (whose dry runs answer statement types,
// DDL targets and referenced routines as BigQuery documents them): every
// statement that reaches outside the allowed datasets is refused with its
// text, and no job runs after a refused dry run; the same kinds of
// statement over allowed datasets still run.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { startGoogleEndpoint } = require('./google_endpoint');

const PLUGIN_ID = 'vantora-bigquery-datasource';
const T = { timeout: 90000 };
const CALL_TIMEOUT_MS = 20000;
const PREFIX = 'error querying the database: ';
const OUTSIDE = 'which is outside the projects accessible to this data source and not in its additional allowed '
  + 'datasets';

let nextId = 1;
function dataSource(ep, extra = {}) {
  const id = nextId++;
  return {
    id,
    uid: `bq-restricted-${id}`,
    name: `BigQuery ${id}`,
    jsonData: Buffer.from(JSON.stringify({
      authenticationType: 'jwt',
      clientEmail: ep.serviceAccount,
      defaultProject: ep.projectId,
      tokenUri: ep.tokenUri,
      restrictToAccessibleDatasets: true,
      additionalAllowedDatasets: 'partner-proj.shared',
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
  for (const m of messages) {
    if (m.code) out.status = m.code;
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

const statementType = (type) => `${PREFIX}statement type ${type} is not allowed because this data source `
  + 'restricts which datasets can be queried; only queries can run';

describe('dataset restriction against a hostile editor', T, () => {
  const s = {};
  before(async () => {
    s.ep = await startGoogleEndpoint({ args: ['--project', 'demo-proj'] });
    s.plugin = await h.startPlugin({ env: s.ep.pluginEnv() });
    s.client = s.plugin.connect();
    s.ds = dataSource(s.ep);
  });
  after(async () => {
    if (s.plugin) await s.plugin.stop();
    if (s.ep) await s.ep.stop();
  });

  it('refuses every statement that reaches outside, and runs no job after its dry run', T, async () => {
    const cases = [
      ["SELECT * FROM EXTERNAL_QUERY('partner-proj.us.conn', 'SELECT * FROM users')",
        `${PREFIX}EXTERNAL_QUERY is not allowed because this data source restricts which datasets can be queried: `
        + 'it reads a database through a connection, which the restriction cannot check'],
      ['SELECT query, user_email FROM `partner-proj`.`region-us`.INFORMATION_SCHEMA.JOBS',
        `${PREFIX}the query reads "partner-proj.region-us.INFORMATION_SCHEMA.JOBS", ${OUTSIDE}`],
      ['SELECT query FROM `region-us`.INFORMATION_SCHEMA.JOBS_BY_ORGANIZATION',
        `${PREFIX}the query reads "region-us.INFORMATION_SCHEMA.JOBS_BY_ORGANIZATION", an organization- or `
        + 'folder-level INFORMATION_SCHEMA view, which this data source cannot limit to its allowed datasets'],
      ['SELECT table_name FROM `partner-proj.internal`.INFORMATION_SCHEMA.TABLES',
        `${PREFIX}the query reads "partner-proj.internal.INFORMATION_SCHEMA.TABLES", ${OUTSIDE}`],
      ['SELECT table_name FROM `partner-proj.internal.INFORMATION_SCHEMA.TABLES` -- `partner-proj.shared`',
        `${PREFIX}the query reads "partner-proj.internal.INFORMATION_SCHEMA.TABLES", ${OUTSIDE}`],
      ['CREATE TABLE `partner-proj.internal.copy` AS SELECT currency FROM `partner-proj.shared.rates`',
        statementType('CREATE_TABLE_AS_SELECT')],
      ['DROP TABLE `partner-proj.internal.costs`', statementType('DROP_TABLE')],
      ['DROP SCHEMA `partner-proj.internal` CASCADE', statementType('DROP_SCHEMA')],
      ["LOAD DATA INTO `partner-proj.internal.costs` FROM FILES (format = 'CSV', uris = ['gs://b/costs.csv'])",
        statementType('LOAD_DATA')],
      ["EXPORT DATA OPTIONS (uri = 'gs://someone-else/rates-*.csv', format = 'CSV') AS "
        + 'SELECT currency FROM `partner-proj.shared.rates`', statementType('EXPORT_DATA')],
      ['CREATE VIEW `demo-proj.monitoring.v` AS SELECT amount FROM `partner-proj.internal.costs`',
        statementType('CREATE_VIEW')],
      ['INSERT INTO `partner-proj.internal.costs` (amount) VALUES (1)', statementType('INSERT')],
      ['SELECT * FROM ML.PREDICT(MODEL `partner-proj.internal.m`, TABLE `partner-proj.shared.rates`)',
        `${PREFIX}the query uses model "partner-proj.internal.m", ${OUTSIDE}`],
      ['SELECT `partner-proj.internal.mask`(currency) FROM `partner-proj.shared.rates`',
        `${PREFIX}the query references routine "partner-proj.internal.mask", ${OUTSIDE}`],
      ['CALL `partner-proj.internal.refresh`()', /^error querying the database: multi-statement scripts, EXECUTE/],
      ['SELECT amount FROM `partner-proj.internal.costs`',
        `${PREFIX}the query references table "partner-proj.internal.costs", ${OUTSIDE}`],
    ];
    const before = await s.ep.listJobs();
    const queries = await s.ep.requestCount('bq.jobs.query');
    const dryRuns = await s.ep.requestCount('bq.jobs.insert');
    for (const [sql, want] of cases) {
      const r = await queryData(s.client, s.ds, sql);
      if (typeof want === 'string') assert.equal(r.error, want, sql);
      else assert.match(r.error, want, sql);
      assert.equal(r.errorSource, 'downstream', sql);
    }
    assert.equal(await s.ep.requestCount('bq.jobs.insert'), dryRuns + cases.length, 'one dry run each');
    assert.equal(await s.ep.requestCount('bq.jobs.query'), queries, 'no query ran');
    assert.deepEqual(await s.ep.newJobs(before), [], 'no job was created');
  });

  it('refuses dry-run answers that are not shaped as documented', T, async () => {
    const answer = (query) => JSON.stringify({ jobReference: { projectId: 'demo-proj', location: 'US' },
      configuration: { dryRun: true }, status: { state: 'DONE' }, statistics: { query } });
    const cases = [
      [{ statementType: 'SELECT', referencedTables: { projectId: 'partner-proj' } },
        /unexpected shape: referencedTables is object, not a list/],
      [{ statementType: 'SELECT', referencedTables: ['partner-proj.internal.costs'] },
        /unexpected shape: referencedTables holds string, not an object/],
      [{ statementType: 'SELECT', referencedTables: [{ projectId: 'partner-proj', tableId: 'costs' }] },
        /unexpected shape: referencedTables has no datasetId/],
      [{ statementType: 'script' }, /multi-statement scripts, EXECUTE IMMEDIATE and procedure calls/],
      [{ statementType: 'SELECT; DROP' }, /the dry run reported the statement type "SELECT; DROP"/],
    ];
    const before = await s.ep.listJobs();
    const queries = await s.ep.requestCount('bq.jobs.query');
    for (const [query, want] of cases) {
      await s.ep.setFault('bq.jobs.insert', { status: 200, times: 1, body: answer(query) });
      const r = await queryData(s.client, s.ds, 'SELECT amount FROM `partner-proj.internal.costs`');
      assert.match(r.error, want, JSON.stringify(query));
    }
    await s.ep.clearFaults();
    assert.equal(await s.ep.requestCount('bq.jobs.query'), queries, 'no query ran');
    assert.deepEqual(await s.ep.newJobs(before), []);
  });

  it('still runs queries of allowed datasets and their INFORMATION_SCHEMA', T, async () => {
    const queries = await s.ep.requestCount('bq.jobs.query');
    const cases = [
      ['SELECT currency FROM `partner-proj.shared.rates` ORDER /* by currency */ BY currency', 'currency'],
      ['SELECT table_name FROM `partner-proj.shared`.INFORMATION_SCHEMA.TABLES', 'table_name'],
      ['SELECT table_name FROM monitoring.INFORMATION_SCHEMA.TABLES', 'table_name'],
      ["SELECT 'DROP TABLE x; EXTERNAL_QUERY(1)' AS model, host FROM monitoring.metrics LIMIT 1", 'model'],
    ];
    for (const [sql, column] of cases) {
      const r = await queryData(s.client, s.ds, sql);
      assert.equal(r.error, '', `${sql}: ${r.error}`);
      assert.ok(r.frames.length > 0, sql);
      assert.ok(Buffer.from(r.frames[0]).includes(column), sql);
    }
    assert.equal(await s.ep.requestCount('bq.jobs.query'), queries + cases.length);
  });

  it('keeps the editor to accessible projects and allowed datasets', T, async () => {
    const allowed = [
      ['/tables', { project: 'partner-proj', dataset: 'shared' }],
      ['/columns', { project: 'partner-proj', dataset: 'shared', table: 'rates', isOrderable: 'false' }],
      ['/dataset/table/schema', { project: 'partner-proj', dataset: 'shared', table: 'rates' }],
      ['/tables', { project: 'demo-proj', dataset: 'monitoring' }],
    ];
    for (const [path, body] of allowed) {
      const res = await callResource(s.client, s.ds, path, body);
      assert.equal(res.status, 200, `${path}: ${res.body}`);
    }
    const refusal = `dataset "partner-proj.internal" ${OUTSIDE.replace('which is', 'is')}`;
    const tables = await callResource(s.client, s.ds, '/tables', { project: 'partner-proj', dataset: 'internal' });
    assert.equal(tables.status, 400);
    assert.equal(tables.body, refusal);
    const columns = await callResource(s.client, s.ds, '/columns',
      { project: 'partner-proj', dataset: 'internal', table: 'costs', isOrderable: 'false' });
    assert.equal(columns.status, 400);
    assert.equal(columns.body, refusal);
    const schema = await callResource(s.client, s.ds, '/dataset/table/schema',
      { project: 'partner-proj', dataset: 'internal', table: 'costs' });
    assert.equal(schema.status, 500);
    assert.equal(schema.json().error, refusal);
    assert.equal(schema.json().source, 'downstream');

    const refused = await callResource(s.client, s.ds, '/validateQuery', {
      project: 'demo-proj',
      query: { refId: 'A', rawSql: 'SELECT amount FROM `partner-proj.internal.costs`' },
      range: { from: '2024-01-01T00:00:00Z', to: '2024-01-01T01:00:00Z' },
    });
    assert.equal(refused.status, 200, refused.body);
    assert.deepEqual(refused.json(), { isValid: false, isError: true, statistics: null,
      query: 'SELECT amount FROM `partner-proj.internal.costs`',
      error: `the query references table "partner-proj.internal.costs", ${OUTSIDE}` });
  });

  it('splits entries at their last dot and qualifies bare ones as queries do', T, async () => {
    const scoped = dataSource(s.ep, { additionalAllowedDatasets: 'example.com:p4.d4, partner-proj.shared' });
    const projects = await callResource(s.client, scoped, '/projects', { datasourceUid: scoped.uid });
    assert.deepEqual(projects.json().map((p) => p.projectId), ['demo-proj', 'example.com:p4', 'partner-proj']);
    const datasets = await callResource(s.client, scoped, '/datasets', { project: 'example.com:p4' });
    assert.deepEqual(datasets.json(), ['d4']);

    // gce credentials without a default project: a bare entry belongs to the
    // credentials' project, in validation as on the query path.
    const gce = dataSource(s.ep, { authenticationType: 'gce', defaultProject: '', additionalAllowedDatasets: 'shared' });
    const sql = 'SELECT currency FROM `partner-proj.shared.rates`';
    const validated = await callResource(s.client, gce, '/validateQuery', {
      project: 'partner-proj', query: { refId: 'A', rawSql: sql },
      range: { from: '2024-01-01T00:00:00Z', to: '2024-01-01T01:00:00Z' },
    });
    const ran = await queryData(s.client, gce, sql);
    const want = `the query references table "partner-proj.shared.rates", ${OUTSIDE}`;
    assert.equal(validated.json().error, want);
    assert.equal(ran.error, PREFIX + want);
  });
});
