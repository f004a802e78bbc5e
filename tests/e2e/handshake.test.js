'use strict';
// The handshake line the host reads from the plugin's stdout, and how the
// environment shapes it.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const T = { timeout: 30000 };

const { withPlugin } = h;

test('handshake line: one line, core 1, app 2, unix socket in the given dir, grpc, no cert', T, async () => {
  await withPlugin({}, async (plugin) => {
    assert.match(plugin.line, /^1\|2\|unix\|[^|]+\|grpc\|$/);
    const sockDir = path.join(plugin.workDir, 'sock');
    assert.equal(path.dirname(plugin.socketPath), sockDir);
    assert.match(path.basename(plugin.socketPath), /^plugin[0-9]+$/);
    assert.ok(fs.statSync(plugin.socketPath).isSocket(), 'address is a Unix socket');

    // Serving works and nothing else reaches the original stdout afterwards.
    const c = plugin.connect();
    const res = await h.unary(c.health, 'Check', { service: 'plugin' });
    assert.equal(res.status, 'SERVING');
    assert.equal(plugin.stdout, `${plugin.line}\n`);
  });
});

test('two plugins in one socket dir get distinct sockets', T, async () => {
  const dir = h.tempDir();
  try {
    const a = await h.startPlugin({ env: { PLUGIN_UNIX_SOCKET_DIR: dir } });
    try {
      const b = await h.startPlugin({ env: { PLUGIN_UNIX_SOCKET_DIR: dir } });
      try {
        assert.notEqual(a.socketPath, b.socketPath);
        for (const p of [a, b]) {
          const res = await h.unary(p.connect().health, 'Check', { service: 'plugin' });
          assert.equal(res.status, 'SERVING');
        }
      } finally {
        await b.stop();
      }
    } finally {
      await a.stop();
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('without PLUGIN_UNIX_SOCKET_DIR the socket goes to the temp dir', T, async () => {
  const tmp = h.tempDir();
  try {
    await withPlugin({ env: { PLUGIN_UNIX_SOCKET_DIR: undefined, TMPDIR: tmp } }, async (plugin) => {
      assert.equal(path.dirname(plugin.socketPath), tmp);
      assert.match(path.basename(plugin.socketPath), /^plugin[0-9]+$/);
      const res = await h.unary(plugin.connect().health, 'Check', { service: 'plugin' });
      assert.equal(res.status, 'SERVING');
    });
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

test('PLUGIN_MULTIPLEX_GRPC adds "|true" whenever it is non-empty', T, async (t) => {
  const cases = [
    { value: undefined, fields: 6 },
    { value: '', fields: 6 },
    { value: 'false', fields: 7 },
    { value: 'true', fields: 7 },
    { value: '0', fields: 7 },
  ];
  for (const c of cases) {
    await t.test(`PLUGIN_MULTIPLEX_GRPC=${JSON.stringify(c.value)}`, async () => {
      await withPlugin({ env: { PLUGIN_MULTIPLEX_GRPC: c.value } }, async (plugin) => {
        assert.equal(plugin.handshake.fields.length, c.fields, plugin.line);
        assert.equal(plugin.handshake.fields.slice(0, 5).join('|'), `1|2|unix|${plugin.socketPath}|grpc`);
        assert.equal(plugin.handshake.cert, '');
        if (c.fields === 7) assert.ok(plugin.line.endsWith('||true'), plugin.line);
      });
    });
  }
});

test('PLUGIN_PROTOCOL_VERSIONS: entries that are not integers are reported, version 2 is chosen', T, async (t) => {
  const msg = (q) => `server sent invalid plugin version ${q}`;
  const cases = [
    { value: undefined, invalid: [] },
    { value: '2', invalid: [] },
    { value: '1,2', invalid: [] },
    { value: '1,x,2', invalid: [msg('"x"')] },
    // Quoted like Go's %q, and no line feed after each report.
    { value: 'x,y,2', invalid: [msg('"x"') + msg('"y"')] },
    { value: '1,a"b\\c,2', invalid: [msg('"a\\"b\\\\c"')] },
    { value: ' 2,2', invalid: [msg('" 2"')] },
  ];
  for (const c of cases) {
    await t.test(`PLUGIN_PROTOCOL_VERSIONS=${JSON.stringify(c.value)}`, async () => {
      await withPlugin({ env: { PLUGIN_PROTOCOL_VERSIONS: c.value } }, async (plugin) => {
        assert.equal(plugin.handshake.coreVersion, '1');
        assert.equal(plugin.handshake.appVersion, '2');
        for (const m of c.invalid) assert.ok(plugin.stderr.includes(m), `stderr ${JSON.stringify(plugin.stderr)} lacks ${m}`);
        if (c.invalid.length === 0) assert.ok(!plugin.stderr.includes('invalid plugin version'), plugin.stderr);
      });
    });
  }
});

test('PLUGIN_UNIX_SOCKET_GROUP: group id or name gets read/write access to the socket', T, async () => {
  const gid = process.getgid();
  const name = fs.readFileSync('/etc/group', 'utf8').split('\n')
    .map((l) => l.split(':')).find((f) => Number(f[2]) === gid)[0];
  for (const group of [String(gid), name]) {
    await withPlugin({ env: { PLUGIN_UNIX_SOCKET_GROUP: group } }, async (plugin) => {
      const st = fs.statSync(plugin.socketPath);
      assert.equal(st.mode & 0o777, 0o660, `mode for group ${group}`);
      assert.equal(st.gid, gid);
      const res = await h.unary(plugin.connect().health, 'Check', { service: 'plugin' });
      assert.equal(res.status, 'SERVING');
    });
  }
});

test('PLUGIN_UNIX_SOCKET_GROUP naming no group: logged, no handshake, exit status 1', T, async () => {
  const dir = h.tempDir();
  try {
    const r = await h.runToExit({ env: h.hostEnv({ PLUGIN_UNIX_SOCKET_DIR: dir, PLUGIN_UNIX_SOCKET_GROUP: 'no-such-group-here' }) });
    assert.equal(r.code, 1);
    assert.equal(r.stdout, '');
    const line = r.stderr.split('\n').filter((l) => l.startsWith('{')).map((l) => JSON.parse(l))
      .find((l) => l['@message'] === 'plugin init error');
    assert.ok(line, r.stderr);
    assert.match(line.error, /^failed to find gid from "no-such-group-here": /);
    assert.deepEqual(fs.readdirSync(dir), []);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// ---- Gone with its host ----------------------------------------------------------

// Whether a process runs (a zombie left for its reaper counts as ended).
function running(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  try {
    return !/^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

async function until(cond, timeoutMs) {
  const start = Date.now();
  while (!cond()) {
    if (Date.now() - start > timeoutMs) return false;
    await new Promise((r) => setTimeout(r, 20));
  }
  return Date.now() - start;
}

test('a killed host: the plugin stops within 2 s and removes its socket, idle or busy', T, async (t) => {
  const { startGoogleEndpoint } = require('./google_endpoint');
  const ep = await startGoogleEndpoint();
  try {
    const dataSource = { id: 1, uid: 'bq-host-gone', name: 'BigQuery', lastUpdatedMS: 1704067200000,
      jsonData: { authenticationType: 'jwt', clientEmail: ep.serviceAccount, defaultProject: ep.projectId,
        tokenUri: ep.tokenUri },
      decryptedSecureJsonData: { privateKey: ep.privateKeyPem } };
    for (const busy of [false, true]) {
      await t.test(busy ? 'busy with queries' : 'idle', async (st) => {
        const { spawn } = require('node:child_process');
        const sockDir = h.tempDir();
        const host = spawn(process.execPath, [path.join(__dirname, 'host_process.js'), JSON.stringify({
          busy, dataSource, env: { ...ep.pluginEnv(), PLUGIN_UNIX_SOCKET_DIR: sockDir } })],
        { stdio: ['ignore', 'pipe', 'inherit'] });
        let pid;
        try {
          let out = '';
          host.stdout.on('data', (d) => { out += d; });
          assert.ok(await until(() => out.includes('\n'), 15000), 'the host started the plugin');
          const started = JSON.parse(out.split('\n')[0]);
          pid = started.pid;
          assert.ok(fs.statSync(started.socket).isSocket());
          // Busy: let the queries run first.
          await new Promise((r) => setTimeout(r, busy ? 1500 : 300));
          assert.ok(running(pid), 'the plugin serves while its host lives');
          host.kill('SIGKILL');
          const took = await until(() => !running(pid), 2000);
          assert.ok(took !== false, 'the plugin outlived its host by 2 s');
          st.diagnostic(`gone ${took} ms after its host`);
          assert.ok(!fs.existsSync(started.socket), 'the socket was removed');
        } finally {
          host.kill('SIGKILL');
          if (pid && running(pid)) process.kill(pid, 'SIGKILL');
          fs.rmSync(sockDir, { recursive: true, force: true });
        }
      });
    }
  } finally {
    await ep.stop();
  }
});

test('standard streams closed by the host: the plugin stops and exits with status 0', T, async () => {
  const plugin = await h.startPlugin({});
  try {
    // Its next log line (a request logs one) meets the closed pipe.
    plugin.child.stdout.destroy();
    plugin.child.stderr.destroy();
    const c = plugin.connect();
    await h.unary(c.diagnostics, 'CheckHealth', { pluginContext: { orgId: 1 } }).catch(() => {});
    const { code, signal } = await plugin.exited(2000);
    assert.deepEqual({ code, signal }, { code: 0, signal: null });
    assert.ok(!fs.existsSync(plugin.socketPath), 'the socket was removed');
  } finally {
    await plugin.stop();
  }
});
