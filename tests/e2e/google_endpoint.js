'use strict';
// Starts the local Google-compatible endpoint (token endpoint, metadata
// server, IAM credentials, BigQuery REST, Storage Read over gRPC) as a
// process on loopback, with a
// service-account key pair made for the run, and reads from it what a test
// needs to check: tokens of the metadata server and jobs the plugin ran.

const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { tempDir } = require('./harness');

const START_TIMEOUT_MS = 10000;
const STOP_TIMEOUT_MS = 5000;

function endpointBinary() {
  const bin = process.env.VBQ_GOOGLE_ENDPOINT_BIN;
  if (!bin) throw new Error('VBQ_GOOGLE_ENDPOINT_BIN is not set: point it at the built vantora-google-endpoint');
  return bin;
}

// One HTTP exchange with the endpoint; the body is returned as text.
function request(baseUrl, method, urlPath, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const url = new URL(urlPath, baseUrl);
    if (url.hostname !== '127.0.0.1') throw new Error(`refusing to leave loopback: ${url}`);
    const req = http.request(url, { method, headers, timeout: 10000 }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${url} timed out`)));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

class GoogleEndpoint {
  constructor(child, baseUrl, dir, keys, opts) {
    this.child = child;
    this.baseUrl = baseUrl;
    this.storageUrl = opts.storageUrl;
    this.dir = dir;
    this.privateKeyPem = keys.privateKey;
    this.serviceAccount = opts.serviceAccount;
    this.projectId = opts.projectId;
    this.stderr = '';
  }

  get port() { return Number(new URL(this.baseUrl).port); }
  get tokenUri() { return `${this.baseUrl}/token`; }

  // What the plugin needs to send every Google call here.
  pluginEnv() {
    return {
      VBQ_GOOGLE_API_ENDPOINT: this.baseUrl,
      GCE_METADATA_HOST: `127.0.0.1:${this.port}`,
      VBQ_STORAGE_API_ENDPOINT: this.storageUrl,
    };
  }

  // A fresh access token of the metadata server's default account.
  async metadataToken() {
    const res = await request(this.baseUrl, 'GET', '/computeMetadata/v1/instance/service-accounts/default/token',
      { headers: { 'Metadata-Flavor': 'Google' } });
    if (res.status !== 200) throw new Error(`metadata token: ${res.status} ${res.text}`);
    return JSON.parse(res.text).access_token;
  }

  async metadataEmail() {
    const res = await request(this.baseUrl, 'GET', '/computeMetadata/v1/instance/service-accounts/default/email',
      { headers: { 'Metadata-Flavor': 'Google' } });
    if (res.status !== 200) throw new Error(`metadata email: ${res.status} ${res.text}`);
    return res.text.trim();
  }

  // jobs.list of a project, newest first.
  async listJobs(project = this.projectId) {
    const token = await this.metadataToken();
    const res = await request(this.baseUrl, 'GET',
      `/bigquery/v2/projects/${encodeURIComponent(project)}/jobs?maxResults=1000`,
      { headers: { Authorization: `Bearer ${token}` } });
    if (res.status !== 200) throw new Error(`jobs.list: ${res.status} ${res.text}`);
    return JSON.parse(res.text).jobs || [];
  }

  // The jobs created after `before` (an earlier listJobs result), oldest first.
  async newJobs(before, project = this.projectId) {
    const seen = new Set(before.map((j) => j.id));
    return (await this.listJobs(project)).filter((j) => !seen.has(j.id)).reverse();
  }

  // How many requests a route (by its name, e.g. "crm.projects.search") got.
  async requestCount(route) {
    const res = await request(this.baseUrl, 'GET', `/_endpoint/requests?route=${encodeURIComponent(route)}`);
    if (res.status !== 200) throw new Error(`request count: ${res.status} ${res.text}`);
    return JSON.parse(res.text).count;
  }

  // The recorded requests of a route: [{ path, params, headers }], header
  // names in lower case.
  async requests(route) {
    const res = await request(this.baseUrl, 'GET', `/_endpoint/requests?route=${encodeURIComponent(route)}&details=1`);
    if (res.status !== 200) throw new Error(`requests: ${res.status} ${res.text}`);
    return JSON.parse(res.text).requests;
  }

  // Scripts a fault on a route: { status, body, times, delayMs, drop, after }.
  async setFault(route, fault) {
    const res = await request(this.baseUrl, 'POST', '/_endpoint/faults',
      { headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ route, ...fault }) });
    if (res.status !== 204) throw new Error(`set fault: ${res.status} ${res.text}`);
  }

  async clearFaults() {
    const res = await request(this.baseUrl, 'POST', '/_endpoint/faults/clear');
    if (res.status !== 204) throw new Error(`clear faults: ${res.status} ${res.text}`);
  }

  async stop() {
    try {
      if (this.child.exitCode === null && this.child.signalCode === null) {
        const exited = new Promise((resolve) => this.child.once('exit', resolve));
        this.child.kill('SIGTERM');
        const timer = setTimeout(() => this.child.kill('SIGKILL'), STOP_TIMEOUT_MS);
        await exited;
        clearTimeout(timer);
      }
    } finally {
      fs.rmSync(this.dir, { recursive: true, force: true });
    }
  }
}

// Starts the endpoint with a new RSA key pair whose public half verifies
// the plugin's JWT assertions; extra flags go in `args`.
async function startGoogleEndpoint({
  serviceAccount = 'reader@demo-proj.iam.gserviceaccount.com',
  projectId = 'demo-proj',
  args = [],
} = {}) {
  const dir = tempDir('vbq-google-');
  const keys = crypto.generateKeyPairSync('rsa', {
    modulusLength: 2048,
    publicKeyEncoding: { type: 'spki', format: 'pem' },
    privateKeyEncoding: { type: 'pkcs8', format: 'pem' },
  });
  const pubFile = path.join(dir, 'sa.pub');
  fs.writeFileSync(pubFile, keys.publicKey);
  const child = spawn(endpointBinary(), ['--host', '127.0.0.1', '--port', '0', '--public-key', pubFile,
    '--service-account', serviceAccount, '--project-id', projectId, ...args],
  { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  let baseUrl;
  let storageUrl;
  try {
    baseUrl = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => finish(new Error(
        `endpoint did not start within ${START_TIMEOUT_MS} ms; stdout=${JSON.stringify(out)} stderr=${JSON.stringify(err)}`)),
      START_TIMEOUT_MS);
      function finish(e, v) {
        clearTimeout(timer);
        child.stdout.removeListener('data', onData);
        child.removeListener('exit', onExit);
        if (e) reject(e); else resolve(v);
      }
      function onData(d) {
        out += d;
        const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
        if (m) finish(null, m[1]);
      }
      function onExit(code, signal) {
        finish(new Error(`endpoint exited (code ${code}, signal ${signal}); stderr=${JSON.stringify(err)}`));
      }
      child.stdout.on('data', onData);
      child.once('exit', onExit);
    });
  } catch (e) {
    child.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
    throw e;
  }
  // Printed before the listening line.
  storageUrl = (/storage on (http:\/\/127\.0\.0\.1:\d+)/.exec(out) || [])[1];
  const ep = new GoogleEndpoint(child, baseUrl, dir, keys, { serviceAccount, projectId, storageUrl });
  child.stderr.on('data', (d) => { ep.stderr += d; });
  child.stdout.resume();
  return ep;
}

module.exports = { startGoogleEndpoint, request };
