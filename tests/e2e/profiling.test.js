'use strict';
// The profiling endpoint end to end: the plugin started with profiling on,
// under query load against the local Google-compatible endpoint, answers
// profiles that an independent pprof decoder reads, naming the plugin's own
// functions. The endpoint listens on all interfaces; the tests reach it on
// loopback only.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const net = require('node:net');
const zlib = require('node:zlib');
const h = require('./harness');
const { startGoogleEndpoint } = require('./google_endpoint');

const { Profile } = h.peer('pprof-format');

const PLUGIN_ID = 'vantora-bigquery-datasource';
const T = { timeout: 90000 };

// A port nothing listens on right now.
function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function get(port, path, { method = 'GET', body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path, method, timeout: 30000 }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('timeout', () => req.destroy(new Error(`${path} timed out`)));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// The decoded profile with its string table resolved.
function decode(body) {
  const p = Profile.decode(zlib.gunzipSync(body));
  const str = (i) => p.stringTable.strings[Number(i)];
  const fn = new Map(p.function.map((f) => [Number(f.id), str(f.name)]));
  const loc = new Map(p.location.map((l) => [Number(l.id), l]));
  return {
    raw: p,
    types: p.sampleType.map((t) => `${str(t.type)}/${str(t.unit)}`),
    defaultType: str(p.defaultSampleType),
    samples: p.sample.map((s) => ({
      values: s.value.map(Number),
      functions: s.locationId.flatMap((id) => loc.get(Number(id)).line.map((l) => fn.get(Number(l.functionId)))),
      addresses: s.locationId.map((id) => BigInt(loc.get(Number(id)).address)),
      labels: Object.fromEntries(s.label.map((l) => [str(l.key), str(l.str)])),
    })),
  };
}

// Sum of value `index` over the samples with a function matching re.
function valueOf(profile, re, index) {
  return profile.samples.filter((s) => s.functions.some((f) => re.test(f || '')))
    .reduce((n, s) => n + s.values[index], 0);
}

const OWN = /^vbq::/;

function dataSource(ep) {
  return {
    id: 1,
    uid: 'bq-profiling',
    name: 'BigQuery',
    jsonData: Buffer.from(JSON.stringify({ authenticationType: 'jwt', clientEmail: ep.serviceAccount,
      defaultProject: ep.projectId, tokenUri: ep.tokenUri })),
    decryptedSecureJsonData: { privateKey: ep.privateKeyPem },
    lastUpdatedMS: 1704067200000,
  };
}

async function queryLoad(client, ep, until) {
  const ds = dataSource(ep);
  const query = {
    refId: 'A',
    json: Buffer.from(JSON.stringify({ format: 0, rawSql: 'SELECT $__timeGroup(ts, 1m) AS time, host, AVG(value) AS v ' +
      'FROM monitoring.metrics WHERE $__timeFilter(ts) GROUP BY 1,2 ORDER BY 1' })),
    timeRange: { fromEpochMS: Date.parse('2024-01-01T00:00:00Z'), toEpochMS: Date.parse('2024-01-01T03:00:00Z') },
    intervalMS: 60000,
    maxDataPoints: 1000,
  };
  let n = 0;
  const worker = async () => {
    while (!until()) {
      const res = await h.unary(client.data, 'QueryData', {
        pluginContext: { orgId: 1, pluginId: PLUGIN_ID, dataSourceInstanceSettings: ds }, queries: [query] }, 20000);
      assert.equal(res.responses.A.error, '');
      n++;
    }
  };
  await Promise.all([worker(), worker(), worker()]);
  return n;
}

describe('profiling endpoint on', T, () => {
  const s = {};
  before(async () => {
    s.ep = await startGoogleEndpoint();
    s.port = await freePort();
    s.plugin = await h.startPlugin({ env: { ...s.ep.pluginEnv(), VX_PLUGIN_PROFILING_ENABLED: 'true',
      VX_PLUGIN_PROFILING_PORT: String(s.port), VX_PLUGIN_PROFILING_BLOCK_RATE: 'x' } });
    s.client = s.plugin.connect();
  });
  after(async () => {
    if (s.plugin) await s.plugin.stop();
    if (s.ep) await s.ep.stop();
  });

  it('logs the set-up', async () => {
    const lines = s.plugin.stderr.split('\n').filter(Boolean).map((l) => JSON.parse(l));
    const enabled = lines.find((l) => l['@message'] === 'Profiling enabled');
    assert.deepEqual([enabled['@level'], enabled.port, enabled.blockProfileRate, enabled.mutexProfileRate],
      ['info', String(s.port), 0, 0]);
    const bad = lines.find((l) => l['@message'] === 'Failed to parse environment variable as integer');
    assert.deepEqual([bad['@level'], bad.envVar], ['error', 'VX_PLUGIN_PROFILING_BLOCK_RATE']);
    assert.ok(!lines.some((l) => l['@message'] === 'Error Running profiler'));
  });

  it('samples the CPU under query load and names the plugin\'s functions', async () => {
    let done = false;
    const load = queryLoad(s.client, s.ep, () => done);
    const res = await get(s.port, '/debug/pprof/profile?seconds=2').finally(() => { done = true; });
    const queries = await load;
    assert.ok(queries > 0);
    assert.equal(res.status, 200);
    assert.equal(res.headers['content-type'], 'application/octet-stream');
    const p = decode(res.body);
    assert.deepEqual(p.types, ['samples/count', 'cpu/nanoseconds']);
    assert.equal(Number(p.raw.period), 10000000);
    assert.ok(Number(p.raw.durationNanos) >= 2e9);
    assert.ok(p.samples.length > 0, 'no samples');
    assert.ok(valueOf(p, OWN, 0) > 0, `no own function among ${[...new Set(p.samples.flatMap((x) => x.functions))]
      .slice(0, 20)}`);
    s.cpu = p;
  });

  it('answers the heap, allocation and delta heap profiles', async () => {
    let done = false;
    const load = queryLoad(s.client, s.ep, () => done);
    await new Promise((r) => setTimeout(r, 1000));
    done = true;
    await load;
    const cases = [
      ['/debug/pprof/heap', 'inuse_space'],
      ['/debug/pprof/allocs', 'alloc_space'],
      ['/debug/pprof/delta_heap', 'inuse_space'],
    ];
    for (const [path, defaultType] of cases) {
      const res = await get(s.port, path);
      assert.equal(res.status, 200, path);
      const p = decode(res.body);
      assert.deepEqual(p.types, ['alloc_objects/count', 'alloc_space/bytes', 'inuse_objects/count',
        'inuse_space/bytes'], path);
      assert.equal(p.defaultType, defaultType, path);
      assert.ok(valueOf(p, OWN, 1) > 0, `${path}: no allocation by own functions`);
      assert.ok(valueOf(p, /^vbq::bigquery::/, 1) > 0, `${path}: no allocation under the query path`);
    }
  });

  it('answers valid empty profiles where nothing is recorded, and a CPU sample as the trace', async () => {
    const cases = [
      ['/debug/pprof/delta_block', ['contentions/count', 'delay/nanoseconds'], 0],
      ['/debug/pprof/delta_mutex', ['contentions/count', 'delay/nanoseconds'], 0],
      ['/debug/pprof/block', ['contentions/count', 'delay/nanoseconds'], 0],
      ['/debug/pprof/mutex', ['contentions/count', 'delay/nanoseconds'], 0],
      ['/debug/pprof/trace?seconds=0.5', ['samples/count', 'cpu/nanoseconds'], null],
    ];
    for (const [path, types, count] of cases) {
      const res = await get(s.port, path);
      assert.equal(res.status, 200, path);
      const p = decode(res.body);
      assert.deepEqual(p.types, types, path);
      if (count !== null) assert.equal(p.samples.length, count, path);
    }
  });

  it('serves the index, the command line and symbol lookups', async () => {
    const index = await get(s.port, '/debug/pprof/');
    assert.equal(index.status, 200);
    for (const link of ['profile', 'heap', 'delta_heap', 'trace', 'delta_block', 'delta_mutex', 'cmdline', 'symbol']) {
      assert.match(index.body.toString(), new RegExp(`href="${link}[?"]`), link);
    }
    const cmdline = await get(s.port, '/debug/pprof/cmdline');
    assert.equal(cmdline.body.toString(), h.pluginBinary());

    // A return address at the very end of a function names the next one when
    // looked up as it is; take an own address the symbol path also names.
    const candidates = [...new Set(s.cpu.samples.flatMap((x) => x.addresses.map((a, i) => [a, x.functions[i]]))
      .filter(([, f]) => OWN.test(f || '')).map(([a]) => `0x${a.toString(16)}`))];
    assert.ok(candidates.length > 0, 'no own location in the CPU profile');
    let addr = candidates[0];
    for (const c of candidates.slice(0, 50)) {
      if ((await get(s.port, `/debug/pprof/symbol?${c}`)).body.toString().includes(`${c} vbq::`)) {
        addr = c;
        break;
      }
    }
    const cases = [
      ['GET', '/debug/pprof/symbol', undefined, 'num_symbols: 1\n'],
      ['POST', '/debug/pprof/symbol', `${addr}+0x0+junk`, `num_symbols: 1\n${addr} vbq::`],
      ['GET', `/debug/pprof/symbol?${addr}`, undefined, `num_symbols: 1\n${addr} vbq::`],
    ];
    for (const [method, path, body, prefix] of cases) {
      const res = await get(s.port, path, { method, body });
      assert.equal(res.status, 200, path);
      assert.ok(res.body.toString().startsWith(prefix), `${method} ${path}: ${res.body}`);
    }
    const unknown = await get(s.port, '/debug/pprof/goroutine');
    assert.equal(unknown.status, 404);
  });

  it('refuses a second CPU profile while one runs, and durations over the limit', async () => {
    const first = get(s.port, '/debug/pprof/profile?seconds=1');
    await new Promise((r) => setTimeout(r, 300));
    const cases = [
      ['/debug/pprof/trace?seconds=1', 500, /already in use/],
      ['/debug/pprof/profile?seconds=100000', 400, /exceeds/],
    ];
    for (const [path, status, re] of cases) {
      const res = await get(s.port, path);
      assert.equal(res.status, status, path);
      assert.match(res.body.toString(), re, path);
    }
    assert.equal((await first).status, 200);
  });
});

describe('profiling endpoint switches and a taken port', T, () => {
  const cases = [
    { name: 'older switch naming another plugin wins over the new one',
      env: { VX_PLUGINS_PROFILER: 'other-plugin', VX_PLUGIN_PROFILING_ENABLED: 'true' }, on: false },
    { name: 'older switch naming this plugin, older port variable',
      env: { VX_PLUGINS_PROFILER: PLUGIN_ID }, oldPort: true, on: true,
      warn: ['Use of VX_PLUGINS_PROFILER environment variable is deprecated',
        'Use of VX_PLUGINS_PROFILER_PORT environment variable is deprecated'] },
    { name: 'port already taken', env: { VX_PLUGIN_PROFILING_ENABLED: 'true' }, taken: true, on: true },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const port = await freePort();
      let blocker;
      if (c.taken) {
        blocker = net.createServer();
        await new Promise((r) => blocker.listen(port, '0.0.0.0', r));
      }
      const portVar = c.oldPort ? 'VX_PLUGINS_PROFILER_PORT' : 'VX_PLUGIN_PROFILING_PORT';
      try {
        await h.withPlugin({ env: { ...c.env, [portVar]: String(port) } }, async (plugin) => {
          const client = plugin.connect();
          // The plugin serves whatever happened to the profiler.
          const health = await h.unary(client.health, 'Check', { service: 'plugin' });
          assert.equal(health.status, 'SERVING');
          const lines = plugin.stderr.split('\n').filter(Boolean).map((l) => JSON.parse(l));
          const messages = lines.map((l) => l['@message']);
          assert.equal(messages.includes('Profiling enabled'), c.on);
          for (const w of c.warn || []) {
            assert.ok(lines.some((l) => l['@level'] === 'warn' && l['@message'].startsWith(w)), w);
          }
          const failed = lines.find((l) => l['@message'] === 'Error Running profiler');
          if (c.taken) {
            assert.equal(failed['@level'], 'error');
            assert.equal(failed.error, `listen tcp :${port}: bind: Address already in use`);
          } else {
            assert.equal(failed, undefined);
            const index = await get(port, '/debug/pprof/').catch((e) => e);
            if (c.on) assert.equal(index.status, 200);
            else assert.equal(index.code, 'ECONNREFUSED');
          }
        });
      } finally {
        if (blocker) await new Promise((r) => blocker.close(r));
      }
    });
  }
});
