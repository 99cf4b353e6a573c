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

test('every tool answers through the SDK client', async (t) => {
  const library = makeLibrary(t);
  const { client, stderr } = await connect(t, library);
  const zone = 'times in Europe/Berlin (+0';  // the offset depends on the date of the run
  const call = async (name, args) => {
    const result = await client.callTool({ name, arguments: args });
    assert.equal(result.isError, false, `${name}: ${text(result)}`);
    return text(result);
  };

  const list = await call('meetings_list', { limit: 1 });
  assert.match(list, /^2 meetings · times in Europe\/Berlin \(\+0[12]:00\)\n\n- `7C1D2E3F` Pricing review\n/);
  assert.match(list, /\n\nShowing 1–1 of 2\. Next cursor: "bzox"$/);
  const next = await call('meetings_list', { limit: 1, cursor: 'bzox' });
  assert.match(next, /- `3A074B9A` Pricing page ships Friday\n  2026-05-09 08:13 · 42m05s · zoom · 2 speakers · summary · 1 open todo$/);

  const found = await call('meetings_search', { query: 'pricing page' });
  assert.ok(found.startsWith(`"pricing page" — 1 meeting · ${zone}`), found);
  assert.ok(found.includes('\n- transcript at 00:05 — The pricing page ships on Friday.'), found);

  const summary = await call('meeting_get', { meeting_ids: ['3A074B9A'] });
  assert.ok(summary.includes('\n\nSpeakers: Me (you, 2 lines), Anna (1 line, person `AAAA0001`)\n\n**Pricing page ships Friday**'), summary);

  const exported = await call('meeting_export', { meeting_id: '3a074b', include_transcript: true });
  assert.match(exported, /^# Weekly sync\n/);
  assert.ok(exported.includes('The pricing page ships on Friday.'), exported);

  const people = await call('people_list', { order_by: 'frequency' });
  assert.ok(people.includes('\n\n- `AAAA0001` Anna — 1 meeting · last heard 2026-05-09 08:13 · known since 2023-03-08\n- `BBBB0002` Bob — 0 meetings'), people);

  const transcript = await call('transcript_get', { meeting_id: '3A074B9A', speaker: 'anna' });
  assert.ok(transcript.endsWith('speaker anna · 00:05–00:09 of 42:05 · utterances 1–1 of 1\n\n[00:05] Anna: The pricing page ships on Friday.'), transcript);

  const items = await call('action_items_list', { status: 'all' });
  assert.ok(items.endsWith('\n\n## `3A074B9A` Pricing page ships Friday — 2026-05-09 08:13\n- `E0000001` Ship the pricing page — due: Friday — assignee: Anna — said at 00:05'), items);

  // A refusal is an error result with the tool's own words, not a protocol error.
  const refused = await client.callTool({ name: 'meeting_export', arguments: { meeting_id: '7C1D2E' } });
  assert.equal(refused.isError, true);
  assert.equal(text(refused), 'Meeting `7C1D2E3F` has neither a summary nor a transcript yet, so there is nothing to export.');
  assert.equal(stderr(), '');
});
