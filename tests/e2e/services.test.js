'use strict';
// The services the plugin serves on its socket, reached with an independent
// gRPC client the way the host reaches them.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./harness');

const { status: Code } = h.grpc;
const T = { timeout: 30000 };

const { withPlugin } = h;

test('health: serving at once for "plugin" and "", listed, watched', T, async () => {
  await withPlugin({}, async (plugin) => {
    const c = plugin.connect();
    for (const service of ['plugin', '']) {
      const res = await h.unary(c.health, 'Check', { service });
      assert.equal(res.status, 'SERVING', `service ${JSON.stringify(service)}`);
    }
    await assert.rejects(h.unary(c.health, 'Check', { service: 'no-such-service' }),
      (e) => e.code === Code.NOT_FOUND);

    const list = await h.unary(c.health, 'List', {});
    assert.equal(list.statuses.plugin?.status, 'SERVING');
    assert.equal(list.statuses['']?.status, 'SERVING');

    const first = await h.collectStream(c.health.Watch({ service: 'plugin' }), (m) => m.length >= 1);
    assert.equal(first[0].status, 'SERVING');
  });
});

test('requests reach the instance manager: no settings, and a data source without credentials', T, async () => {
  await withPlugin({}, async (plugin) => {
    const c = plugin.connect();
    const query = { refId: 'A', json: Buffer.from('{}'), timeRange: { fromEpochMS: 0, toEpochMS: 1000 } };
    const pluginContext = { orgId: 1, pluginId: 'vantora-bigquery-datasource' };
    await assert.rejects(h.unary(c.data, 'QueryData', { pluginContext, queries: [query] }), (e) => {
      assert.equal(e.code, Code.UNKNOWN, e.message);
      assert.equal(e.details, 'data source instance settings cannot be nil');
      return true;
    });
    const withSettings = { ...pluginContext, dataSourceInstanceSettings: { id: 7, uid: 'u7', jsonData: Buffer.from('{}') } };
    // The instance exists; each query reports the missing key as its own
    // error, classified as configuration.
    const resp = await h.unary(c.data, 'QueryData', { pluginContext: withSettings, queries: [query] });
    assert.equal(resp.responses.A.error, '[config] datasource is missing authentication details');
    assert.equal(resp.responses.A.errorSource, 'downstream');
    // A health check reports the failure as its result, not as a call error.
    const health = await h.unary(c.diagnostics, 'CheckHealth', { pluginContext: withSettings });
    assert.equal(health.status, 'ERROR');
    assert.equal(health.message, '[config] datasource is missing authentication details');
    // Failed calls leave the server healthy.
    const res = await h.unary(c.health, 'Check', { service: 'plugin' });
    assert.equal(res.status, 'SERVING');
  });
});

test('StreamStdio carries what the plugin writes after the handshake, in chunks of at most 1024 bytes', T, async (t) => {
  const cases = [
    { name: 'short text', text: 'stdio-echo-marker' },
    // Longer than one chunk, with a byte pattern that shows reordering.
    { name: 'text over several chunks', text: Array.from({ length: 300 }, (_, i) => `<${i}>`).join('') },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await withPlugin({ env: { VBQ_TEST_STDIO_ECHO: c.text } }, async (plugin) => {
        const conn = plugin.connect();
        const seen = { STDOUT: '', STDERR: '' };
        const messages = await h.collectStream(conn.stdio.StreamStdio({}), (ms) => {
          seen.STDOUT = ''; seen.STDERR = '';
          for (const m of ms) if (m.channel in seen) seen[m.channel] += m.data.toString();
          return seen.STDOUT.includes(c.text) && seen.STDERR.includes(c.text);
        }, 10000);
        for (const m of messages) {
          assert.ok(m.channel === 'STDOUT' || m.channel === 'STDERR', `channel ${m.channel}`);
          assert.ok(m.data.length > 0 && m.data.length <= 1024, `chunk of ${m.data.length} bytes`);
        }
        // Redirected output does not leak to the original stdout.
        assert.equal(plugin.stdout, `${plugin.line}\n`);
        assert.ok(!plugin.stderr.includes(c.text.slice(0, 40)), 'echo went to the stdio stream only');
      });
    });
  }
});

test('Shutdown: exit status 0, socket removed, stderr lines are JSON log records', T, async () => {
  const plugin = await h.startPlugin({});
  try {
    const c = plugin.connect();
    assert.equal((await h.unary(c.health, 'Check', { service: 'plugin' })).status, 'SERVING');
    assert.ok(fs.existsSync(plugin.socketPath));
    // The process may go away before the answer is sent; only the outcome counts.
    await h.unary(c.controller, 'Shutdown', {}).catch((e) => {
      assert.ok([Code.UNAVAILABLE, Code.CANCELLED, Code.INTERNAL].includes(e.code), `Shutdown: ${e.code} ${e.details}`);
    });
    const { code, signal } = await plugin.exited(10000);
    assert.equal(signal, null);
    assert.equal(code, 0);
    assert.equal(fs.existsSync(plugin.socketPath), false, 'socket file removed');
    for (const line of plugin.stderr.split('\n').filter((l) => l.trim() !== '')) {
      let rec;
      assert.doesNotThrow(() => { rec = JSON.parse(line); }, `stderr line is not JSON: ${line}`);
      for (const k of ['@level', '@message', '@timestamp']) assert.ok(k in rec, `${k} missing in ${line}`);
    }
  } finally {
    await plugin.stop();
  }
});

test('broker stream opens', T, async () => {
  await withPlugin({}, async (plugin) => {
    const c = plugin.connect();
    const call = c.broker.StartStream({ deadline: new Date(Date.now() + 1500) });
    const ended = new Promise((resolve) => {
      call.on('error', (e) => resolve(e.code));
      call.on('end', () => resolve(Code.OK));
      call.on('data', () => {});
    });
    // Nothing to exchange yet: served means it is not refused as unknown.
    const code = await ended;
    assert.ok([Code.DEADLINE_EXCEEDED, Code.OK].includes(code), `StartStream ended with ${code}`);
  });
});
