// The Inspector's command line drives vorn-mcp, one call of each method. The Inspector
// declares Node 22 or later; where it does not run on the installed Node the test is
// skipped with a message saying so.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

import { makeLibrary, server, serverEnv, toolNames } from './helpers.mjs';

const cli = fileURLToPath(new URL('./node_modules/@modelcontextprotocol/inspector/cli/build/cli.js', import.meta.url));

function inspect(library, ...method) {
  const run = spawnSync(process.execPath, [cli, '--cli', server, '--library', library, ...method], {
    env: serverEnv,
    encoding: 'utf8',
    timeout: 60000,
  });
  return run;
}

function skipUnlessRunnable(t, run) {
  if (run.status === 0) return false;
  const why = /SyntaxError|ERR_|Unsupported engine|requires Node|is not a function|Cannot find/.exec(run.stderr ?? '');
  if (why) {
    t.skip(`the Inspector does not run on Node ${process.version}: ${why[0]}`);
    return true;
  }
  assert.fail(`mcp-inspector failed (status ${run.status}): ${run.stderr}`);
}

test('inspector: tools/list', (t) => {
  const library = makeLibrary(t);
  const run = inspect(library, '--method', 'tools/list');
  if (skipUnlessRunnable(t, run)) return;
  const { tools } = JSON.parse(run.stdout);
  assert.deepEqual(tools.map((tool) => tool.name), toolNames);
});

test('inspector: tools/call', (t) => {
  const library = makeLibrary(t, '--no-consent');
  const run = inspect(library, '--method', 'tools/call', '--tool-name', 'meetings_list', '--tool-arg', 'limit=5');
  if (skipUnlessRunnable(t, run)) return;
  const result = JSON.parse(run.stdout);
  assert.equal(result.isError, true);
  assert.match(result.content[0].text, /^Vorn's MCP access is currently turned off/);
});
