'use strict';
// Mutual TLS: the host passes its certificate in PLUGIN_CLIENT_CERT, the
// plugin answers with its own certificate in the handshake line and accepts
// only clients the host certificate vouches for.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./harness');

const { status: Code } = h.grpc;

test('mutual TLS', { timeout: 60000 }, async (t) => {
  const dir = h.tempDir('vbq-e2e-tls-');
  let plugin;
  try {
    const host = h.makeSelfSigned(dir, 'host');
    const hostLeaf = h.makeSigned(dir, 'host-leaf', 'host');
    const stranger = h.makeSelfSigned(dir, 'stranger');
    const strangerLeaf = h.makeSigned(dir, 'stranger-leaf', 'stranger');

    plugin = await h.startPlugin({ env: { PLUGIN_CLIENT_CERT: host.cert.toString() } });
    const field = plugin.handshake.cert;
    let server;

    await t.test('handshake carries the server certificate as unpadded Base64 DER', () => {
      assert.equal(plugin.handshake.fields.length, 6, plugin.line);
      assert.equal(plugin.line, `1|2|unix|${plugin.socketPath}|grpc|${field}`);
      assert.match(field, /^[A-Za-z0-9+/]+$/, 'standard alphabet, no padding');
      server = h.serverCertFromHandshake(field);
      assert.equal(server.der.toString('base64').replace(/=+$/, ''), field, 'decodes losslessly');
      assert.match(server.x509.subject, /(^|\n)CN=localhost($|\n)/);
      const key = server.x509.publicKey;
      assert.equal(key.asymmetricKeyType, 'ec');
      assert.equal(key.asymmetricKeyDetails.namedCurve, 'secp521r1');
      assert.ok(server.x509.verify(key), 'self-signed');
      assert.notEqual(server.x509.fingerprint256, new (require('node:crypto').X509Certificate)(host.cert).fingerprint256);
    });
    server ??= h.serverCertFromHandshake(field);
    plugin.stopCredentials = h.tlsCredentials(server.pem, host);
    plugin.stopOptions = h.TLS_OPTIONS;

    const accepted = [
      { name: 'the host certificate itself', pair: host },
      { name: 'a certificate the host certificate signed', pair: hostLeaf },
    ];
    for (const c of accepted) {
      await t.test(`accepts ${c.name}`, async () => {
        const conn = plugin.connect(h.tlsCredentials(server.pem, c.pair), h.TLS_OPTIONS);
        const res = await h.unary(conn.health, 'Check', { service: 'plugin' });
        assert.equal(res.status, 'SERVING');
      });
    }

    const refused = [
      { name: 'an unrelated self-signed certificate', creds: () => h.tlsCredentials(server.pem, stranger) },
      { name: 'a certificate signed by an unrelated issuer', creds: () => h.tlsCredentials(server.pem, strangerLeaf) },
      { name: 'no client certificate', creds: () => h.tlsCredentials(server.pem) },
      { name: 'plaintext', creds: () => h.grpc.credentials.createInsecure() },
    ];
    for (const c of refused) {
      await t.test(`refuses ${c.name}`, async () => {
        const conn = plugin.connect(c.creds(), h.TLS_OPTIONS);
        await assert.rejects(h.unary(conn.health, 'Check', { service: 'plugin' }, 3000), (e) => {
          assert.notEqual(e.code, Code.OK);
          assert.notEqual(e.code, Code.UNIMPLEMENTED);
          return true;
        });
      });
    }

    await t.test('the host shuts the plugin down over mutual TLS', async () => {
      const conn = plugin.connect(plugin.stopCredentials, h.TLS_OPTIONS);
      // A sanitized build under load may take seconds to cancel the call
      // as it stops.
      await h.unary(conn.controller, 'Shutdown', {}, 20000).catch((e) => {
        assert.ok([Code.UNAVAILABLE, Code.CANCELLED, Code.INTERNAL].includes(e.code), `Shutdown: ${e.code} ${e.details}`);
      });
      const { code } = await plugin.exited(20000);
      assert.equal(code, 0);
      assert.equal(fs.existsSync(plugin.socketPath), false);
    });
  } finally {
    if (plugin) await plugin.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
