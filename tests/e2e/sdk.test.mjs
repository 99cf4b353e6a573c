// The official TypeScript SDK's client drives vorn-mcp over standard input and output.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { consentMessage, makeLibrary, server, serverEnv, setConsent, sha256, toolNames } from './helpers.mjs';

// Connects a client to a server on `library`. The SDK reports a stray non-JSON line on
// standard output only through onerror, so every test ends by asserting it never fired.
async function connect(t, library) {
  const transport = new StdioClientTransport({
    command: server,
    args: ['--library', library],
    env: serverEnv,
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (chunk) => { stderr += chunk; });
  const client = new Client({ name: 'vorn-e2e', version: '1.0.0' });
  const errors = [];
  client.onerror = (error) => errors.push(error);
  await client.connect(transport);
  t.after(async () => {
    await client.close();
    assert.deepEqual(errors, [], 'the client saw no stray output');
  });
  return { client, stderr: () => stderr };
}

const text = (result) => result.content.map((item) => item.text).join('');

test('connect, list, get every prompt and ping', async (t) => {
  const library = makeLibrary(t);
  const { client } = await connect(t, library);

  assert.deepEqual(client.getServerVersion(), { name: 'vorn', title: 'Vorn', version: '1.0.0' });
  assert.match(client.getInstructions(), /^Vorn is a local meeting recorder/);
  assert.deepEqual(client.getServerCapabilities(), { tools: {}, prompts: {} });

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((tool) => tool.name), toolNames);
  for (const tool of tools) {
    assert.equal(tool.annotations.readOnlyHint, true, tool.name);
    assert.equal(tool.inputSchema.type, 'object', tool.name);
  }

  const { prompts } = await client.listPrompts();
  assert.deepEqual(prompts.map((prompt) => prompt.name), ['weekly_review', 'find_discussion', 'open_todos']);
  for (const prompt of prompts) {
    const args = prompt.name === 'find_discussion' ? { topic: 'pricing' } : {};
    const got = await client.getPrompt({ name: prompt.name, arguments: args });
    assert.equal(got.description, prompt.description);
    assert.equal(got.messages.length, 1);
    assert.equal(got.messages[0].role, 'user');
  }
  const found = await client.getPrompt({ name: 'find_discussion', arguments: { topic: 'pricing' } });
  assert.match(found.messages[0].content.text, /^Find what was said about "pricing" in my meetings\./);

  assert.deepEqual(await client.ping(), {});
});

test('a served library: tool calls pass the gate; consent off and on again takes effect at once', async (t) => {
  const library = makeLibrary(t);
  const database = join(library, 'vorn.sqlite');
  const before = sha256(database);
  const { client, stderr } = await connect(t, library);

  const served = await client.callTool({ name: 'people_list', arguments: {} });
  assert.notEqual(text(served), consentMessage);

  setConsent(library, false);
  const refused = await client.callTool({ name: 'meetings_list', arguments: {} });
  assert.equal(refused.isError, true);
  assert.equal(text(refused), consentMessage);

  setConsent(library, true);
  const again = await client.callTool({ name: 'people_list', arguments: {} });
  assert.equal(text(again), text(served));

  await assert.rejects(client.callTool({ name: 'nope', arguments: {} }), /Unknown tool "nope"/);
  assert.equal(stderr(), '');
  await client.close();
  assert.equal(sha256(database), before, 'the library file is byte-for-byte unchanged');
});

test('blocked states answer every tool call with their reason', async (t) => {
  const cases = [
    { flags: ['--no-consent'], reason: () => consentMessage },
    { flags: ['--no-database'], reason: (dir) => `Vorn library not found at ${join(dir, 'vorn.sqlite')}. Open the Vorn app once to create it.` },
    { flags: ['--schema', 'v9'], reason: () => "Vorn's database (schema v9) is older than this vorn-mcp build (v10).\nOpen the Vorn app once to migrate it." },
  ];
  for (const { flags, reason } of cases) {
    const library = makeLibrary(t, ...flags);
    const { client, stderr } = await connect(t, library);
    const { tools } = await client.listTools();
    assert.equal(tools.length, 7, flags.join(' '));
    const result = await client.callTool({ name: 'meetings_list', arguments: {} });
    assert.equal(result.isError, true, flags.join(' '));
    assert.equal(text(result), reason(library), flags.join(' '));
    assert.ok(
      stderr().includes(`[vorn-mcp] starting in blocked state: ${reason(library).replaceAll('\n', ' ')}\n`),
      `${flags.join(' ')}: ${stderr()}`,
    );
  }
});

test('consent switched on after a blocked start still needs a restart', async (t) => {
  const library = makeLibrary(t, '--no-consent');
  const { client } = await connect(t, library);
  setConsent(library, true);
  const result = await client.callTool({ name: 'people_list', arguments: {} });
  assert.equal(text(result), consentMessage);
});
