'use strict';
// Load and soak run of the plugin (scripts/soak.sh starts it): the plugin is
// started as the host starts it and driven over gRPC by an independent
// client, against the local Google endpoint on loopback.
//
//   node scripts/soak/soak.js N SECONDS
//
// Phases: N concurrent QueryData calls for SECONDS (table and time-series
// queries over monitoring.metrics); hundreds of data source instances
// created and replaced; an idle pause; then 1,000 data sources under a
// 1,024 soft descriptor limit, each answering one query. The plugin's
// resident memory, threads, descriptors and TCP connections are sampled
// between phases. Failures are counted and printed, never hidden: the exit
// status is 1 when any call failed.
//
// Environment (for quick runs): SOAK_FIRST_SAMPLE_S (60), SOAK_IDLE_S (100),
// SOAK_INSTANCES (300), SOAK_MANY (1000), SOAK_MANY_NOFILE (1024),
// SOAK_MANY_CONCURRENCY (N), SOAK_MANY_HARD_NOFILE (unset: the hard limit
// stays, so a plugin may raise its soft limit; set: the hard limit too, as
// for a plugin that cannot raise it).

const fs = require('node:fs');
const path = require('node:path');
const h = require('../../tests/e2e/harness');
const { startGoogleEndpoint } = require('../../tests/e2e/google_endpoint');

const PLUGIN_ID = 'vantora-bigquery-datasource';
const CALL_TIMEOUT_MS = 30000;

const N = Number(process.argv[2] || 20);
const SECONDS = Number(process.argv[3] || 60);
const env = (name, dflt) => (process.env[name] === undefined || process.env[name] === '' ? dflt
  : Number(process.env[name]));
const FIRST_SAMPLE_S = env('SOAK_FIRST_SAMPLE_S', 60);
const IDLE_S = env('SOAK_IDLE_S', 100);  // past the 90 s idle time-out of connections
const INSTANCES = env('SOAK_INSTANCES', 300);
const MANY = env('SOAK_MANY', 1000);
const MANY_NOFILE = env('SOAK_MANY_NOFILE', 1024);
const MANY_CONCURRENCY = env('SOAK_MANY_CONCURRENCY', N);
const MANY_HARD_NOFILE = env('SOAK_MANY_HARD_NOFILE', 0);

const TABLE_SQL = 'SELECT host, metric, ROUND(AVG(value), 2) AS avg_value, COUNT(*) AS samples '
  + 'FROM monitoring.metrics WHERE $__timeFilter(ts) GROUP BY host, metric ORDER BY host';
const SERIES_SQL = 'SELECT $__timeGroup(ts, 30m) AS time, host, ROUND(AVG(value), 1) AS cpu '
  + 'FROM monitoring.metrics WHERE $__timeFilter(ts) GROUP BY 1, 2 ORDER BY 1';
const FROM = Date.parse('2024-01-01T00:00:00Z');
const TO = Date.parse('2024-01-01T03:00:00Z');

// ---- Requests ----------------------------------------------------------------

function dataSource(ep, uid, id, { lastUpdatedMS = 1704067200000, extra = {} } = {}) {
  return {
    id,
    uid,
    name: `BigQuery ${uid}`,
    jsonData: Buffer.from(JSON.stringify({
      authenticationType: 'jwt',
      clientEmail: ep.serviceAccount,
      defaultProject: ep.projectId,
      tokenUri: ep.tokenUri,
      ...extra,
    })),
    decryptedSecureJsonData: { privateKey: ep.privateKeyPem },
    lastUpdatedMS,
  };
}

function dataQuery(i) {
  const series = i % 2 === 1;
  return {
    refId: series ? 'series' : 'table',
    json: Buffer.from(JSON.stringify({ rawSql: series ? SERIES_SQL : TABLE_SQL, format: series ? 0 : 1 })),
    timeRange: { fromEpochMS: FROM, toEpochMS: TO },
    intervalMS: 60000,
    maxDataPoints: 1000,
  };
}

// One QueryData call: its latency and its failure text ('' when every
// response has frames and no error).
async function query(client, ds, i) {
  const q = dataQuery(i);
  const start = process.hrtime.bigint();
  let failure = '';
  try {
    const res = await h.unary(client.data, 'QueryData',
      { pluginContext: { orgId: 1, pluginId: PLUGIN_ID, dataSourceInstanceSettings: ds }, queries: [q] },
      CALL_TIMEOUT_MS);
    const r = res.responses[q.refId];
    if (!r) failure = 'no response';
    else if (r.error) failure = r.error;
    else if (!r.frames || r.frames.length === 0) failure = 'no frames';
  } catch (e) {
    failure = `rpc: ${e.code !== undefined ? `code ${e.code} ` : ''}${e.details || e.message}`;
  }
  return { ms: Number(process.hrtime.bigint() - start) / 1e6, failure };
}

// Calls `next(i)` from `concurrency` workers until `more(i)` is false;
// collects latencies and failures.
async function drive(concurrency, more, next) {
  const stats = { calls: 0, errors: 0, latencies: [], failures: new Map() };
  let i = 0;
  const start = Date.now();
  async function worker() {
    while (more(i)) {
      const n = i++;
      const r = await next(n);
      stats.calls++;
      stats.latencies.push(r.ms);
      if (r.failure) {
        stats.errors++;
        if (stats.firstFailure === undefined || n < stats.firstFailure) stats.firstFailure = n;
        const key = r.failure.replace(/\d+/g, 'N').slice(0, 200);
        stats.failures.set(key, (stats.failures.get(key) || 0) + 1);
      }
    }
  }
  await Promise.all(Array.from({ length: concurrency }, worker));
  stats.seconds = (Date.now() - start) / 1000;
  return stats;
}

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function report(name, s) {
  const sorted = [...s.latencies].sort((a, b) => a - b);
  console.log(`${name}: ${s.calls} calls in ${s.seconds.toFixed(1)} s, ${(s.calls / s.seconds).toFixed(1)} calls/s, `
    + `${s.errors} errors, p50 ${percentile(sorted, 50).toFixed(1)} ms, p99 ${percentile(sorted, 99).toFixed(1)} ms, `
    + `max ${(sorted[sorted.length - 1] || 0).toFixed(1)} ms`);
  for (const [text, n] of s.failures) console.log(`  ${n} x ${text}`);
}

// ---- The plugin process, from /proc ---------------------------------------------

const TCP_STATES = { '01': 'ESTABLISHED', '06': 'TIME_WAIT', '08': 'CLOSE_WAIT', '02': 'SYN_SENT',
  '04': 'FIN_WAIT1', '05': 'FIN_WAIT2', '09': 'LAST_ACK', '0A': 'LISTEN' };

// Resident memory, threads, descriptors and the process's own TCP sockets
// by state (its socket inodes matched against the TCP tables).
function sample(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number((new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status) || [])[1]);
  const fds = fs.readdirSync(`/proc/${pid}/fd`);
  const inodes = new Set();
  const kinds = {};
  for (const fd of fds) {
    try {
      const target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
      const m = /^socket:\[(\d+)\]$/.exec(target);
      if (m) inodes.add(m[1]);
      const kind = m ? 'socket' : target.startsWith('pipe:') ? 'pipe'
        : target.startsWith('anon_inode:') ? target.slice(11).replace(/[[\]]/g, '') : 'file';
      kinds[kind] = (kinds[kind] || 0) + 1;
    } catch { /* closed meanwhile */ }
  }
  const tcp = {};
  for (const table of ['tcp', 'tcp6']) {
    let text = '';
    try { text = fs.readFileSync(`/proc/${pid}/net/${table}`, 'utf8'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const cols = line.trim().split(/\s+/);
      if (cols.length < 10 || !inodes.has(cols[9])) continue;
      const state = TCP_STATES[cols[3]] || cols[3];
      tcp[state] = (tcp[state] || 0) + 1;
    }
  }
  // Unix sockets (the host's gRPC connection, socket pairs of the HTTP
  // clients' wake-ups): the last column of net/unix is the inode.
  let unix = 0;
  try {
    for (const line of fs.readFileSync(`/proc/${pid}/net/unix`, 'utf8').split('\n').slice(1)) {
      const cols = line.trim().split(/\s+/);
      if (cols.length >= 7 && inodes.has(cols[6])) unix++;
    }
  } catch { /* no unix table */ }
  const limits = fs.readFileSync(`/proc/${pid}/limits`, 'utf8');
  const nofile = /^Max open files\s+(\S+)\s+(\S+)/m.exec(limits);
  return {
    rssKiB: field('VmRSS'),
    threads: field('Threads'),
    fds: fds.length,
    established: tcp.ESTABLISHED || 0,
    closeWait: tcp.CLOSE_WAIT || 0,
    unix,
    tcp,
    nofile: nofile ? `${nofile[1]}/${nofile[2]}` : '?',
    kinds: Object.entries(kinds).sort().map(([k, n]) => `${k} ${n}`).join(', '),
  };
}

const samples = [];
function record(label, plugin) {
  if (plugin.child.exitCode !== null || plugin.child.signalCode !== null) {
    console.log(`[${label}] the plugin is gone (exit ${plugin.child.exitCode}, signal ${plugin.child.signalCode})`);
    samples.push({ label, gone: true });
    return null;
  }
  const s = sample(plugin.child.pid);
  samples.push({ label, ...s });
  console.log(`[${label}] VmRSS ${(s.rssKiB / 1024).toFixed(1)} MiB, threads ${s.threads}, fds ${s.fds}, `
    + `TCP established ${s.established}, close-wait ${s.closeWait}, unix sockets ${s.unix}, `
    + `nofile ${s.nofile}; fds: ${s.kinds}`);
  return s;
}

function printSamples() {
  console.log('\nplugin samples:');
  console.log(`  ${'when'.padEnd(34)}${'VmRSS MiB'.padStart(10)}${'threads'.padStart(9)}${'fds'.padStart(7)}`
    + `${'estab'.padStart(7)}${'close-wait'.padStart(12)}${'unix'.padStart(6)}${'nofile'.padStart(14)}`);
  for (const s of samples) {
    if (s.gone) {
      console.log(`  ${s.label.padEnd(34)}  (plugin gone)`);
      continue;
    }
    console.log(`  ${s.label.padEnd(34)}${(s.rssKiB / 1024).toFixed(1).padStart(10)}${String(s.threads).padStart(9)}`
      + `${String(s.fds).padStart(7)}${String(s.established).padStart(7)}${String(s.closeWait).padStart(12)}`
      + `${String(s.unix).padStart(6)}${s.nofile.padStart(14)}`);
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- Phases ------------------------------------------------------------------

async function main() {
  console.log(`soak: ${N} concurrent QueryData for ${SECONDS} s; first sample after ${FIRST_SAMPLE_S} s, `
    + `idle ${IDLE_S} s, ${INSTANCES} instances created and replaced, ${MANY} data sources under a `
    + `${MANY_NOFILE} soft descriptor limit`);
  // Plenty of endpoint threads: each idle keep-alive connection holds one
  // for a second, and a short pool would show as the plugin's latency.
  const ep = await startGoogleEndpoint({ args: ['--threads', String(Math.max(256, N * 8))] });
  const plugin = await h.startPlugin({ env: ep.pluginEnv() });
  let manyPlugin = null;
  let failed = 0;
  try {
    const client = plugin.connect();
    record('start', plugin);

    // Load: a few data sources, table and time-series queries in turn.
    const sources = Array.from({ length: 4 }, (_, k) => dataSource(ep, `soak-load-${k}`, 10 + k));
    const end = Date.now() + SECONDS * 1000;
    const firstSample = setTimeout(() => record(`after ${Math.min(FIRST_SAMPLE_S, SECONDS)} s of load`, plugin),
      Math.min(FIRST_SAMPLE_S, SECONDS) * 1000 - 50);
    const load = await drive(N, () => Date.now() < end, (i) => query(client, sources[i % sources.length], i));
    clearTimeout(firstSample);
    record('end of load', plugin);
    report('load', load);
    failed += load.errors;

    // Idle past the connections' idle time-out: memory settles back and
    // descriptors and connections return to their idle level.
    await sleep(IDLE_S * 1000);
    const settled = record(`after ${IDLE_S} s idle (after load)`, plugin);
    const loaded = samples.find((x) => x.label.startsWith('after ') && x.label.includes('of load'));
    if (settled && loaded && !settled.gone && !loaded.gone) {
      const change = ((settled.rssKiB - loaded.rssKiB) / loaded.rssKiB) * 100;
      console.log(`resident memory after the idle pause: ${change >= 0 ? '+' : ''}${change.toFixed(1)} % of its value `
        + 'after the first sample under load');
    }

    // Instances: distinct uids first, then one uid replaced again and
    // again with new settings and lastUpdated.
    const distinct = Math.ceil((INSTANCES * 2) / 3);
    const churn = await drive(N, (i) => i < INSTANCES, (i) => {
      if (i < distinct) return query(client, dataSource(ep, `soak-instance-${i}`, 1000 + i), i);
      const v = i - distinct;
      return query(client, dataSource(ep, 'soak-replaced', 999, {
        lastUpdatedMS: 1704067200000 + v * 1000,
        extra: { MaxBytesBilled: 1000000000000 + v, processingLocation: 'US' },
      }), i);
    });
    record(`after ${INSTANCES} instances`, plugin);
    report(`instances (${distinct} distinct uids, ${INSTANCES - distinct} replacements of one uid)`, churn);
    failed += churn.errors;

    await sleep(IDLE_S * 1000);
    record(`after ${IDLE_S} s idle`, plugin);

    // Many data sources in a fresh plugin held to a soft descriptor limit
    // (the plugin may raise it itself: the sample shows the limit it ran with).
    manyPlugin = await h.startPlugin({
      env: ep.pluginEnv(),
      bin: '/bin/sh',
      args: ['-c', `ulimit -Sn ${MANY_NOFILE} && ${MANY_HARD_NOFILE ? `ulimit -Hn ${MANY_HARD_NOFILE} && ` : ''}exec "$0"`,
        h.pluginBinary()],
    });
    const manyClient = manyPlugin.connect();
    const atStart = record(`many: start (soft limit ${MANY_NOFILE})`, manyPlugin);
    if (atStart && !atStart.nofile.startsWith(`${MANY_NOFILE}/`)) {
      console.log(`  the plugin runs with descriptor limits ${atStart.nofile} (soft/hard), not the soft ${MANY_NOFILE} `
        + 'it was started with');
    }
    const many = await drive(MANY_CONCURRENCY, (i) => i < MANY,
      (i) => query(manyClient, dataSource(ep, `soak-many-${i}`, 5000 + i), i));
    record(`many: after ${MANY} data sources`, manyPlugin);
    report(`many data sources (${MANY})`, many);
    console.log(`many data sources: ${many.calls - many.errors} of ${MANY} answered`);
    if (many.firstFailure !== undefined) console.log(`  the first failure was data source #${many.firstFailure + 1}`);
    const afterMany = samples[samples.length - 1];
    if (!afterMany.gone) {
      const soft = Number(afterMany.nofile.split('/')[0]);
      console.log(afterMany.fds >= soft
        ? `  the plugin holds ${afterMany.fds} descriptors: its soft limit of ${soft} is used up`
        : `  ${((afterMany.fds - atStart.fds) / MANY).toFixed(2)} descriptors held per data source`);
    }
    failed += many.errors;
  } finally {
    printSamples();
    if (manyPlugin) await manyPlugin.stop();
    await plugin.stop();
    await ep.stop();
  }
  console.log(failed === 0 ? '\nsoak: no failed calls' : `\nsoak: ${failed} failed calls`);
  process.exitCode = failed === 0 ? 0 : 1;
}

main().catch((e) => {
  console.error(`soak: ${e.stack || e}`);
  process.exitCode = 2;
});
