// Reads one query result with Google's own Node client and prints the
// milliseconds it took: node bigquery_client_node.mjs <base URL> <token> <sql> <rows>
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'tests', 'peers', 'package.json'));
const { BigQuery } = require('@google-cloud/bigquery');
const { OAuth2Client } = require('google-auth-library');

process.env.METADATA_SERVER_DETECTION = 'none';
const [base, token, sql, rows] = process.argv.slice(2);
const authClient = new OAuth2Client();
authClient.setCredentials({ access_token: token, expiry_date: Date.now() + 3600 * 1000 });
const bigquery = new BigQuery({ projectId: 'demo-proj', apiEndpoint: base, authClient });

const start = process.hrtime.bigint();
const [result] = await bigquery.query({ query: sql, location: 'US' });
const ms = Number(process.hrtime.bigint() - start) / 1e6;
if (result.length !== Number(rows)) {
  console.log(`0 wrong row count ${result.length}`);
  process.exit(1);
}
console.log(ms.toFixed(1));
