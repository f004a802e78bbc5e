'use strict';
// The plugin raises its own soft limit of open descriptors to the hard
// limit, so that many data sources do not run it out of descriptors.

const { it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./harness');

function openFileLimits(pid) {
  const line = fs.readFileSync(`/proc/${pid}/limits`, 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
  const [soft, hard] = line.replace('Max open files', '').trim().split(/\s+/);
  return { soft, hard };
}

it('raises the soft descriptor limit to the hard limit at start', { timeout: 30000 }, async () => {
  // Started with a low soft limit, as a login shell would give it.
  const plugin = await h.startPlugin({ bin: '/bin/bash',
    args: ['-c', 'ulimit -Sn 256 && exec "$0"', h.pluginBinary()] });
  try {
    const { soft, hard } = openFileLimits(plugin.child.pid);
    assert.notEqual(soft, '256');
    if (hard !== 'unlimited') assert.equal(soft, hard);
  } finally {
    await plugin.stop();
  }
});
