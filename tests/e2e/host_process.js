'use strict';
// A stand-in host for tests that kill the host: started as its own process,
// it starts the plugin the way the host does, prints one JSON line
// ({ pid, socket }) once the plugin serves, and, when busy, keeps four
// QueryData calls running against the data source given in the arguments
// until it is killed.
//
//   node host_process.js '{"env":{...},"busy":true,"dataSource":{...}}'

const h = require('./harness');

async function main() {
  const opts = JSON.parse(process.argv[2] || '{}');
  const plugin = await h.startPlugin({ env: opts.env || {} });
  process.stdout.write(`${JSON.stringify({ pid: plugin.child.pid, socket: plugin.socketPath })}\n`);
  if (!opts.busy) return;
  const client = plugin.connect();
  const ds = { ...opts.dataSource, jsonData: Buffer.from(JSON.stringify(opts.dataSource.jsonData)) };
  const query = { refId: 'A', json: Buffer.from(JSON.stringify({ rawSql: 'SELECT 1 AS one', format: 1 })),
    timeRange: { fromEpochMS: 0, toEpochMS: 3600000 }, intervalMS: 60000, maxDataPoints: 100 };
  const worker = async () => {
    for (;;) {
      await h.unary(client.data, 'QueryData', {
        pluginContext: { orgId: 1, pluginId: 'vantora-bigquery-datasource', dataSourceInstanceSettings: ds },
        queries: [query] }, 20000).catch(() => {});
    }
  };
  for (let i = 0; i < 4; i++) worker();
}

main().catch((e) => {
  process.stderr.write(`${e.stack}\n`);
  process.exit(1);
});
