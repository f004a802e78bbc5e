'use strict';
// The profiling endpoint end to end: the plugin started with profiling on,
// under query load against the local Google-compatible endpoint, answers
// profiles that an independent pprof decoder reads, naming the plugin's own
// functions. The endpoint listens on the loopback addresses; clients that
// hold on to it, send endless bodies or walk away mid-profile cost it
// neither memory nor descriptors.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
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
    // A fresh connection each time: the endpoint closes idle ones soon.
    const req = http.request({ host: '127.0.0.1', port, path, method, timeout: 30000, agent: false }, (res) => {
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
            assert.equal(failed.error, `listen tcp 127.0.0.1:${port}: bind: Address already in use`);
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

// ---- Left on by mistake ------------------------------------------------------------

function status(pid) { return fs.readFileSync(`/proc/${pid}/status`, 'utf8'); }
const peakKiB = (pid) => Number(/VmHWM:\s+(\d+)/.exec(status(pid))[1]);
const residentKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(status(pid))[1]);
const resetPeak = (pid) => fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
const openFds = (pid) => fs.readdirSync(`/proc/${pid}/fd`).length;

// The listening sockets of a TCP port, as addresses from /proc/net.
function listeners(port) {
  const hex = port.toString(16).toUpperCase().padStart(4, '0');
  const out = [];
  for (const f of ['/proc/net/tcp', '/proc/net/tcp6']) {
    if (!fs.existsSync(f)) continue;
    for (const line of fs.readFileSync(f, 'utf8').split('\n').slice(1)) {
      const cols = line.trim().split(/\s+/);
      if (cols.length > 3 && cols[3] === '0A' && cols[1].endsWith(`:${hex}`)) out.push(cols[1].split(':')[0]);
    }
  }
  return out.sort();
}
const V4_LOOPBACK = '0100007F';
const V6_LOOPBACK = '00000000000000000000000001000000';
const V4_ANY = '00000000';

// Sends `head`, then up to `total` bytes of body in 1 MiB pieces (chunked
// when asked) for as long as the server reads; resolves with the status
// line the server answered, or '' when it closed without one.
function endlessBody(port, head, { total, chunked }) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    let answer = '';
    let sent = 0;
    const piece = Buffer.alloc(1 << 20, 0x2b);
    const chunk = Buffer.concat([Buffer.from(`${piece.length.toString(16)}\r\n`), piece, Buffer.from('\r\n')]);
    const pump = () => {
      while (sent < total && !sock.destroyed) {
        sent += piece.length;
        if (!sock.write(chunked ? chunk : piece)) return sock.once('drain', pump);
      }
      return undefined;
    };
    sock.on('connect', () => { sock.write(head); pump(); });
    sock.on('data', (d) => { answer += d; });
    sock.on('error', () => {});
    // The server has closed its side: what we still try to send is moot.
    sock.on('end', () => sock.destroy());
    sock.on('close', () => resolve({ status: answer.split('\r\n')[0], sent }));
    setTimeout(() => sock.destroy(), 20000);
  });
}

describe('profiling endpoint left on by mistake', T, () => {
  const s = {};
  before(async () => {
    s.port = await freePort();
    s.plugin = await h.startPlugin({ env: { VX_PLUGIN_PROFILING_ENABLED: 'true',
      VX_PLUGIN_PROFILING_PORT: String(s.port) } });
    s.pid = s.plugin.child.pid;
  });
  after(async () => { if (s.plugin) await s.plugin.stop(); });

  it('listens on the loopback addresses of both families, and says so', async () => {
    assert.deepEqual(listeners(s.port), [V4_LOOPBACK, V6_LOOPBACK].sort());
    const enabled = s.plugin.stderr.split('\n').filter(Boolean).map((l) => JSON.parse(l))
      .find((l) => l['@message'] === 'Profiling enabled');
    assert.deepEqual(enabled.addresses, [`127.0.0.1:${s.port}`, `[::1]:${s.port}`]);
  });

  const MiB = 1 << 20;
  const cases = [
    // An answer, or the connection cut when the body outruns it.
    { name: 'chunked POST of 300 MB to /debug/pprof/symbol', status: /^(HTTP\/1\.1 413 .*|)$/,
      head: 'POST /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n', chunked: true },
    { name: 'chunked PUT of 300 MB elsewhere', status: /^HTTP\/1\.1 405/,
      head: 'PUT /debug/pprof/heap HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n', chunked: true },
    { name: 'POST announcing 300 MB', status: /^(HTTP\/1\.1 413 .*|)$/,
      head: `POST /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\nContent-Length: ${300 * MiB}\r\n\r\n` },
    // The HTTP library keeps a request line of any length: the connection
    // is cut instead.
    { name: 'a request line of 300 MB', status: /^$/, head: 'GET /debug/pprof/' },
  ];
  for (const c of cases) {
    it(`${c.name}: refused, and memory stays put`, async (t) => {
      const idle = residentKiB(s.pid);
      resetPeak(s.pid);
      const r = await endlessBody(s.port, c.head, { total: 300 * MiB, chunked: c.chunked });
      assert.match(r.status, c.status);
      assert.ok(r.sent < 300 * MiB, `the server read all ${r.sent} bytes`);
      const grew = (peakKiB(s.pid) - idle) / 1024;
      t.diagnostic(`peak resident memory ${grew.toFixed(1)} MiB above idle, ${(r.sent / MiB).toFixed(0)} MiB sent`);
      assert.ok(grew < 16, `peak resident memory grew by ${grew.toFixed(1)} MiB`);
    });
  }

  it('symbol lookups of 1,000,000 distinct addresses keep a bounded cache', async (t) => {
    // Addresses in no module: each one is looked up quickly, and each one
    // was kept for ever.
    const idle = residentKiB(s.pid);
    resetPeak(s.pid);
    // A sanitizer keeps freed memory for a while: there only the lookups run.
    const instrumented = Boolean(process.env.VBQ_E2E_INSTRUMENTED);
    for (let batch = 0; batch < (instrumented ? 10 : 100); batch++) {
      const words = [];
      for (let i = 0; i < 10000; i++) words.push(`0x${(0x1000 + (batch * 10000 + i) * 16).toString(16)}`);
      const res = await get(s.port, '/debug/pprof/symbol', { method: 'POST', body: words.join('+') });
      assert.equal(res.status, 200);
    }
    const grew = (peakKiB(s.pid) - idle) / 1024;
    t.diagnostic(`peak resident memory ${grew.toFixed(1)} MiB above idle`);
    if (!instrumented) assert.ok(grew < 32, `peak resident memory grew by ${grew.toFixed(1)} MiB`);
  });

  it('200 idle connections hold few descriptors, are closed, and the plugin still serves', async (t) => {
    const before = openFds(s.pid);
    const sockets = [];
    const closed = [];
    for (let i = 0; i < 200; i++) {
      const sock = net.connect(s.port, '127.0.0.1');
      sock.on('error', () => {});
      closed.push(new Promise((r) => sock.on('close', r)));
      sockets.push(sock);
    }
    try {
      await new Promise((r) => setTimeout(r, 500));
      const held = openFds(s.pid) - before;
      t.diagnostic(`${held} more descriptors while 200 connections wait`);
      assert.ok(held <= 20, `${held} descriptors taken by idle connections`);
      // A new data source still gets its connections and answers.
      const health = await h.unary(s.plugin.connect().diagnostics, 'CheckHealth', { pluginContext: { orgId: 1 } })
        .then(() => 'answered', (e) => (e.code === 14 ? 'unreachable' : 'answered'));
      assert.equal(health, 'answered');
      // The first ones served are closed after the idle time-out.
      const first = await Promise.race([closed[0].then(() => 'closed'),
        new Promise((r) => setTimeout(() => r('open'), 4000))]);
      assert.equal(first, 'closed');
    } finally {
      for (const sock of sockets) sock.destroy();
    }
  });

  it('a CPU profile whose client goes away ends, freeing the profiler', async () => {
    const sock = net.connect(s.port, '127.0.0.1');
    sock.on('error', () => {});
    await new Promise((r) => sock.on('connect', r));
    sock.write('GET /debug/pprof/profile?seconds=3600 HTTP/1.1\r\nHost: x\r\n\r\n');
    await new Promise((r) => setTimeout(r, 500));
    sock.destroy();
    const start = Date.now();
    let res;
    do {
      // eslint-disable-next-line no-await-in-loop
      res = await get(s.port, '/debug/pprof/profile?seconds=0.2');
    } while (res.status !== 200 && Date.now() - start < 3000);
    assert.equal(res.status, 200, res.body.toString());
  });

  it('the plugin is alive and serving after all of it', async () => {
    const res = await h.unary(s.plugin.connect().health, 'Check', { service: 'plugin' });
    assert.equal(res.status, 'SERVING');
    assert.equal((await get(s.port, '/debug/pprof/')).status, 200);
  });
});

describe('profiling endpoint on another address', T, () => {
  it('VBQ_PROFILING_ADDRESS chooses it, with a warning in the log', async () => {
    const port = await freePort();
    await h.withPlugin({ env: { VX_PLUGIN_PROFILING_ENABLED: 'true', VX_PLUGIN_PROFILING_PORT: String(port),
      VBQ_PROFILING_ADDRESS: '0.0.0.0' } }, async (plugin) => {
      await h.unary(plugin.connect().health, 'Check', { service: 'plugin' });
      assert.deepEqual(listeners(port), [V4_ANY]);
      const lines = plugin.stderr.split('\n').filter(Boolean).map((l) => JSON.parse(l));
      assert.deepEqual(lines.find((l) => l['@message'] === 'Profiling enabled').addresses, [`0.0.0.0:${port}`]);
      const warn = lines.find((l) => l['@level'] === 'warn' && /reachable from other machines/.test(l['@message']));
      assert.ok(warn, 'a warning names the address');
      assert.equal(warn.address, `0.0.0.0:${port}`);
    });
  });
});
