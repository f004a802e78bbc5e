'use strict';
// The developer modes: a server started by hand with -standalone, and the
// copies the host starts that point it at that server. Every run uses its
// own plugin directory with its own copy (a hard link) of the binary, so the
// stale-copy killing can only ever reach the processes these tests start.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const T = { timeout: 60000 };
const ID = 'vantora-bigquery-datasource';
const EXE = 'vantora-bigquery-datasource';
const OVERRIDE = 'VX_PLUGIN_GRPC_ADDRESS_VANTORA_BIGQUERY_DATASOURCE';
const PLAIN = (text) => new RegExp(`^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ${text}$`, 'm');

// root/dist holds plugin.json and the executable; root/pkg is where a
// developer would start the server.
function layout({ manifest = { id: ID, type: 'datasource', executable: EXE }, fromDir } = {}) {
  const root = h.tempDir('vbq-standalone-');
  const dist = path.join(root, 'dist');
  fs.mkdirSync(dist);
  fs.mkdirSync(path.join(root, 'pkg'));
  const exe = path.join(dist, EXE);
  if (fromDir) {
    fs.cpSync(fromDir, dist, { recursive: true });
  } else {
    fs.writeFileSync(path.join(dist, 'plugin.json'), JSON.stringify(manifest));
    const real = fs.realpathSync(h.pluginBinary());
    try {
      fs.linkSync(real, exe);
    } catch {
      fs.copyFileSync(real, exe);
      fs.chmodSync(exe, 0o755);
    }
  }
  return { root, dist, exe, pkg: path.join(root, 'pkg'), cleanup: () => fs.rmSync(root, { recursive: true, force: true }) };
}

async function waitFor(cond, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function jsonLines(text) {
  return text.split('\n').filter((l) => l.startsWith('{')).map((l) => JSON.parse(l));
}

function logLine(text, message) {
  return jsonLines(text).find((l) => l['@message'] === message);
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// A process id that is certainly not running: a child that has exited.
function deadPid() {
  const r = spawnSync('true');
  return r.pid;
}

// Starts `exe -standalone` in cwd and waits until its address file exists.
async function startServer(l, { cwd = l.pkg, env = {} } = {}) {
  const child = spawn(l.exe, ['-standalone'], {
    cwd,
    env: h.hostEnv({ [OVERRIDE]: undefined, ...env }),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const server = { child, stdout: '', stderr: '' };
  child.stdout.on('data', (d) => { server.stdout += d; });
  child.stderr.on('data', (d) => { server.stderr += d; });
  const addressFile = path.join(l.dist, 'standalone.txt');
  try {
    await waitFor(() => logLine(server.stderr, 'Standalone plugin server') && fs.existsSync(addressFile)
      || child.exitCode !== null, 'the standalone server');
  } catch (e) {
    child.kill('SIGKILL');
    throw new Error(`${e.message}; stderr=${server.stderr}`);
  }
  assert.equal(child.exitCode, null, server.stderr);
  server.address = fs.readFileSync(addressFile, 'utf8');
  server.stop = async (signal = 'SIGTERM') => {
    if (child.exitCode === null && child.signalCode === null) child.kill(signal);
    return h.waitExit(child, 10000);
  };
  return server;
}

function grpcTarget(address) {
  return address.startsWith(':') ? `localhost${address}` : address;
}

function collectMetrics(target) {
  const p = h.protos();
  const client = new p.pluginv2.Diagnostics(target, h.grpc.credentials.createInsecure());
  return h.unary(client, 'CollectMetrics', {}).finally(() => client.close());
}

// The listening sockets of a TCP port, as local addresses from /proc/net.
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
  return out;
}

async function killDummy(plugin) {
  plugin.child.kill('SIGKILL');
  await plugin.exited().catch(() => {});
  await plugin.stop();
}

test('standalone server: plugin directory from pkg/../dist, private files, loopback TCP, SIGTERM cleans up', T, async () => {
  const l = layout();
  try {
    const server = await startServer(l);
    const addressFile = path.join(l.dist, 'standalone.txt');
    const pidFile = path.join(l.dist, 'pid.txt');
    try {
      assert.match(server.address, /^:\d+$/);
      assert.equal(fs.readFileSync(pidFile, 'utf8'), String(server.child.pid));
      for (const f of [addressFile, pidFile]) assert.equal(fs.statSync(f).mode & 0o777, 0o600, f);

      const created = logLine(server.stderr, 'Creating standalone address and pid files');
      assert.equal(created['@level'], 'info');
      assert.equal(created.dir, l.dist);
      assert.deepEqual(logLine(server.stderr, 'Standalone plugin server').capabilities,
        ['diagnostics', 'resources', 'data', 'stream']);

      const port = Number(server.address.slice(1));
      const res = await collectMetrics(grpcTarget(server.address));
      assert.match(res.metrics.prometheus.toString(), /grpc_server_started_total/);
      // Without authentication, the server must not be reachable from
      // other machines: only loopback addresses listen.
      const addrs = listeners(port);
      assert.ok(addrs.length > 0, 'a listener on the port');
      const loopback = ['0100007F', '00000000000000000000000001000000', '0000000000000000FFFF00000100007F'];
      for (const a of addrs) assert.ok(loopback.includes(a), `listener on ${a}`);
    } finally {
      const { code, signal } = await server.stop();
      assert.equal(signal, null);
      assert.equal(code, 0, server.stderr);
    }
    assert.ok(!fs.existsSync(addressFile), 'standalone.txt removed');
    assert.ok(!fs.existsSync(pidFile), 'pid.txt removed');
    assert.ok(logLine(server.stderr, 'Cleaning up standalone address and pid files'), server.stderr);
    assert.ok(logLine(server.stderr, 'Plugin server exited'), server.stderr);
  } finally {
    l.cleanup();
  }
});

test('the host reaches a standalone server through the client-mode handshake line; the server ends the copy on exit', T, async () => {
  const l = layout();
  try {
    const port = await new Promise((resolve) => {
      const s = require('node:net').createServer().listen(0, '127.0.0.1', () => {
        const p = s.address().port;
        s.close(() => resolve(p));
      });
    });
    const address = `127.0.0.1:${port}`;
    // The override is honoured by both modes; the server runs from dist itself.
    const server = await startServer(l, { cwd: l.root, env: { [OVERRIDE]: address } });
    try {
      assert.equal(server.address, address);
      const plugin = await h.startPlugin({ bin: l.exe, cwd: l.root, env: { [OVERRIDE]: undefined } });
      try {
        assert.equal(plugin.line, `1|2|tcp|${address}|grpc`);
        const located = logLine(plugin.stderr, 'Running dummy plugin locator');
        assert.equal(located['@level'], 'debug');
        assert.equal(located.addr, address);
        assert.equal(located.pid, String(server.child.pid));

        const c = plugin.connect();
        const res = await h.unary(c.diagnostics, 'CollectMetrics', {});
        assert.match(res.metrics.prometheus.toString(), /grpc_server_started_total/);

        // Every 10 s the copy repeats the address with a readable time.
        await waitFor(() => /\n\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] using address: 127\.0\.0\.1:\d+\n/.test(plugin.stdout),
          'the address line', 13000);
        assert.ok(plugin.stdout.includes(`] using address: ${address}\n`), plugin.stdout);

        // Leaving, the server ends the copy so that the host starts a fresh
        // one, which then serves on its own.
        await server.stop();
        const { signal } = await plugin.exited(5000);
        assert.equal(signal, 'SIGKILL');
        assert.match(server.stderr, PLAIN(`Killing process: ${plugin.child.pid}`));
      } finally {
        if (plugin.child.exitCode === null && plugin.child.signalCode === null) await killDummy(plugin);
        else await plugin.stop();
      }
    } finally {
      await server.stop();
    }
  } finally {
    l.cleanup();
  }
});

test('client mode: standalone.txt without pid.txt is entered with process id 0', T, async () => {
  const l = layout();
  try {
    fs.writeFileSync(path.join(l.dist, 'standalone.txt'), ' 127.0.0.1:1\n');
    const plugin = await h.startPlugin({ bin: l.exe, env: { [OVERRIDE]: undefined } });
    try {
      assert.equal(plugin.line, '1|2|tcp|127.0.0.1:1|grpc');
      assert.equal(logLine(plugin.stderr, 'Running dummy plugin locator').pid, '0');
    } finally {
      await killDummy(plugin);
    }
  } finally {
    l.cleanup();
  }
});

test('client mode off with an "Error:" line, then normal serving', T, async (t) => {
  const cases = [
    { name: 'pid of a process that ended', address: '127.0.0.1:1', pid: String(deadPid()),
      line: 'Error: standalone server is not running' },
    { name: 'pid zero in the file', address: '127.0.0.1:1', pid: '0', line: 'Error: standalone server is not running' },
    { name: 'pid that is not a number', address: '127.0.0.1:1', pid: 'abc',
      line: 'Error: could not parse pid: parsing "abc": invalid syntax' },
    { name: 'empty override beats the file', address: '127.0.0.1:1', env: { [OVERRIDE]: '' },
      line: 'Error: address is empty' },
    { name: 'empty override without a file', env: { [OVERRIDE]: '' }, line: 'Error: address is empty' },
    // The records are files of our own making: a link in their place would
    // hand the host whatever it points at.
    { name: 'standalone.txt a symbolic link', addressLink: '127.0.0.1:1\n',
      line: 'Error: read standalone file: open DIST/standalone.txt: not a regular file (a symbolic link)' },
    { name: 'pid.txt a symbolic link', address: '127.0.0.1:1', pidLink: `${process.pid}\n`,
      line: 'Error: read pid file: open DIST/pid.txt: not a regular file (a symbolic link)' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const l = layout();
      try {
        if (c.address) fs.writeFileSync(path.join(l.dist, 'standalone.txt'), c.address);
        if (c.pid) fs.writeFileSync(path.join(l.dist, 'pid.txt'), `${c.pid}\n`);
        for (const [text, file] of [[c.addressLink, 'standalone.txt'], [c.pidLink, 'pid.txt']]) {
          if (text === undefined) continue;
          fs.writeFileSync(path.join(l.root, `target-${file}`), text);
          fs.symlinkSync(path.join(l.root, `target-${file}`), path.join(l.dist, file));
        }
        c.line = c.line.replace('DIST', l.dist);
        await h.withPlugin({ bin: l.exe, env: { [OVERRIDE]: undefined, ...c.env } }, async (plugin) => {
          assert.match(plugin.line, /^1\|2\|unix\|[^|]+\|grpc\|$/);
          assert.match(plugin.stderr, PLAIN(c.line.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
          assert.equal(logLine(plugin.stderr, 'Running dummy plugin locator'), undefined);
          const res = await h.unary(plugin.connect().health, 'Check', { service: 'plugin' });
          assert.equal(res.status, 'SERVING');
        });
      } finally {
        l.cleanup();
      }
    });
  }
});

test('-standalone without a plugin.json for this plugin: "Error:" line, then normal serving', T, async () => {
  const l = layout({ manifest: { id: 'some-other-plugin', executable: EXE } });
  try {
    await h.withPlugin({ bin: l.exe, args: ['-standalone'], cwd: l.pkg, env: { [OVERRIDE]: undefined } },
      async (plugin) => {
        assert.match(plugin.line, /^1\|2\|unix\|/);
        assert.match(plugin.stderr, PLAIN(`Error: plugin directory not found for plugin ID: ${ID}`));
        assert.ok(!fs.existsSync(path.join(l.dist, 'standalone.txt')));
      });
  } finally {
    l.cleanup();
  }
});

test('-standalone with the override set but empty fails', T, async () => {
  const l = layout();
  try {
    const child = spawn(l.exe, ['-standalone'], { cwd: l.pkg, env: h.hostEnv({ [OVERRIDE]: '' }), stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    const { code } = await h.waitExit(child, 10000);
    assert.equal(code, 1);
    const line = jsonLines(stderr).find((x) => x['@level'] === 'error');
    assert.equal(line['@message'], 'standalone address must be specified', stderr);
    assert.deepEqual(fs.readdirSync(l.dist).sort(), [EXE, 'plugin.json'].sort());
  } finally {
    l.cleanup();
  }
});

test('a stale copy from the same directory is ended; a process that only names it is not', T, async () => {
  const l = layout();
  const decoy = spawn(process.execPath, ['-e', 'setTimeout(() => {}, 60000)', l.exe, EXE],
    { stdio: 'ignore' });
  try {
    const stale = await h.startPlugin({ bin: l.exe, env: { [OVERRIDE]: undefined } });
    try {
      const server = await startServer(l);
      try {
        const { signal } = await stale.exited(5000);
        assert.equal(signal, 'SIGKILL');
        assert.match(server.stderr, PLAIN(`Killing process: ${stale.child.pid}`));
        assert.doesNotMatch(server.stderr, new RegExp(`Killing process: (${decoy.pid}|${server.child.pid})\\b`));
        assert.ok(alive(decoy.pid), 'the process naming the executable still runs');
        assert.equal(server.stdout, '');
      } finally {
        // An interrupt (Ctrl-C at the terminal) ends it as cleanly.
        const { code } = await server.stop('SIGINT');
        assert.equal(code, 0, server.stderr);
      }
      assert.deepEqual(fs.readdirSync(l.dist).sort(), [EXE, 'plugin.json'].sort());
      assert.ok(alive(decoy.pid), 'the process naming the executable still runs after clean-up');
    } finally {
      await stale.stop();
    }
  } finally {
    decoy.kill('SIGKILL');
    l.cleanup();
  }
});

test('an executable named outside the plugin directory is never killed', T, async (t) => {
  // A program of ours, outside the plugin directory, that the manifest
  // points at in each of the ways below.
  const cases = [
    { name: 'absolute path', executable: (l) => path.join(l.root, 'outside', 'decoy') },
    { name: '"../" out of the directory', executable: () => '../outside/decoy' },
    { name: 'symbolic link in the directory', executable: (l) => {
      fs.symlinkSync(path.join(l.root, 'outside', 'decoy'), path.join(l.dist, 'decoy-link'));
      return 'decoy-link';
    } },
    { name: 'datasource/plugin.json with "../../"', datasource: true, executable: () => '../../outside/decoy' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const l = layout();
      let decoy;
      try {
        fs.mkdirSync(path.join(l.root, 'outside'));
        fs.copyFileSync(fs.realpathSync('/bin/sleep'), path.join(l.root, 'outside', 'decoy'));
        fs.chmodSync(path.join(l.root, 'outside', 'decoy'), 0o755);
        decoy = spawn(path.join(l.root, 'outside', 'decoy'), ['60'], { stdio: 'ignore' });
        const executable = c.executable(l);
        if (c.datasource) {
          fs.writeFileSync(path.join(l.dist, 'plugin.json'), JSON.stringify({ id: ID, type: 'datasource' }));
          fs.mkdirSync(path.join(l.dist, 'datasource'));
          fs.writeFileSync(path.join(l.dist, 'datasource', 'plugin.json'), JSON.stringify({ executable }));
        } else {
          fs.writeFileSync(path.join(l.dist, 'plugin.json'), JSON.stringify({ id: ID, executable }));
        }
        const server = await startServer(l);
        try {
          assert.match(server.stdout, /is outside the plugin directory/);
          assert.ok(alive(decoy.pid), 'the program outside still runs');
        } finally {
          const { code } = await server.stop();
          assert.equal(code, 0, server.stderr);
        }
        // The clean-up on the way out spared it as well.
        assert.ok(alive(decoy.pid), 'the program outside still runs after clean-up');
        assert.doesNotMatch(server.stderr, new RegExp(`Killing process: ${decoy.pid}\\b`));
      } finally {
        if (decoy) decoy.kill('SIGKILL');
        l.cleanup();
      }
    });
  }
});

// scripts/check_package.sh sets VBQ_PACKAGE_DIST to the packaged dist/.
test('the packaged dist/ is the plugin directory that standalone mode finds', {
  ...T, skip: process.env.VBQ_PACKAGE_DIST ? false : 'VBQ_PACKAGE_DIST is not set',
}, async () => {
  const l = layout({ fromDir: process.env.VBQ_PACKAGE_DIST });
  try {
    const manifest = JSON.parse(fs.readFileSync(path.join(l.dist, 'plugin.json'), 'utf8'));
    assert.equal(manifest.id, ID);
    assert.equal(manifest.executable, EXE);
    const server = await startServer(l);
    try {
      assert.equal(logLine(server.stderr, 'Creating standalone address and pid files').dir, l.dist);
      const res = await collectMetrics(grpcTarget(server.address));
      assert.ok(res.metrics);
    } finally {
      await server.stop();
    }
  } finally {
    l.cleanup();
  }
});
