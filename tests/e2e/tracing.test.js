'use strict';
// Spans of a QueryData call reach an independent OTLP receiver as one trace
// that continues the caller's, and the trace context travels on to the
// outgoing requests; bad tracing settings stop the plugin at start.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const h = require('./harness');
const { startGoogleEndpoint, request } = require('./google_endpoint');

const otlp = h.peer('@opentelemetry/otlp-transformer/build/src/generated/root');
const { ExportTraceServiceRequest } = otlp.opentelemetry.proto.collector.trace.v1;

const PLUGIN_ID = 'vantora-bigquery-datasource';
const T = { timeout: 60000 };
const SERVER = 2;
const CLIENT = 3;

// ---- OTLP receiver ---------------------------------------------------------------

async function startReceiver() {
  const server = new h.grpc.Server();
  const spans = [];
  const raw = (b) => b;
  server.addService({
    Export: {
      path: '/opentelemetry.proto.collector.trace.v1.TraceService/Export',
      requestStream: false,
      responseStream: false,
      requestSerialize: raw,
      requestDeserialize: raw,
      responseSerialize: raw,
      responseDeserialize: raw,
    },
  }, {
    Export(call, callback) {
      const req = ExportTraceServiceRequest.decode(call.request);
      for (const rs of req.resourceSpans) {
        const resource = attrs(rs.resource ? rs.resource.attributes : []);
        for (const ss of rs.scopeSpans) {
          for (const s of ss.spans) spans.push({ ...decodeSpan(s), resource, scope: ss.scope ? ss.scope.name : '' });
        }
      }
      callback(null, Buffer.alloc(0));
    },
  });
  const port = await new Promise((resolve, reject) => {
    server.bindAsync('127.0.0.1:0', h.grpc.ServerCredentials.createInsecure(), (err, p) => (err ? reject(err) : resolve(p)));
  });
  return { address: `127.0.0.1:${port}`, spans, stop: () => new Promise((r) => server.tryShutdown(() => r())) };
}

function anyValue(v) {
  if (v.stringValue != null) return v.stringValue;
  if (v.intValue != null) return Number(v.intValue);
  if (v.boolValue != null) return v.boolValue;
  if (v.doubleValue != null) return v.doubleValue;
  return undefined;
}

function attrs(list) { return Object.fromEntries(list.map((kv) => [kv.key, anyValue(kv.value)])); }

function hex(bytes) { return bytes && bytes.length ? Buffer.from(bytes).toString('hex') : ''; }

function decodeSpan(s) {
  return {
    traceId: hex(s.traceId),
    spanId: hex(s.spanId),
    parentSpanId: hex(s.parentSpanId),
    name: s.name,
    kind: s.kind,
    attributes: attrs(s.attributes),
    status: s.status ? { code: s.status.code, message: s.status.message } : { code: 0 },
  };
}

// ---- Requests --------------------------------------------------------------------

let nextId = 1;
function jwtDataSource(ep) {
  const id = nextId++;
  return {
    id,
    uid: `trace-e2e-${id}`,
    name: `Traced ${id}`,
    jsonData: Buffer.from(JSON.stringify({ authenticationType: 'jwt', clientEmail: ep.serviceAccount,
      defaultProject: ep.projectId, tokenUri: ep.tokenUri })),
    decryptedSecureJsonData: { privateKey: ep.privateKeyPem },
    lastUpdatedMS: 1704067200000,
  };
}

// QueryData with gRPC metadata, as the host sends its trace context.
function queryData(client, ds, metadata) {
  const md = new h.grpc.Metadata();
  for (const [k, v] of Object.entries(metadata)) md.set(k, v);
  const req = {
    pluginContext: { orgId: 7, pluginId: PLUGIN_ID, dataSourceInstanceSettings: ds },
    queries: [{ refId: 'A', json: Buffer.from(JSON.stringify({ rawSql: 'SELECT 1 AS one', format: 1 })),
      timeRange: { fromEpochMS: 0, toEpochMS: 3600000 }, intervalMS: 60000, maxDataPoints: 100 }],
  };
  return new Promise((resolve, reject) => {
    client.data.QueryData(req, md, { deadline: new Date(Date.now() + 20000) },
      (err, res) => (err ? reject(err) : resolve(res)));
  });
}

async function recorded(ep, route) {
  const res = await request(ep.baseUrl, 'GET', `/_endpoint/requests?route=${encodeURIComponent(route)}&details=1`);
  assert.equal(res.status, 200);
  return JSON.parse(res.text).requests || [];
}

const randomHex = (n) => crypto.randomBytes(n).toString('hex');

// One plugin run: start, one QueryData with the given metadata, stop (which
// exports what is pending), and what the receiver and the endpoint saw.
async function tracedRun(ep, receiver, env, metadata) {
  const plugin = await h.startPlugin({ env: { ...ep.pluginEnv(), ...env } });
  try {
    const client = plugin.connect();
    const res = await queryData(client, jwtDataSource(ep), metadata);
    assert.equal(res.responses.A.error, '', 'the query succeeded');
  } finally {
    await plugin.stop();
  }
  return { plugin, outgoing: await recorded(ep, 'bq.jobs.query') };
}

// ---- Cases -----------------------------------------------------------------------

describe('tracing to an OTLP receiver', T, () => {
  let ep;
  let receiver;
  before(async () => {
    ep = await startGoogleEndpoint();
    receiver = await startReceiver();
  });
  after(async () => {
    if (receiver) await receiver.stop();
    if (ep) await ep.stop();
  });

  const cases = [
    { name: 'W3C trace context', propagation: '',
      metadata: (t, s) => ({ traceparent: `00-${t}-${s}-01` }),
      outgoing: (r) => r.headers.traceparent,
      parse: (v) => { const m = /^00-([0-9a-f]{32})-([0-9a-f]{16})-01$/.exec(v || ''); return m && m.slice(1); } },
    { name: 'Jaeger header', propagation: 'jaeger',
      metadata: (t, s) => ({ 'uber-trace-id': `${t}:${s}:0:1` }),
      outgoing: (r) => r.headers['uber-trace-id'],
      parse: (v) => { const m = /^([0-9a-f]{32}):([0-9a-f]{16}):0:1$/.exec(v || ''); return m && m.slice(1); } },
  ];
  for (const c of cases) {
    it(`continues the host's trace sent as ${c.name}`, T, async () => {
      const traceId = randomHex(16);
      const hostSpan = randomHex(8);
      const before = (await recorded(ep, 'bq.jobs.query')).length;
      const { outgoing } = await tracedRun(ep, receiver,
        { VX_INSTANCE_OTLP_ADDRESS: receiver.address, VX_INSTANCE_OTLP_PROPAGATION: c.propagation },
        c.metadata(traceId, hostSpan));
      const spans = receiver.spans.filter((s) => s.traceId === traceId);

      const server = spans.find((s) => s.kind === SERVER);
      assert.ok(server, `a server span; got ${JSON.stringify(spans.map((s) => s.name))}`);
      assert.equal(server.name, 'pluginv2.Data/QueryData');
      assert.equal(server.parentSpanId, hostSpan);
      assert.equal(server.attributes['rpc.system'], 'grpc');
      assert.equal(server.attributes['rpc.method'], 'QueryData');
      assert.equal(server.attributes['rpc.grpc.status_code'], 0);
      assert.equal(server.attributes['profile.span_id'], server.spanId, 'the local root carries its profile id');
      assert.equal(server.resource['service.name'], PLUGIN_ID);
      assert.ok('service.version' in server.resource);
      assert.equal(server.resource['telemetry.sdk.language'], 'cpp');

      const sdk = spans.find((s) => s.name.toLowerCase() === 'sdk.querydata');
      assert.ok(sdk, 'the middleware span');
      assert.equal(sdk.parentSpanId, server.spanId);
      assert.deepEqual(
        { plugin_id: sdk.attributes.plugin_id, org_id: sdk.attributes.org_id,
          request_status: sdk.attributes.request_status },
        { plugin_id: PLUGIN_ID, org_id: 7, request_status: 'ok' });
      assert.match(sdk.attributes.datasource_uid, /^trace-e2e-/);

      // Outgoing requests are descendants of the middleware span.
      const byId = new Map(spans.map((s) => [s.spanId, s]));
      const underSdk = (s) => { for (let p = byId.get(s.parentSpanId); p; p = byId.get(p.parentSpanId)) if (p === sdk) return true; return false; };
      const http = spans.filter((s) => s.kind === CLIENT);
      assert.ok(http.length > 0, 'outgoing HTTP spans');
      for (const s of http) {
        assert.ok(underSdk(s), `${s.name} ${s.attributes['http.url']} is under the middleware span`);
        assert.equal(s.attributes['http.status_code'], 200);
      }
      const queryCall = http.find((s) => String(s.attributes['http.url']).includes('/queries'));
      assert.ok(queryCall, 'a span for the query request');

      // The endpoint got the trace context of that client span.
      const sent = outgoing.slice(before).map((r) => c.parse(c.outgoing(r))).filter(Boolean);
      assert.equal(sent.length, 1, 'one query request carried the header');
      assert.equal(sent[0][0], traceId);
      assert.equal(sent[0][1], queryCall.spanId);
    });
  }

  it('without an address exports nothing but still propagates W3C trace context', T, async () => {
    const traceId = randomHex(16);
    const hostSpan = randomHex(8);
    const before = (await recorded(ep, 'bq.jobs.query')).length;
    const exported = receiver.spans.length;
    const { plugin, outgoing } = await tracedRun(ep, receiver, { VX_INSTANCE_OTLP_ADDRESS: undefined },
      { traceparent: `00-${traceId}-${hostSpan}-01` });
    const sent = outgoing.slice(before).map((r) => r.headers.traceparent);
    assert.deepEqual(sent, [`00-${traceId}-${hostSpan}-01`]);
    assert.equal(receiver.spans.length, exported);
    assert.ok(!plugin.stderr.includes('Tracing enabled'));
  });
});

describe('tracing start-up failures', T, () => {
  const cases = [
    { env: { VX_INSTANCE_OTLP_SAMPLER_PARAM: '0.5' },
      message: 'setup tracer: new trace provider: new otel SamplerType: invalid Param for const SamplerType - must be 0 or 1: 0.500000' },
    { env: { VX_INSTANCE_OTLP_SAMPLER_TYPE: 'often' },
      message: 'setup tracer: new trace provider: new otel SamplerType: invalid SamplerType type: often' },
    { env: { VX_INSTANCE_OTLP_PROPAGATION: 'w3c,b3' },
      message: 'setup tracer: new propagator format: unsupported OpenTelemetry propagator: \\"b3\\"' },
  ];
  for (const c of cases) {
    it(`exits with status 1: ${c.message}`, T, async () => {
      const r = await h.runToExit({ env: h.hostEnv({ VX_INSTANCE_OTLP_ADDRESS: '127.0.0.1:4317', ...c.env }) });
      assert.equal(r.code, 1, r.stderr);
      assert.ok(r.stderr.includes(c.message), r.stderr);
      assert.equal(r.stdout, '', 'no handshake line');
    });
  }

  it('profiling is set up before tracing refuses the start', T, async () => {
    const r = await h.runToExit({ env: h.hostEnv({ VX_INSTANCE_OTLP_ADDRESS: '127.0.0.1:4317', ...cases[0].env,
      VX_PLUGIN_PROFILING_ENABLED: 'true', VX_PLUGIN_PROFILING_PORT: '0' }) });
    assert.equal(r.code, 1, r.stderr);
    const profiling = r.stderr.indexOf('Profiling enabled');
    assert.ok(profiling >= 0 && profiling < r.stderr.indexOf('setup tracer'), r.stderr);
  });
});

// ---- Hostile collector and sampler ------------------------------------------------

// Peak resident memory since the last reset, and the reset itself.
function peakKiB(pid) { return Number(/VmHWM:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]); }
function residentKiB(pid) { return Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]); }
function resetPeak(pid) { fs.writeFileSync(`/proc/${pid}/clear_refs`, '5'); }

// A TCP server that accepts and never answers (a collector that hangs).
async function startSilentServer() {
  const sockets = new Set();
  const server = net.createServer((s) => { sockets.add(s); s.on('error', () => {}); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { address: `127.0.0.1:${server.address().port}`,
    stop: () => { for (const s of sockets) s.destroy(); return new Promise((r) => server.close(r)); } };
}

// A sampling-strategy server; `answer(res)` writes the answer.
async function startSampler(answer) {
  const asked = [];
  const server = http.createServer((req, res) => {
    asked.push(req.url);
    res.on('error', () => {});
    answer(res);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}/sampling`, asked,
    stop: () => { server.closeAllConnections(); return new Promise((r) => server.close(r)); } };
}

// Writes the answer in 1 MiB pieces as fast as the reader takes them.
function flood(res, totalBytes) {
  res.writeHead(200, { 'content-type': 'application/json', 'content-length': String(totalBytes) });
  const piece = Buffer.alloc(1 << 20, 0x20);
  let sent = 0;
  const more = () => {
    while (sent < totalBytes) {
      sent += piece.length;
      if (!res.write(piece)) return res.once('drain', more);
    }
    return res.end();
  };
  more();
}

function drip(res) {
  res.writeHead(200, { 'content-type': 'application/json' });
  const timer = setInterval(() => res.write(' '), 200);
  res.on('close', () => clearInterval(timer));
}

describe('tracing against a hostile collector or sampler', T, () => {
  let ep;
  let receiver;
  before(async () => {
    ep = await startGoogleEndpoint();
    receiver = await startReceiver();
  });
  after(async () => {
    if (receiver) await receiver.stop();
    if (ep) await ep.stop();
  });

  const LIMIT_MS = 5000;
  const SLACK_MS = 1500;
  const cases = [
    { name: 'a collector that accepts and never answers, with an export in flight', silentCollector: true,
      // The first batch leaves 5 s after the first span and hangs there.
      exportInFlight: true },
    { name: 'a sampler that drips its answer', sampler: drip },
    { name: 'a sampler answering 600 MB', sampler: (res) => flood(res, 600 << 20), memory: true,
      log: 'sampling strategy: answer larger than 1048576 bytes' },
  ];
  for (const c of cases) {
    it(`${c.name}: serves, and shuts down within ${LIMIT_MS} ms + ${SLACK_MS} ms`, T, async (t) => {
      const collector = c.silentCollector ? await startSilentServer() : null;
      const sampler = c.sampler ? await startSampler(c.sampler) : null;
      const env = { ...ep.pluginEnv(), VX_INSTANCE_OTLP_ADDRESS: collector ? collector.address : receiver.address };
      if (sampler) {
        Object.assign(env, { VX_INSTANCE_OTLP_SAMPLER_TYPE: 'remote', VX_INSTANCE_OTLP_SAMPLER_PARAM: '1',
          VX_INSTANCE_OTLP_SAMPLER_REMOTE_URL: sampler.url });
      }
      const plugin = await h.startPlugin({ env });
      try {
        const pid = plugin.child.pid;
        const idle = residentKiB(pid);
        resetPeak(pid);
        const client = plugin.connect();
        const res = await queryData(client, jwtDataSource(ep), {});
        assert.equal(res.responses.A.error, '', 'the query succeeded');
        if (sampler) {
          await waitFor(() => sampler.asked.length > 0, 'the first strategy poll');
          assert.match(sampler.asked[0], /service=vantora-bigquery-datasource/);
        }
        if (c.exportInFlight) {
          await new Promise((r) => setTimeout(r, 5500));
          await queryData(client, jwtDataSource(ep), {});
        }
        if (c.memory) {
          await waitFor(() => plugin.stderr.includes(c.log), c.log);
          const grew = (peakKiB(pid) - idle) / 1024;
          assert.ok(grew < 64, `peak resident memory grew by ${grew.toFixed(1)} MiB`);
          t.diagnostic(`peak resident memory ${grew.toFixed(1)} MiB above idle`);
        }
        const start = Date.now();
        await h.unary(client.controller, 'Shutdown', {}).catch(() => {});
        const { code } = await plugin.exited(LIMIT_MS + 15000);
        const took = Date.now() - start;
        assert.equal(code, 0, plugin.stderr);
        assert.ok(took <= LIMIT_MS + SLACK_MS, `shutdown took ${took} ms`);
        t.diagnostic(`shutdown took ${took} ms`);
      } finally {
        await plugin.stop();
        if (collector) await collector.stop();
        if (sampler) await sampler.stop();
      }
    });
  }
});

async function waitFor(cond, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
