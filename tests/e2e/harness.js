'use strict';
// Starts the plugin executable the way the host does (environment, handshake
// line on stdout, Unix socket) and talks to it with an independent gRPC client.

const { spawn, execFileSync } = require('node:child_process');
const { createRequire } = require('node:module');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// ctest sets NODE_PATH; a developer running `node --test` by hand gets the
// peers from tests/peers without it.
function peer(name) {
  try {
    return require(name);
  } catch {
    return createRequire(path.join(__dirname, '..', 'peers', 'package.json'))(name);
  }
}
const grpc = peer('@grpc/grpc-js');
const protoLoader = peer('@grpc/proto-loader');

const PROTO_DIR = path.join(__dirname, '..', '..', 'proto');
const COOKIE_KEY = 'vantora_plugin_type';
const COOKIE_VALUE = 'datasource';
const HANDSHAKE_TIMEOUT_MS = 10000;
const EXIT_TIMEOUT_MS = 5000;
const RPC_TIMEOUT_MS = 5000;

function pluginBinary() {
  const bin = process.env.VBQ_PLUGIN_BIN;
  if (!bin) throw new Error('VBQ_PLUGIN_BIN is not set: point it at the built plugin executable');
  return bin;
}

let protoCache = null;
function protos() {
  if (!protoCache) {
    const def = protoLoader.loadSync(
      ['backend.proto', 'plugin/controller.proto', 'plugin/stdio.proto', 'plugin/broker.proto',
        'grpc/health/v1/health.proto'],
      { keepCase: true, longs: String, enums: String, defaults: true, oneofs: true,
        includeDirs: [PROTO_DIR, '/usr/include'] });
    protoCache = grpc.loadPackageDefinition(def);
  }
  return protoCache;
}

function tempDir(prefix = 'vbq-e2e-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// The environment the host gives the plugin; `env` entries override it and
// an entry whose value is undefined removes the variable.
function hostEnv(env = {}) {
  const out = { ...process.env, [COOKIE_KEY]: COOKIE_VALUE, PLUGIN_PROTOCOL_VERSIONS: '2' };
  for (const k of ['PLUGIN_CLIENT_CERT', 'PLUGIN_MULTIPLEX_GRPC', 'PLUGIN_UNIX_SOCKET_DIR',
    'VBQ_TEST_STDIO_ECHO']) delete out[k];
  for (const [k, v] of Object.entries(env)) {
    if (v === undefined) delete out[k];
    else out[k] = v;
  }
  return out;
}

function waitExit(child, timeoutMs) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  }
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.removeListener('exit', onExit);
      reject(new Error(`plugin did not exit within ${timeoutMs} ms`));
    }, timeoutMs);
    function onExit(code, signal) {
      clearTimeout(timer);
      resolve({ code, signal });
    }
    child.once('exit', onExit);
  });
}

// Runs the binary to completion (flags, refused starts); kills it if it
// outlives the time-out.
async function runToExit({ args = [], env, timeoutMs = EXIT_TIMEOUT_MS } = {}) {
  const child = spawn(pluginBinary(), args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const closed = new Promise((resolve) => child.once('close', resolve));
  try {
    const { code, signal } = await waitExit(child, timeoutMs);
    await closed;
    return { code, signal, stdout, stderr };
  } catch (err) {
    child.kill('SIGKILL');
    throw err;
  }
}

function parseHandshake(line) {
  const fields = line.split('|');
  return {
    fields,
    coreVersion: fields[0],
    appVersion: fields[1],
    network: fields[2],
    address: fields[3],
    protocol: fields[4],
    cert: fields[5],
    multiplex: fields[6],
  };
}

class Plugin {
  constructor(child, line, handshake, workDir) {
    this.child = child;
    this.line = line;
    this.handshake = handshake;
    this.workDir = workDir;
    this.stdout = '';
    this.stderr = '';
    this.clients = [];
    // What stop() uses to ask for Shutdown; mTLS tests set their own.
    this.stopCredentials = null;
    this.stopOptions = {};
    // A gRPC target that replaces the socket (a bridge into a multiplexed
    // session); connect() and stop() use it.
    this.targetOverride = null;
  }

  get socketPath() { return this.handshake.address; }

  // The gRPC target of the handshake: a Unix socket, or a TCP address
  // (client mode), where an empty host means this machine.
  get target() {
    if (this.targetOverride) return this.targetOverride;
    if (this.handshake.network !== 'tcp') return `unix:${this.socketPath}`;
    const addr = this.handshake.address;
    return addr.startsWith(':') ? `localhost${addr}` : addr;
  }

  // Clients for every service, on one channel.
  connect(credentials = grpc.credentials.createInsecure(), options = {}) {
    const p = protos();
    const target = this.target;
    const opts = { 'grpc.default_authority': 'localhost', ...options };
    const health = new p.grpc.health.v1.Health(target, credentials, opts);
    const channelOverride = health.getChannel();
    const mk = (Ctor) => new Ctor(target, credentials, { ...opts, channelOverride });
    const c = {
      health,
      controller: mk(p.plugin.GRPCController),
      stdio: mk(p.plugin.GRPCStdio),
      broker: mk(p.plugin.GRPCBroker),
      data: mk(p.pluginv2.Data),
      diagnostics: mk(p.pluginv2.Diagnostics),
      resource: mk(p.pluginv2.Resource),
      stream: mk(p.pluginv2.Stream),
      close: () => health.close(),
    };
    this.clients.push(c);
    return c;
  }

  exited(timeoutMs = EXIT_TIMEOUT_MS) { return waitExit(this.child, timeoutMs); }

  // Ends the child whatever state it is in: Shutdown first, then SIGKILL.
  async stop() {
    try {
      if (this.child.exitCode === null && this.child.signalCode === null) {
        try {
          const c = this.connect(this.stopCredentials || grpc.credentials.createInsecure(),
            this.stopOptions);
          await unary(c.controller, 'Shutdown', {}, 2000).catch(() => {});
          await this.exited(EXIT_TIMEOUT_MS);
        } catch {
          this.child.kill('SIGKILL');
          await waitExit(this.child, EXIT_TIMEOUT_MS).catch(() => {});
        }
      }
    } finally {
      for (const c of this.clients) c.close();
      this.clients = [];
      if (this.workDir) fs.rmSync(this.workDir, { recursive: true, force: true });
    }
  }
}

// Starts the plugin as the host does and waits for its handshake line.
// `env` is merged into hostEnv(); PLUGIN_UNIX_SOCKET_DIR defaults to a fresh
// directory that stop() removes. `bin` and `cwd` default to VBQ_PLUGIN_BIN
// and the current directory.
async function startPlugin({ env = {}, args = [], timeoutMs = HANDSHAKE_TIMEOUT_MS, bin = pluginBinary(),
  cwd } = {}) {
  const workDir = tempDir();
  const fullEnv = hostEnv({ PLUGIN_UNIX_SOCKET_DIR: path.join(workDir, 'sock'), ...env });
  if (fullEnv.PLUGIN_UNIX_SOCKET_DIR === path.join(workDir, 'sock')) {
    fs.mkdirSync(fullEnv.PLUGIN_UNIX_SOCKET_DIR);
  }
  const child = spawn(bin, args, { env: fullEnv, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  const onErr = (d) => { err += d; };
  child.stderr.on('data', onErr);

  let line;
  try {
    line = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => finish(new Error(
        `no handshake line within ${timeoutMs} ms; stdout=${JSON.stringify(out)} stderr=${JSON.stringify(err)}`)), timeoutMs);
      function finish(e, value) {
        clearTimeout(timer);
        child.stdout.removeListener('data', onData);
        child.removeListener('exit', onExit);
        if (e) reject(e); else resolve(value);
      }
      function onData(d) {
        out += d;
        const nl = out.indexOf('\n');
        if (nl >= 0) finish(null, out.slice(0, nl));
      }
      function onExit(code, signal) {
        finish(new Error(`plugin exited (code ${code}, signal ${signal}) before its handshake; ` +
          `stdout=${JSON.stringify(out)} stderr=${JSON.stringify(err)}`));
      }
      child.stdout.on('data', onData);
      child.once('exit', onExit);
    });
  } catch (e) {
    child.kill('SIGKILL');
    await waitExit(child, EXIT_TIMEOUT_MS).catch(() => {});
    fs.rmSync(workDir, { recursive: true, force: true });
    throw e;
  }

  const plugin = new Plugin(child, line, parseHandshake(line), workDir);
  plugin.stdout = out;
  plugin.stderr = err;
  child.stderr.removeListener('data', onErr);
  child.stdout.on('data', (d) => { plugin.stdout += d; });
  child.stderr.on('data', (d) => { plugin.stderr += d; });
  return plugin;
}

function deadline(ms) { return new Date(Date.now() + ms); }

function unary(client, method, request, timeoutMs = RPC_TIMEOUT_MS) {
  return new Promise((resolve, reject) => {
    client[method](request, { deadline: deadline(timeoutMs) }, (err, res) => {
      if (err) reject(err); else resolve(res);
    });
  });
}

// Reads a server stream until `until(messages)` holds, the stream ends, or
// the time-out passes; the call is cancelled in every case.
function collectStream(call, until, timeoutMs = RPC_TIMEOUT_MS) {
  return new Promise((resolve, reject) => {
    const messages = [];
    let done = false;
    const finish = (err) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      call.cancel();
      if (err) reject(err); else resolve(messages);
    };
    const timer = setTimeout(() => finish(Object.assign(
      new Error(`stream condition not met within ${timeoutMs} ms`), { messages })), timeoutMs);
    call.on('data', (m) => {
      messages.push(m);
      if (until(messages)) finish(null);
    });
    call.on('error', (e) => finish(e));
    call.on('end', () => finish(until(messages) ? null
      : Object.assign(new Error('stream ended early'), { messages })));
  });
}

// ---- TLS material, made with the openssl command line --------------------

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'pipe', 'pipe'], timeout: 20000 });
}

// A self-signed certificate that may sign others, like the host's own.
function makeSelfSigned(dir, name, cn = 'localhost') {
  openssl(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', `${name}.key`, '-out', `${name}.crt`, '-days', '1', '-subj', `/CN=${cn}`,
    '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,digitalSignature,keyEncipherment,keyCertSign',
    '-addext', 'extendedKeyUsage=serverAuth,clientAuth',
    '-addext', 'subjectAltName=DNS:localhost'], dir);
  return readPair(dir, name);
}

// A client certificate signed by `issuer` (a pair made by makeSelfSigned).
function makeSigned(dir, name, issuerName, cn = 'host-client') {
  openssl(['req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', `${name}.key`, '-out', `${name}.csr`, '-subj', `/CN=${cn}`], dir);
  fs.writeFileSync(path.join(dir, `${name}.ext`),
    'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n');
  openssl(['x509', '-req', '-in', `${name}.csr`, '-CA', `${issuerName}.crt`, '-CAkey', `${issuerName}.key`,
    '-CAcreateserial', '-out', `${name}.crt`, '-days', '1', '-extfile', `${name}.ext`], dir);
  return readPair(dir, name);
}

function readPair(dir, name) {
  return {
    cert: fs.readFileSync(path.join(dir, `${name}.crt`)),
    key: fs.readFileSync(path.join(dir, `${name}.key`)),
  };
}

// The plugin's server certificate from the handshake field (unpadded Base64 DER).
function serverCertFromHandshake(field) {
  const der = Buffer.from(field, 'base64');
  return { der, x509: new crypto.X509Certificate(der), pem: derToPem(der) };
}

function derToPem(der) {
  const b64 = der.toString('base64').match(/.{1,64}/g).join('\n');
  return Buffer.from(`-----BEGIN CERTIFICATE-----\n${b64}\n-----END CERTIFICATE-----\n`);
}

function tlsCredentials(rootPem, pair) {
  return pair ? grpc.credentials.createSsl(rootPem, pair.key, pair.cert)
    : grpc.credentials.createSsl(rootPem);
}

const TLS_OPTIONS = { 'grpc.ssl_target_name_override': 'localhost' };

// Runs fn with a started plugin and always stops it afterwards.
async function withPlugin(opts, fn) {
  const plugin = await startPlugin(opts);
  try {
    return await fn(plugin);
  } finally {
    await plugin.stop();
  }
}

module.exports = {
  peer,
  pluginBinary,
  waitExit,
  protos,
  withPlugin,
  grpc,
  COOKIE_KEY,
  COOKIE_VALUE,
  TLS_OPTIONS,
  hostEnv,
  tempDir,
  startPlugin,
  runToExit,
  parseHandshake,
  unary,
  collectStream,
  makeSelfSigned,
  makeSigned,
  serverCertFromHandshake,
  tlsCredentials,
};
