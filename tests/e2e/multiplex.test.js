'use strict';
// PLUGIN_MULTIPLEX_GRPC true: the host opens one stream-multiplexing session
// on the plugin's socket and runs its gRPC connection over a stream of it.
// An independent session client (mux_session.js) plays the host; a gRPC
// client reaches the plugin through a local bridge whose every connection is
// a new stream, with and without mutual TLS.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const { startGoogleEndpoint } = require('./google_endpoint');
const { MuxSession, TYPE, FLAG, WINDOW, header } = require('./mux_session');

const PLUGIN_ID = 'vantora-bigquery-datasource';
const T = { timeout: 120000 };
const QUERY_TIMEOUT_MS = 60000;
// Rows of the large answer: over 20 MB of Arrow; sanitized builds run a
// fifth of it.
const BIG_ROWS = process.env.VBQ_E2E_INSTRUMENTED ? 200000 : 1000000;
const BIG_BYTES = process.env.VBQ_E2E_INSTRUMENTED ? 4e6 : 20e6;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function eventually(fn, timeoutMs = 10000, stepMs = 100) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await fn();
    } catch (e) {
      if (Date.now() > end) throw e;
      await sleep(stepMs);
    }
  }
}

function jwtDataSource(ep, id) {
  return {
    id,
    uid: `bq-mux-${id}`,
    name: `BigQuery ${id}`,
    jsonData: Buffer.from(JSON.stringify({
      authenticationType: 'jwt', clientEmail: ep.serviceAccount, defaultProject: ep.projectId, tokenUri: ep.tokenUri,
    })),
    decryptedSecureJsonData: { privateKey: ep.privateKeyPem },
    lastUpdatedMS: 1704067200000,
  };
}

function queryRequest(ds, rawSql) {
  return {
    pluginContext: { orgId: 1, pluginId: PLUGIN_ID, dataSourceInstanceSettings: ds },
    queries: [{
      refId: 'A',
      json: Buffer.from(JSON.stringify({ rawSql, format: 1 })),
      timeRange: { fromEpochMS: Date.parse('2024-01-01T00:00:00Z'), toEpochMS: Date.parse('2024-01-01T03:00:00Z') },
      intervalMS: 60000,
      maxDataPoints: 1000,
    }],
  };
}

function fdCount(pid) { return fs.readdirSync(`/proc/${pid}/fd`).length; }

// A multiplexed plugin and a session with a bridge for gRPC clients.
async function startMultiplexed(env = {}) {
  const plugin = await h.startPlugin({ env: { PLUGIN_MULTIPLEX_GRPC: 'true', ...env } });
  const session = await MuxSession.connect(plugin.socketPath);
  plugin.targetOverride = await session.bridge(path.join(plugin.workDir, 'bridge.sock'));
  return { plugin, session };
}

describe('a multiplexed session', T, () => {
  const s = {};
  before(async () => {
    s.ep = await startGoogleEndpoint();
    Object.assign(s, await startMultiplexed(s.ep.pluginEnv()));
    s.client = s.plugin.connect(undefined, { 'grpc.max_receive_message_length': -1 });
  });
  after(async () => {
    if (s.plugin) await s.plugin.stop();
    if (s.session) s.session.destroy();
    if (s.ep) await s.ep.stop();
  });

  it('serves gRPC on the streams the host opens; the plain protocol is not spoken on the socket', T, async () => {
    assert.ok(s.plugin.line.endsWith('||true'), s.plugin.line);
    const res = await h.unary(s.client.health, 'Check', { service: 'plugin' });
    assert.equal(res.status, 'SERVING');
    const first = await s.session.nextFrame((f) => f.stream === 1);
    assert.ok(first.flags & FLAG.ACK, 'the first frame of the stream acknowledges it');
    assert.equal(first.type, TYPE.WINDOW_UPDATE);
    assert.deepEqual(s.session.violations, []);
    // A plain gRPC client on the socket gets no answer.
    const plain = new (h.protos().grpc.health.v1.Health)(`unix:${s.plugin.socketPath}`,
      h.grpc.credentials.createInsecure(), { 'grpc.default_authority': 'localhost' });
    try {
      await assert.rejects(h.unary(plain, 'Check', { service: 'plugin' }, 2000));
    } finally {
      plain.close();
    }
  });

  it('answers pings with their value', T, async () => {
    assert.equal(await s.session.ping(0xdeadbeef), 0xdeadbeef);
    assert.equal(await s.session.ping(7), 7);
  });

  it('moves a large answer under the host\'s windows and a large request under its own', T, async () => {
    s.session.ackDelayMs = 2; // a slow host: the plugin waits on its window
    try {
      const before = s.session.stats.windowUpdatesSent;
      const res = await h.unary(s.client.data, 'QueryData', queryRequest(jwtDataSource(s.ep, 1), `SYNTHETIC ${BIG_ROWS}`),
        QUERY_TIMEOUT_MS);
      const r = res.responses.A;
      assert.equal(r.error, '');
      const bytes = r.frames.reduce((n, f) => n + f.length, 0);
      assert.ok(bytes > BIG_BYTES, `a large answer (${bytes} bytes)`);
      assert.ok(s.session.stats.windowUpdatesSent - before >= bytes / WINDOW, 'the host reopened its window often');
      assert.ok(s.session.stats.maxInFlight <= WINDOW);
      assert.deepEqual(s.session.violations, []);
    } finally {
      s.session.ackDelayMs = 0;
    }
    // 6 MB towards the plugin: more than one window, so it must reopen ours.
    const big = queryRequest(jwtDataSource(s.ep, 2), `SELECT '${'x'.repeat(6 * 1024 * 1024)}'`);
    const res = await h.unary(s.client.data, 'QueryData', big, QUERY_TIMEOUT_MS);
    assert.ok(res.responses.A, 'answered');
  });

  it('survives a host that goes away mid-answer, and frees what the session held', T, async () => {
    const pid = s.plugin.child.pid;
    const fdsBefore = fdCount(pid);
    const other = await MuxSession.connect(s.plugin.socketPath);
    const target = await other.bridge(path.join(s.plugin.workDir, 'bridge2.sock'));
    const client = new (h.protos().pluginv2.Data)(target, h.grpc.credentials.createInsecure(),
      { 'grpc.default_authority': 'localhost', 'grpc.max_receive_message_length': -1 });
    try {
      const call = new Promise((resolve) => {
        client.QueryData(queryRequest(jwtDataSource(s.ep, 1), `SYNTHETIC ${BIG_ROWS}`),
          { deadline: new Date(Date.now() + QUERY_TIMEOUT_MS) }, (err) => resolve(err));
      });
      await eventually(() => {
        const got = [...other.streams.values()].reduce((n, st) => n + st.received, 0);
        assert.ok(got > 512 * 1024, `answer under way (${got} bytes)`);
      }, QUERY_TIMEOUT_MS, 20);
      other.destroy();
      const err = await call;
      assert.ok(err, 'the call failed with the session');
    } finally {
      client.close();
    }
    // The first session still works, and the plugin let go of the streams.
    const res = await h.unary(s.client.health, 'Check', { service: 'plugin' });
    assert.equal(res.status, 'SERVING');
    await eventually(() => assert.ok(fdCount(pid) <= fdsBefore, `descriptors ${fdCount(pid)} > ${fdsBefore}`));
    assert.match(s.plugin.stderr, /multiplexed session ended/);
  });

  it('ends a session that breaks the protocol with go away 1', T, async (t) => {
    const cases = [
      { name: 'unknown version', bytes: () => Buffer.from([1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]) },
      { name: 'unknown frame type', bytes: () => header(9, 0, 0, 0) },
      { name: 'stream frame on stream 0', bytes: () => header(TYPE.WINDOW_UPDATE, FLAG.SYN, 0, 0) },
      { name: 'even stream id from the host', bytes: () => header(TYPE.WINDOW_UPDATE, FLAG.SYN, 2, 0) },
      { name: 'stream id used again',
        bytes: () => Buffer.concat([header(TYPE.WINDOW_UPDATE, FLAG.SYN, 5, 0), header(TYPE.WINDOW_UPDATE, FLAG.SYN, 3, 0)]) },
      { name: 'data frame beyond the window',
        bytes: () => Buffer.concat([header(TYPE.WINDOW_UPDATE, FLAG.SYN, 1, 0), header(TYPE.DATA, 0, 1, WINDOW + 1),
          Buffer.alloc(WINDOW + 1)]) },
      { name: 'window beyond 4 GiB',
        bytes: () => Buffer.concat([header(TYPE.WINDOW_UPDATE, FLAG.SYN, 1, 0),
          header(TYPE.WINDOW_UPDATE, 0, 1, 0xffffffff)]) },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        const m = await MuxSession.connect(s.plugin.socketPath);
        m.raw(c.bytes());
        assert.equal(await m.closedP(), 1);
      });
    }
    const res = await h.unary(s.client.health, 'Check', { service: 'plugin' });
    assert.equal(res.status, 'SERVING');
  });

  it('bounds the open streams, refuses new ones after the host\'s go away', T, async () => {
    const m = await MuxSession.connect(s.plugin.socketPath);
    try {
      const streams = Array.from({ length: 65 }, () => m.open());
      const last = streams[64];
      await m.nextFrame((f) => f.stream === last.id && (f.flags & FLAG.RST));
      for (const st of streams.slice(0, 64)) await m.nextFrame((f) => f.stream === st.id && (f.flags & FLAG.ACK));
      // Ending one makes room again.
      streams[0].destroy();
      await eventually(async () => {
        const again = m.open();
        const f = await m.nextFrame((fr) => fr.stream === again.id && (fr.flags & (FLAG.ACK | FLAG.RST)));
        assert.ok(f.flags & FLAG.ACK, 'accepted once a stream ended');
      });
      m.sendGoAway(0);
      const late = m.open();
      await m.nextFrame((f) => f.stream === late.id && (f.flags & FLAG.RST));
      assert.deepEqual(m.violations, []);
    } finally {
      m.destroy();
    }
  });

  it('Shutdown over the session ends the plugin with status 0 and removes its sockets', T, async () => {
    const conn = s.plugin.connect();
    await h.unary(conn.controller, 'Shutdown', {}, 20000).catch(() => {});
    const { code } = await s.plugin.exited(20000);
    assert.equal(code, 0);
    assert.deepEqual(fs.readdirSync(path.dirname(s.plugin.socketPath)), []);
    assert.equal(await s.session.closedP(), 0, 'go away, normal');
  });
});

describe('a multiplexed session with mutual TLS', T, () => {
  const s = {};
  before(async () => {
    s.dir = h.tempDir('vbq-e2e-mux-tls-');
    s.host = h.makeSelfSigned(s.dir, 'host');
    s.stranger = h.makeSelfSigned(s.dir, 'stranger');
    Object.assign(s, await startMultiplexed({ PLUGIN_CLIENT_CERT: s.host.cert.toString() }));
    s.server = h.serverCertFromHandshake(s.plugin.handshake.cert);
    s.plugin.stopCredentials = h.tlsCredentials(s.server.pem, s.host);
    s.plugin.stopOptions = h.TLS_OPTIONS;
  });
  after(async () => {
    if (s.plugin) await s.plugin.stop();
    if (s.session) s.session.destroy();
    fs.rmSync(s.dir, { recursive: true, force: true });
  });

  it('runs TLS over the stream: the host\'s certificate is accepted, others are refused', T, async () => {
    assert.equal(s.plugin.handshake.fields.length, 7);
    assert.ok(s.plugin.handshake.cert.length > 0);
    const ok = s.plugin.connect(h.tlsCredentials(s.server.pem, s.host), h.TLS_OPTIONS);
    assert.equal((await h.unary(ok.health, 'Check', { service: 'plugin' })).status, 'SERVING');
    for (const creds of [h.tlsCredentials(s.server.pem, s.stranger), h.grpc.credentials.createInsecure()]) {
      const bad = s.plugin.connect(creds, h.TLS_OPTIONS);
      await assert.rejects(h.unary(bad.health, 'Check', { service: 'plugin' }, 3000));
    }
    assert.deepEqual(s.session.violations, []);
  });

  it('Shutdown over TLS in the session ends the plugin with status 0', T, async () => {
    const conn = s.plugin.connect(s.plugin.stopCredentials, h.TLS_OPTIONS);
    await h.unary(conn.controller, 'Shutdown', {}, 20000).catch(() => {});
    assert.equal((await s.plugin.exited(20000)).code, 0);
    assert.deepEqual(fs.readdirSync(path.dirname(s.plugin.socketPath)), []);
  });
});

describe('keep-alive', T, () => {
  it('pings the host and ends a session whose host stopped answering', T, async () => {
    const { plugin, session } = await startMultiplexed({ VBQ_TEST_MUX_KEEPALIVE_MS: '200' });
    const silent = await MuxSession.connect(plugin.socketPath, { answerPings: false });
    try {
      await sleep(1500);
      assert.ok(session.stats.pingsAnswered >= 3, `pings: ${session.stats.pingsAnswered}`);
      assert.equal(session.closed, false, 'a host that answers stays connected');
      assert.equal(silent.closed, true, 'a silent host is dropped');
      assert.match(plugin.stderr, /keep-alive ping not answered/);
    } finally {
      silent.destroy();
      await plugin.stop();
      session.destroy();
    }
  });
});

it('PLUGIN_MULTIPLEX_GRPC=false keeps the plain listener', T, async () => {
  await h.withPlugin({ env: { PLUGIN_MULTIPLEX_GRPC: 'false' } }, async (plugin) => {
    const c = plugin.connect();
    assert.equal((await h.unary(c.health, 'Check', { service: 'plugin' })).status, 'SERVING');
  });
});
