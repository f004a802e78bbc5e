// Google's own Node client for BigQuery against the local endpoint: if it
// reads our rows back correctly, the endpoint speaks the real wire format
// (job creation, jobs.query, getQueryResults paging, cell encodings).
//
// Every Google host points at 127.0.0.1; ctest runs this inside a network
// namespace with only loopback (loopback_only.sh).
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'peers', 'package.json'));
const { BigQuery } = require('@google-cloud/bigquery');
const { OAuth2Client } = require('google-auth-library');

process.env.METADATA_SERVER_DETECTION = 'none';
process.env.GCE_METADATA_HOST = '127.0.0.1:1';
process.env.GCE_METADATA_IP = '127.0.0.1:1';
delete process.env.GOOGLE_APPLICATION_CREDENTIALS;
delete process.env.BIGQUERY_EMULATOR_HOST;

const EMAIL = 'loader@demo-proj.iam.gserviceaccount.com';
let endpoint;
let baseUrl;
let bigquery;

function b64url(data) {
  return Buffer.from(data).toString('base64url');
}

before(async () => {
  const bin = process.env.VBQ_ENDPOINT_BIN;
  assert.ok(bin, 'VBQ_ENDPOINT_BIN names the endpoint executable');
  const { publicKey, privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vbq-node-'));
  const keyFile = path.join(dir, 'sa.pub');
  fs.writeFileSync(keyFile, publicKey.export({ type: 'spki', format: 'pem' }));

  endpoint = spawn(bin, ['--public-key', keyFile, '--service-account', EMAIL, '--project-id', 'demo-proj'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  baseUrl = await new Promise((resolve, reject) => {
    let out = '';
    endpoint.on('exit', (code) => reject(new Error(`endpoint exited with ${code}`)));
    endpoint.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
      if (m) resolve(m[1]);
    });
  });

  // A token the endpoint issued, through its JWT bearer grant.
  const now = Math.floor(Date.now() / 1000);
  const header = b64url(JSON.stringify({ alg: 'RS256', typ: 'JWT' }));
  const claims = b64url(JSON.stringify({
    iss: EMAIL, scope: 'https://www.googleapis.com/auth/bigquery', aud: `${baseUrl}/token`, iat: now, exp: now + 3600,
  }));
  const signature = crypto.sign('RSA-SHA256', Buffer.from(`${header}.${claims}`), privateKey).toString('base64url');
  const reply = await fetch(`${baseUrl}/token`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({
      grant_type: 'urn:ietf:params:oauth:grant-type:jwt-bearer',
      assertion: `${header}.${claims}.${signature}`,
    }),
  });
  assert.equal(reply.status, 200);
  const { access_token: token } = await reply.json();

  const authClient = new OAuth2Client();
  authClient.setCredentials({ access_token: token, expiry_date: Date.now() + 3600 * 1000 });
  bigquery = new BigQuery({ projectId: 'demo-proj', apiEndpoint: baseUrl, authClient });
});

after(() => {
  endpoint?.kill('SIGTERM');
});

test('query reads every page of rows back', async () => {
  const [rows] = await bigquery.query({
    query: "SELECT ts, host, value FROM `demo-proj.monitoring.metrics` WHERE host = 'web-2' ORDER BY ts",
    maxResults: 50,
    location: 'US',
  });
  assert.equal(rows.length, 180);
  assert.equal(rows[0].ts.value, '2024-01-01T00:00:00.000Z');
  assert.equal(rows[179].ts.value, '2024-01-01T02:59:00.000Z');
  assert.equal(rows[3].host, 'web-2');
  assert.equal(rows[3].value, 1003);
});

test('a query job with labels and the macro-style grouping', async () => {
  const [job] = await bigquery.createQueryJob({
    query: 'SELECT TIMESTAMP_MILLIS(DIV(UNIX_MILLIS(ts), 3600000) * 3600000) AS time, COUNT(*) AS n '
      + "FROM `demo-proj.monitoring.metrics` WHERE ts >= TIMESTAMP('2024-01-01T00:00:00Z') GROUP BY 1 ORDER BY 1",
    labels: { panel: 'a' },
    location: 'US',
  });
  const [rows] = await job.getQueryResults();
  assert.deepEqual(rows.map((r) => [r.time.value, r.n]), [
    ['2024-01-01T00:00:00.000Z', 120],
    ['2024-01-01T01:00:00.000Z', 120],
    ['2024-01-01T02:00:00.000Z', 120],
  ]);
  const [metadata] = await job.getMetadata();
  assert.equal(metadata.status.state, 'DONE');
  assert.deepEqual(metadata.configuration.labels, { panel: 'a' });
});

test('every type converts the way the client expects', async () => {
  const [rows] = await bigquery.query('SELECT * FROM `demo-proj.samples.all_types` WHERE id = 1');
  const [r] = rows;
  assert.equal(r.i, 42);
  assert.equal(r.f, 3.25);
  assert.equal(r.num.toString(), '123.456');
  assert.equal(r.b, true);
  assert.equal(r.s, 'héllo');
  assert.deepEqual([...r.by], [0, 1, 2, 255]);
  assert.equal(r.ts.value, '2024-01-01T00:00:00.123456000Z');  // the client writes nine digits
  assert.equal(r.d.value, '2024-01-02');
  assert.equal(r.dt.value, '2024-01-02T03:04:05.123456');
  assert.deepEqual(r.arr, [1, 2, 3]);
  assert.deepEqual(r.rec, { x: 7, y: 'seven' });
  assert.equal(r.recs.length, 2);
  assert.equal(r.recs[0].k, 'a');
  assert.equal(r.recs[0].vals[0], 1.5);
  assert.ok(Number.isNaN(r.recs[0].vals[1]));
  assert.deepEqual(r.recs[1].vals, []);
});

test('bad SQL surfaces as the client error with its reason', async () => {
  await assert.rejects(
    bigquery.query('SELECT nope FROM `demo-proj.monitoring.metrics`'),
    (err) => err.code === 400 && /Unrecognized name: nope/.test(err.message),
  );
  await assert.rejects(
    bigquery.dataset('monitoring').table('missing').getMetadata(),
    (err) => err.code === 404,
  );
});

test('datasets and table metadata', async () => {
  const [datasets] = await bigquery.getDatasets();
  assert.deepEqual(datasets.map((d) => d.id), ['monitoring', 'samples']);
  // One table a page, following the page tokens by hand.
  const ids = [];
  let query = { autoPaginate: false, maxResults: 1 };
  while (query) {
    const [tables, next] = await bigquery.dataset('monitoring').getTables(query);
    ids.push(...tables.map((t) => t.id));
    query = next;
  }
  assert.deepEqual(ids, ['metrics', 'events']);
  const [meta] = await bigquery.dataset('monitoring').table('metrics').getMetadata();
  assert.equal(meta.timePartitioning.field, 'ts');
  assert.equal(meta.schema.fields[5].fields.length, 2);
});
