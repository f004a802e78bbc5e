'use strict';
// Running the executable by hand: without the host's cookie it refuses to
// serve; the information flags answer and exit.

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const T = { timeout: 30000 };

const NOT_A_PROGRAM =
  'This binary is a plugin. These are not meant to be executed directly.\n' +
  'Please execute the program that consumes these plugins, which will\n' +
  'load any plugins automatically\n';

// Separates whole lines that are JSON log records from the other text.
function splitLogRecords(text) {
  const logs = [];
  const rest = text.split(/(?<=\n)/).filter((line) => {
    if (!line.startsWith('{')) return true;
    try {
      logs.push(JSON.parse(line));
      return false;
    } catch {
      return true;
    }
  }).join('');
  return { logs, rest };
}

test('without the right cookie the plugin refuses to start', T, async (t) => {
  const cases = [
    { name: 'missing', value: undefined },
    { name: 'empty', value: '' },
    { name: 'other value', value: 'app' },
    { name: 'other case', value: 'Datasource' },
    { name: 'trailing space', value: 'datasource ' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const dir = h.tempDir();
      try {
        const env = h.hostEnv({ [h.COOKIE_KEY]: c.value, PLUGIN_UNIX_SOCKET_DIR: dir });
        const r = await h.runToExit({ env });
        assert.equal(r.code, 1);
        assert.equal(r.stdout, '');
        // Log records may come first; the rest is exactly the notice.
        const { logs, rest } = splitLogRecords(r.stderr);
        assert.equal(rest, NOT_A_PROGRAM);
        for (const rec of logs) assert.ok(['@level', '@message', '@timestamp'].every((k) => k in rec));
        assert.ok(!logs.some((rec) => rec['@message'] === 'Plugin server exited'), 'nothing was served');
        assert.deepEqual(require('node:fs').readdirSync(dir), [], 'no socket is created');
      } finally {
        require('node:fs').rmSync(dir, { recursive: true, force: true });
      }
    });
  }
});

test('information flags print and exit 0', T, async (t) => {
  const VERSION = '3.4.8\n';
  const BUILDINFO = '{"time":1793370945452,"pluginID":"vantora-bigquery-datasource","version":"3.4.8"}\n';
  const cases = [
    { args: ['-version'], out: VERSION },
    { args: ['--version'], out: VERSION },
    { args: ['-buildinfo'], out: BUILDINFO },
    { args: ['--buildinfo'], out: BUILDINFO },
    { args: ['-version', '-buildinfo'], out: VERSION },
    { args: ['-buildinfo', '-version'], out: VERSION },
    // Flags end at the first other argument.
    { args: ['-buildinfo', 'extra', '-version'], out: BUILDINFO },
  ];
  for (const c of cases) {
    await t.test(c.args.join(' '), async () => {
      // The host never passes flags; run them as a person would, with the
      // cookie set so that only the flag handling decides.
      const r = await h.runToExit({ args: c.args, env: h.hostEnv() });
      assert.equal(r.code, 0, r.stderr);
      assert.equal(r.stdout, c.out);
      if (c.out === BUILDINFO) {
        assert.deepEqual(JSON.parse(r.stdout), {
          time: 1793370945452, pluginID: 'vantora-bigquery-datasource', version: '3.4.8',
        });
      }
    });
  }
});
